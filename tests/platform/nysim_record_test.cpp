// The simulated card's recording (call journal, run snapshots) in a process
// that makes no test-control call: off unless NYSIM_RECORD=1; an enable call
// or reset() turns it on. Each case runs in a fresh process (a death test
// re-executes the program), where nothing has reset the card yet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>

#include "nydevrt.h"
#include "nysim/nysim.h"

namespace {

// A stream block and a synchronous run of it (which the card snapshots when
// it records); exits with bit 0 set when the journal holds a call and bit 1
// when a snapshot was taken.
[[noreturn]] void runAndReport() {
    uint64_t address = 0;
    uint32_t error = 0;
    if (nydevrt_malloc_stream(0, 0, 64, &address) != 0) std::_Exit(8);
    nydevrt_run_stream_sync(0, static_cast<uint32_t>(address), 100, &error);
    nydevrt_free_stream(0, address);
    int seen = (nysim::journal().empty() ? 0 : 1) | (nysim::snapshots().empty() ? 0 : 2);
    // Switched on, they record from then on.
    nysim::setJournalEnabled(true);
    nysim::setSnapshotsEnabled(true);
    if (nydevrt_malloc_stream(0, 0, 64, &address) != 0) std::_Exit(8);
    nydevrt_run_stream_sync(0, static_cast<uint32_t>(address), 100, &error);
    if (nysim::journal().empty() || nysim::snapshots().empty()) seen |= 4;
    std::_Exit(seen);
}

TEST(SimRecording, OnlyAfterATestControlCallOrWithTheVariable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* value;  // NYSIM_RECORD; null: unset
        int exit;
    };
    for (const Row& row : {Row{nullptr, 0}, Row{"0", 0}, Row{"1", 3}}) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        if (row.value == nullptr) {
            unsetenv("NYSIM_RECORD");
        } else {
            setenv("NYSIM_RECORD", row.value, 1);
        }
        EXPECT_EXIT(runAndReport(), ::testing::ExitedWithCode(row.exit), "");
    }
    unsetenv("NYSIM_RECORD");
}

// reset() turns recording on, whatever the variable says.
TEST(SimRecording, ResetTurnsItOn) {
    unsetenv("NYSIM_RECORD");
    nysim::reset();
    EXPECT_TRUE(nysim::journalEnabled());
    uint64_t address = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &address), 0);
    EXPECT_FALSE(nysim::journal().empty());
    nydevrt_free_stream(0, address);
}

}  // namespace
