// conventions.cpp - error texts, shape conversions and the path conversion.
#include "conventions.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nystream {

namespace {

// ---- the exit gate of GilRelease ----

std::atomic<bool> gGateClosed{false};
std::atomic<uint32_t> gRetaking{0};  // threads between the gate check and holding the lock
std::thread::id gClosingThread;      // written before gGateClosed is set

// Never destroyed: parked threads outlive every static destructor.
std::mutex& gateMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& gateChanged() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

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
            std::lock_guard<std::mutex> lock(gateMutex());
            gateChanged().notify_all();
        }
    }
    Retaking(const Retaking&) = delete;
    Retaking& operator=(const Retaking&) = delete;

private:
    bool left_ = false;
};

// Until the process ends (pause returns only for a caught signal).
[[noreturn]] void parkForever() {
    for (;;) ::pause();
}

// The atexit hook, on the thread that shuts the interpreter down, with the
// lock held: closes the gate, then lets the threads already taking the lock
// back have it.
void closeExitGate() {
    gClosingThread = std::this_thread::get_id();
    gGateClosed.store(true);
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(gateMutex());
        gateChanged().wait(lock, [] { return gRetaking.load() == 0; });
    }
    PyEval_RestoreThread(state);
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

void installExitGate() { py::module_::import("atexit").attr("register")(py::cpp_function(&closeExitGate)); }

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
                                                py::name("__eq__"), py::is_method(enumClass), py::arg("other"));
    enumClass.attr("__ne__") = py::cpp_function([same](const py::object& a, const py::object& b) { return !same(a, b); },
                                                py::name("__ne__"), py::is_method(enumClass), py::arg("other"));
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
