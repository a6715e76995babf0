// nyrt_streams.cpp - the runtime submodule's graphs and streams, and the
// report trampoline through which stream reports reach Python callables.
//
// Reports arrive on the card's callback thread. The trampoline takes the
// interpreter lock for each call and touches no Python object without it.
// It skips every report once the interpreter is going away: an exit step
// (run when every atexit hook is done, see installExitGate) sets a closing
// flag and then waits, with the lock released and for kCloseWait at most,
// for the trampolines that passed the check before the flag was set. A
// callable still inside then (blocked on a queue nobody reads) is left
// there; should it wake once the interpreter is finalizing, CPython ends its
// thread from inside the callable, and the trampoline parks that thread
// before the unwind reaches any frame of ours that would touch Python.
//
// A callback thread that is not a Python thread gets its own thread state
// at its first report and keeps it: later reports take the lock with it
// instead of making and dropping one each time. Once no trampoline is inside,
// the exit step clears and deletes these states; no report enters Python
// after it, so none is used again. After a timed-out wait they stay to
// CPython, which frees every other thread's state when it finalizes.
//
// Subscriptions: each `subscribeStreamReport` makes a report context (the
// callable and the user data) owned by the binding and named to the runtime
// by a number that is never reused. Contexts live in tables that only code
// holding the interpreter lock touches. `destroyOpStream` drops the stream's
// contexts once the runtime answered 0: the stream is gone and, called
// outside a report callback, the runtime waited for the delivery inside it.
// A trampoline holds its context for the length of its call, so a context
// goes with the last holder, always with the interpreter lock held. A
// delivery still running for a stream destroyed from another stream's
// callback finds no context and calls nothing.
//
// Fork: the child starts with the counters of its one thread, new locks and
// no kept thread state (CPython freed those of the parent's other threads).
// A callable that forks returns, or raises, in the child on the copy of the
// card's thread, the child's only thread; the runtime and the card must not
// get it back (they would end the child with 0 at once). So there the
// trampoline ends the child as the end of a main program would: with the
// interpreter lock held it waits for the child's non-daemon threads
// (threading._shutdown), flushes sys.stdout and sys.stderr and _exits with
// the status of a SystemExit (None 0, an int, any other object printed, 1),
// 1 after any other exception (reported as unraisable), 0 after a return,
// and 120 when a flush fails, as CPython's exit does; the atexit hooks do
// not run. It tells the child by a count of forks that the child's handler
// raises: one relaxed load before the call and one after it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "nyrt_api.h"

namespace nystream {

namespace {

nyrtStream* asStream(void* p) { return asHandle<nyrtStream*>(p); }
nybaseDataset asDataset(void* p) { return asHandle<nybaseDataset>(p); }

// The Python form of a report's status record.
struct nyrtCallbackStatusPy {
    int32_t errorCode = 0;
    bool isStreamEnd = false;
};

// ---- subscriptions ----

// One subscription; made, used and dropped with the interpreter lock held.
struct ReportContext {
    py::function callback;
    py::object userData;
};

// Guarded by the interpreter lock; never destroyed (contexts alive at exit
// are not dropped after the interpreter is gone).
struct Subscriptions {
    uint64_t lastId = 0;
    std::unordered_map<uint64_t, std::shared_ptr<ReportContext>> byId;
    std::unordered_map<nyrtStream*, std::vector<uint64_t>> idsOfStream;
};
Subscriptions& subscriptions() {
    static auto* made = new Subscriptions();
    return *made;
}

void* contextName(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// The context a report names, or null when it was dropped.
std::shared_ptr<ReportContext> findContext(void* userCtx) {
    const auto& byId = subscriptions().byId;
    const auto found = byId.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userCtx)));
    return found == byId.end() ? nullptr : found->second;
}

// Drops the contexts of a destroyed stream (the stream's box is never
// reused: a destroyed stream keeps its empty box).
void dropContexts(nyrtStream* stream) {
    Subscriptions& subs = subscriptions();
    const auto found = subs.idsOfStream.find(stream);
    if (found == subs.idsOfStream.end()) return;
    std::vector<std::shared_ptr<ReportContext>> dropped;
    for (uint64_t id : found->second) {
        const auto entry = subs.byId.find(id);
        if (entry == subs.byId.end()) continue;
        dropped.push_back(std::move(entry->second));
        subs.byId.erase(entry);
    }
    subs.idsOfStream.erase(found);
    // The Python references go last: their finalizers may subscribe again.
    dropped.clear();
}

// ---- closing ----

constexpr auto kCloseWait = std::chrono::seconds(2);

std::atomic<bool> gClosing{false};
std::atomic<uint32_t> gInFlight{0};
// Trampolines the calling thread is inside (a report callback may fork).
thread_local uint32_t tlsInFlight = 0;
// Made anew in a forked child; never destroyed (see conventions.cpp).
std::mutex* gIdleMutex = new std::mutex;
std::condition_variable* gIdle = new std::condition_variable;

// The interpreter, for the callback threads' states (set at module init).
PyInterpreterState* gInterpreter = nullptr;
// Thread states made for callback threads; owned here until closeReports.
std::mutex* gStatesMutex = new std::mutex;
std::vector<PyThreadState*>* gStates = new std::vector<PyThreadState*>;  // guarded by *gStatesMutex
// The calling callback thread's own state (nullptr: none made yet).
thread_local PyThreadState* tlsReportState = nullptr;

// Holds the interpreter lock for one report. A thread Python already knows
// takes it the usual way; any other thread with its kept thread state,
// made at its first report.
class ReportLock {
public:
    ReportLock() {
        if (tlsReportState == nullptr && PyGILState_GetThisThreadState() != nullptr) {
            usual_.emplace();
            return;
        }
        if (tlsReportState == nullptr) {
            // Room in the list first: a state made is always kept there.
            std::lock_guard<std::mutex> lock(*gStatesMutex);
            gStates->reserve(gStates->size() + 1);
            PyThreadState* made = PyThreadState_New(gInterpreter);
            if (made == nullptr) throw std::bad_alloc();
            gStates->push_back(made);
            tlsReportState = made;
        }
        PyEval_RestoreThread(tlsReportState);
    }
    ~ReportLock() {
        if (!usual_) (void)PyEval_SaveThread();
    }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

private:
    std::optional<py::gil_scoped_acquire> usual_;
};

// Counts one trampoline from before its closing check until it returns.
class InFlight {
public:
    InFlight() {
        ++tlsInFlight;
        gInFlight.fetch_add(1);
    }
    ~InFlight() {
        --tlsInFlight;
        if (gInFlight.fetch_sub(1) == 1 && gClosing.load()) {
            std::lock_guard<std::mutex> lock(*gIdleMutex);
            gIdle->notify_all();
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

bool interpreterGone() {
    if (Py_IsInitialized() == 0) return true;
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The exit step: from now on no report enters Python; returns once the
// reports already inside have left, or after kCloseWait.
void closeReports() {
    gClosing.store(true);
    bool idle = false;
    {
        GilRelease unlocked;
        std::unique_lock<std::mutex> lock(*gIdleMutex);
        idle = gIdle->wait_for(lock, kCloseWait, [] { return gInFlight.load() == 0; });
    }
    if (!idle) return;  // a callable still runs on its thread's kept state
    // No trampoline is inside or will enter: the kept states go (the lock
    // is held again here).
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(*gStatesMutex);
        states.swap(*gStates);
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}

// Reports the trampoline could not pass to Python, in the process's life.
std::atomic<uint64_t> gDroppedReports{0};

// Forks that made this process, counted in the child's handler.
std::atomic<uint64_t> gForks{0};

uint64_t forks() { return gForks.load(std::memory_order_relaxed); }

void resetReportsInChild() {
    gForks.fetch_add(1, std::memory_order_relaxed);
    gInFlight.store(tlsInFlight);
    gIdleMutex = new std::mutex;
    gIdle = new std::condition_variable;
    gStatesMutex = new std::mutex;
    gStates = new std::vector<PyThreadState*>;
}

// Parks the thread if its scope is left other than by dismiss(): the
// callable's thread ended by CPython's shutdown (a forced unwind).
class ParkOnUnwind {
public:
    ParkOnUnwind() = default;
    ~ParkOnUnwind() {
        if (!dismissed_) parkForever();
    }
    void dismiss() { dismissed_ = true; }
    ParkOnUnwind(const ParkOnUnwind&) = delete;
    ParkOnUnwind& operator=(const ParkOnUnwind&) = delete;

private:
    bool dismissed_ = false;
};

// Calls the callable through the C API only (a new reference or null with
// the Python error set): nothing between the callable and the guard unwinds.
PyObject* callCallable(PyObject* callable, PyObject* args) {
    ParkOnUnwind park;
    PyObject* const result = PyObject_Call(callable, args, nullptr);
    park.dismiss();
    return result;
}

// Calls the context's callable with one report (the lock held); its errors
// are reported as unraisable (sys.unraisablehook).
void callReport(const ReportContext& ctx, nyopOp* op, nybaseDataset input, nybaseDataset output,
                const nyrtCallbackStatusPy& status) {
    const py::tuple args = py::make_tuple(py::cast(static_cast<void*>(op)), py::cast(static_cast<void*>(input)),
                                          py::cast(static_cast<void*>(output)), py::cast(status), ctx.userData);
    const py::object result = py::reinterpret_steal<py::object>(callCallable(ctx.callback.ptr(), args.ptr()));
    if (!result) throw py::error_already_set();
}

// Reports an exception of a callable as unraisable; called with the
// interpreter lock held.
void reportUnraisable(const ReportContext& ctx, const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    PyErr_WriteUnraisable(ctx.callback.ptr());
}

// ---- the end of a child forked by a callable ----

// Whether a file object's `closed` is true (errors read as open).
bool fileClosed(const py::handle file) {
    PyObject* const closed = PyObject_GetAttrString(file.ptr(), "closed");
    if (closed == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int yes = PyObject_IsTrue(closed);
    Py_DECREF(closed);
    if (yes < 0) PyErr_Clear();
    return yes > 0;
}

// Flushes sys.<name> unless it is missing, None or closed (the lock held);
// false when the flush raised, its error left set.
bool flushFile(const char* name) {
    PyObject* const file = PySys_GetObject(name);  // borrowed
    if (file == nullptr || file == Py_None || fileClosed(file)) return true;
    PyObject* const done = PyObject_CallMethod(file, "flush", nullptr);
    if (done == nullptr) return false;
    Py_DECREF(done);
    return true;
}

// Flushes sys.stdout and sys.stderr (the lock held); false when one of them
// failed (stdout's error is reported as unraisable, stderr's dropped).
bool flushStandardFiles() {
    bool flushed = true;
    if (!flushFile("stdout")) {
        PyErr_WriteUnraisable(PySys_GetObject("stdout"));
        flushed = false;
    }
    if (!flushFile("stderr")) {
        PyErr_Clear();
        flushed = false;
    }
    return flushed;
}

// The status with which Python's exit ends a program for this SystemExit
// (the lock held): its code None 0, an int that int, any other object
// printed on sys.stderr and 1.
int systemExitStatus(const py::error_already_set& e) {
    py::object code = e.value();
    if (PyExceptionInstance_Check(code.ptr())) {
        PyObject* const attr = PyObject_GetAttrString(code.ptr(), "code");
        if (attr != nullptr) {
            code = py::reinterpret_steal<py::object>(attr);
        } else {
            PyErr_Clear();
        }
    }
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        const int status = static_cast<int>(PyLong_AsLong(code.ptr()));
        PyErr_Clear();
        return status;
    }
    PyObject* const err = PySys_GetObject("stderr");  // borrowed
    if (err != nullptr && err != Py_None) {
        (void)PyFile_WriteObject(code.ptr(), err, Py_PRINT_RAW);
    } else {
        (void)PyObject_Print(code.ptr(), stderr, Py_PRINT_RAW);
        std::fflush(stderr);
    }
    PyErr_Clear();
    PySys_WriteStderr("\n");
    return 1;
}

// Waits for the child's non-daemon threads (the lock held, released while
// it waits) as the end of a main program does: threading._shutdown runs the
// threading module's exit functions (concurrent.futures' among them) and
// joins every non-daemon thread, those started meanwhile too. Its errors
// are reported as unraisable.
void joinChildThreads() {
    PyObject* const found = PyImport_GetModule(py::str("threading").ptr());
    if (found == nullptr) {
        PyErr_Clear();
        return;  // no thread of the threading module
    }
    const py::object threading = py::reinterpret_steal<py::object>(found);
    try {
        // os.fork made this thread the child's main thread; a fork that went
        // round it left the parent's threads on record, none of which the
        // child has: then nothing is waited for.
        const py::object main = threading.attr("main_thread")();
        const py::object ident = main.attr("ident");
        if (!ident.equal(threading.attr("get_ident")())) return;
        // A main thread that the module knew as a thread it did not start (a
        // dummy) lacks the state the shutdown ends a main thread by: it gets
        // it, as it would had the module not known it.
        if (py::isinstance(main, threading.attr("_DummyThread"))) {
            threading.attr("_main_thread") = threading.attr("_MainThread")();
        }
        threading.attr("_shutdown")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("waiting for the threads of a child forked by a stream report callback");
    }
}

// Ends a child forked by a callable (the lock held), after the callable
// returned (`status` 0) or raised (its status): waits for its threads,
// flushes and _exits.
[[noreturn]] void endForkedChild(int status) {
    joinChildThreads();
    if (!flushStandardFiles()) status = 120;
    ::_exit(status);
}

void nyrtReportTrampoline(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                          void* userCtx) noexcept {
    nyrtCallbackStatusPy copy;
    if (status != nullptr) {
        copy.errorCode = static_cast<int32_t>(status->errorCode);
        copy.isStreamEnd = status->isStreamEnd != 0;
    }
    const InFlight counted;
    if (gClosing.load() || interpreterGone()) return;
    try {
        const ReportLock locked;
        const std::shared_ptr<ReportContext> ctx = findContext(userCtx);
        if (ctx == nullptr) return;
        const uint64_t calledIn = forks();
        int childStatus = 0;  // should the callable end in a child it forked
        try {
            callReport(*ctx, op, input, output, copy);
        } catch (py::error_already_set& e) {
            if (forks() != calledIn && e.matches(PyExc_SystemExit)) {
                childStatus = systemExitStatus(e);
            } else {
                e.discard_as_unraisable(ctx->callback);
                childStatus = 1;
            }
        } catch (const std::exception& e) {
            reportUnraisable(*ctx, e.what());
            childStatus = 1;
        } catch (...) {
            reportUnraisable(*ctx, "unknown exception in a stream report callback");
            childStatus = 1;
        }
        if (forks() != calledIn) endForkedChild(childStatus);
    } catch (...) {
        // Nothing may leave a callback of the card's thread. A report that
        // could not reach Python at all (no memory for the thread's
        // interpreter state) is logged and counted; a callable that could
        // not be given it (no memory for its arguments) was told through
        // sys.unraisablehook above.
        const uint64_t dropped = gDroppedReports.fetch_add(1) + 1;
        nybaseLogMessage(nybaseLC_MR, nybaseLL_ERROR, __func__, __FILE__, static_cast<uint32_t>(__LINE__),
                         "A stream report of op %p could not be passed to Python (no memory): %llu dropped so far.\n",
                         static_cast<void*>(op), static_cast<unsigned long long>(dropped));
    }
}

// ---- functions ----

uint32_t subscribeStreamReport(void* stream, py::function callback, py::object userData) {
    Subscriptions& subs = subscriptions();
    const uint64_t id = ++subs.lastId;
    subs.byId.emplace(id, std::make_shared<ReportContext>(ReportContext{std::move(callback), std::move(userData)}));
    const uint32_t status = nyrtSubscribeStreamReport(asStream(stream), &nyrtReportTrampoline, contextName(id));
    if (status == 0) {
        subs.idsOfStream[asStream(stream)].push_back(id);
    } else {
        const std::shared_ptr<ReportContext> refused = std::move(subs.byId[id]);
        subs.byId.erase(id);
    }
    return status;
}

uint32_t destroyOpStream(void* stream) {
    uint32_t status = 0;
    {
        GilRelease unlocked;
        status = nyrtDestroyOpStream(asStream(stream));
    }
    if (status == 0) dropContexts(asStream(stream));
    return status;
}

void* createOpStream(void* graph, In<nyrtBalanceMode> mode) {
    const nyrtBalanceMode m = *mode;
    return handleValue<nyrtStream*>("create stream error, ret: %d.", [&](nyrtStream** out) {
        return nyrtCreateOpStream(asHandle<nyrtOpGraph*>(graph), m, out);
    });
}

}  // namespace

void defineNyrtStreams(py::module_& m) {
    defineEnum<nyrtBalanceMode>(m, "balance_mode", {{"nyrtBM_ONCE", nyrtBM_ONCE}, {"nyrtBM_RUN", nyrtBM_RUN}});
    py::class_<nyrtCallbackStatusPy>(m, "callBackStatus")
        .def(py::init<>())
        .def_readwrite("errorCode", &nyrtCallbackStatusPy::errorCode)
        .def_readwrite("isStreamEnd", &nyrtCallbackStatusPy::isStreamEnd);

    const auto unlocked = py::call_guard<GilRelease>();
    m.def(
        "createOpGraph",
        [] {
            return handleValue<nyrtOpGraph*>("create graph error, ret: %d.",
                                             [](nyrtOpGraph** g) { return nyrtCreateOpGraph(g); });
        },
        "creat the nyrt op graph");
    m.def(
        "destroyOpGraph", [](void* graph) { return nyrtDestroyOpGraph(asHandle<nyrtOpGraph*>(graph)); },
        "destroy the nyrt op graph", positional("graph"));
    m.def("destroyOpStream", &destroyOpStream, "destroy the nyrt op stream", positional("stream"));
    m.def("subscribeStreamReport", &subscribeStreamReport,
          "Subscribe a callback function to the stream to receive the result report when a specific stream operator "
          "execution is completed.",
          positional("stream", "callback", "userCtx"));
    m.def("createOpStream", &createOpStream, "create the nyrt stream", positional("graph", "mode"));
    m.def(
        "buildStream", [](void* stream) { return nyrtBuildStream(asStream(stream)); }, "build the nyrt stream ",
        positional("stream"));
    m.def(
        "runStream",
        [](void* stream, void* input, void* output, uint32_t timeout) {
            return nyrtRunStream(asStream(stream), asDataset(input), asDataset(output), timeout);
        },
        "run the nyrt stream ", positional("stream", "input", "output", "timeout"), unlocked);
    m.def(
        "runStreamAsync",
        [](void* stream, void* input, void* output) {
            return nyrtRunStreamAsync(asStream(stream), asDataset(input), asDataset(output));
        },
        "run the nyrt stream ", positional("stream", "input", "output"), unlocked);
    m.def(
        "synchronizeStream",
        [](void* stream, uint32_t timeout) { return nyrtSynchronizeStream(asStream(stream), timeout); },
        "Synchronize the running of a stream.", positional("stream", "timeout"), unlocked);
    m.def(
        "synchronizeDevice", [](uint32_t devId, uint32_t timeout) { return nyrtSynchronizeDevice(devId, timeout); },
        "Synchronize the running of all stream of a device.", positional("devId", "timeout"), unlocked);
    m.def(
        "getStreamCacheNumber",
        [](void* stream) {
            return value<uint32_t>("get stream cache number error, ret: %d.",
                                   [&](uint32_t* n) { return nyrtGetStreamCacheNumber(asStream(stream), n); });
        },
        "Get the cache number of a stream.", positional("stream"));
    m.def(
        "requestOutputDataset",
        [](void* stream) {
            return handleValue<nybaseDataset>("request output dataset error, ret: %d.", [&](nybaseDataset* out) {
                return nyrtRequestOutputDataset(asStream(stream), out);
            });
        },
        "request the output dataset", positional("stream"));

    gInterpreter = PyThreadState_Get()->interp;
    // Reports stop entering Python once the atexit hooks are done.
    addExitStep(&closeReports);
    onForkChild(&resetReportsInChild);
}

}  // namespace nystream
