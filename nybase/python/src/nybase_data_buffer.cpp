// nybase_data_buffer.cpp - device types, the device record and data buffers.
#include "conventions.h"
#include "defines.h"

namespace nystream {

// Functions that produce a value (a handle, an address or a size) give it back through handleValue
// or value<>, while destroyDataBuffer, getDataBufferDeviceInfo and updateDataBuffer return the
// runtime's error code unchanged, so Python must check those codes itself.
void defineNybaseDataBuffer(py::module_& m) {
    defineEnum<nybaseDeviceType>(m, "deviceType", {{"nybaseDE_CPU", nybaseDE_CPU}, {"nybaseDE_NYDEV", nybaseDE_NYDEV}});

    // A plain record with a default constructor, its two fields read and written directly from
    // Python; createDataBuffer and updateDataBuffer dereference it and hand it to the runtime, and
    // getDataBufferDeviceInfo fills one in place.
    py::class_<nybaseDeviceInfo>(m, "deviceInfo")
        .def(py::init<>())
        .def_readwrite("deviceType", &nybaseDeviceInfo::dev)
        .def_readwrite("deviceIdx", &nybaseDeviceInfo::devIdx);

    m.def(
        "createDataBuffer",
        [](In<nybaseDeviceInfo> info, void* addr, uint64_t size) {
            // The new handle is written through b, and the format string with its %d is paired
            // with the runtime's return code.
            return handleValue<nybaseDataBuffer>("create data buffer error, ret: %d.", [&](nybaseDataBuffer* b) {
                return nybaseCreateDataBuffer(*info, addr, size, b);
            });
        },
        "Create a data buffer.", positional("info", "addr", "size"));
    m.def(
        "createDataBufferFromContext",
        [](In<nybaseDeviceType> type, void* addr, uint64_t size) {
            return handleValue<nybaseDataBuffer>(
                "create data buffer from context error, ret: %d.",
                [&](nybaseDataBuffer* b) { return nybaseCreateDataBufferFromContext(*type, addr, size, b); });
        },
        "Create a data buffer from device context.", positional("type", "addr", "size"));
    m.def(
        "destroyDataBuffer", [](void* b) { return nybaseDestroyDataBuffer(asHandle<nybaseDataBuffer>(b)); },
        "Destroy a data buffer.", positional("buffer"));
    m.def(
        "getDataBufferAddr",
        [](void* b) {
            return handleValue<nybaseDataHandle>("get data buffer addr error, ret: %d.", [&](nybaseDataHandle* a) {
                // The address is read back as a data handle, which can be passed on to the memory
                // functions such as memcpy.
                return nybaseGetDataBufferAddr(asHandle<nybaseDataBuffer>(b), a);
            });
        },
        "Get the buffer address for a data buffer.", positional("buffer"));
    m.def(
        "getDataBufferSize",
        [](void* b) {
            return value<uint64_t>("get data buffer size error, ret: %d.",
                                   [&](uint64_t* s) { return nybaseGetDataBufferSize(asHandle<nybaseDataBuffer>(b), s); });
        },
        "Get the buffer size for a data buffer.", positional("buffer"));
    m.def(
        "getDataBufferDeviceInfo",
        [](void* b, nybaseDeviceInfo* info) { return nybaseGetDataBufferDeviceInfo(asHandle<nybaseDataBuffer>(b), info); },
        "Get the device information for a data buffer.", positional("buffer", "info"));
    m.def(
        "updateDataBuffer",
        [](void* b, In<nybaseDeviceInfo> info, void* addr, uint64_t size) {
            // Replaces the device record, address and size in one call, with the same unchecked
            // arguments as createDataBuffer.
            return nybaseUpdateDataBuffer(asHandle<nybaseDataBuffer>(b), *info, addr, size);
        },
        "Update a data buffer.", positional("buffer", "info", "addr", "size"));
}

}  // namespace nystream
