// nymgmt_cards.cpp - card functions: the card list, card handles, UUID, PCI
// data, capability, fan speed, the managed node and the driver version.
#include "defines.h"
#include "nymgmt_binding.h"

namespace nystream {

namespace {

// A 64-byte text the library writes; all 64 bytes when it holds no zero.
template <class Call>
std::string text64(const char* error, Call&& call) {
    char buffer[64] = {};
    check(static_cast<uint32_t>(call(buffer, static_cast<uint32_t>(sizeof buffer))), error);
    return nymgmt_records::textOf(buffer);
}

// Hands the library the record inside the caller's object (None: NULL) and
// returns its status whatever it is.
template <class Rec>
void defineStatusFill(py::module_& m, const char* name,
                      nymgmtOpStatus_enum (*call)(nymgmtCardHandle_t, Rec*), const char* doc) {
    m.def(
        name, [call](nymgmtCardHandle_t card, Rec* rec) { return call(card, rec); }, doc);
}

}  // namespace

void defineNymgmtCards(py::module_& m) {
    m.def(
        "getCardCount",
        []() { return value<uint32_t>("get card count error, ret: %d.", nymgmtGetCardCount); },
        "get the count of card.");
    m.def(
        "getCardInfo",
        [](py::list cards) {
            return nymgmtAppend<nymgmtCardInfo_struct>(
                cards, "get card info error, ret: %d.",
                [](nymgmtCardInfo_struct* buffer, uint32_t* count, uint32_t capacity) {
                    return nymgmtGetCardInfo(count, buffer, capacity);
                });
        },
        "get the information of card.");
    m.def(
        "getCardHandleByUUID",
        [](const char* uuid) {
            return value<nymgmtCardHandle_t>(
                "get card handle by uuid error, ret: %d.",
                [uuid](nymgmtCardHandle_t* h) { return nymgmtGetHandleByUUID(uuid, h); });
        },
        "get the card handle by uuid.");
    m.def(
        "getCardHandleByPciBusId",
        [](const char* busId) {
            return value<nymgmtCardHandle_t>(
                "get card handle by pci bus id error, ret: %d.",
                [busId](nymgmtCardHandle_t* h) { return nymgmtGetHandleByPciBusId(busId, h); });
        },
        "get the card handle by pciBus id.");
    m.def(
        "getCardHandleByIndex",
        [](uint32_t index) {
            return value<nymgmtCardHandle_t>(
                "get card handle by index error, ret: %d.",
                [index](nymgmtCardHandle_t* h) { return nymgmtGetCardHandleByIndex(index, h); });
        },
        "get the card handle by index of card.");
    m.def(
        "getCardHandleByCardId",
        [](uint16_t cardId) {
            return value<nymgmtCardHandle_t>(
                "get card handle by card id error, ret: %d.",
                [cardId](nymgmtCardHandle_t* h) { return nymgmtGetCardHandleByCardId(cardId, h); });
        },
        "get the card handle by card id.");
    m.def(
        "getUUID",
        [](nymgmtCardHandle_t card) {
            return text64("get uuid error, ret: %d.", [card](char* buffer, uint32_t size) {
                return nymgmtGetUUID(card, buffer, size);
            });
        },
        "get the uuid by the specified handle of card.");
    m.def(
        "getPciInfo",
        [](nymgmtCardHandle_t card) {
            return nymgmt_records::toPy(value<nymgmtPciInfo_struct>(
                "get pci info error, ret: %d.",
                [card](nymgmtPciInfo_struct* pci) { return nymgmtGetPciInfo(card, pci); }));
        },
        "get the pci information by the specified handle of card.");
    defineStatusFill(m, "getCapability", nymgmtGetCapability,
                     "get the capability by the specified handle of card.");
    defineStatusFill(m, "getFanSpeedInfo", nymgmtGetFanSpeedInfo, "get the fan speed of card.");
    m.def(
        "getManageNodeAttribute",
        []() {
            return nymgmt_records::toPy(value<nymgmtNodeBaseInfo_struct>(
                "get manage node attribute error, ret: %d.", nymgmtGetManageNodeAttribute));
        },
        "get the attributes of managed node.");
    m.def(
        "getDriverSWVersion",
        []() { return text64("get driver SW version error, ret: %d.", nymgmtGetDriverSWVersion); },
        "get the version information of driver.");
}

}  // namespace nystream
