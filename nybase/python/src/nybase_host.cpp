// nybase_host.cpp - data type sizes, half floats, host memory, device ids and
// host memory filled from a file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "file_io.h"

namespace nystream {

// The argument of float16ToFloat32Array: half-float bit patterns as uint16.
// A numpy array or scalar of float16 is taken by its bits, read in its own
// byte order; anything else is cast to uint16 as every numpy argument is.
struct HalfBits {
    NumpyIn<uint16_t> array;
};

}  // namespace nystream

namespace pybind11 {
namespace detail {

template <>
struct type_caster<nystream::HalfBits> {
    using Inner = make_caster<nystream::NumpyIn<uint16_t>>;
    PYBIND11_TYPE_CASTER(nystream::HalfBits, Inner::name);

    static bool isHalf(handle dtype) {
        if (!isinstance<pybind11::dtype>(dtype)) return false;
        const auto d = reinterpret_borrow<pybind11::dtype>(dtype);
        return d.kind() == 'f' && d.itemsize() == 2;
    }

    // The float16 values of `src` as a C-contiguous array in the machine's
    // byte order: `src` itself when it is one, else a copy (byte-swapped,
    // made contiguous). Null when numpy cannot make one.
    static array nativeHalves(handle src) {
        PyObject* native = npy_api::get().PyArray_FromAny_(src.ptr(), pybind11::dtype("float16").release().ptr(), 0,
                                                           0, npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style, nullptr);
        if (native == nullptr) PyErr_Clear();
        return reinterpret_steal<array>(native);
    }

    bool load(handle src, bool convert) {
        nystream::requireNumpy();  // before the dtype check, which asks numpy
        Inner inner;
        if (isHalf(getattr(src, "dtype", none()))) {
            array halves = nativeHalves(src);
            if (!halves || !inner.load(halves.view("uint16"), true)) return false;
        } else if (!inner.load(src, convert)) {
            return false;
        }
        value.array = std::move(static_cast<nystream::NumpyIn<uint16_t>&>(inner));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace nystream {

namespace {

// The array calls of the base runtime take a 32-bit element count.
template <class T>
uint32_t arrayCount(const NumpyIn<T>& array) {
    const uint64_t n = elementCount(array);
    if (n > UINT32_MAX) raiseRuntime("array of %llu elements is too large.", static_cast<unsigned long long>(n));
    return static_cast<uint32_t>(n);
}

py::array_t<float> float16ToFloat32Array(const HalfBits& bits) {
    const NumpyIn<uint16_t>& input = bits.array;
    const uint32_t n = arrayCount(input);
    py::array_t<float> output = newArray<float>(n);
    check(nybaseFloat16ToFloat32Array(input.data(), n, output.mutable_data()),
          "float16 to float32 array error, ret: %d.");
    return output;
}

py::array_t<uint16_t> float32ToFloat16Array(const NumpyIn<float>& input) {
    const uint32_t n = arrayCount(input);
    py::array_t<uint16_t> output = newArray<uint16_t>(n);
    check(nybaseFloat32ToFloat16Array(input.data(), n, output.mutable_data()),
          "float32 to float16 array error, ret: %d.");
    return output;
}

py::array_t<uint16_t> getFloat16Array(void* handle, uint64_t size) {
    if (handle == nullptr && size != 0) raiseRuntime("get float16 array error: null handle.");
    return copyToArray<uint16_t>(handle, size / 2);
}

struct MemoryFree {
    void operator()(void* p) const { std::free(p); }
};

// A host memory handle holding the first `size` bytes of a file (a pipe
// too: reads go on until `size` bytes came or the file ended); None when the
// base runtime refuses the host memory. A signal handler that raises while
// the open or a read waits ends the call with its exception (what was read
// is dropped).
void* getHandleFromFile(const FilePath& path, int32_t size) {
    nyvex::fileio::Fd file = nyvex::fileio::openRead(path.c_str(), pythonSignals());
    if (!file && errno == nyvex::fileio::kStopped) raisePending();
    if (!file) raiseRuntime("Failed to open file.");
    std::unique_ptr<void, MemoryFree> buffer(size < 0 ? nullptr : std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (!buffer) raiseRuntime("Failed to malloc memory for file %s of sise %d bytes.", path.c_str(), size);
    const size_t wanted = static_cast<size_t>(size);
    const nyvex::fileio::Moved read = nyvex::fileio::readFull(file.get(), buffer.get(), wanted, pythonSignals());
    if (read.error == nyvex::fileio::kStopped) raisePending();
    const size_t got = read.count;
    file.reset();
    if (got < wanted) raiseRuntime("Error: Failed to read file  %s, size is not as expected", path.c_str());
    nybaseDataHandle memory = nullptr;
    if (nybaseMallocHost(wanted, &memory) != nybaseER_SUCCESS || memory == nullptr) return nullptr;
    std::memcpy(memory, buffer.get(), wanted);
    return memory;
}

}  // namespace

void defineNybaseHost(py::module_& m) {
    m.def(
        "getDataTypeSize",
        [](In<nybaseDType> type) {
            return value<uint32_t>("get data type size error, ret: %d.",
                                   [&](uint32_t* size) { return nybaseGetDataTypeSize(*type, size); });
        },
        " Get the size for a data type", positional("type"));
    m.def(
        "float16ToFloat32",
        [](uint16_t half) {
            return value<float>("float16 to float32 error, ret: %d.",
                                [&](float* single) { return nybaseFloat16ToFloat32(half, single); });
        },
        "Convert a float16 number to float32 number", positional("half"));
    m.def(
        "float32ToFloat16",
        [](float single) {
            return value<uint16_t>("float32 to float16 error, ret: %d.",
                                   [&](uint16_t* half) { return nybaseFloat32ToFloat16(single, half); });
        },
        "Convert a float32 number to float16 number", positional("value"));
    m.def("float16ToFloat32Array", &float16ToFloat32Array,
          "Convert an array of float16 number to the array of float32 number", positional("input"));
    m.def("float32ToFloat16Array", &float32ToFloat16Array,
          "Convert an array of float32 number to the array of float16 number", positional("input"));
    m.def("getFloat16Array", &getFloat16Array, "get the array of float16 number", positional("handle", "size"));
    m.def("destroyDatasetAll", [](void* d) { return nybaseDestroyDatasetAll(asHandle<nybaseDataset>(d)); },
          "Destroy all data in a dataset including itself.", positional("dataset"));
    m.def(
        "mallocHost",
        [](uint64_t size) {
            return handleValue<nybaseDataHandle>("malloc host error, ret: %d.",
                                                 [&](nybaseDataHandle* p) { return nybaseMallocHost(size, p); });
        },
        "Allocate memory from host.", positional("size"));
    m.def("freeHost", &nybaseFreeHost, "Free a memory in host.", positional("memory"));
    m.def(
        "getDeviceIdInfo",
        [](uint32_t devIdx) {
            uint32_t ids[3] = {0, 0, 0};
            check(nybaseGetDeviceIdInfo(devIdx, &ids[0], &ids[1], &ids[2]), "get device id info error, ret: %d.");
            return std::vector<uint32_t>(ids, ids + 3);
        },
        "Get device index information.", positional("devIdx"));
    m.def("getHandleFromFile", &getHandleFromFile, "Get Handle from file.", positional("path", "size"));
}

}  // namespace nystream
