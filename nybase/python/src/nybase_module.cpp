// nybase_module.cpp - creates the submodule nybase and fills it in order;
// holds its constants, element types and the runtime, device and context
// functions.
#include <vector>

#include "conventions.h"
#include "defines.h"

namespace nystream {

namespace {

// Error codes as plain integers, so Python can compare them with the codes that many bindings
// return unchanged; defineNybaseInit adds nybaseER_SUCCESS with the same value 0.
void defineConstants(py::module_& m) {
    m.attr("ER_SUCCESS") = 0;
    m.attr("ER_NOT_IMPLEMENT") = 999991;
}

void defineDataTypes(py::module_& m) {
    // dType is registered before the tensor and host definers run, whose functions take it as an
    // argument.
    defineEnum<nybaseDType>(m, "dType",
                            {{"nybaseDT_UINT8", nybaseDT_UINT8},
                             {"nybaseDT_INT8", nybaseDT_INT8},
                             {"nybaseDT_UINT16", nybaseDT_UINT16},
                             {"nybaseDT_INT16", nybaseDT_INT16},
                             {"nybaseDT_UINT32", nybaseDT_UINT32},
                             {"nybaseDT_INT32", nybaseDT_INT32},
                             {"nybaseDT_FLOAT16", nybaseDT_FLOAT16},
                             {"nybaseDT_FLOAT32", nybaseDT_FLOAT32},
                             {"nybaseDT_BFLOAT", nybaseDT_BFLOAT},
                             {"nybaseDT_ANY", nybaseDT_ANY}});
}

void defineDevices(py::module_& m) {
    // setDevice and resetDevice return the runtime's error code, while getDevice returns the index
    // itself.
    m.def("setDevice", &nybaseSetDevice, "Set the device to be used in the process.", positional("devIdx"));
    m.def("resetDevice", &nybaseResetDevice,
          "Reset the device used in the process. All resources bound to this device will be released.",
          positional("devIdx"));
    // nybaseGetDevice takes only the out-pointer, so it is passed to value<> directly in place of
    // a lambda.
    m.def(
        "getDevice", [] { return value<uint32_t>("get device error, ret: %d.", &nybaseGetDevice); },
        "Get current device index");
}

// Size of the buffer that an error description is written into.
constexpr uint32_t kErrDescSize = 256;

void defineRuntime(py::module_& m) {
    m.def(
        "getVersion",
        []() -> const char* {
            // Only the text is returned: the four number parts are read because the call writes
            // them, then dropped.
            const char* text = nullptr;
            uint32_t major = 0, minor = 0, patch = 0, build = 0;
            check(nybaseGetVersion(&text, &major, &minor, &patch, &build), "get version error, ret: %d.");
            // A null text pointer becomes None in Python; otherwise pybind11 builds a str from the
            // C string.
            return text;
        },
        "Get the version text of the base runtime library.");
    m.def(
        "getErrDesc",
        [](uint32_t code) {
            // The buffer starts zeroed and its full size goes to the runtime.
            std::vector<char> text(kErrDescSize, '\0');
            check(nybaseGetErrDesc(code, text.data(), kErrDescSize), "get error description error, ret: %d.");
            // boundedText gets the same 256-byte bound, so reading the description stays inside
            // the buffer even when the runtime fills every byte.
            return boundedText(text.data(), kErrDescSize);
        },
        "Get the description for an error code.", positional("code"));
    m.def(
        "createContext",
        [](uint32_t devIdx) {
            // The new context comes back as an opaque handle that setCurrentContext and
            // destroyContext take later.
            return handleValue<nybaseContext>("create context error, ret: %d.",
                                              [&](nybaseContext* c) { return nybaseCreateContext(devIdx, c); });
        },
        "Create a context in assigned device", positional("devIdx"));
    m.def(
        "destroyContext", [](void* c) { return nybaseDestroyContext(asHandle<nybaseContext>(c)); },
        "Destroy a context in the device", positional("context"));
    m.def(
        "setCurrentContext", [](void* c) { return nybaseSetCurrentContext(asHandle<nybaseContext>(c)); },
        "Set the current context for the calling thread", positional("context"));
    // As with getDevice, the runtime getter takes only the out-pointer and is passed to
    // handleValue directly.
    m.def(
        "getCurrentContext",
        [] { return handleValue<nybaseContext>("get current context error, ret: %d.", &nybaseGetCurrentContext); },
        "Get the current context for the calling thread");
}

}  // namespace

void defineNybaseInit(py::module_& m) {
    // The same success value as ER_SUCCESS, under the prefixed name.
    m.attr("nybaseER_SUCCESS") = 0;
    // config may be left out, in which case None is passed on to nybaseInitialize.
    m.def("initialize", &nybaseInitialize, py::arg("config") = py::none(),
          "Initialize the environment for NYBASE API.");
    m.def("uninitialize", &nybaseUninitialize, "Release the environment for NYBASE API.");
}

// The order puts constants and dType first, then data buffers, whose deviceInfo the tensor
// functions take, and ends with the host and log functions.
void defineNybaseModule(py::module_& top) {
    py::module_ m = top.def_submodule("nybase", "nyvex common library.");
    defineConstants(m);
    defineDataTypes(m);
    defineNybaseDataBuffer(m);
    defineNybaseDataset(m);
    defineDevices(m);
    defineNybaseInit(m);
    defineRuntime(m);
    defineNybaseMemory(m);
    defineNybaseTensor(m);
    defineNybaseHost(m);
    defineNybaseLog(m);
}

}  // namespace nystream
