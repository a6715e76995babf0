// nys_race_support.h - two threads making a call at once, for tests of calls
// that must stay sound when two callers meet (two destroyers of one handle,
// two connects of one op, ...).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>

namespace nys_test {

// Runs `call(i)` on two new threads, i being the thread's index (0 or 1),
// released together: each waits at a start line until the other has arrived,
// so that the two calls overlap as far as the scheduler lets them. Both
// threads always arrive, so the wait ends. The two results, in thread order.
template <typename Call>
auto onTwoIndexedThreadsAtOnce(Call call) -> std::array<decltype(call(size_t{0})), 2> {
    std::array<decltype(call(size_t{0})), 2> results{};
    std::atomic<int> arrived{0};
    auto run = [&](size_t i) {
        arrived.fetch_add(1);
        while (arrived.load() < 2) std::this_thread::yield();
        results[i] = call(i);
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    return results;
}

// The same call on both threads.
template <typename Call>
auto onTwoThreadsAtOnce(Call call) -> std::array<decltype(call()), 2> {
    return onTwoIndexedThreadsAtOnce([&](size_t) { return call(); });
}

}  // namespace nys_test
