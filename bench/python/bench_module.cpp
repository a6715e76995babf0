// bench_module.cpp - _nybench: twins of extension module calls whose library
// call does nothing, written exactly as their binding is. Import
// _nystream_pybind11 first: the enumerations are registered there.
#include <chrono>
#include <mutex>
#include <vector>

#include "conventions.h"
#include "noop_calls.h"
#include "nyop_attr.h"
#include "nyrt_api.h"

namespace {

// Arrival times (steady clock, ns) of the reports of a C subscriber.
std::mutex gStampMutex;
std::vector<int64_t> gStamps;

// A C report callback: stamps the clock first, then releases the report's
// output dataset as a Python callable would.
void stampReport(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void*) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    {
        std::lock_guard<std::mutex> lock(gStampMutex);
        gStamps.push_back(now);
    }
    if (output != nullptr) nybaseDestroyDataset(output);
}

}  // namespace

PYBIND11_MODULE(_nybench, m) {
    using namespace nystream;
    m.doc() = "No-op twins of extension module calls, for benchmarks.";
    m.def(
        "getDataTypeSize",
        [](In<nybaseDType> type) {
            return value<uint32_t>("get data type size error, ret: %d.",
                                   [&](uint32_t* size) { return nybenchNoopGetDataTypeSize(*type, size); });
        },
        " Get the size for a data type", positional("type"));
    // The int overload of nyop.setNyopOPAttr, with a no-op in place of nyopSetOpAttr.
    m.def("setNyopOPAttr", &setNyopOPAttr<AttrInt, &nybenchNoopSetOpAttr>, "  preprocess op.",
          positional("op", "attrName", "attrDType", "attrGType", "value"));
    // The C side of bench_reports.py: a stream report callback in C.
    m.def("subscribeStampReport",
          [](void* stream) { return nyrtSubscribeStreamReport(asHandle<nyrtStream*>(stream), &stampReport, nullptr); });
    m.def("stampReports", [] {
        std::lock_guard<std::mutex> lock(gStampMutex);
        return gStamps;
    });
    // nyop.getNyopOPAttrUint32 with a no-op in place of nyopGetOpAttr.
    m.def("getNyopOPAttrUint32", &getNyopOPAttr<uint32_t, &nybenchNoopGetOpAttr>, "  preprocess op.",
          positional("op", "attrName", "attrDType"));
    // nybase.getDevice with a no-op in place of nybaseGetDevice.
    m.def(
        "getDevice", [] { return value<uint32_t>("get device error, ret: %d.", &nybenchNoopGetDevice); },
        "Get current device index");
}
