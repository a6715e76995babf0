// The runtime's locked hash map, scope guards and environment test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/RWLock.h"
#include "common/raii.h"
#include "common/threadsafe_unordered_map.h"
#include "utils/utils.h"

namespace {

namespace rt = nyvex::nyrt;

TEST(ThreadsafeMap, AbsentKeysInsertValueInitialisedElements) {
    rt::threadsafe_unordered_map<uint32_t, int*> pointers;
    rt::threadsafe_unordered_map<uint32_t, std::vector<uint32_t>> lists;
    rt::threadsafe_unordered_map<uint64_t, bool> flags;
    EXPECT_EQ(pointers[7u], nullptr);
    EXPECT_TRUE(lists[7u].empty());
    uint64_t key = 9;
    EXPECT_FALSE(flags[std::move(key)]);
    EXPECT_NE(pointers.find(7u), pointers.end());

    // operator[] returns a reference to the stored element, so push_back changes the vector inside
    // the map and not a copy.
    lists[3u].push_back(11);  // the reference reaches the stored element
    EXPECT_EQ(lists.find(3u)->second, std::vector<uint32_t>{11});

    // erase returns how many entries it removed: 0 for key 8, which was never inserted, and 1 for
    // key 7.
    EXPECT_EQ(pointers.erase(8u), 0u);
    EXPECT_EQ(pointers.erase(7u), 1u);
    EXPECT_EQ(pointers.find(7u), pointers.end());
    lists.clear();
    EXPECT_EQ(lists.find(3u), lists.end());
}

// tryGet writes the value into *out and keeps the entry, while take writes it and removes the
// entry. Both return false on an absent key and leave *out as it was.
TEST(ThreadsafeMap, TryGetAndTakeReturnValues) {
    rt::threadsafe_unordered_map<uint32_t, std::vector<uint32_t>> map;
    map[1u] = {1, 2};
    std::vector<uint32_t> out{99};
    EXPECT_FALSE(map.tryGet(2u, &out));
    EXPECT_FALSE(map.take(2u, &out));
    EXPECT_EQ(out, std::vector<uint32_t>{99});  // untouched when absent

    EXPECT_TRUE(map.tryGet(1u, &out));
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
    EXPECT_NE(map.find(1u), map.end());  // still there

    out.clear();
    EXPECT_TRUE(map.take(1u, &out));
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(map.find(1u), map.end());
    // The first take removed key 1, so taking it a second time fails.
    EXPECT_FALSE(map.take(1u, &out));
}

// A thread holding write_guard still calls the map's own locking methods (find, operator[],
// tryGet), and the test expects them not to block that thread. Key 5 is absent, so it is set to 1
// and then raised to 2.
TEST(ThreadsafeMap, HolderOfTheWriteGuardUsesTheMapWithoutBlocking) {
    rt::threadsafe_unordered_map<uint32_t, uint32_t> map;
    auto guard = map.write_guard();
    if (map.find(5u) == map.end()) map[5u] = 1;
    map[5u] += 1;
    uint32_t value = 0;
    EXPECT_TRUE(map.tryGet(5u, &value));
    EXPECT_EQ(value, 2u);
}

// Four threads each run 500 rounds on key 0, reading and then writing under write_guard, so no two
// reads can see the same value and the total must be 4 × 500 = 2000. Keys 1..4 are each written by
// one thread only, so each ends at 500.
TEST(ThreadsafeMap, GuardedSequencesOfSeveralThreadsDoNotInterleave) {
    rt::threadsafe_unordered_map<uint32_t, uint32_t> map;
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    auto guard = map.write_guard();  // look up, then write: one step
                    uint32_t v = 0;
                    map.tryGet(0u, &v);
                    map[0u] = v + 1;
                }
                map[static_cast<uint32_t>(t + 1)] += 1;  // a single call is atomic by itself
            }
        });
    }
    // Every thread is joined before the counts are read, so all 2000 increments on key 0 are done.
    for (auto& th : threads) th.join();
    uint32_t total = 0;
    EXPECT_TRUE(map.tryGet(0u, &total));
    EXPECT_EQ(total, static_cast<uint32_t>(kThreads * kRounds));
    // Each key t was inserted by its thread's first round, so operator[] here only reads the
    // existing count.
    for (uint32_t t = 1; t <= kThreads; ++t) EXPECT_EQ(map[t], static_cast<uint32_t>(kRounds));
}

// raii takes (release, acquire, commit). The constructor runs acquire at once (logging 1), and the
// destructor runs release (logging 2) only when commit is true. When acquire throws, construction
// never finishes, so no destructor runs and release is never called.
TEST(ScopeGuards, ReleaseRunsOnlyWhenCommittedAndAcquireFirst) {
    std::vector<int> log;
    {
        rt::raii guard([&log] { log.push_back(2); }, [&log] { log.push_back(1); }, true);
        EXPECT_EQ(log, std::vector<int>{1});
    }
    EXPECT_EQ(log, (std::vector<int>{1, 2}));

    log.clear();
    { rt::raii guard([&log] { log.push_back(2); }, [&log] { log.push_back(1); }, false); }
    EXPECT_EQ(log, std::vector<int>{1});

    log.clear();  // a throwing acquire leaves no guard and no release
    EXPECT_THROW(rt::raii([&log] { log.push_back(2); }, [] { throw std::runtime_error("acquire"); }, true),
                 std::runtime_error);
    EXPECT_TRUE(log.empty());
}

// Each up or down call moves level by one, so a test can see which member function ran and how
// many times.
struct Counter {
    int level = 0;
    void up() { ++level; }
    void down() { --level; }
};

// make_raii(object, release, acquire, commit) calls the member functions on c: up at construction
// (level 1), and down at scope end only when committed. The second, uncommitted guard therefore
// leaves level at 1.
TEST(ScopeGuards, MakeRaiiCallsTheMemberFunctions) {
    Counter c;
    {
        auto guard = rt::make_raii(c, &Counter::down, &Counter::up, true);
        EXPECT_EQ(c.level, 1);
    }
    EXPECT_EQ(c.level, 0);
    { auto guard = rt::make_raii(c, &Counter::down, &Counter::up, false); }
    EXPECT_EQ(c.level, 1);
}

// A null member-function pointer in either the release or the acquire position ends the process.
// Both cases print the same check text, so one pattern matches either.
TEST(ScopeGuardsDeathTest, MakeRaiiWithoutAMemberFunctionStopsTheProcess) {
    Counter c;
    void (Counter::*none)() = nullptr;
    EXPECT_DEATH({ auto guard = rt::make_raii(c, none, &Counter::up, true); }, "nullptr!=rel&&nullptr!=acq");
    EXPECT_DEATH({ auto guard = rt::make_raii(c, &Counter::down, none, true); }, "nullptr!=rel&&nullptr!=acq");
}

// The guard holds the write lock until its scope ends. While it is held, writeLock from the same
// thread returns -2 instead of blocking, and the matching writeUnlock does not release the guard's
// hold: the other thread still cannot take the lock.
TEST(ScopeGuards, WriteGuardHoldsTheWriteLockForItsScope) {
    rt::RWLock lock;
    std::atomic<bool> got{false};
    std::thread other;
    {
        auto guard = lock.write_guard();
        EXPECT_EQ(lock.writeLock(), -2);  // re-entrant for the holder
        lock.writeUnlock();
        other = std::thread([&] {
            lock.writeLock();
            got = true;
            lock.writeUnlock();
        });
        // The 20 ms pause gives the other thread time to reach writeLock. It must still be blocked
        // there, so got stays false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(got.load());
    }
    // The guard's scope has ended and released the lock, so the thread gets it, sets got and can
    // be joined.
    other.join();
    EXPECT_TRUE(got.load());
}

// _nyrtIsEnvSet is true only for exactly "1", "y" or "Y". It is false when the variable is unset
// or empty, for other words, for a leading space, and for a null name.
TEST(EnvTest, TrueOnlyForOneAndY) {
    const char* name = "NYRT_TEST_ENV_FLAG";
    struct Case {
        const char* value;  // null: unset
        bool expected;
    };
    const Case cases[] = {{"1", true},   {"y", true},   {"Y", true},    {nullptr, false}, {"", false},
                          {"yes", false}, {"n", false}, {"0", false},  {" 1", false},    {"true", false}};
    for (const Case& c : cases) {
        if (c.value == nullptr) {
            unsetenv(name);
        } else {
            // Overwrite flag 1 replaces the value left by the previous case.
            setenv(name, c.value, 1);
        }
        EXPECT_EQ(rt::_nyrtIsEnvSet(name), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Unsetting at the end keeps the variable from reaching later tests in the same process.
    unsetenv(name);
    EXPECT_FALSE(rt::_nyrtIsEnvSet(nullptr));
}

}  // namespace
