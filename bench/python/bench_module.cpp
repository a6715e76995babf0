// bench_module.cpp - _nybench: twins of extension module calls whose library
// call does nothing, written exactly as their binding is. Import
// _nystream_pybind11 first: the enumerations are registered there.
#include "conventions.h"
#include "noop_calls.h"

PYBIND11_MODULE(_nybench, m) {
    using namespace nystream;
    m.doc() = "No-op twins of extension module calls, for benchmarks.";
    m.def(
        "getDataTypeSize",
        [](In<nybaseDType> type) {
            return value<uint32_t>("get data type size error, ret: %d.",
                                   [&](uint32_t* size) { return nybenchNoopGetDataTypeSize(*type, size); });
        },
        " Get the size for a data type");
}
