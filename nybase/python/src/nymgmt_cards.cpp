// nymgmt_cards.cpp - card functions: the card list, card handles, UUID, PCI
// data, capability, fan speed, the managed node and the driver version.
#include "defines.h"
#include "nymgmt_binding.h"

namespace nystream {

namespace {

// A 64-byte text the library writes; all 64 bytes when it holds no zero.
template <class Call>
std::string text64(const char* error, Call&& call) {
    // Zeroed first, so a text shorter than 64 bytes ends at a zero byte, and the library is told
    // the full 64 as the size.
    char buffer[64] = {};
    // The status is widened to uint32_t and goes to check with the message pattern; the buffer is
    // read only after that call returns.
    check(static_cast<uint32_t>(call(buffer, static_cast<uint32_t>(sizeof buffer))), error);
    return boundedText(buffer, sizeof buffer);
}

// Hands the library the record inside the caller's object (None: NULL) and
// returns its status whatever it is; `record` names the record argument.
template <class Rec>
void defineStatusFill(py::module_& m, const char* name,
                      nymgmtOpStatus_enum (*call)(nymgmtCardHandle_t, Rec*), const char* record,
                      const char* doc) {
    // No check runs here. The status, success or failure, is the Python result and the caller's
    // record is filled in place, so a Python caller must test the returned value itself.
    m.def(
        name, [call](nymgmtCardHandle_t card, Rec* rec) { return call(card, rec); }, doc,
        positional("card", record));
}

}  // namespace

// Registers the card-level functions. Some return a converted value, getCardInfo appends to a
// caller's list, and the two status-fill calls write into a caller's record.
void defineNymgmtCards(py::module_& m) {
    // getCardCount takes no argument, so no positional names are passed.
    nymgmtDefValue(m, "getCardCount", nymgmtGetCardCount, "get card count error, ret: %d.",
                   "get the count of card.");
    m.def(
        "getCardInfo",
        [](py::list cards) {
            return nymgmtAppend<nymgmtCardInfo_struct>(
                cards, "get card info error, ret: %d.",
                [](nymgmtCardInfo_struct* buffer, uint32_t* count, uint32_t capacity) {
                    // The library takes the count pointer before the buffer, so the lambda
                    // reorders the arguments into the buffer, count, capacity order that
                    // nymgmtAppend calls with.
                    return nymgmtGetCardInfo(count, buffer, capacity);
                });
        },
        "get the information of card.", positional("cards"));
    // Each handle lookup names its single Python argument with positional, and the value helper
    // returns the handle the library wrote.
    nymgmtDefValue(m, "getCardHandleByUUID", nymgmtGetHandleByUUID, positional("uuid"),
                   "get card handle by uuid error, ret: %d.", "get the card handle by uuid.");
    nymgmtDefValue(m, "getCardHandleByPciBusId", nymgmtGetHandleByPciBusId, positional("busId"),
                   "get card handle by pci bus id error, ret: %d.",
                   "get the card handle by pciBus id.");
    nymgmtDefValue(m, "getCardHandleByIndex", nymgmtGetCardHandleByIndex, positional("index"),
                   "get card handle by index error, ret: %d.",
                   "get the card handle by index of card.");
    nymgmtDefValue(m, "getCardHandleByCardId", nymgmtGetCardHandleByCardId, positional("cardId"),
                   "get card handle by card id error, ret: %d.", "get the card handle by card id.");
    m.def(
        "getUUID",
        [](nymgmtCardHandle_t card) {
            // The lambda adapts the card-taking call to the buffer-and-size pair that text64 hands
            // over.
            return text64("get uuid error, ret: %d.", [card](char* buffer, uint32_t size) {
                return nymgmtGetUUID(card, buffer, size);
            });
        },
        "get the uuid by the specified handle of card.", positional("card"));
    // The extra NymgmtToPy argument is the converter applied to the filled record; the plain
    // handle getters above do without it.
    nymgmtDefValue(m, "getPciInfo", nymgmtGetPciInfo, positional("card"),
                   "get pci info error, ret: %d.",
                   "get the pci information by the specified handle of card.", NymgmtToPy{});
    defineStatusFill(m, "getCapability", nymgmtGetCapability, "capability",
                     "get the capability by the specified handle of card.");
    defineStatusFill(m, "getFanSpeedInfo", nymgmtGetFanSpeedInfo, "fan",
                     "get the fan speed of card.");
    // Takes no card argument, so the library is asked without a handle.
    nymgmtDefValue(m, "getManageNodeAttribute", nymgmtGetManageNodeAttribute,
                   "get manage node attribute error, ret: %d.",
                   "get the attributes of managed node.", NymgmtToPy{});
    // nymgmtGetDriverSWVersion already takes a buffer and a size, so it is passed to text64
    // without a wrapping lambda.
    m.def(
        "getDriverSWVersion",
        []() { return text64("get driver SW version error, ret: %d.", nymgmtGetDriverSWVersion); },
        "get the version information of driver.");
}

}  // namespace nystream
