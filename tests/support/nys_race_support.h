// nys_race_support.h - two threads making the same call at once, for tests of
// calls that must stay sound when two callers meet (two destroyers of one
// handle, ...).
#pragma once

#include <array>
#include <atomic>
#include <thread>

namespace nys_test {

// Runs `call` on two new threads released together: each waits at a start
// line until the other has arrived, so that the two calls overlap as far as
// the scheduler lets them. Both threads always arrive, so the wait ends. The
// two results, in thread order.
template <typename Call>
auto onTwoThreadsAtOnce(Call call) -> std::array<decltype(call()), 2> {
    std::array<decltype(call()), 2> results{};
    std::atomic<int> arrived{0};
    auto run = [&](size_t i) {
        arrived.fetch_add(1);
        while (arrived.load() < 2) std::this_thread::yield();
        results[i] = call();
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    return results;
}

}  // namespace nys_test
