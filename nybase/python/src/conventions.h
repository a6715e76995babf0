// conventions.h - the conversion layer that every binding group of
// _nystream_pybind11 is written over.
//
//   handles     void* parameters and results: a nameless capsule without
//               destructor, None for null; any capsule or bound instance is
//               accepted. asHandle<H>(p) gives the library's handle type.
//   statuses    uint32_t results (status and direct kinds).
//   value calls value<T>(text, call) / handleValue<H>(text, call): the out
//               value starts zeroed, a nonzero status raises RuntimeError
//               with `text` ("... error, ret: %d.") formatted into 100 bytes;
//               check(status, text) alone; raiseRuntime(format, ...) for a
//               binding's own texts (same 100 bytes).
//   texts       boundedText(array, size): a character array up to its first
//               zero byte, never past `size`.
//   enums       defineEnum<E>(m, name, {...}): py::enum_ without
//               export_values or arithmetic; members equal only members of
//               the same enumeration. In<E> reads a member of exactly the
//               enumeration's class without the general conversion.
//   records     by content: In<T> (None raises RuntimeError('') before the
//               call); to be filled: T* (None passes null).
//   shapes      nybaseShapePy (class nybase.shape) and its two conversions.
//   paths       FilePath: str, bytes or bytearray; an embedded NUL raises
//               ValueError("embedded null byte").
//   numpy       NumpyIn<T> arguments (C order, forced cast); newArray and
//               copyToArray build owning one-dimensional results; each
//               passes requireNumpy() first (see there).
//   names       positional("channel", "frame", ...): the parameter names of
//               a binding, every one positional-only (nybase.initialize's
//               `config` is the one keyword of the module).
//   signals     pythonSignals(): the file layer's hook for the calls that
//               read, write or open a file with the interpreter lock held;
//               raisePending() raises what a handler raised there.
//
// Calls that can wait on another thread release the interpreter lock with
// GilRelease (py::call_guard<GilRelease>() or a local), never with
// py::gil_scoped_release.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"
#include "nybase.h"

namespace nystream {
namespace py = pybind11;

// ---- the interpreter lock ----

// Releases the interpreter lock for its lifetime and takes it back when it
// ends. While the interpreter shuts down, CPython ends a daemon thread that
// asks for the lock with pthread_exit, whose forced unwind would have to
// leave this destructor and every frame above it. So a thread never asks
// once the shutdown has begun: the exit gate closes once every atexit hook
// has run (whenever it was registered), waits until no thread is taking the
// lock back, and from then on a thread other than the one that shuts down
// stays parked in this destructor, without the lock, until the process ends.
// Until the gate closes, the hooks may still stop and join threads inside
// such calls. Should a thread still be ended here (a shutdown without the
// gate), the unwind may leave: the destructor is not noexcept (pybind11's
// dispatcher lets a forced unwind pass). The code run without the lock must
// not throw.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Sets up the exit gate of GilRelease (the module's init calls it first):
// a sentinel object that only the module's atexit registration references
// is dropped when CPython empties the atexit list, after the last hook and
// before the interpreter counts as finalizing. Its drop runs the exit steps,
// then closes the gate. In a forked child the gate's counters start at zero
// and its locks are new.
void installExitGate();

// Adds a step run when the atexit hooks are done, before the gate closes,
// with the interpreter lock held (steps run in the order added; called at
// import). A step must not throw.
void addExitStep(void (*step)());

// Registers `reset` to run in a forked child, right after the fork, on the
// forking thread (the only one there); called once per handler at import.
void onForkChild(void (*reset)());

// Blocks the calling thread until the process ends (pause returns only for
// a caught signal).
[[noreturn]] void parkForever();

// ---- signals during file reads and writes ----

// The hook for nyvex::fileio's calls made with the interpreter lock held. A
// signal that interrupts a read, write or open there runs Python's pending
// handlers at once, as Python's own reads do (its handlers only note the
// signal until the interpreter runs them); the call stops where one raised,
// with its exception pending, and goes on otherwise. Handlers run on the
// main thread only: on another thread the call goes on and they wait until
// it returns.
nyvex::fileio::OnInterrupt pythonSignals();

// Raises the exception that a handler left pending when it stopped a call of
// the file layer (the call failed with fileio::kStopped).
[[noreturn]] void raisePending();

// ---- parameter names ----

// The parameter names of one binding (after `self` for a method or
// constructor), passed to def() like py::arg: help() and the TypeError of a
// call that does not convert show them, and every parameter stays
// positional-only. A name may be a py::arg to refine it (.none(false)). The
// count must match the bound function's parameters: a mismatch fails the
// registration, so the import fails.
class Positional {
public:
    template <class... Names>
    explicit Positional(Names... names) : args_{toArg(names)...} {}
    const std::vector<py::arg>& args() const { return args_; }

private:
    static py::arg toArg(const char* name) { return py::arg(name); }
    static py::arg toArg(const py::arg& a) { return a; }
    std::vector<py::arg> args_;
};

template <class... Names>
Positional positional(Names... names) {
    return Positional(names...);
}

// ---- error texts ----

// Size of the buffer that every error text is formatted into; longer texts
// are cut to its length.
constexpr size_t kErrorTextSize = 100;

// printf-style formatting into a kErrorTextSize buffer.
std::string formatErrorText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Raises RuntimeError with the text formatted as above.
[[noreturn]] void raiseRuntime(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Raises RuntimeError with `text` (a format holding one %d) formatted with
// the status as a signed decimal number.
[[noreturn]] void raiseStatus(const char* text, uint32_t status);

// Raises as raiseStatus when the status is not 0.
inline void check(uint32_t status, const char* text) {
    if (status != 0) raiseStatus(text, status);
}

// The text of a character array up to its first zero byte, reading at most
// `size` bytes.
inline std::string boundedText(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// ---- handles ----

// A capsule's (or None's) pointer as the library's opaque handle type.
template <class H>
H asHandle(void* p) {
    static_assert(std::is_pointer_v<H>, "handles are pointer types");
    return static_cast<H>(p);
}

// ---- value calls ----

// Calls `call(&out)` with a zeroed out-value; a nonzero status raises with
// `text`; otherwise returns the out-value.
template <class T, class F>
T value(const char* text, F&& call) {
    T out{};
    check(static_cast<uint32_t>(call(&out)), text);
    return out;
}

// The same for a handle out-value; the result is a capsule, or None when the
// library wrote a null handle.
template <class H, class F>
void* handleValue(const char* text, F&& call) {
    static_assert(std::is_pointer_v<H>, "handles are pointer types");
    H out = nullptr;
    check(static_cast<uint32_t>(call(&out)), text);
    return const_cast<void*>(static_cast<const void*>(out));
}

// ---- records and enumerations taken by content ----

// An argument of a bound class or enumeration taken by content. None is
// accepted by the conversion and raises RuntimeError with an empty text when
// the value is used, before the library is called.
template <class T>
class In {
public:
    In() = default;
    explicit In(const T* p) : ptr_(p) {}
    const T& get() const;
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }
    operator const T&() const { return get(); }  // NOLINT: passes straight to C calls

private:
    const T* ptr_ = nullptr;
};

[[noreturn]] void raiseEmptyRuntime();

template <class T>
const T& In<T>::get() const {
    if (ptr_ == nullptr) raiseEmptyRuntime();
    return *ptr_;
}

// Members compare equal only to members of the same enumeration (pybind11
// compares a C enumeration by number with anything convertible to int).
void makeComparisonStrict(py::handle enumClass);

// Registers a library enumeration: members are attributes of the class only.
template <class E>
py::enum_<E> defineEnum(py::handle scope, const char* name,
                        std::initializer_list<std::pair<const char*, E>> members) {
    py::enum_<E> e(scope, name);
    for (const auto& m : members) e.value(m.first, m.second);
    makeComparisonStrict(e);
    return e;
}

// ---- shapes ----

// nybase.shape: the base runtime's shape record plus the dimensions as a
// growable list. `ndims` and the list are independent fields.
static_assert(NYBASE_MAX_DIMS == 6, "the shape texts name six dimensions");

struct nybaseShapePy : nybaseShape {
    nybaseShapePy() : nybaseShape{} {}
    std::vector<int64_t> shapes;  // hides nybaseShape::shapes on purpose
};

// Zeroes `record`, then copies ndims and the list; a list of more than
// NYBASE_MAX_DIMS values raises RuntimeError "shape has more than 6 dimensions".
void copyNybaseShapeFromPy(const nybaseShapePy& shape, nybaseShape* record);
// Sets ndims from the record and the list to its first ndims values (at most
// NYBASE_MAX_DIMS are read).
void copyNybaseShapeToPy(const nybaseShape& record, nybaseShapePy* shape);

// ---- file paths ----

// A file path argument (signature text "str").
struct FilePath {
    std::string text;
    const char* c_str() const { return text.c_str(); }
};

// ---- numpy ----
//
// pybind11 looks numpy's C interface up in a function-local static whose
// initialiser imports numpy. The import lets the interpreter lock go while
// numpy's Python code runs; a second thread that came to the static then
// would wait at its guard holding the lock, and neither thread would go on.
// So every way of the module into pybind11's numpy layer passes
// requireNumpy() first: NumpyIn's conversion, newArray (every array result
// and the records' buffers) and the half-float argument. A NumpyIn made
// without an array (a conversion's starting value) touches no numpy.

// Makes sure numpy's C interface has been looked up; called with the
// interpreter lock held. The first call imports numpy (numpy itself first),
// then has pybind11 look its interface up; one thread at a time does, and a
// thread that comes meanwhile waits for it without the lock, then goes on
// (or, where that lookup failed, looks it up itself). Raises numpy's own
// error where numpy cannot be imported (the next call tries again);
// ImportError in a forked child whose parent was looking numpy up on
// another thread as it forked (numpy's import cannot end there), and in a
// subinterpreter (numpy serves the main interpreter only).
void requireNumpy();

// Sets up requireNumpy's state for forked children (the module's init calls
// it).
void installNumpyLookup();

// A numpy argument: any object numpy turns into an array, cast to T and made
// C-contiguous (a copy when needed).
template <class T>
class NumpyIn : public py::array_t<T, py::array::c_style | py::array::forcecast> {
public:
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // No array yet (pybind11's own starting value is an empty numpy array).
    NumpyIn() : Array(py::handle(), py::object::borrowed_t{}) {}
    explicit NumpyIn(Array&& array) : Array(std::move(array)) {}
};

// Total element count of an array argument.
template <class T>
uint64_t elementCount(const NumpyIn<T>& a) {
    return static_cast<uint64_t>(a.size());
}

// A new one-dimensional array of `count` elements that owns its data.
template <class T>
py::array_t<T> newArray(uint64_t count) {
    if (count > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    requireNumpy();
    return py::array_t<T>(static_cast<py::ssize_t>(count));
}

// A new one-dimensional array holding a copy of `count` elements at `data`.
template <class T>
py::array_t<T> copyToArray(const void* data, uint64_t count) {
    py::array_t<T> out = newArray<T>(count);
    if (count != 0) std::memcpy(out.mutable_data(), data, static_cast<size_t>(count) * sizeof(T));
    return out;
}

}  // namespace nystream

namespace pybind11 {
namespace detail {

// The registration of bound type T, looked up once it exists (called with
// the interpreter lock held).
template <class T>
const type_info* registeredType() {
    static const type_info* found = nullptr;
    if (found == nullptr) found = get_type_info(typeid(T));
    return found;
}

template <class T>
struct type_caster<nystream::In<T>> {
    PYBIND11_TYPE_CASTER(nystream::In<T>, make_caster<T>::name);

    bool load(handle src, bool convert) {
        if constexpr (std::is_enum_v<T>) {
            // Fast path: a member of exactly the registered enumeration
            // class (every member is) is read straight from its instance;
            // anything else takes the general conversion below.
            const type_info* info = registeredType<T>();
            if (info != nullptr && Py_TYPE(src.ptr()) == info->type) {
                const value_and_holder vh =
                    reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
                if (vh.instance_registered() && vh.value_ptr() != nullptr) {
                    value = nystream::In<T>(static_cast<const T*>(vh.value_ptr()));
                    return true;
                }
            }
        }
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value = nystream::In<T>(static_cast<const T*>(cast_op<const T*>(inner)));
        return true;
    }
};

// positional(...) as a def() attribute: the names as py::arg entries, then
// py::pos_only after the last.
template <>
struct process_attribute<nystream::Positional> : process_attribute_default<nystream::Positional> {
    static void init(const nystream::Positional& names, function_record* r);
};

// A numpy argument, converted as pybind11 converts array_t once numpy's C
// interface has been looked up (requireNumpy). (A Python object type: its
// type_caster is this pyobject_caster.)
template <class T>
struct pyobject_caster<nystream::NumpyIn<T>> {
    using Array = typename nystream::NumpyIn<T>::Array;
    PYBIND11_TYPE_CASTER(nystream::NumpyIn<T>, handle_type_name<Array>::name);

    bool load(handle src, bool convert) {
        nystream::requireNumpy();
        if (!convert && !Array::check_(src)) return false;
        value = nystream::NumpyIn<T>(Array::ensure(src));
        return static_cast<bool>(value);
    }
};

template <>
struct type_caster<nystream::FilePath> {
    PYBIND11_TYPE_CASTER(nystream::FilePath, const_name("str"));

    bool load(handle src, bool convert);
    static handle cast(const nystream::FilePath& path, return_value_policy, handle) {
        return make_caster<std::string>::cast(path.text, return_value_policy::copy, handle());
    }
};

}  // namespace detail
}  // namespace pybind11
