// The injection itself: which allocations it counts and fails, on which
// threads, and what it says of the one that failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "nys_alloc_fail.h"

namespace {

// Defeats the compiler's removal of a new/delete pair.
void* volatile gSink;

// Each row arms the same point, the second counted allocation, for a different choice of threads.
// Only one allocation fails per arming, even where both threads are counted.
TEST(Injection, FailsTheNthAllocationOfTheChosenThreadsOnce) {
    struct Row {
        const char* what;
        nys_alloc::Threads threads;
        bool callerFails;
        bool otherFails;
    };
    const Row rows[] = {
        {"others", nys_alloc::Threads::others, false, true},
        {"caller", nys_alloc::Threads::caller, true, false},
        {"all", nys_alloc::Threads::all, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each thread makes three allocations of each kind: the second fails.
        auto three = [](int* failures) {
            for (int i = 0; i < 3; ++i) {
                // Every pass frees the block, so a null block from the failing pass is also handed
                // to free.
                void* block = std::malloc(24);
                if (block == nullptr) {
                    ++*failures;
                    // An injected malloc failure sets errno as a real one would.
                    EXPECT_EQ(errno, ENOMEM);
                }
                std::free(block);
            }
        };
        int callerFailures = 0, otherFailures = 0;
        // The count starts at the arming. Here it fails the second allocation made by the chosen
        // threads.
        nys_alloc::arm(2, row.threads);
        three(&callerFailures);
        // The join keeps the order fixed: the caller's three allocations are counted before any of
        // the other thread's.
        std::thread([&] { three(&otherFailures); }).join();
        const nys_alloc::Outcome outcome = nys_alloc::disarm();
        EXPECT_TRUE(outcome.failed);
        // With "all", the caller's second malloc is the second counted allocation, so the one
        // failure lands on the caller and the other thread fails none.
        EXPECT_EQ(callerFailures, row.callerFails ? 1 : 0);
        // The thread's own start allocates; its count is at least its three.
        EXPECT_EQ(otherFailures, row.otherFails && !row.callerFails ? 1 : 0);
        // For "all", the count is at least 3 + 3 = 6. For "others", it is at least the other
        // thread's 3.
        EXPECT_GE(outcome.counted, (row.callerFails ? 3u : 0u) + (row.otherFails ? 3u : 0u));
    }
}

TEST(Injection, EveryAllocationFunctionCountsAndFails) {
    struct Row {
        const char* what;
        // Each row's function frees what it got, so it can run again after the arming is removed.
        bool (*fails)();  // true: the allocation answered its failure
    };
    const Row rows[] = {
        {"malloc", [] { void* b = std::malloc(8); std::free(b); return b == nullptr; }},
        {"calloc", [] { void* b = std::calloc(2, 8); std::free(b); return b == nullptr; }},
        {"realloc", [] {
             void* b = std::malloc(8);
             void* r = std::realloc(b, 4096);
             // A failed realloc leaves the old block in place, so that block is freed instead.
             std::free(r != nullptr ? r : b);
             return r == nullptr;
         }},
        {"posix_memalign", [] {
             void* b = nullptr;
             const int rc = posix_memalign(&b, 64, 8);
             std::free(b);
             // posix_memalign reports failure by its return code, not by a null block.
             return rc == ENOMEM;
         }},
        {"aligned_alloc", [] { void* b = aligned_alloc(64, 64); std::free(b); return b == nullptr; }},
        {"operator new", [] {
             try {
                 gSink = new int(1);
                 delete static_cast<int*>(gSink);
                 return false;
             } catch (const std::bad_alloc&) {
                 return true;
             }
         }},
        {"operator new[] aligned", [] {
             struct alignas(64) Wide { char c[64]; };
             try {
                 gSink = new Wide[2];
                 delete[] static_cast<Wide*>(gSink);
                 return false;
             } catch (const std::bad_alloc&) {
                 return true;
             }
         }},
        {"nothrow new", [] {
             gSink = new (std::nothrow) int(1);
             const bool failed = gSink == nullptr;
             delete static_cast<int*>(gSink);
             return failed;
         }},
        {"std::string", [] {
             try {
                 std::string s(100, 'x');
                 // Storing the data pointer keeps the string's allocation from being optimised
                 // away.
                 gSink = s.data();
                 return false;
             } catch (const std::bad_alloc&) {
                 return true;
             }
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Arming with 0 fails nothing and only counts, as a dry run. For realloc the count is 2
        // (malloc, then realloc).
        nys_alloc::arm(0, nys_alloc::Threads::caller);
        EXPECT_FALSE(row.fails());
        const uint64_t count = nys_alloc::disarm().counted;
        ASSERT_GE(count, 1u);
        // Arming at the dry run's count fails the row's last allocation, for example the realloc
        // itself.
        nys_alloc::arm(count, nys_alloc::Threads::caller);  // the last allocation
        EXPECT_TRUE(row.fails());
        const nys_alloc::Outcome outcome = nys_alloc::disarm();
        EXPECT_TRUE(outcome.failed);
        EXPECT_GE(outcome.counted, count);  // and what the failure allocates (an exception)
        EXPECT_FALSE(row.fails());  // disarmed: works again
    }
}

// Kept out of line so that a stack frame of its own carries the name that where() is checked for.
__attribute__((noinline)) void allocateInANamedPlace() {
    auto block = std::make_unique<int>(7);
    gSink = block.get();
}

TEST(Injection, NamesWhereTheFailedAllocationWasAskedFor) {
    // The first counted allocation is make_unique's operator new, which throws bad_alloc.
    nys_alloc::arm(1, nys_alloc::Threads::caller);
    EXPECT_THROW(allocateInANamedPlace(), std::bad_alloc);
    const nys_alloc::Outcome outcome = nys_alloc::disarm();
    ASSERT_TRUE(outcome.failed);
    const std::string where = outcome.where();
    EXPECT_NE(where.find("allocateInANamedPlace"), std::string::npos) << where;
    EXPECT_NE(where.find("test_injection.cpp:"), std::string::npos) << where;
}

TEST(Injection, PointsOfASweep) {
    const char* given = std::getenv("NYS_ALLOC_STEP");
    const std::string kept = given != nullptr ? given : "";
    // Unset because the variable overrides the step, as the last check shows.
    ASSERT_EQ(unsetenv("NYS_ALLOC_STEP"), 0);
    EXPECT_EQ(nys_alloc::points(0, 3), std::vector<uint64_t>{});
    // Points run from 1 in steps of 3, and the total is added when a step misses it: 8 gives 1, 4,
    // 7, 8.
    EXPECT_EQ(nys_alloc::points(7, 3), (std::vector<uint64_t>{1, 4, 7}));
    EXPECT_EQ(nys_alloc::points(8, 3), (std::vector<uint64_t>{1, 4, 7, 8}));
    ASSERT_EQ(setenv("NYS_ALLOC_STEP", "1", 1), 0);
    // With NYS_ALLOC_STEP set to 1, every allocation up to the total becomes a point, whatever
    // step is passed.
    EXPECT_EQ(nys_alloc::points(3, 5), (std::vector<uint64_t>{1, 2, 3}));
    // Puts back what the environment had, or removes the variable if it was unset.
    ASSERT_EQ(given != nullptr ? setenv("NYS_ALLOC_STEP", kept.c_str(), 1) : unsetenv("NYS_ALLOC_STEP"), 0);
}

}  // namespace
