// nymgmt_devices.cpp - the five device functions of nymgmt: device counts,
// AI and codec device lists and the die index of a device.
#include <cstdlib>
#include <memory>

#include "defines.h"
#include "nymgmt_binding.h"

namespace nystream {

namespace {

// `count` zeroed device records for the library to fill, converted in order.
// The buffer is sized in 64-bit arithmetic and stays untouched until the
// library writes to it; it is freed on every path.
template <class Rec>
void defineDeviceList(py::module_& m, const char* name, nymgmtOpStatus_enum (*call)(Rec*, uint32_t),
                      const char* error, const char* doc) {
    m.def(
        name,
        [call, error](uint32_t count) {
            std::unique_ptr<Rec, decltype(&std::free)> buffer(
                static_cast<Rec*>(std::calloc(static_cast<size_t>(count), sizeof(Rec))),
                &std::free);
            if (!buffer && count != 0) throw std::bad_alloc();
            check(call(buffer.get(), count), error);
            py::list devices;
            for (uint32_t i = 0; i < count; ++i)
                devices.append(py::cast(nymgmt_records::toPy(buffer.get()[i])));
            return devices;
        },
        doc, positional("count"));
}

}  // namespace

void defineNymgmtDevices(py::module_& m) {
    nymgmtDefValue(m, "getAiDeviceCount", nymgmtGetAiDeviceCount,
                   "get ai device count error, ret: %d.", "get the count of ai device.");
    nymgmtDefValue(m, "getCodecDeviceCount", nymgmtGetCodecDeviceCount,
                   "get codec device count error, ret: %d.", "get the count of codec device.");
    defineDeviceList(m, "getAiDevInfo", nymgmtGetAiDevInfo, "get ai device info error, ret: %d.",
                     "get the information of ai device.");
    defineDeviceList(m, "getCodecDevInfo", nymgmtGetCodecDevInfo,
                     "get codec device info error, ret: %d.",
                     "get the information of codec device.");
    nymgmtDefValue(m, "getDieIndexByDevIndex", nymgmtGetDieIndexByDevIndex, positional("devIndex"),
                   "get dieIndex by index error, ret: %d.",
                   "get the physical index of die by logical index.",
                   nymgmt_records::unpackDieIndex);
}

}  // namespace nystream
