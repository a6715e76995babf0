// control.cpp - journal, faults and registration count of the simulated
// graph runtime.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "control_internal.h"
#include "graphrt/graphrt_control.h"

namespace graphrt {

namespace {

// The journal holds at most this many calls: record drops the oldest once a push goes past it, so
// journal() gives the last 256.
constexpr size_t kJournalLimit = 256;

// One mutex guards both the journal and the faults, so a reader of either sees a consistent copy
// while other threads record calls.
struct ControlState {
    std::mutex mutex;
    std::deque<Call> journal;
    // Keyed by function name: arming failStatus or wrongKind again for the same name replaces the
    // fault armed before.
    std::map<std::string, detail::Fault> faults;
};

ControlState& state() {
    static ControlState* s = new ControlState();  // never destroyed: calls may come during exit
    return *s;
}

// Kept outside the mutex and the state, so reset() and clearFaults() never touch it.
std::atomic<uint32_t> registrations{0};

}  // namespace

namespace detail {

// Returns a copy; a function with nothing armed gets a Fault of kind kNone and status 0.
Fault faultFor(const std::string& function) {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.faults.find(function);
    return it == s.faults.end() ? Fault() : it->second;
}

// The Call, with a copy of each argument, is built before the lock is taken, so the lock covers
// only the push and the trim.
void record(const std::string& function, tvm::runtime::TVMArgs args, int status) {
    Call call;
    call.function = function;
    for (int i = 0; i < args.size(); ++i) call.args.push_back(args[i]);
    call.status = status;
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.journal.push_back(std::move(call));
    if (s.journal.size() > kJournalLimit) s.journal.pop_front();
}

void countRegistration() { ++registrations; }

// True once countRegistration has run at least once in this process.
bool registered() { return registrations.load() != 0; }

}  // namespace detail

std::vector<Call> journal() {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return std::vector<Call>(s.journal.begin(), s.journal.end());
}

// Goes through journal(), so it reads one snapshot taken under a single lock.
std::vector<std::string> journalNames() {
    std::vector<std::string> names;
    for (const Call& c : journal()) names.push_back(c.function);
    return names;
}

void clearJournal() {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.journal.clear();
}

void failStatus(const std::string& function, int status) {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults[function] = detail::Fault{detail::FaultKind::kFailStatus, status};
}

void wrongKind(const std::string& function) {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults[function] = detail::Fault{detail::FaultKind::kWrongKind, 0};
}

void clearFaults() {
    ControlState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.clear();
}

uint32_t registrationCount() { return registrations.load(); }

// Each clear takes the lock on its own; the registration count stays.
void reset() {
    clearJournal();
    clearFaults();
}

}  // namespace graphrt
