// nys_wait_support.h - how long a test waits for the machine. A test waits
// for what it needs (a report, a picture, an idle card, another thread's
// progress) and not a moment longer; its bound only turns a wait that never
// ends into a failure instead of a hang. A loaded machine (a whole suite run
// beside others, under a sanitizer) may leave a thread unscheduled for
// seconds, so the bound is far beyond that: only a failing test reaches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace nys_test {

constexpr uint32_t kPatienceMs = 60000;
constexpr std::chrono::milliseconds kPatience{kPatienceMs};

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

}  // namespace nys_test
