// Test control of the simulated management host (nymgmt_sim.h).
#include "nymgmt_sim.h"

#include <cstring>

#include "nymgmt_internal.h"

namespace nymgmt_impl {

namespace {

// Each entry names one exported call and gives the byte size of one record it writes (0 when it
// writes none, which makes nymgmtSimPatchNext refuse it), plus two flags that nymgmtSimForceCount
// and nymgmtSimNullText check before accepting that name.
const FunctionInfo kFunctions[] = {
    {"nymgmtInit", 0, false, false},
    {"nymgmtShutDown", 0, false, false},
    {"nymgmtGetVersion", 0, false, true},
    {"nymgmtSetLogLevel", 0, false, false},
    {"nymgmtLogMsg", 0, false, false},
    {"nymgmtErrorString", 0, false, true},
    {"nymgmtGetAiDeviceCount", 0, true, false},
    {"nymgmtGetCodecDeviceCount", 0, true, false},
    {"nymgmtGetAiDevInfo", sizeof(nymgmtAiDevInfo_struct), false, false},
    {"nymgmtGetCodecDevInfo", sizeof(nymgmtCodecDevInfo_struct), false, false},
    {"nymgmtGetDieIndexByDevIndex", sizeof(nymgmtDieIndex_t), false, false},
    {"nymgmtGetCardCount", 0, true, false},
    {"nymgmtGetCardInfo", sizeof(nymgmtCardInfo_struct), true, false},
    {"nymgmtGetHandleByUUID", 0, false, false},
    {"nymgmtGetHandleByPciBusId", 0, false, false},
    {"nymgmtGetCardHandleByIndex", 0, false, false},
    {"nymgmtGetCardHandleByCardId", 0, false, false},
    {"nymgmtGetUUID", 64, false, false},
    {"nymgmtGetPciInfo", sizeof(nymgmtPciInfo_struct), false, false},
    {"nymgmtGetCapability", sizeof(nymgmtCapability_struct), false, false},
    {"nymgmtGetFanSpeedInfo", sizeof(nymgmtFanSpeedInfo_struct), false, false},
    {"nymgmtGetManageNodeAttribute", sizeof(nymgmtNodeBaseInfo_struct), false, false},
    {"nymgmtGetDriverSWVersion", 64, false, false},
    {"nymgmtGetDieCount", 0, true, false},
    {"nymgmtGetDieInfo", sizeof(nymgmtDieBaseInfo_struct), true, false},
    {"nymgmtGetDieHandleByIndex", 0, false, false},
    {"nymgmtGetDieHandleByDieIndex", 0, false, false},
    {"nymgmtGetPllClocks", sizeof(nymgmtPllClock_struct), false, false},
    {"nymgmtGetTemperature", sizeof(nymgmtTemperature_struct), false, false},
    {"nymgmtGetPower", sizeof(nymgmtPower_struct), false, false},
    {"nymgmtGetPinVolt", sizeof(nymgmtPinVolt_struct), false, false},
    {"nymgmtGetPowerCur", sizeof(nymgmtPowerCur_struct), false, false},
    {"nymgmtGetPowerVolt", sizeof(nymgmtPowerVolt_struct), false, false},
    {"nymgmtGetTempThreshold", sizeof(nymgmtTempThreshold_struct), false, false},
    {"nymgmtGetMemUtilizationRate", sizeof(nymgmtMemUtilizationRate_stuct), false, false},
    {"nymgmtGetMcuUtilizationRate", sizeof(nymgmtMcuUtilizationRate_struct), false, false},
    {"nymgmtGetUtilizationRate", sizeof(nymgmtUtilizationRate_struct), false, false},
    {"nymgmtGetRunningProcesses", sizeof(nymgmtProcessInfo_struct), true, false},
    {"nymgmtGetNetWorkRunningInfo", sizeof(nymgmtProcessInfo_struct), true, false},
};
// The count is fixed, so adding or dropping a call without updating this table fails to compile.
static_assert(sizeof kFunctions / sizeof kFunctions[0] == 39, "every exported call");

// Runs a control body under the state lock; a failure inside reads as -1.
template <class Body>
auto control(Body&& body) noexcept -> decltype(body(state())) {
    try {
        // state() runs inside the try, so a failure to allocate the shared State on first use also
        // comes back as -1 instead of escaping this noexcept function.
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The body's return type becomes the function's, and -1 must convert to it, so bodies
        // return int or int64_t.
        return body(s);
    } catch (...) {
        return -1;
    }
}

}  // namespace

// A linear scan over the static table; the pointer it returns, and so the f->name each control
// call uses as a key, stays valid for the whole program.
const FunctionInfo* findFunction(const char* name) {
    if (name == nullptr) return nullptr;
    for (const FunctionInfo& f : kFunctions)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// Allocated on the first call and never deleted, so no destructor runs at exit; the local static
// is initialised once even when first calls race.
State& state() {
    static State* s = new State;  // outlives every caller, also at exit
    return *s;
}

}  // namespace nymgmt_impl

using namespace nymgmt_impl;

extern "C" {

// The result of control is dropped, so a failure here goes unreported.
void nymgmtSimReset(void) {
    control([](State& s) {
        s.topology = Topology{};
        s.initialised = false;
        // After a reset the level is WARN, which nymgmtSimLogLevel then reports.
        s.logLevel = NYMGMT_LOG_WARN;
        s.forcedStatus.clear();
        s.forcedCount.clear();
        s.patches.clear();
        s.nullTexts.clear();
        s.calls.clear();
        return 0;
    });
}

int nymgmtSimLoadTopology(uint32_t cards, uint32_t diesPerCard, uint32_t processesPerDie) {
    // The limits are checked before the lock is taken; zero for any of the three counts is
    // accepted.
    if (cards > kMaxCards || diesPerCard > NYMGMT_MAX_DIES_PER_CARD ||
        processesPerDie > kMaxProcessesPerDie)
        return -1;
    return control([&](State& s) {
        s.topology = Topology{cards, diesPerCard, processesPerDie};
        return 0;
    });
}

int nymgmtSimForceStatus(const char* function, uint32_t status) {
    const FunctionInfo* f = findFunction(function);
    // nymgmtErrorString cannot be forced to fail; any other name in the table can.
    if (f == nullptr || std::strcmp(f->name, "nymgmtErrorString") == 0) return -1;
    return control([&](State& s) {
        // Forcing NYMGMT_SUCCESS removes the entry instead of storing it, so the call answers
        // normally again.
        if (status == NYMGMT_SUCCESS)
            s.forcedStatus.erase(f->name);
        else
            s.forcedStatus[f->name] = status;
        return 0;
    });
}

int nymgmtSimForceCount(const char* function, int64_t count) {
    const FunctionInfo* f = findFunction(function);
    // A negative count clears the override and 0..UINT32_MAX sets it; for example, -1 clears, 5
    // forces 5, and 4294967296 is rejected with -1.
    if (f == nullptr || !f->countable || count > int64_t(UINT32_MAX)) return -1;
    return control([&](State& s) {
        if (count < 0)
            s.forcedCount.erase(f->name);
        else
            s.forcedCount[f->name] = static_cast<uint32_t>(count);
        return 0;
    });
}

int nymgmtSimPatchNext(const char* function, uint32_t record, uint32_t offset, const void* bytes,
                       uint32_t length) {
    const FunctionInfo* f = findFunction(function);
    if (f == nullptr || f->recordSize == 0 || (bytes == nullptr && length != 0)) return -1;
    // The check uses two comparisons so offset + length cannot wrap; with nymgmtGetUUID's 64-byte
    // record, offset 60 with length 4 passes and length 5 fails.
    if (offset > f->recordSize || length > f->recordSize - offset) return -1;
    return control([&](State& s) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        // Patches queue per function in call order, each tagged with its record index; a zero
        // length with null bytes stores an empty patch.
        s.patches[f->name].push_back(Patch{record, offset, std::vector<uint8_t>(p, p + length)});
        return 0;
    });
}

int nymgmtSimNullText(const char* function, int on) {
    const FunctionInfo* f = findFunction(function);
    // Only entries whose table flag allows a null text are accepted.
    if (f == nullptr || !f->nullText) return -1;
    return control([&](State& s) {
        if (on)
            s.nullTexts.insert(f->name);
        else
            s.nullTexts.erase(f->name);
        return 0;
    });
}

uint32_t nymgmtSimCallCount(const char* function) {
    const FunctionInfo* f = findFunction(function);
    if (f == nullptr) return 0;
    int64_t n = control([&](State& s) -> int64_t {
        auto it = s.calls.find(f->name);
        return it == s.calls.end() ? 0 : it->second.calls;
    });
    // A failure inside control shows up as -1 here and is reported as zero calls.
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

int nymgmtSimLastArg(const char* function, const char* name, uint64_t* value) {
    const FunctionInfo* f = findFunction(function);
    if (f == nullptr || name == nullptr || value == nullptr) return -1;
    return control([&](State& s) {
        auto call = s.calls.find(f->name);
        // -1 means either the function was never recorded or it has no argument of that name.
        if (call == s.calls.end()) return -1;
        auto arg = call->second.args.find(name);
        if (arg == call->second.args.end()) return -1;
        *value = arg->second;
        return 0;
    });
}

int64_t nymgmtSimLastText(const char* function, const char* name, char* buf, uint32_t size) {
    const FunctionInfo* f = findFunction(function);
    if (f == nullptr || name == nullptr) return -1;
    return control([&](State& s) -> int64_t {
        auto call = s.calls.find(f->name);
        if (call == s.calls.end()) return -1;
        auto text = call->second.texts.find(name);
        if (text == call->second.texts.end()) return -1;
        // -2 separates a text recorded as null from one that was never recorded, which returns -1.
        if (!text->second) return -2;
        const std::string& t = *text->second;
        // With a null buf or a zero size nothing is written and only the length is returned, so a
        // caller can size its buffer first.
        if (buf != nullptr && size > 0) {
            // At most size - 1 bytes are copied and the result is always terminated; "abcdef" into
            // size 4 gives "abc" and returns 6, so a return of size or more means the text was
            // cut.
            size_t n = t.size() < size ? t.size() : size - 1;
            std::memcpy(buf, t.data(), n);
            buf[n] = '\0';
        }
        return static_cast<int64_t>(t.size());
    });
}

uint32_t nymgmtSimLogLevel(void) {
    int64_t level = control([](State& s) -> int64_t { return s.logLevel; });
    // A failure inside control reads as level 0.
    return level < 0 ? 0 : static_cast<uint32_t>(level);
}

}  // extern "C"
