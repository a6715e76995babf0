// A fork while another thread writes an entry of the simulated card's call
// journal (libnydevrt, used by every call of the base runtime and the card):
// the fork waits for the entry, and the child's own calls are journalled and
// answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nys_fork_support.h"
#include "nysim/nysim.h"

namespace {

// The next journal entry is held, the journal's lock with it, in the stall.
std::atomic<bool> gStallNextEntry{false};

void stallEntry() {
    if (gStallNextEntry.exchange(false)) nys_test::ForkStall::instance().hold();
}

// The exit status of a child whose calls answered and were journalled.
constexpr int kChildCalled = 7;

TEST(SimJournalFork, AForkWaitsForTheEntryBeingWrittenAndTheChildCalls) {
    const struct {
        const char* what;
        std::function<void()> held;  // the call whose entry is held at the fork
    } cases[] = {
        {"a call of the base runtime",
         [] {
             uint32_t device = 0;
             nybaseGetDevice(&device);
         }},
        {"a call of the card",
         [] {
             uint32_t count = 0;
             nydevrt_get_device_count(&count);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nysim::reset();  // the journal is on
        // The child, forked from this thread, answers with this thread's
        // current device (the thread's own state, which reset() leaves).
        ASSERT_EQ(nybaseSetDevice(0), nybaseER_SUCCESS);
        nysim::setJournalRecordHook(&stallEntry);
        nysim::setJournalForkHook([] { nys_test::ForkStall::instance().open(); });
        gStallNextEntry = true;
        const nys_test::ForkStall::Forked forked = nys_test::ForkStall::instance().forkWhileHeld(c.held, [] {
            uint32_t device = 99;
            uint32_t count = 0;
            const bool answered = nybaseGetDevice(&device) == nybaseER_SUCCESS && device == 0 &&
                                  nydevrt_get_device_count(&count) == NYDEVRT_SUCCESS && count >= 1;
            const std::vector<std::string> names = nysim::journalNames();
            const bool journalled = names.size() >= 2 && names[names.size() - 2] == "nybaseGetDevice" &&
                                    names.back() == "nydevrt_get_device_count";
            return answered && journalled ? kChildCalled : 1;
        });
        nysim::reset();

        ASSERT_TRUE(forked.held);
        ASSERT_GT(forked.pid, 0);
        EXPECT_TRUE(forked.forkWaited);
        EXPECT_EQ(kChildCalled, nys_test::childExitStatus(forked.pid));
    }
}

}  // namespace
