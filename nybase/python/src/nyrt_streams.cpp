// nyrt_streams.cpp - the runtime submodule's graphs and streams, and the
// report trampoline through which stream reports reach Python callables.
//
// Reports arrive on the card's callback thread. The trampoline takes the
// interpreter lock for each call and touches no Python object without it.
// It skips every report once the interpreter is going away: an atexit hook
// sets a closing flag and then waits, with the lock released, for the
// trampolines that passed the check before the flag was set.
//
// A callback thread that is not a Python thread gets its own thread state
// at its first report and keeps it: later reports take the lock with it
// instead of making and dropping one each time. The atexit hook, once no
// trampoline is inside, clears and deletes these states; no report enters
// Python after it, so none is used again.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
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

// One subscription: made under the interpreter lock and never released, so
// its Python objects are never touched after the interpreter is gone.
struct ReportContext {
    py::function callback;
    py::object userData;
};

// ---- closing ----

std::atomic<bool> gClosing{false};
std::atomic<uint32_t> gInFlight{0};
std::mutex gIdleMutex;
std::condition_variable gIdle;

// The interpreter, for the callback threads' states (set at module init).
PyInterpreterState* gInterpreter = nullptr;
// Thread states made for callback threads; owned here until closeReports.
std::mutex gStatesMutex;
std::vector<PyThreadState*> gStates;  // guarded by gStatesMutex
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
            PyThreadState* made = PyThreadState_New(gInterpreter);
            if (made == nullptr) throw std::bad_alloc();
            {
                std::lock_guard<std::mutex> lock(gStatesMutex);
                gStates.push_back(made);
            }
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
    InFlight() { gInFlight.fetch_add(1); }
    ~InFlight() {
        if (gInFlight.fetch_sub(1) == 1 && gClosing.load()) {
            std::lock_guard<std::mutex> lock(gIdleMutex);
            gIdle.notify_all();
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

// The atexit hook: from now on no report enters Python; returns once the
// reports already inside have left.
void closeReports() {
    gClosing.store(true);
    {
        GilRelease unlocked;
        std::unique_lock<std::mutex> lock(gIdleMutex);
        gIdle.wait(lock, [] { return gInFlight.load() == 0; });
    }
    // No trampoline is inside or will enter: the kept states go (the lock
    // is held again here).
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(gStatesMutex);
        states.swap(gStates);
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}

// Reports an exception of a callable as unraisable (sys.unraisablehook);
// called with the interpreter lock held.
void reportUnraisable(const ReportContext& ctx, const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    PyErr_WriteUnraisable(ctx.callback.ptr());
}

void nyrtReportTrampoline(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                          void* userCtx) noexcept {
    nyrtCallbackStatusPy copy;
    if (status != nullptr) {
        copy.errorCode = static_cast<int32_t>(status->errorCode);
        copy.isStreamEnd = status->isStreamEnd != 0;
    }
    const InFlight counted;
    if (userCtx == nullptr || gClosing.load() || interpreterGone()) return;
    const ReportContext& ctx = *static_cast<const ReportContext*>(userCtx);
    try {
        const ReportLock locked;
        try {
            ctx.callback(py::cast(static_cast<void*>(op)), py::cast(static_cast<void*>(input)),
                         py::cast(static_cast<void*>(output)), py::cast(copy), ctx.userData);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(ctx.callback);
        } catch (const std::exception& e) {
            reportUnraisable(ctx, e.what());
        } catch (...) {
            reportUnraisable(ctx, "unknown exception in a stream report callback");
        }
    } catch (...) {
        // Nothing may leave a callback of the card's thread.
    }
}

// ---- functions ----

uint32_t subscribeStreamReport(void* stream, py::function callback, py::object userData) {
    auto* ctx = new ReportContext{std::move(callback), std::move(userData)};
    return nyrtSubscribeStreamReport(asStream(stream), &nyrtReportTrampoline, ctx);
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
        "destroy the nyrt op graph");
    m.def(
        "destroyOpStream", [](void* stream) { return nyrtDestroyOpStream(asStream(stream)); },
        "destroy the nyrt op stream", unlocked);
    m.def("subscribeStreamReport", &subscribeStreamReport,
          "Subscribe a callback function to the stream to receive the result report when a specific stream operator "
          "execution is completed.");
    m.def("createOpStream", &createOpStream, "create the nyrt stream");
    m.def(
        "buildStream", [](void* stream) { return nyrtBuildStream(asStream(stream)); }, "build the nyrt stream ");
    m.def(
        "runStream",
        [](void* stream, void* input, void* output, uint32_t timeout) {
            return nyrtRunStream(asStream(stream), asDataset(input), asDataset(output), timeout);
        },
        "run the nyrt stream ", unlocked);
    m.def(
        "runStreamAsync",
        [](void* stream, void* input, void* output) {
            return nyrtRunStreamAsync(asStream(stream), asDataset(input), asDataset(output));
        },
        "run the nyrt stream ", unlocked);
    m.def(
        "synchronizeStream",
        [](void* stream, uint32_t timeout) { return nyrtSynchronizeStream(asStream(stream), timeout); },
        "Synchronize the running of a stream.", unlocked);
    m.def(
        "synchronizeDevice", [](uint32_t devId, uint32_t timeout) { return nyrtSynchronizeDevice(devId, timeout); },
        "Synchronize the running of all stream of a device.", unlocked);
    m.def(
        "getStreamCacheNumber",
        [](void* stream) {
            return value<uint32_t>("get stream cache number error, ret: %d.",
                                   [&](uint32_t* n) { return nyrtGetStreamCacheNumber(asStream(stream), n); });
        },
        "Get the cache number of a stream.");
    m.def(
        "requestOutputDataset",
        [](void* stream) {
            return handleValue<nybaseDataset>("request output dataset error, ret: %d.", [&](nybaseDataset* out) {
                return nyrtRequestOutputDataset(asStream(stream), out);
            });
        },
        "request the output dataset");

    gInterpreter = PyThreadState_Get()->interp;
    // Reports stop entering Python before the interpreter shuts down.
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeReports));
}

}  // namespace nystream
