// nysim.cpp - test control of the simulated card: faults, journal, run
// snapshots and memory inspection. (Log capture lives in libnybase.)
#include <nysim/nysim.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "fork_bracket.h"
#include "sim_card.h"

namespace nysim {

namespace {

struct Fault {
    std::string function;
    uint32_t remaining;  // calls until it fires (1 = the next one)
    int64_t code;        // a failure's code; a reset's device
};

// Faults and journal have their own lock: libnybase uses them for its own
// calls, and the card's entry points use them outside the card's lock.
//
// Fork: the lock is bracketed (fork_bracket.h) as the base runtime's log's
// mutex is: every call of the base runtime and of the card takes it while the
// journal is on, so a child forked while another thread journals would hang
// in its first call. The bracket is registered when this library loads,
// before the log's (libnybase loads after it). The lock is taken alone, never
// together with another (the log's included), so no order of the prepare
// handlers could deadlock.
struct Control {
    std::mutex mutex;
    std::vector<Fault> faults;
    std::vector<Fault> resetsBefore, resetsAfter;  // resets armed at calls
    std::deque<Call> journal;
    std::vector<void (*)()> resetHooks;
    // Test control: a call held inside the lock, a fork that waits for it.
    std::atomic<void (*)()> recordHook{nullptr};
    std::atomic<void (*)()> forkHook{nullptr};
};

Control& control() {
    static Control* instance = [] {
        auto* made = new Control();  // never destroyed, like the card
        nys_platform::ForkBracket<Control>::install(made);
        return made;
    }();
    return *instance;
}

// Made (and its bracket registered) when the library loads.
const bool kControlMade = (control(), true);

// -1 until first read: then NYSIM_RECORD decides, unless a test-control call
// (reset(), setJournalEnabled()) set it first.
std::atomic<int> journalOn{-1};
// Whether any fault or reset is armed: lets every stand-in call skip the
// control lock in the common case. Written under the control lock.
std::atomic<bool> faultsArmed{false};

bool anyArmed(const Control& c) { return !c.faults.empty() || !c.resetsBefore.empty() || !c.resetsAfter.empty(); }

// Counts the current call of `function` against `armed`: the first entry due
// now is taken out (true, *code set); the other entries of the function count
// this call (one due at the same call stays due and fires at the next one).
bool takeDue(std::vector<Fault>& armed, const char* function, int64_t* code) {
    auto due = armed.end();
    for (auto it = armed.begin(); it != armed.end(); ++it) {
        if (it->function != function) continue;
        if (it->remaining == 1 && due == armed.end()) {
            due = it;
        } else if (it->remaining > 1) {
            --it->remaining;
        }
    }
    if (due == armed.end()) return false;
    if (code != nullptr) *code = due->code;
    armed.erase(due);
    return true;
}

}  // namespace

void reset() {
    nydevrt_sim::stopDeviceThreads(0);
    nydevrt_sim::card().resetAll();
    clearFaults();
    clearJournal();
    setJournalEnabled(true);
    setJournalRecordHook(nullptr);
    setJournalForkHook(nullptr);
    setDeviceLockHook(nullptr);
    setDeviceLockForkHook(nullptr);
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        hooks = control().resetHooks;
    }
    for (auto hook : hooks) hook();
}

void addResetHook(void (*hook)()) {
    if (hook == nullptr) return;
    std::lock_guard<std::mutex> lock(control().mutex);
    control().resetHooks.push_back(hook);
}

bool setDeviceCount(uint32_t count) {
    if (count < 1 || count > nydevrt_sim::kMaxDevices) return false;
    nydevrt_sim::stopDeviceThreads(count);
    nydevrt_sim::card().setDeviceCount(count);
    return true;
}

uint32_t deviceCount() {
    return nydevrt_sim::card().deviceCount();
}

void setDeviceLockHook(void (*hook)(uint32_t device, bool exclusive)) { nydevrt_sim::card().lockHook.store(hook); }

void setDeviceLockForkHook(void (*hook)()) { nydevrt_sim::card().forkHook.store(hook); }

// ---- faults ----

void failCall(const std::string& function, uint32_t nth, int64_t code) {
    if (nth == 0) return;
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.faults.push_back(Fault{function, nth, code});
    faultsArmed.store(true, std::memory_order_release);
}

void resetAtCall(const std::string& function, uint32_t nth, uint32_t dev, bool afterIt) {
    if (nth == 0) return;
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    (afterIt ? c.resetsAfter : c.resetsBefore).push_back(Fault{function, nth, dev});
    faultsArmed.store(true, std::memory_order_release);
}

void clearFaults() {
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.faults.clear();
    c.resetsBefore.clear();
    c.resetsAfter.clear();
    faultsArmed.store(false, std::memory_order_release);
}

bool takeFault(const char* function, int64_t* code) {
    if (function == nullptr || !faultsArmed.load(std::memory_order_acquire)) return false;
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    const bool due = takeDue(c.faults, function, code);
    if (!anyArmed(c)) faultsArmed.store(false, std::memory_order_release);
    return due;
}

bool takeResetAtCall(const char* function, bool afterIt, uint32_t* dev) {
    if (function == nullptr || dev == nullptr || !faultsArmed.load(std::memory_order_acquire)) return false;
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    int64_t device = 0;
    const bool due = takeDue(afterIt ? c.resetsAfter : c.resetsBefore, function, &device);
    if (due) *dev = static_cast<uint32_t>(device);
    if (!anyArmed(c)) faultsArmed.store(false, std::memory_order_release);
    return due;
}

// ---- journal ----

std::vector<Call> journal() {
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return {c.journal.begin(), c.journal.end()};
}

void record(const char* function, std::vector<uint64_t> args, int64_t result) {
    if (!journalEnabled()) return;
    Call call;
    call.function = function != nullptr ? function : "";
    call.args = std::move(args);
    call.result = result;
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (void (*hook)() = c.recordHook.load()) hook();
    c.journal.push_back(std::move(call));
    while (c.journal.size() > nydevrt_sim::kJournalLimit) c.journal.pop_front();
}

void clearJournal() {
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.journal.clear();
}

void setJournalRecordHook(void (*hook)()) { control().recordHook.store(hook); }

void setJournalForkHook(void (*hook)()) { control().forkHook.store(hook); }

void setJournalEnabled(bool enabled) { journalOn.store(enabled ? 1 : 0, std::memory_order_relaxed); }

bool journalEnabled() {
    int on = journalOn.load(std::memory_order_relaxed);
    if (on < 0) {
        int unset = -1;
        const int initial = nydevrt_sim::recordingByDefault() ? 1 : 0;
        on = journalOn.compare_exchange_strong(unset, initial, std::memory_order_relaxed) ? initial : unset;
    }
    return on != 0;
}

std::vector<std::string> journalNames() {
    auto& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<std::string> names;
    names.reserve(c.journal.size());
    for (const auto& call : c.journal) names.push_back(call.function);
    return names;
}

// ---- snapshots ----

std::vector<RunSnapshot> snapshots() {
    auto& c = nydevrt_sim::card();
    return c.snapshots();
}

void clearSnapshots() {
    auto& c = nydevrt_sim::card();
    c.clearSnapshots();
}

void setSnapshotsEnabled(bool enabled) {
    auto& c = nydevrt_sim::card();
    c.setSnapshotsEnabled(enabled);
}

// ---- memory inspection ----

ZoneCounts liveBlocks() {
    auto& c = nydevrt_sim::card();
    return c.liveBlocks(true, 0);
}

ZoneCounts liveBlocks(uint32_t device) {
    auto& c = nydevrt_sim::card();
    return c.liveBlocks(false, device);
}

uint64_t badFrees() {
    auto& c = nydevrt_sim::card();
    return c.badFrees();
}

bool readDevice(uint32_t device, uint64_t address, void* out, uint64_t size) {
    return nydevrt_sim::card().readBytes(device, address, out, size);
}

// A test's write goes behind the runtime's back, possibly into a block that
// a job being checked names: it takes the device's lock exclusive, so that
// the check and its snapshot see all of it or none. (The run-model kernel
// writes its outputs under the shared lock.)
bool writeDevice(uint32_t device, uint64_t address, const void* in, uint64_t size) {
    return nydevrt_sim::card().writeBytes(device, address, in, size, true);
}

std::vector<uint8_t> operatorImage(uint32_t device, const std::string& name) {
    auto& c = nydevrt_sim::card();
    if (!c.validDevice(device)) return {};
    auto lock = c.shareDevice(device);
    const auto& ops = c.device(device).operators;
    auto it = ops.find(name);
    return it == ops.end() ? std::vector<uint8_t>{} : it->second.image;
}

}  // namespace nysim
