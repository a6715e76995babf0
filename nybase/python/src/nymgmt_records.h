// nymgmt_records.h - the management library's records as Python sees them.
//
// Each wrapper type (suffix Py) starts with the library record as its base
// and then holds owned copies of what Python reads: texts as the raw bytes of
// their field (decoded as UTF-8 only when Python reads them), nested records
// as wrappers and fixed arrays as lists. The conversions below build them
// from the records the library filled. Nothing here depends on Python, so the
// conversions can be tested on their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "nymgmt.h"

// ---- wrapper types ----

struct nymgmtDieIndexPy_union {
    uint32_t dieId = 0;
    uint32_t cardId = 0;
    uint32_t seqNum = 0;
};

// The PCI subsystem id: byte 0 is the sub-render id, byte 1 the sub-card id;
// bytes 2 and 3 are kept but not shown.
struct nymgmtPciSubSystemIdPy_union {
    uint32_t value = 0;
    uint8_t subRenderId() const { return static_cast<uint8_t>(value & 0xFFu); }
    uint8_t subcardId() const { return static_cast<uint8_t>((value >> 8) & 0xFFu); }
};

struct nymgmtNodeBaseInfoPy : nymgmtNodeBaseInfo_struct {
    nymgmtNodeBaseInfoPy() : nymgmtNodeBaseInfo_struct{} {}
    std::string name;
};

struct nymgmtAiDevInfoPy : nymgmtAiDevInfo_struct {
    nymgmtAiDevInfoPy() : nymgmtAiDevInfo_struct{} {}
    nymgmtDieIndexPy_union dieIndex;
    nymgmtNodeBaseInfoPy aiBaseInfo;
};

struct nymgmtCodecDevInfoPy : nymgmtCodecDevInfo_struct {
    nymgmtCodecDevInfoPy() : nymgmtCodecDevInfo_struct{} {}
    nymgmtDieIndexPy_union dieIndex;
    nymgmtNodeBaseInfoPy videoBaseInfo;
};

struct nymgmtDieBaseInfoPy : nymgmtDieBaseInfo_struct {
    nymgmtDieBaseInfoPy() : nymgmtDieBaseInfo_struct{} {}
    nymgmtDieIndexPy_union dieIndex;
    nymgmtNodeBaseInfoPy nydevBaseInfo;
    nymgmtNodeBaseInfoPy renderBaseInfo;
    nymgmtNodeBaseInfoPy videoBaseInfo;
};

struct nymgmtPciInfoPy : nymgmtPciInfo_struct {
    nymgmtPciInfoPy() : nymgmtPciInfo_struct{} {}
    std::string busId;
    nymgmtPciSubSystemIdPy_union pciSubId;
    nymgmtNodeBaseInfoPy pcieCardBaseInfo;
    nymgmtNodeBaseInfoPy pcieCardVersionBaseInfo;
    nymgmtNodeBaseInfoPy pcieCardCtlBaseInfo;
};

struct nymgmtCardInfoPy : nymgmtCardInfo_struct {
    nymgmtCardInfoPy() : nymgmtCardInfo_struct{} {}
    std::string uuid;
    std::string cardTypeName;
    nymgmtNodeBaseInfoPy manNodeBaseInfo;
    nymgmtPciInfoPy pciInfo;
    std::vector<nymgmtDieBaseInfoPy> dieInfo;
};

struct nymgmtProcessInfoPy : nymgmtProcessInfo_struct {
    nymgmtProcessInfoPy() : nymgmtProcessInfo_struct{} {}
    std::string name;
};

// The seven unit-and-values records: `unit` stays in the base, the N values
// are a list.
template <class Rec, size_t N, uint32_t (Rec::*Values)[N]>
struct nymgmtUnitValuesPy : Rec {
    using Record = Rec;
    static constexpr size_t kCount = N;
    nymgmtUnitValuesPy() : Rec{} {}
    std::vector<uint32_t> values;
};
using nymgmtPllClockPy = nymgmtUnitValuesPy<nymgmtPllClock_struct, MAX_PLL_CLOCK_SUBMODULE,
                                            &nymgmtPllClock_struct::clockArray>;
using nymgmtTemperaturePy = nymgmtUnitValuesPy<nymgmtTemperature_struct, MAX_TEMPERATURE_SUBMODULE,
                                               &nymgmtTemperature_struct::temperature>;
using nymgmtTempThresholdPy =
    nymgmtUnitValuesPy<nymgmtTempThreshold_struct, MAX_TEMP_THRESHOLD_SUBMODULE,
                       &nymgmtTempThreshold_struct::tempThreshold>;
using nymgmtPinVoltPy = nymgmtUnitValuesPy<nymgmtPinVolt_struct, MAX_PIN_VOLT_SUMMODULE,
                                           &nymgmtPinVolt_struct::pinVolt>;
using nymgmtPowerPy =
    nymgmtUnitValuesPy<nymgmtPower_struct, MAX_POWER_SUMMODULE, &nymgmtPower_struct::power>;
using nymgmtPowerCurPy = nymgmtUnitValuesPy<nymgmtPowerCur_struct, MAX_POWER_CURRENT_SUMMODULE,
                                            &nymgmtPowerCur_struct::powerCur>;
using nymgmtPowerVoltPy = nymgmtUnitValuesPy<nymgmtPowerVolt_struct, MAX_POWER_VOLTAGE_SUMMODULE,
                                             &nymgmtPowerVolt_struct::powerVolt>;

struct nymgmtMcuUtilizationRatePy : nymgmtMcuUtilizationRate_struct {
    using Record = nymgmtMcuUtilizationRate_struct;
    nymgmtMcuUtilizationRatePy() : nymgmtMcuUtilizationRate_struct{} {}
    std::vector<int32_t> vdsp;
    std::vector<int32_t> vemcu;
    std::vector<int32_t> vdmcu;
};

// ---- conversions ----

namespace nymgmt_records {

// A text field: its bytes up to the first zero byte, or all of them.
template <size_t N>
std::string textOf(const char (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    return std::string(field, nul ? static_cast<const char*>(nul) - field : N);
}

// Packed die index: bits 0-7 die id, 8-23 card id, 24-31 sequence number.
inline nymgmtDieIndexPy_union unpackDieIndex(nymgmtDieIndex_t packed) {
    nymgmtDieIndexPy_union index;
    index.dieId = packed & 0xFFu;
    index.cardId = (packed >> 8) & 0xFFFFu;
    index.seqNum = (packed >> 24) & 0xFFu;
    return index;
}

// Higher bits of the three fields are dropped.
inline nymgmtDieIndex_t packDieIndex(const nymgmtDieIndexPy_union& index) {
    return (index.dieId & 0xFFu) | (index.cardId & 0xFFFFu) << 8 | (index.seqNum & 0xFFu) << 24;
}

template <class T, size_t N>
void setList(std::vector<T>& list, const T (&values)[N]) {
    list.assign(std::begin(values), std::end(values));
}

// A wrapper whose base holds a copy of the whole record.
template <class Py, class Rec>
Py withBase(const Rec& rec) {
    Py py;
    static_cast<Rec&>(py) = rec;
    return py;
}

inline nymgmtNodeBaseInfoPy toPy(const nymgmtNodeBaseInfo_struct& rec) {
    nymgmtNodeBaseInfoPy py = withBase<nymgmtNodeBaseInfoPy>(rec);
    py.name = textOf(rec.name);
    return py;
}

inline nymgmtAiDevInfoPy toPy(const nymgmtAiDevInfo_struct& rec) {
    nymgmtAiDevInfoPy py = withBase<nymgmtAiDevInfoPy>(rec);
    py.dieIndex = unpackDieIndex(rec.dieIndex);
    py.aiBaseInfo = toPy(rec.aiBaseInfo);
    return py;
}

inline nymgmtCodecDevInfoPy toPy(const nymgmtCodecDevInfo_struct& rec) {
    nymgmtCodecDevInfoPy py = withBase<nymgmtCodecDevInfoPy>(rec);
    py.dieIndex = unpackDieIndex(rec.dieIndex);
    py.videoBaseInfo = toPy(rec.videoBaseInfo);
    return py;
}

inline nymgmtDieBaseInfoPy toPy(const nymgmtDieBaseInfo_struct& rec) {
    nymgmtDieBaseInfoPy py = withBase<nymgmtDieBaseInfoPy>(rec);
    py.dieIndex = unpackDieIndex(rec.dieIndex);
    py.nydevBaseInfo = toPy(rec.nydevBaseInfo);
    py.renderBaseInfo = toPy(rec.renderBaseInfo);
    py.videoBaseInfo = toPy(rec.videoBaseInfo);
    return py;
}

inline nymgmtPciInfoPy toPy(const nymgmtPciInfo_struct& rec) {
    nymgmtPciInfoPy py = withBase<nymgmtPciInfoPy>(rec);
    py.busId = textOf(rec.busId);
    py.pciSubId.value = rec.pciSubId;
    py.pcieCardBaseInfo = toPy(rec.pcieCardBaseInfo);
    py.pcieCardVersionBaseInfo = toPy(rec.pcieCardVersionBaseInfo);
    py.pcieCardCtlBaseInfo = toPy(rec.pcieCardCtlBaseInfo);
    return py;
}

// `dieNum` is kept as the library gave it; the record holds at most four dies.
inline nymgmtCardInfoPy toPy(const nymgmtCardInfo_struct& rec) {
    nymgmtCardInfoPy py = withBase<nymgmtCardInfoPy>(rec);
    py.uuid = textOf(rec.uuid);
    py.cardTypeName = textOf(rec.cardTypeName);
    py.manNodeBaseInfo = toPy(rec.manNodeBaseInfo);
    py.pciInfo = toPy(rec.pciInfo);
    const uint32_t dies =
        rec.dieNum < NYMGMT_MAX_DIES_PER_CARD ? rec.dieNum : NYMGMT_MAX_DIES_PER_CARD;
    for (uint32_t d = 0; d < dies; ++d) py.dieInfo.push_back(toPy(rec.dieInfo[d]));
    return py;
}

inline nymgmtProcessInfoPy toPy(const nymgmtProcessInfo_struct& rec) {
    nymgmtProcessInfoPy py = withBase<nymgmtProcessInfoPy>(rec);
    py.name = textOf(rec.name);
    return py;
}

// Into an existing object: the lists get exactly the record's entries.
template <class Rec, size_t N, uint32_t (Rec::*Values)[N]>
void fillFrom(nymgmtUnitValuesPy<Rec, N, Values>& py, const Rec& rec) {
    static_cast<Rec&>(py) = rec;
    setList(py.values, rec.*Values);
}

inline void fillFrom(nymgmtMcuUtilizationRatePy& py, const nymgmtMcuUtilizationRate_struct& rec) {
    static_cast<nymgmtMcuUtilizationRate_struct&>(py) = rec;
    setList(py.vdsp, rec.vdsp);
    setList(py.vemcu, rec.vemcu);
    setList(py.vdmcu, rec.vdmcu);
}

}  // namespace nymgmt_records
