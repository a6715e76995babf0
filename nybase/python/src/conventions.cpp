// conventions.cpp - the exit gate, the file layer's signal hook, error texts,
// shape conversions and the path conversion.
#include "conventions.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nystream {

namespace {

// ---- the exit gate of GilRelease ----
//
// Owner: the module. The gate's counters are atomics; its mutex and
// condition are made anew in a forked child (the parent's threads, which may
// hold them, do not exist there), and never destroyed: parked threads
// outlive every static destructor.

std::atomic<bool> gGateClosed{false};
std::atomic<uint32_t> gRetaking{0};  // threads between the gate check and holding the lock
std::thread::id gClosingThread;      // written before gGateClosed is set
std::mutex* gGateMutex = new std::mutex;
std::condition_variable* gGateChanged = new std::condition_variable;
std::vector<void (*)()>* gExitSteps = new std::vector<void (*)()>;  // written at import only

// Counts a thread from before its gate check until it holds the lock again
// (or parks, or is ended on the way).
class Retaking {
public:
    Retaking() { gRetaking.fetch_add(1); }
    ~Retaking() { leave(); }
    void leave() {
        if (left_) return;
        left_ = true;
        if (gRetaking.fetch_sub(1) == 1 && gGateClosed.load()) {
            std::lock_guard<std::mutex> lock(*gGateMutex);
            gGateChanged->notify_all();
        }
    }
    Retaking(const Retaking&) = delete;
    Retaking& operator=(const Retaking&) = delete;

private:
    bool left_ = false;
};

// On the thread that shuts the interpreter down, with the lock held: closes
// the gate, then lets the threads already taking the lock back have it.
void closeExitGate() {
    gClosingThread = std::this_thread::get_id();
    gGateClosed.store(true);
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(*gGateMutex);
        gGateChanged->wait(lock, [] { return gRetaking.load() == 0; });
    }
    PyEval_RestoreThread(state);
}

// Whether the interpreter has begun to shut down: threading._shutdown (the
// first step of the shutdown, before the atexit hooks) has run.
bool shutdownBegun() {
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (threading == nullptr) {
        PyErr_Clear();
        return true;
    }
    const py::object module = py::reinterpret_steal<py::object>(threading);
    return !py::hasattr(module, "_SHUTTING_DOWN") || py::bool_(module.attr("_SHUTTING_DOWN"));
}

void registerExitSentinel();

int registerExitSentinelLater(void*) {
    try {
        registerExitSentinel();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("registering the exit gate of _nystream_pybind11");
    }
    return 0;
}

// The sentinel's destructor, with the interpreter lock held. CPython drops
// the atexit list, and with it the sentinel, right after the last hook has
// run and before the interpreter counts as finalizing: the exit steps run
// then, and the gate closes. A list dropped before the shutdown
// (atexit._clear, atexit._run_exitfuncs called by the program) gets a new
// sentinel once the list is done with (registering now would add to the
// list being dropped).
void exitSentinelDropped(void*) {
    try {
        if (!shutdownBegun()) {
            (void)Py_AddPendingCall(&registerExitSentinelLater, nullptr);
            return;
        }
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("closing the exit gate of _nystream_pybind11");
    }
    for (void (*step)() : *gExitSteps) step();
    closeExitGate();
}

int gSentinelTag = 0;

// Registers a hook that does nothing with the sentinel as its argument: the
// sentinel is referenced by that registration only.
void registerExitSentinel() {
    const py::cpp_function nothing([](const py::object&) {});
    py::module_::import("atexit").attr("register")(nothing, py::capsule(&gSentinelTag, &exitSentinelDropped));
}

// In a forked child, only the forking thread exists: it holds the
// interpreter lock (os.fork keeps it) and is in no gate wait.
void resetGateInChild() {
    gRetaking.store(0);
    gGateMutex = new std::mutex;
    gGateChanged = new std::condition_variable;
}

// ---- numpy's C interface ----
//
// Owner: the module. gNumpyLooking and gNumpyLooker are written under
// gNumpyMutex with the interpreter lock held, and read under either; the
// mutex and condition are made anew in a forked child, and never destroyed.

std::atomic<bool> gNumpyReady{false};
bool gNumpyLooking = false;  // a thread is looking numpy up (gNumpyLooker)
std::thread::id gNumpyLooker;
bool gNumpyLostInFork = false;  // this child's parent was looking it up on another thread
std::mutex* gNumpyMutex = new std::mutex;
std::condition_variable* gNumpyLooked = new std::condition_variable;

// A lookup on a thread of the parent's ends in no child: numpy's import
// (its module lock) and pybind11's static stay taken by a thread that is
// not there.
void forgetNumpyLookerInChild() {
    gNumpyMutex = new std::mutex;
    gNumpyLooked = new std::condition_variable;
    if (gNumpyLooking && gNumpyLooker != std::this_thread::get_id()) {
        gNumpyLooking = false;
        gNumpyLostInFork = true;
    }
}

// Takes the lookup for this thread (true), or tells that another thread has
// it (false); raises where this thread has it already (a call that needs
// numpy made from numpy's own import on this thread).
bool takeNumpyLookup() {
    std::lock_guard<std::mutex> lock(*gNumpyMutex);
    if (!gNumpyLooking) {
        gNumpyLooking = true;
        gNumpyLooker = std::this_thread::get_id();
        return true;
    }
    if (gNumpyLooker == std::this_thread::get_id()) {
        throw py::import_error("numpy is being imported on this thread: its arrays can be used once that import ended");
    }
    return false;
}

void endNumpyLookup() {
    std::lock_guard<std::mutex> lock(*gNumpyMutex);
    gNumpyLooking = false;
    gNumpyLooker = std::thread::id();
    gNumpyLooked->notify_all();
}

std::string formatInto(const char* format, va_list args) {
    char buffer[kErrorTextSize] = {};
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

GilRelease::~GilRelease() noexcept(false) {
    Retaking counted;
    if (gGateClosed.load() && std::this_thread::get_id() != gClosingThread) {
        counted.leave();
        parkForever();
    }
    PyEval_RestoreThread(state_);
}

void parkForever() {
    for (;;) ::pause();
}

void addExitStep(void (*step)()) { gExitSteps->push_back(step); }

namespace {

// PyErr_CheckSignals runs the pending handlers (on the main thread; it
// answers 0 at once on any other) and answers -1 where one raised.
bool runPythonHandlers(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace

nyvex::fileio::OnInterrupt pythonSignals() { return nyvex::fileio::OnInterrupt(&runPythonHandlers); }

void raisePending() { throw py::error_already_set(); }

void installExitGate() {
    // threading._shutdown marks the shutdown (see shutdownBegun); importing
    // threading makes the interpreter call it.
    py::module_::import("threading");
    registerExitSentinel();
    onForkChild(&resetGateInChild);
}

void requireNumpy() {
    // numpy does not support subinterpreters: it is loaded into one
    // interpreter per process. Looked up by a subinterpreter first, its C
    // part keeps that interpreter's objects, freed with it, and the main
    // interpreter's numpy then fails or crashes; once the main interpreter
    // has it, numpy refuses its own import in a subinterpreter, so that an
    // array there cannot be used as one, and a numpy error there (a failed
    // allocation) cannot be raised (pybind11's error_already_set takes the
    // main interpreter's lock and waits for ever). Raised as pybind11's
    // ImportError, for the same reason.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error(
            "numpy does not support subinterpreters (it is loaded into one interpreter per process): "
            "_nystream_pybind11 makes and takes arrays in the main interpreter only");
    }
    while (!gNumpyReady.load(std::memory_order_acquire)) {
        if (gNumpyLostInFork) {
            throw py::import_error(
                "numpy was being imported on another thread when this process was forked: it cannot be used here");
        }
        if (takeNumpyLookup()) {
            struct End {
                ~End() { endNumpyLookup(); }
            } end;
            // numpy itself first: importing numpy.core.multiarray straight
            // away takes that module's import lock before numpy's, and a
            // thread importing numpy meanwhile, which comes to it from the
            // other side, fails with importlib's _DeadlockError.
            py::module_::import("numpy");
            py::detail::npy_api::get();  // may raise: the next call looks again
            gNumpyReady.store(true, std::memory_order_release);
            return;
        }
        // Another thread looks it up: wait until it is done, without the lock,
        // which its import needs (the mutex is let go before the lock is
        // taken back).
        GilRelease unlocked;
        std::unique_lock<std::mutex> lock(*gNumpyMutex);
        gNumpyLooked->wait(lock, [] { return !gNumpyLooking; });
    }
}

void installNumpyLookup() { onForkChild(&forgetNumpyLookerInChild); }

void onForkChild(void (*reset)()) {
    if (pthread_atfork(nullptr, nullptr, reset) != 0) throw std::runtime_error("pthread_atfork failed");
}

std::string formatErrorText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto(format, args);
    va_end(args);
    return text;
}

void raiseRuntime(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto(format, args);
    va_end(args);
    throw std::runtime_error(text);
}

void raiseStatus(const char* text, uint32_t status) {
    throw std::runtime_error(formatErrorText(text, static_cast<int>(status)));
}

void raiseEmptyRuntime() { throw std::runtime_error(""); }

void makeComparisonStrict(py::handle enumClass) {
    auto same = [](const py::object& a, const py::object& b) {
        return py::type::handle_of(a).is(py::type::handle_of(b)) && py::int_(a).equal(py::int_(b));
    };
    enumClass.attr("__eq__") = py::cpp_function([same](const py::object& a, const py::object& b) { return same(a, b); },
                                                py::name("__eq__"), py::is_method(enumClass), positional("other"));
    enumClass.attr("__ne__") = py::cpp_function([same](const py::object& a, const py::object& b) { return !same(a, b); },
                                                py::name("__ne__"), py::is_method(enumClass), positional("other"));
}

void copyNybaseShapeFromPy(const nybaseShapePy& shape, nybaseShape* record) {
    if (shape.shapes.size() > NYBASE_MAX_DIMS) throw std::runtime_error("shape has more than 6 dimensions");
    *record = nybaseShape{};
    record->ndims = shape.ndims;
    for (size_t i = 0; i < shape.shapes.size(); ++i) record->shapes[i] = shape.shapes[i];
}

void copyNybaseShapeToPy(const nybaseShape& record, nybaseShapePy* shape) {
    shape->ndims = record.ndims;
    const size_t n = record.ndims < NYBASE_MAX_DIMS ? record.ndims : NYBASE_MAX_DIMS;
    shape->shapes.assign(record.shapes, record.shapes + n);
}

}  // namespace nystream

namespace pybind11 {
namespace detail {

void process_attribute<nystream::Positional>::init(const nystream::Positional& names, function_record* r) {
    for (const arg& a : names.args()) process_attribute<arg>::init(a, r);
    // nargs_pos is the bound function's parameter count here (self included).
    if (r->args.size() != r->nargs_pos) {
        pybind11_fail(std::string("positional(): ") + (r->name != nullptr ? r->name : "function") + " takes " +
                      std::to_string(r->nargs_pos) + " parameters, but " + std::to_string(r->args.size()) +
                      " names were given (self included)");
    }
    process_attribute<pos_only>::init(pos_only(), r);
}

bool type_caster<nystream::FilePath>::load(handle src, bool convert) {
    make_caster<std::string> text;
    if (src.is_none() || !text.load(src, convert)) return false;
    std::string path = cast_op<std::string&&>(std::move(text));
    if (path.find('\0') != std::string::npos) throw value_error("embedded null byte");
    value.text = std::move(path);
    return true;
}

}  // namespace detail
}  // namespace pybind11
