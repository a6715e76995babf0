// A fork while another thread writes a log record (libnybase): the fork
// waits for the record, time stamp included, and the child logs and exits
// with its own status.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "nybase.h"
#include "nys_fork_support.h"
#include "nysim/nysim.h"

namespace {

// Stands for the C library's time-zone lock, which localtime_r holds and a
// forked child never gets back.
std::mutex gZoneLock;
// The next time stamp is held, the zone lock with it, in the stall.
std::atomic<bool> gStallNextStamp{false};

}  // namespace

// Every localtime_r of the program, the base runtime's included, comes here
// and goes on to the C library's own under the zone lock.
extern "C" struct tm* localtime_r(const time_t* __restrict clock, struct tm* __restrict out) noexcept {
    using Real = struct tm* (*)(const time_t*, struct tm*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "localtime_r"));
    std::lock_guard<std::mutex> zone(gZoneLock);
    if (gStallNextStamp.exchange(false)) nys_test::ForkStall::instance().hold();
    return real(clock, out);
}

namespace {

TEST(NybaseLogFork, AForkWaitsForTheRecordBeingStampedAndTheChildLogs) {
    nysim::reset();
    nysim::setLogLevel(nybaseLL_INFO);  // records are written, so stamped
    std::fflush(stderr);
    const int savedStderr = dup(2);
    const int devNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(devNull, 0);
    dup2(devNull, 2);  // the records go nowhere
    close(devNull);

    nysim::setLogForkHook([] { nys_test::ForkStall::instance().open(); });
    gStallNextStamp = true;
    const nys_test::ForkStall::Forked forked = nys_test::ForkStall::instance().forkWhileHeld(
        [] { nybaseLogMessage(nybaseLC_APP, nybaseLL_ERROR, __func__, __FILE__, __LINE__, "the parent's record"); },
        [] {
            const nybaseErr logged =
                nybaseLogMessage(nybaseLC_APP, nybaseLL_ERROR, __func__, __FILE__, __LINE__, "the child's record");
            return logged == nybaseER_SUCCESS ? 7 : 8;
        });
    dup2(savedStderr, 2);
    close(savedStderr);
    nysim::reset();

    ASSERT_TRUE(forked.held);
    ASSERT_GT(forked.pid, 0);
    EXPECT_TRUE(forked.forkWaited);
    EXPECT_EQ(7, nys_test::childExitStatus(forked.pid));
}

}  // namespace
