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
py::list deviceList(uint32_t count, nymgmtOpStatus_enum (*call)(Rec*, uint32_t), const char* text) {
    std::unique_ptr<Rec, decltype(&std::free)> buffer(
        static_cast<Rec*>(std::calloc(static_cast<size_t>(count), sizeof(Rec))), &std::free);
    if (!buffer && count != 0) throw std::bad_alloc();
    check(call(buffer.get(), count), text);
    py::list devices;
    for (uint32_t i = 0; i < count; ++i)
        devices.append(py::cast(nymgmt_records::toPy(buffer.get()[i])));
    return devices;
}

}  // namespace

void defineNymgmtDevices(py::module_& m) {
    m.def(
        "getAiDeviceCount",
        []() {
            return value<uint32_t>("get ai device count error, ret: %d.", nymgmtGetAiDeviceCount);
        },
        "get the count of ai device.");
    m.def(
        "getCodecDeviceCount",
        []() {
            return value<uint32_t>("get codec device count error, ret: %d.",
                                   nymgmtGetCodecDeviceCount);
        },
        "get the count of codec device.");
    m.def(
        "getAiDevInfo",
        [](uint32_t count) {
            return deviceList(count, nymgmtGetAiDevInfo, "get ai device info error, ret: %d.");
        },
        "get the information of ai device.");
    m.def(
        "getCodecDevInfo",
        [](uint32_t count) {
            return deviceList(count, nymgmtGetCodecDevInfo,
                              "get codec device info error, ret: %d.");
        },
        "get the information of codec device.");
    m.def(
        "getDieIndexByDevIndex",
        [](uint32_t devIndex) {
            return nymgmt_records::unpackDieIndex(value<nymgmtDieIndex_t>(
                "get dieIndex by index error, ret: %d.", [devIndex](nymgmtDieIndex_t* out) {
                    return nymgmtGetDieIndexByDevIndex(devIndex, out);
                }));
        },
        "get the physical index of die by logical index.");
}

}  // namespace nystream
