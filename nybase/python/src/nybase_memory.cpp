// nybase_memory.cpp - device and host memory, copies, fills, and the byte
// utilities between memory handles and numpy arrays.
#include <cstring>

#include "conventions.h"
#include "defines.h"

namespace nystream {

namespace {

// The byte utilities read and write the memory behind a handle directly: the
// handle must address host memory.
py::array_t<uint8_t> getNumpyFromHandle(void* handle, uint64_t length) {
    // A null handle is refused only when bytes would be read; with length 0 it still goes on to
    // copyToArray.
    if (handle == nullptr && length != 0) raiseRuntime("get numpy from handle error: null handle.");
    // length is a byte count, one uint8 element per byte, read straight from the host memory
    // behind the handle.
    return copyToArray<uint8_t>(handle, length);
}

// The allocation made here is not freed here; the returned handle outlives the call and is
// released by the caller through freeHost.
void* getHandleFromNumpy(const NumpyIn<uint8_t>& array) {
    // One byte per uint8 element: an array of 6 values gives n = 6 and a 6-byte host allocation.
    const uint64_t n = elementCount(array);
    void* memory = handleValue<nybaseDataHandle>("malloc host error, ret: %d.",
                                                 [&](nybaseDataHandle* p) { return nybaseMallocHost(n, p); });
    // The copy is skipped when the allocation gave back null or the array is empty, whose data
    // pointer need not point anywhere.
    if (memory != nullptr && n != 0) std::memcpy(memory, array.data(), static_cast<size_t>(n));
    return memory;
}

}  // namespace

void defineNybaseMemory(py::module_& m) {
    defineEnum<nybaseCopyMemType>(m, "copyMemType",
                                  {{"nybaseCT_COPY_FROM_DEVICE", nybaseCT_COPY_FROM_DEVICE},
                                   {"nybaseCT_COPY_TO_DEVICE", nybaseCT_COPY_TO_DEVICE},
                                   {"nybaseCT_COPY_DEVICE_TO_DEVICE", nybaseCT_COPY_DEVICE_TO_DEVICE}});

    m.def(
        "malloc",
        [](uint64_t size) {
            // The handle returned here addresses device memory, so it must not be given to
            // getNumpyFromHandle, which reads host memory directly.
            return handleValue<nybaseDataHandle>("malloc error, ret: %d.",
                                                 [&](nybaseDataHandle* p) { return nybaseMalloc(size, p); });
        },
        "Allocate memory from device.", positional("size"));
    m.def("free", &nybaseFree, "Free a memory in device.", positional("memory"));
    m.def(
        "mallocModelInOut",
        [](uint64_t size) {
            // Returns a device handle like malloc does, with its own error message so failures
            // here can be told apart in the error text.
            return handleValue<nybaseDataHandle>("malloc model input error, ret: %d.",
                                                 [&](nybaseDataHandle* p) { return nybaseMallocModelInOut(size, p); });
        },
        "Allocate memory for model input or output from device.", positional("size"));
    m.def("freeModelInOut", &nybaseFreeModelInOut, "Free a model input or output memory in device.",
          positional("memory"));
    m.def(
        "memcpy",
        [](void* src, void* dst, uint64_t size, In<nybaseCopyMemType> type) {
            // Arguments run source first, then destination, the reverse of C's memcpy; size is in
            // bytes and type says which side is the device, and only the runtime's code is
            // returned.
            return nybaseMemcpy(src, dst, size, *type);
        },
        "Copy a memory between host and device according to copy type. Synchronous interface.",
        positional("src", "dst", "size", "type"));
    m.def("getNumpyFromHandle", &getNumpyFromHandle, "get the numpy array from data handle",
          positional("handle", "length"));
    // The returned host handle is a fresh allocation filled from the array, not a view of the
    // array's memory, so later changes to the array are not seen through it.
    m.def("getHandleFromNumpy", &getHandleFromNumpy, "get the data handle from numpy array", positional("array"));
    m.def(
        "getHandleAddress", [](void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); },
        "get the address of the handle.", positional("handle"));
    m.def(
        "memcpyAsync",
        [](void* src, void* dst, uint64_t size, In<nybaseCopyMemType> type, void* handle) {
            // Same order and meaning as memcpy, with a trailing handle passed on unchanged, and
            // the runtime's code returned as is.
            return nybaseMemcpyAsync(src, dst, size, *type, handle);
        },
        "Copy a memory between host and device according to copy type. Asynchronous interface.",
        positional("src", "dst", "size", "type", "handle"));
    // Bound straight to the runtime, so the arguments keep the runtime's own order and types and
    // Python receives its error code.
    m.def("memcpyDevices", &nybaseMemcpyDevices, "Copy a memory between two devices. Synchronous interface.",
          positional("mem1", "dev1", "mem2", "dev2", "size"));
    m.def("memcpyDevicesAsync", &nybaseMemcpyDevicesAsync,
          "Copy a memory between two devices. Asynchronous interface.",
          positional("mem1", "dev1", "mem2", "dev2", "size", "handle"));
    // memset and memsetAsync are also bound straight to the runtime; count and value go through
    // with no check here.
    m.def("memset", &nybaseMemset, "Set a memory block with a specific value. Synchronous interface.",
          positional("memory", "value", "count"));
    m.def("memsetAsync", &nybaseMemsetAsync, "Set a memory block with a specific value. Asynchronous interface.",
          positional("memory", "value", "count", "handle"));
}

}  // namespace nystream
