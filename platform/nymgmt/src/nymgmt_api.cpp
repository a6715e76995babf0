// The exported calls of the management library over the simulated host.
//
// Every call runs under the state lock through entry(): it records its
// arguments for the test control, answers a forced status, checks that the
// library is initialised, runs its body and, on success, applies the byte
// patches armed for its output. No exception leaves a call.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "nymgmt_internal.h"

using namespace nymgmt_impl;

namespace {

// One argument of a call as the test control sees it: the parameter name and its value, with
// pointers given as their address. For text arguments, text keeps the pointer so that recordCall
// can copy the characters while the caller's buffer still exists.
struct Arg {
    const char* name;
    uint64_t value;
    bool isText;
    const char* text;
};
Arg val(const char* name, uint64_t value) { return {name, value, false, nullptr}; }
// Records only the address, 0 for NULL, and never the data it points at.
Arg ptr(const char* name, const void* p) {
    return {name, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), false, nullptr};
}
// A text argument keeps its address for the by-name lookup and the pointer itself for the copy of
// its characters.
Arg txt(const char* name, const char* text) {
    return {name, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)), true, text};
}

// Where a successful call wrote its records.
struct Output {
    // base, recordSize and records bound where applyPatches may write. The default, with no
    // records, lets no patch through.
    void* base = nullptr;
    size_t recordSize = 0;
    size_t records = 0;
};

// The per-call view handed to each body: the locked state, the exported name used as the key for
// forced counts and patches, and the output the body declares.
struct Ctx {
    State& s;
    const char* function;
    Output out;

    const Topology& topology() const { return s.topology; }
    // Gives the forced count for this function when one is set, else real. List calls still fill
    // no more than real records.
    uint32_t reported(uint32_t real) const {
        auto it = s.forcedCount.find(function);
        return it == s.forcedCount.end() ? real : it->second;
    }
    template <class Rec>
    void wrote(Rec* base, size_t records = 1) {
        out = Output{base, sizeof(Rec), records};
    }
};

// Keeps a running call count for each function but only the arguments of its last call, because
// both maps are cleared before each call's arguments go in. A NULL text is stored as an empty
// optional, so the test control can tell it apart from an empty text.
void recordCall(State& s, const char* function, std::initializer_list<Arg> args) {
    CallRecord& rec = s.calls[function];
    ++rec.calls;
    rec.args.clear();
    rec.texts.clear();
    for (const Arg& a : args) {
        rec.args[a.name] = a.value;
        if (a.isText)
            rec.texts[a.name] = a.text ? std::optional<std::string>(a.text) : std::nullopt;
    }
}

// Writes each armed patch into the output. It skips a patch whose record number is at or past the
// records written, or whose bytes would pass the end of the record: with recordSize 72 and offset
// 70, 2 bytes fit and 3 are skipped. Afterwards every patch of the function is dropped, applied or
// not, so each one acts on one successful call only.
void applyPatches(State& s, const char* function, const Output& out) {
    auto it = s.patches.find(function);
    if (it == s.patches.end()) return;
    for (const Patch& p : it->second) {
        if (p.record >= out.records || p.offset + p.bytes.size() > out.recordSize) continue;
        std::memcpy(static_cast<uint8_t*>(out.base) + p.record * out.recordSize + p.offset,
                    p.bytes.data(), p.bytes.size());
    }
    s.patches.erase(it);
}

// The common frame of every exported call but nymgmtErrorString. Order matters here. The call is
// recorded first, so even forced or refused calls are counted. A forced status comes before the
// initialisation check, so it also answers on an uninitialised library. Patches run only on
// success, so a failing call leaves them armed for the next one.
template <class Body>
nymgmtOpStatus_enum entry(const char* function, std::initializer_list<Arg> args, Body&& body,
                          bool needsInit = true) noexcept {
    // Any exception from the body or the maps becomes NYMGMT_ERROR_FETCH_API, and the guard
    // releases the lock on the way out.
    try {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        recordCall(s, function, args);
        auto forced = s.forcedStatus.find(function);
        if (forced != s.forcedStatus.end()) return static_cast<nymgmtOpStatus_enum>(forced->second);
        // nymgmtInit passes needsInit as false; every other call through entry fails here until
        // nymgmtInit has succeeded.
        if (needsInit && !s.initialised) return NYMGMT_ERROR_UNINITIALIZED;
        Ctx ctx{s, function, Output{}};
        nymgmtOpStatus_enum status = body(ctx);
        if (status == NYMGMT_SUCCESS) applyPatches(s, function, ctx.out);
        return status;
    } catch (...) {
        return NYMGMT_ERROR_FETCH_API;
    }
}

// A list call: reports the (possibly forced) count and fills at most the
// capacity, never more records than the host has.
template <class Rec, class Describe>
nymgmtOpStatus_enum fillList(Ctx& ctx, Rec* buf, uint32_t* count, uint32_t capacity, uint32_t real,
                             Describe&& describe) {
    // A NULL buffer is allowed only with capacity 0, which turns the call into a count query.
    if (count == nullptr || (buf == nullptr && capacity > 0))
        return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
    uint32_t reported = ctx.reported(real);
    // Example: with 2 real records, a forced count of 5 and capacity 1, one record is filled and 5
    // is reported. With no forcing and capacity 8, 2 records are filled and 2 is reported.
    uint32_t n = std::min({reported, real, capacity});
    for (uint32_t i = 0; i < n; ++i) describe(i, &buf[i]);
    *count = reported;
    // Only the n filled records are open to patches, so a patch for a later record is skipped.
    ctx.wrote(buf, n);
    return NYMGMT_SUCCESS;
}

// Used by the count calls. A NULL count is refused; otherwise the forced or real number is stored.
// No output record is declared, so patches never land.
nymgmtOpStatus_enum putCount(Ctx& ctx, uint32_t* count, uint32_t real) {
    if (count == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
    *count = ctx.reported(real);
    return NYMGMT_SUCCESS;
}

// Writes the text and its terminator and zeroes the rest of the buffer. The text must be shorter
// than size: the 22-character driver version fails with size 22 and succeeds with 23, and size 0
// always fails. The whole buffer, not only the text, becomes the patchable record.
nymgmtOpStatus_enum writeText(Ctx& ctx, char* buf, uint32_t size, const std::string& text) {
    if (buf == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
    if (text.size() >= size) return NYMGMT_USER_BUF_INSUFFICIENT;
    std::memset(buf, 0, size);
    std::memcpy(buf, text.data(), text.size());
    ctx.out = Output{buf, size, 1};
    return NYMGMT_SUCCESS;
}

// One record of a card or a die, found by its handle.
enum class Owner { kCard, kDie };

// Looks up one record by handle. A NULL rec is refused before the handle is checked. An unknown
// handle gives NYMGMT_ERROR_CARD_NOTFOUND for cards and dies alike. describe receives the card
// index or the die's host sequence number. The handle is recorded as "card" or "die" to match the
// parameter names in nymgmt.h.
template <class Rec, class Describe>
nymgmtOpStatus_enum handleRecord(const char* function, Owner owner, uint64_t handle,
                                 const char* recName, Rec* rec, Describe&& describe) {
    const bool card = owner == Owner::kCard;
    return entry(function, {val(card ? "card" : "die", handle), ptr(recName, rec)}, [&](Ctx& ctx) {
        if (rec == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
        const Topology& t = ctx.topology();
        std::optional<uint32_t> k = card ? cardOf(t, handle) : dieOf(t, handle);
        if (!k) return NYMGMT_ERROR_CARD_NOTFOUND;
        describe(t, *k, rec);
        ctx.wrote(rec);
        return NYMGMT_SUCCESS;
    });
}

// Narrows handleRecord for dies: the describe step gets only the die's sequence number, not the
// topology.
template <class Rec, class Describe>
nymgmtOpStatus_enum dieRecord(const char* function, const char* recName, nymgmtDieHandle_t die,
                              Rec* rec, Describe&& describe) {
    return handleRecord(function, Owner::kDie, die, recName, rec,
                        [&](const Topology&, uint32_t seq, Rec* r) { describe(seq, r); });
}

// The seven unit-and-values sensors.
template <class Rec, size_t N>
nymgmtOpStatus_enum sensor(const char* function, const char* recName, nymgmtDieHandle_t die,
                           Rec* rec, uint32_t (Rec::*values)[N], uint32_t unit, uint32_t base) {
    // values points at the record's array member, so N comes from the array's type:
    // &nymgmtPllClock_struct::clockArray gives N = 12. sensorValue derives each entry from base,
    // the die's sequence number and the entry index.
    return dieRecord(function, recName, die, rec, [&](uint32_t seq, Rec* r) {
        r->unit = unit;
        for (uint32_t i = 0; i < N; ++i) (r->*values)[i] = sensorValue(base, seq, i);
    });
}

// Running and network process lists share this body; network selects which kind describeProcess
// fills. The die is checked before the count pointer, so a bad handle gives
// NYMGMT_ERROR_CARD_NOTFOUND even when count is NULL. Every die has processesPerDie records of
// each kind.
nymgmtOpStatus_enum processList(const char* function, nymgmtDieHandle_t die,
                                nymgmtProcessInfo_struct* processes, uint32_t* count,
                                uint32_t capacity, bool network) {
    return entry(function,
                 {val("die", die), ptr("processes", processes), ptr("count", count),
                  val("capacity", capacity)},
                 [&](Ctx& ctx) {
                     std::optional<uint32_t> seq = dieOf(ctx.topology(), die);
                     if (!seq) return NYMGMT_ERROR_CARD_NOTFOUND;
                     return fillList(ctx, processes, count, capacity,
                                     ctx.topology().processesPerDie,
                                     [&](uint32_t k, nymgmtProcessInfo_struct* p) {
                                         describeProcess(*seq, k, network, p);
                                     });
                 });
}

// Here count is how many records to fill, not an output. It may not exceed the real number of
// dies, even when the device count calls report a forced number. Device i is the die with host
// sequence number i.
template <class Rec, class Pick>
nymgmtOpStatus_enum deviceList(const char* function, Rec* info, uint32_t count, Pick&& pick) {
    return entry(function, {ptr("info", info), val("count", count)}, [&](Ctx& ctx) {
        if (info == nullptr && count > 0) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
        if (count > dieTotal(ctx.topology())) return NYMGMT_ERROR_INPUT_PARAMETER_ERROR;
        for (uint32_t i = 0; i < count; ++i) {
            nymgmtDieBaseInfo_struct die;
            describeDie(ctx.topology(), i, &die);
            // Clears the record so that any byte pick does not set is zero.
            std::memset(&info[i], 0, sizeof info[i]);
            info[i].dieIndex = die.dieIndex;
            // pick copies the one node of the device record from the die record.
            pick(info[i], die);
        }
        ctx.wrote(info, count);
        return NYMGMT_SUCCESS;
    });
}

// Stores the handle of the first card, in card order, for which matches is true. The lookups write
// only the handle and declare no output, so no patch applies to them.
template <class Find>
nymgmtOpStatus_enum cardLookup(Ctx& ctx, nymgmtCardHandle_t* card, Find&& matches) {
    if (card == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
    for (uint32_t c = 0; c < ctx.topology().cards; ++c) {
        if (matches(c)) {
            *card = cardHandle(c);
            return NYMGMT_SUCCESS;
        }
    }
    return NYMGMT_ERROR_CARD_NOTFOUND;
}

// Reached only with levels below NYMGMT_LOG_NONE, which nymgmtLogMsg filters out first; the NONE
// text covers any other value.
const char* levelName(uint32_t level) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return level < 6 ? names[level] : "NONE";
}

struct ErrorText {
    uint32_t status;
    const char* text;
};
// Searched in order by nymgmtErrorString. NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID has the
// number of NYMGMT_ERROR_PROFILER_ALREADY_STOP, so the stopped-profiler text answers for it.
const ErrorText kErrorTexts[] = {
    {NYMGMT_SUCCESS, "success"},
    {NYMGMT_ERROR_UNINITIALIZED, "management library not initialized"},
    {NYMGMT_ERROR_INITIALIZED, "management library already initialized"},
    {NYMGMT_ERROR_FETCH_API, "internal failure of the management library"},
    {NYMGMT_ERROR_CARD_EMPTY, "no card found on the host"},
    {NYMGMT_ERROR_INITI_FAIL, "management library initialization failed"},
    {NYMGMT_ERROR_CARD_NOTFOUND, "card, die or device not found"},
    {NYMGMT_ERROR_INPUT_PARAMETER_NULL, "input parameter is null"},
    {NYMGMT_ERROR_INPUT_PARAMETER_ERROR, "input parameter is invalid"},
    {NYMGMT_ERROR_PCIE_MAJOR_ERROR, "pcie device major number error"},
    {NYMGMT_USER_BUF_INSUFFICIENT, "user buffer is too small"},
    {NYMGMT_ERROR_CALLBACK_INITIALIZED, "callback already initialized"},
    {NYMGMT_ERROR_CALLBACK_UNINITIALIZED, "callback not initialized"},
    {NYMGMT_ERROR_PROFILER_ALREADY_RUNNING, "profiler already running"},
    {NYMGMT_ERROR_PROFILER_ALREADY_STOP, "profiler already stopped"},
    {NYMGMT_ERROR_PROFILER_EXPORT_FOLDER_PATH_INVALID, "profiler export folder path invalid"},
    {NYMGMT_ERROR_AI_SCRIPT_PATH_INVALID, "ai script path invalid"},
    {NYMGMT_ERROR_AI_SCRIPT_ROOT_PERMISSION, "ai script needs root permission"},
    {NYMGMT_ERROR_MAX, "maximum error code"},
};

// Stored in *version by nymgmtGetVersion unless the test control has switched on a NULL text for
// that call.
constexpr const char* kVersionText = "nymgmt 1.4.2 (simulated host)";
constexpr const char* kDriverVersion = "nyvex-driver 3.4.1-sim";

}  // namespace

extern "C" {

// ---- library ----

nymgmtOpStatus_enum nymgmtInit(void) {
    // The only call that runs while uninitialised. A second call while initialised fails and
    // leaves the state as it is.
    return entry(
        "nymgmtInit", {},
        [](Ctx& ctx) {
            if (ctx.s.initialised) return NYMGMT_ERROR_INITIALIZED;
            ctx.s.initialised = true;
            return NYMGMT_SUCCESS;
        },
        false);
}

nymgmtOpStatus_enum nymgmtShutDown(void) {
    // Runs only when initialised, so a second shutdown gives NYMGMT_ERROR_UNINITIALIZED. Topology,
    // forced statuses and counts, and patches stay untouched.
    return entry("nymgmtShutDown", {}, [](Ctx& ctx) {
        ctx.s.initialised = false;
        return NYMGMT_SUCCESS;
    });
}

nymgmtOpStatus_enum nymgmtGetVersion(const char** version, uint32_t* major, uint32_t* minor,
                                     uint32_t* patch, uint32_t* build) {
    return entry("nymgmtGetVersion",
                 {ptr("version", version), ptr("major", major), ptr("minor", minor),
                  ptr("patch", patch), ptr("build", build)},
                 [&](Ctx& ctx) {
                     // All five pointers are required. The numbers are fixed at 1, 4, 2 and 0 and
                     // do not depend on the topology. With a NULL text switched on, the call still
                     // succeeds and *version is NULL.
                     if (!version || !major || !minor || !patch || !build)
                         return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     *version = ctx.s.nullTexts.count(ctx.function) ? nullptr : kVersionText;
                     *major = 1;
                     *minor = 4;
                     *patch = 2;
                     *build = 0;
                     return NYMGMT_SUCCESS;
                 });
}

nymgmtOpStatus_enum nymgmtSetLogLevel(nymgmtLogLevel_enum level) {
    return entry("nymgmtSetLogLevel", {val("level", level)}, [&](Ctx& ctx) {
        // After the cast to uint32_t, this one comparison catches every value above
        // NYMGMT_LOG_NONE.
        if (static_cast<uint32_t>(level) > NYMGMT_LOG_NONE)
            return NYMGMT_ERROR_INPUT_PARAMETER_ERROR;
        ctx.s.logLevel = level;
        return NYMGMT_SUCCESS;
    });
}

nymgmtOpStatus_enum nymgmtLogMsg(nymgmtLogLevel_enum level, const char* source,
                                 nymgmtOpStatus_enum status, const char* message, ...) {
    return entry("nymgmtLogMsg",
                 {val("level", level), txt("source", source), val("status", status),
                  txt("message", message)},
                 [&](Ctx& ctx) {
                     // The texts are checked before the level, so a NULL text together with a bad
                     // level gives NYMGMT_ERROR_INPUT_PARAMETER_NULL.
                     if (source == nullptr || message == nullptr)
                         return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     // Filter below: with WARN held, INFO is dropped and ERROR is printed; with
                     // NONE held, nothing is printed. The call succeeds either way.
                     uint32_t lv = level;
                     if (lv > NYMGMT_LOG_NONE) return NYMGMT_ERROR_INPUT_PARAMETER_ERROR;
                     // Both texts are data, never a format.
                     if (lv != NYMGMT_LOG_NONE && lv >= ctx.s.logLevel)
                         std::fprintf(stderr, "nymgmt[%s] %s: %s (status %u)\n", levelName(lv),
                                      source, message, static_cast<uint32_t>(status));
                     return NYMGMT_SUCCESS;
                 });
}

// Runs outside entry: it needs no initialisation, cannot be forced and returns a text, not a
// status. It still records the call and honours a NULL text switched on by the test control. If
// the state cannot be reached, the table lookup below still answers.
const char* nymgmtErrorString(nymgmtOpStatus_enum status) {
    try {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        recordCall(s, "nymgmtErrorString", {val("status", status)});
        if (s.nullTexts.count("nymgmtErrorString")) return nullptr;
    } catch (...) {
        // The description below needs no state.
    }
    // A linear search. A number with no entry gives the unknown-error text.
    for (const ErrorText& e : kErrorTexts)
        if (e.status == static_cast<uint32_t>(status)) return e.text;
    return "unknown error";
}

// ---- devices ----

nymgmtOpStatus_enum nymgmtGetAiDeviceCount(uint32_t* count) {
    // The AI and codec counts both equal the number of dies on the host, but the test control can
    // force each one separately.
    return entry("nymgmtGetAiDeviceCount", {ptr("count", count)},
                 [&](Ctx& ctx) { return putCount(ctx, count, dieTotal(ctx.topology())); });
}

nymgmtOpStatus_enum nymgmtGetCodecDeviceCount(uint32_t* count) {
    return entry("nymgmtGetCodecDeviceCount", {ptr("count", count)},
                 [&](Ctx& ctx) { return putCount(ctx, count, dieTotal(ctx.topology())); });
}

nymgmtOpStatus_enum nymgmtGetAiDevInfo(nymgmtAiDevInfo_struct* info, uint32_t count) {
    // The AI device's node is the die's nydev node.
    return deviceList("nymgmtGetAiDevInfo", info, count,
                      [](nymgmtAiDevInfo_struct& dev, const nymgmtDieBaseInfo_struct& die) {
                          dev.aiBaseInfo = die.nydevBaseInfo;
                      });
}

nymgmtOpStatus_enum nymgmtGetCodecDevInfo(nymgmtCodecDevInfo_struct* info, uint32_t count) {
    // The codec device's node is the die's video node.
    return deviceList("nymgmtGetCodecDevInfo", info, count,
                      [](nymgmtCodecDevInfo_struct& dev, const nymgmtDieBaseInfo_struct& die) {
                          dev.videoBaseInfo = die.videoBaseInfo;
                      });
}

// devIndex is the die's sequence number over the host, and the packed index written comes from
// packedIndexOf.
nymgmtOpStatus_enum nymgmtGetDieIndexByDevIndex(uint32_t devIndex, nymgmtDieIndex_t* dieIndex) {
    return entry("nymgmtGetDieIndexByDevIndex",
                 {val("devIndex", devIndex), ptr("dieIndex", dieIndex)}, [&](Ctx& ctx) {
                     if (dieIndex == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     // An index past the last die is a not-found here, whereas a count too large
                     // for nymgmtGetAiDevInfo is a parameter error.
                     if (devIndex >= dieTotal(ctx.topology())) return NYMGMT_ERROR_CARD_NOTFOUND;
                     *dieIndex = packedIndexOf(ctx.topology(), devIndex);
                     ctx.wrote(dieIndex);
                     return NYMGMT_SUCCESS;
                 });
}

// ---- cards ----

nymgmtOpStatus_enum nymgmtGetCardCount(uint32_t* count) {
    return entry("nymgmtGetCardCount", {ptr("count", count)},
                 [&](Ctx& ctx) { return putCount(ctx, count, ctx.topology().cards); });
}

// Card records are filled in card order, and describeCard builds each one from the topology and
// the card's index.
nymgmtOpStatus_enum nymgmtGetCardInfo(uint32_t* count, nymgmtCardInfo_struct* cards,
                                      uint32_t capacity) {
    return entry("nymgmtGetCardInfo",
                 {ptr("count", count), ptr("cards", cards), val("capacity", capacity)},
                 [&](Ctx& ctx) {
                     return fillList(ctx, cards, count, capacity, ctx.topology().cards,
                                     [&](uint32_t c, nymgmtCardInfo_struct* rec) {
                                         describeCard(ctx.topology(), c, rec);
                                     });
                 });
}

nymgmtOpStatus_enum nymgmtGetHandleByUUID(const char* uuid, nymgmtCardHandle_t* card) {
    return entry("nymgmtGetHandleByUUID", {txt("uuid", uuid), ptr("card", card)}, [&](Ctx& ctx) {
        // uuid is checked first and card only inside cardLookup, so a NULL uuid is reported even
        // when card is NULL too.
        if (uuid == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
        return cardLookup(ctx, card, [&](uint32_t c) { return uuidOf(c) == uuid; });
    });
}

nymgmtOpStatus_enum nymgmtGetHandleByPciBusId(const char* busId, nymgmtCardHandle_t* card) {
    return entry("nymgmtGetHandleByPciBusId", {txt("busId", busId), ptr("card", card)},
                 [&](Ctx& ctx) {
                     if (busId == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     return cardLookup(ctx, card, [&](uint32_t c) { return busIdOf(c) == busId; });
                 });
}

// index is the card's position; any index at or past the card count finds no card.
nymgmtOpStatus_enum nymgmtGetCardHandleByIndex(uint32_t index, nymgmtCardHandle_t* card) {
    return entry(
        "nymgmtGetCardHandleByIndex", {val("index", index), ptr("card", card)},
        [&](Ctx& ctx) { return cardLookup(ctx, card, [&](uint32_t c) { return c == index; }); });
}

// cardId is the card id that the records carry, which cardIdOf gives for each position, not the
// position itself.
nymgmtOpStatus_enum nymgmtGetCardHandleByCardId(uint16_t cardId, nymgmtCardHandle_t* card) {
    return entry(
        "nymgmtGetCardHandleByCardId", {val("cardId", cardId), ptr("card", card)}, [&](Ctx& ctx) {
            return cardLookup(ctx, card, [&](uint32_t c) { return cardIdOf(c) == cardId; });
        });
}

nymgmtOpStatus_enum nymgmtGetUUID(nymgmtCardHandle_t card, char* uuid, uint32_t size) {
    return entry("nymgmtGetUUID", {val("card", card), ptr("uuid", uuid), val("size", size)},
                 [&](Ctx& ctx) {
                     // The buffer is checked before the handle; the size is checked only after
                     // both, in writeText.
                     if (uuid == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     std::optional<uint32_t> c = cardOf(ctx.topology(), card);
                     if (!c) return NYMGMT_ERROR_CARD_NOTFOUND;
                     return writeText(ctx, uuid, size, uuidOf(*c));
                 });
}

// describePci gets only the card index, not the topology.
nymgmtOpStatus_enum nymgmtGetPciInfo(nymgmtCardHandle_t card, nymgmtPciInfo_struct* pci) {
    return handleRecord(
        "nymgmtGetPciInfo", Owner::kCard, card, "pci", pci,
        [](const Topology&, uint32_t c, nymgmtPciInfo_struct* rec) { describePci(c, rec); });
}

nymgmtOpStatus_enum nymgmtGetCapability(nymgmtCardHandle_t card,
                                        nymgmtCapability_struct* capability) {
    return handleRecord("nymgmtGetCapability", Owner::kCard, card, "capability", capability,
                        [](const Topology& t, uint32_t c, nymgmtCapability_struct* rec) {
                            *rec = capabilityOf(t, c);
                        });
}

nymgmtOpStatus_enum nymgmtGetFanSpeedInfo(nymgmtCardHandle_t card, nymgmtFanSpeedInfo_struct* fan) {
    return handleRecord("nymgmtGetFanSpeedInfo", Owner::kCard, card, "fan", fan,
                        [](const Topology&, uint32_t c, nymgmtFanSpeedInfo_struct* rec) {
                            rec->fanSpeedLevel = fanSpeedOf(c);
                        });
}

// No handle is involved: describeManageNode fills the record alone, and the record is still open
// to patches.
nymgmtOpStatus_enum nymgmtGetManageNodeAttribute(nymgmtNodeBaseInfo_struct* node) {
    return entry("nymgmtGetManageNodeAttribute", {ptr("node", node)}, [&](Ctx& ctx) {
        if (node == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
        describeManageNode(node);
        ctx.wrote(node);
        return NYMGMT_SUCCESS;
    });
}

// The driver text is a constant of 22 characters, so size must be at least 23.
nymgmtOpStatus_enum nymgmtGetDriverSWVersion(char* version, uint32_t size) {
    return entry("nymgmtGetDriverSWVersion", {ptr("version", version), val("size", size)},
                 [&](Ctx& ctx) { return writeText(ctx, version, size, kDriverVersion); });
}

// ---- dies ----

nymgmtOpStatus_enum nymgmtGetDieCount(nymgmtCardHandle_t card, uint32_t* count) {
    return entry("nymgmtGetDieCount", {val("card", card), ptr("count", count)}, [&](Ctx& ctx) {
        // The card is checked before count, so an unknown card gives NYMGMT_ERROR_CARD_NOTFOUND
        // even when count is NULL. Every card reports the same diesPerCard.
        if (!cardOf(ctx.topology(), card)) return NYMGMT_ERROR_CARD_NOTFOUND;
        return putCount(ctx, count, ctx.topology().diesPerCard);
    });
}

nymgmtOpStatus_enum nymgmtGetDieInfo(nymgmtCardHandle_t card, nymgmtDieBaseInfo_struct* dies,
                                     uint32_t* count, uint32_t capacity) {
    return entry(
        "nymgmtGetDieInfo",
        {val("card", card), ptr("dies", dies), ptr("count", count), val("capacity", capacity)},
        [&](Ctx& ctx) {
            std::optional<uint32_t> c = cardOf(ctx.topology(), card);
            if (!c) return NYMGMT_ERROR_CARD_NOTFOUND;
            const Topology& t = ctx.topology();
            return fillList(ctx, dies, count, capacity, t.diesPerCard,
                            [&](uint32_t d, nymgmtDieBaseInfo_struct* rec) {
                                // Die d of card c is host die c * diesPerCard + d: with 2 dies per
                                // card, die 1 of card 1 is host die 3.
                                describeDie(t, *c * t.diesPerCard + d, rec);
                            });
        });
}

nymgmtOpStatus_enum nymgmtGetDieHandleByIndex(nymgmtCardHandle_t card, uint32_t index,
                                              nymgmtDieHandle_t* die) {
    // A card or index that does not exist gives NYMGMT_ERROR_CARD_NOTFOUND. The handle is that of
    // host die c * diesPerCard + index, the same numbering nymgmtGetDieInfo uses, and no record is
    // declared for patching.
    return entry("nymgmtGetDieHandleByIndex",
                 {val("card", card), val("index", index), ptr("die", die)}, [&](Ctx& ctx) {
                     if (die == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     const Topology& t = ctx.topology();
                     std::optional<uint32_t> c = cardOf(t, card);
                     if (!c || index >= t.diesPerCard) return NYMGMT_ERROR_CARD_NOTFOUND;
                     *die = dieHandle(*c * t.diesPerCard + index);
                     return NYMGMT_SUCCESS;
                 });
}

nymgmtOpStatus_enum nymgmtGetDieHandleByDieIndex(nymgmtDieIndex_t dieIndex,
                                                 nymgmtDieHandle_t* die) {
    return entry("nymgmtGetDieHandleByDieIndex", {val("dieIndex", dieIndex), ptr("die", die)},
                 [&](Ctx& ctx) {
                     if (die == nullptr) return NYMGMT_ERROR_INPUT_PARAMETER_NULL;
                     const Topology& t = ctx.topology();
                     // Searches all dies for the packed index instead of unpacking it, so only
                     // values that some die actually has are found.
                     for (uint32_t seq = 0; seq < dieTotal(t); ++seq) {
                         if (packedIndexOf(t, seq) == dieIndex) {
                             *die = dieHandle(seq);
                             return NYMGMT_SUCCESS;
                         }
                     }
                     return NYMGMT_ERROR_CARD_NOTFOUND;
                 });
}

// The sensor calls differ only in the record member, the unit and the base value passed to sensor.
nymgmtOpStatus_enum nymgmtGetPllClocks(nymgmtDieHandle_t die, nymgmtPllClock_struct* clocks) {
    return sensor("nymgmtGetPllClocks", "clocks", die, clocks, &nymgmtPllClock_struct::clockArray,
                  2, 800);
}

nymgmtOpStatus_enum nymgmtGetTemperature(nymgmtDieHandle_t die,
                                         nymgmtTemperature_struct* temperature) {
    return sensor("nymgmtGetTemperature", "temperature", die, temperature,
                  &nymgmtTemperature_struct::temperature, 1, 30);
}

nymgmtOpStatus_enum nymgmtGetPower(nymgmtDieHandle_t die, nymgmtPower_struct* power) {
    return sensor("nymgmtGetPower", "power", die, power, &nymgmtPower_struct::power, 4, 5000);
}

nymgmtOpStatus_enum nymgmtGetPinVolt(nymgmtDieHandle_t die, nymgmtPinVolt_struct* pinVolt) {
    return sensor("nymgmtGetPinVolt", "pinVolt", die, pinVolt, &nymgmtPinVolt_struct::pinVolt, 3,
                  700);
}

nymgmtOpStatus_enum nymgmtGetPowerCur(nymgmtDieHandle_t die, nymgmtPowerCur_struct* powerCur) {
    return sensor("nymgmtGetPowerCur", "powerCur", die, powerCur, &nymgmtPowerCur_struct::powerCur,
                  5, 1000);
}

nymgmtOpStatus_enum nymgmtGetPowerVolt(nymgmtDieHandle_t die, nymgmtPowerVolt_struct* powerVolt) {
    return sensor("nymgmtGetPowerVolt", "powerVolt", die, powerVolt,
                  &nymgmtPowerVolt_struct::powerVolt, 3, 800);
}

nymgmtOpStatus_enum nymgmtGetTempThreshold(nymgmtDieHandle_t die,
                                           nymgmtTempThreshold_struct* threshold) {
    return sensor("nymgmtGetTempThreshold", "threshold", die, threshold,
                  &nymgmtTempThreshold_struct::tempThreshold, 1, 85);
}

nymgmtOpStatus_enum nymgmtGetMemUtilizationRate(nymgmtDieHandle_t die,
                                                nymgmtMemUtilizationRate_stuct* memory) {
    // The memory, controller and use records come from describe functions that take the die's
    // sequence number and the record.
    return dieRecord("nymgmtGetMemUtilizationRate", "memory", die, memory, describeMemory);
}

nymgmtOpStatus_enum nymgmtGetMcuUtilizationRate(nymgmtDieHandle_t die,
                                                nymgmtMcuUtilizationRate_struct* mcu) {
    return dieRecord("nymgmtGetMcuUtilizationRate", "mcu", die, mcu, describeMcu);
}

nymgmtOpStatus_enum nymgmtGetUtilizationRate(nymgmtDieHandle_t die,
                                             nymgmtUtilizationRate_struct* utilization) {
    return dieRecord("nymgmtGetUtilizationRate", "utilization", die, utilization, describeUse);
}

nymgmtOpStatus_enum nymgmtGetRunningProcesses(nymgmtDieHandle_t die,
                                              nymgmtProcessInfo_struct* processes, uint32_t* count,
                                              uint32_t capacity) {
    // false selects the running processes; the network call below passes true.
    return processList("nymgmtGetRunningProcesses", die, processes, count, capacity, false);
}

nymgmtOpStatus_enum nymgmtGetNetWorkRunningInfo(nymgmtDieHandle_t die,
                                                nymgmtProcessInfo_struct* processes,
                                                uint32_t* count, uint32_t capacity) {
    return processList("nymgmtGetNetWorkRunningInfo", die, processes, count, capacity, true);
}

}  // extern "C"
