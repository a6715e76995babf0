// nys_wait_support.h - how long a test waits for the machine. A test waits
// for what it needs (a report, a picture, an idle card, another thread's
// progress) and not a moment longer; its bound only turns a wait that never
// ends into a failure instead of a hang. A loaded machine (a whole suite run
// beside others, under a sanitizer) may leave a thread unscheduled for
// seconds, so the bound is far beyond that: only a failing test reaches it.
//
// A call that waits for an event (a receive for a picture, a send for room,
// a synchronisation for the last report, an idle wait for the end of the
// work) is given kPatienceMs as its own time-out and must end within
// kWakeBound of the event. Some such calls succeed when they run to their
// time-out (what they wait for is there by then), so only the time tells a
// wait that woke from one that missed its wake-up: timely() and woken()
// fail the test there, within a patience, naming the wait, where it would
// otherwise pass a patience later.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "nysim/nysim.h"

namespace nys_test {

constexpr uint32_t kPatienceMs = 60000;
constexpr std::chrono::milliseconds kPatience{kPatienceMs};
constexpr std::chrono::milliseconds kWakeBound{kPatienceMs / 2};

// Checks `done` until it holds (true) or kPatience has passed (false),
// resting a millisecond between checks: for a condition that no call can
// wait for (another thread's progress, a count read through a getter).
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Thrown on the test's thread where a waiting call missed its wake-up:
// GoogleTest fails the test with its text and goes on with the next test.
struct MissedWakeUp : std::runtime_error {
    explicit MissedWakeUp(const std::string& what)
        : std::runtime_error(what + " did not end within " + std::to_string(kWakeBound.count()) +
                             " ms of what it waits for: it missed its wake-up and ran to its time-out") {}
};

// Calls `wait` (a call that waits with kPatienceMs as its time-out, for an
// event that comes before or while it waits) on this thread and returns
// what it returns; MissedWakeUp, naming `what`, where it took kWakeBound or
// longer.
template <typename Wait>
auto timely(const std::string& what, Wait&& wait) {
    const auto start = std::chrono::steady_clock::now();
    auto result = wait();
    if (std::chrono::steady_clock::now() - start >= kWakeBound) throw MissedWakeUp(what);
    return result;
}

// What `waiting` (the future of a waiting call under way on another
// thread, std::async) returns once the event that ends it has come (the
// caller made it come just before); MissedWakeUp, naming `what`, where the
// call has not ended within kWakeBound.
template <typename Result>
Result woken(const std::string& what, std::future<Result>& waiting) {
    if (waiting.wait_for(kWakeBound) != std::future_status::ready) throw MissedWakeUp(what);
    return waiting.get();
}

// "<call> at <file>:<line>", the file without its folders: a wait's name
// for MissedWakeUp, where the test's line tells it from its like.
inline std::string waitAt(const char* call, const char* file, int line) {
    const char* slash = std::strrchr(file, '/');
    return std::string(call) + " at " + (slash != nullptr ? slash + 1 : file) + ":" + std::to_string(line);
}

// nysim::waitIdle(device, kPatienceMs), timely: true once the card's
// device has no queued or running job. The wait finds the device idle also
// where it slept to its time-out, hence timely().
inline bool cardIdle(uint32_t device, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return timely(waitAt("nysim::waitIdle", file, line), [device] { return nysim::waitIdle(device, kPatienceMs); });
}

}  // namespace nys_test
