// A fork while another thread is inside a device's lock of the simulated
// card (an allocation, a free, a copy, a run's check or kernel step, on the
// caller's thread or the device thread) or inside the base runtime's list of
// model in/out blocks: the fork waits for it, and the child's frees of the
// device memory its parent made answer at once, as do its own allocations,
// copies and runs. Without the wait the child would start with the lock
// held by a thread it does not have, and its first call that takes it would
// wait for good.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "async_support.h"
#include "nybase.h"
#include "nys_fork_frees.h"
#include "nys_fork_support.h"

namespace {

using async_test::AsyncTest;
using async_test::Op;
using nys_test::ForkStall;

// The take of a device's lock to hold in the stall: the nth from now of
// device `device` (any thread); whether it was exclusive.
std::atomic<uint32_t> gStallDevice{0};
std::atomic<int> gTakesToStall{0};
std::atomic<int> gStalledKind{-1};  // 1 exclusive, 0 shared, -1 none yet

void stallTake(uint32_t device, bool exclusive) {
    if (device != gStallDevice || gTakesToStall <= 0 || --gTakesToStall != 0) return;
    gStalledKind = exclusive ? 1 : 0;
    ForkStall::instance().hold();
}

// The next look-up or change of the base runtime's model in/out list is
// held in the stall.
std::atomic<bool> gStallInOutList{false};

void stallInOutList() {
    if (gStallInOutList.exchange(false)) ForkStall::instance().hold();
}

// What the child's own use of the card answers: an allocation, a copy in
// and back (1: the bytes came back), a synchronous run of the run-model
// kernel on its input and its device error, a free.
std::vector<uint32_t> useTheCard(uint64_t runBlock) {
    uint64_t address = 0;
    const uint32_t allocated = static_cast<uint32_t>(nydevrt_malloc_ddr_share(0, 0, 16, &address));
    std::vector<uint8_t> bytes(16, 0x5a), back(16, 0);
    const uint32_t in = static_cast<uint32_t>(nydevrt_memcpy(0, bytes.data(), bytes.size(), address, kHost2Ddr));
    const uint32_t out = static_cast<uint32_t>(nydevrt_memcpy(0, back.data(), back.size(), address, kDdr2Host));
    uint32_t error = 99;
    const uint32_t ran = static_cast<uint32_t>(nydevrt_run_stream_sync(0, static_cast<uint32_t>(runBlock), 10000, &error));
    return {allocated, in, out, back == bytes ? 1u : 0u, ran, error,
            static_cast<uint32_t>(nydevrt_free_ddr_share(0, address))};
}

class DeviceLockFork : public AsyncTest {
protected:
    void SetUp() override {
        AsyncTest::SetUp();
        ASSERT_EQ(nybaseSetDevice(0), 0u);
        model_ = nysim::loadModel(0, "net#0", "net", {16}, {8});
        ASSERT_NE(model_, 0u);
        Op op;
        op.uid = 3;
        op.typeId = NYDEVRT_KERNEL_RUN_MODEL;
        op.configs = 1;
        op.entries = {model_, share(16), share(8)};
        run_ = block({op}, 0);
        createStream(0, kStream);
        listen(0, reports);
        job_ = block({op}, kStream);
    }
    void TearDown() override {
        nysim::setDeviceLockHook(nullptr);
        nysim::setDeviceLockForkHook(nullptr);
        nysim::setInOutListHooks(nullptr, nullptr);
        AsyncTest::TearDown();
    }
    static constexpr uint32_t kStream = 7;
    uint64_t model_ = 0;
    uint64_t run_ = 0;  // a synchronous run of the run-model kernel
    uint64_t job_ = 0;  // the same op as a job of stream kStream
};

TEST_F(DeviceLockFork, AForkWaitsForTheThreadInsideADevicesLockAndTheChildFreesAndUsesTheCard) {
    const uint64_t victim = share(64);
    const uint64_t onOne = share(64, 1);
    const uint64_t onZero = share(64);
    std::vector<uint8_t> host(64, 1);
    const struct Row {
        const char* what;
        uint32_t device;  // whose lock is held
        int take;         // the nth take of that lock from the section's start
        bool exclusive;
        std::function<int()> section;  // on its own thread; its answer
        bool onDeviceThread;           // the section starts a job, whose thread is held
        bool inOutList = false;        // held in the base runtime's in/out list instead
    } rows[] = {
        {"an allocation", 0, 1, true,
         [] {
             uint64_t a = 0;
             const int rc = nydevrt_malloc_ddr_share(0, 0, 64, &a);
             nydevrt_free_ddr_share(0, a);
             return rc;
         },
         false},
        {"a free", 0, 1, true, [victim] { return nydevrt_free_ddr_share(0, victim); }, false},
        {"a copy to the device", 0, 1, false,
         [&host, onZero] { return nydevrt_memcpy(0, host.data(), host.size(), onZero, kHost2Ddr); }, false},
        {"a copy between two devices, the second device's lock", 1, 1, false,
         [onZero, onOne] { return nydevrt_memcpy_devices(0, onZero, 1, onOne, 64); }, false},
        {"the check of a synchronous run", 0, 1, false,
         [this] {
             uint32_t error = 99;
             const int rc = nydevrt_run_stream_sync(0, static_cast<uint32_t>(run_), 60000, &error);
             return rc != 0 ? rc : static_cast<int>(error);
         },
         false},
        {"the run-model kernel reading its input", 0, 3, false,
         [this] {
             uint32_t error = 99;
             const int rc = nydevrt_run_stream_sync(0, static_cast<uint32_t>(run_), 60000, &error);
             return rc != 0 ? rc : static_cast<int>(error);
         },
         false},
        // The submission's own take first, then the device thread's check.
        {"a job's check on the device thread", 0, 2, false, [this] { return start(0, kStream, 1, job_); }, true},
        {"the base runtime's list of model in/out blocks", 0, 0, false,
         [] {
             nybaseDataHandle memory = nullptr;
             const nybaseErr rc = nybaseMallocModelInOut(64, &memory);
             nybaseFreeModelInOut(memory);
             return static_cast<int>(rc);
         },
         false, true},
    };
    size_t jobs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nys_test::ParentDeviceMemory memory;
        gStallDevice = row.device;
        gStalledKind = -1;
        gTakesToStall = row.take;
        gStallInOutList = row.inOutList;
        if (row.inOutList) {
            nysim::setInOutListHooks(&stallInOutList, [] { ForkStall::instance().open(); });
        } else {
            nysim::setDeviceLockHook(&stallTake);
            nysim::setDeviceLockForkHook([] { ForkStall::instance().open(); });
        }
        nys_test::ChildAnswers answers;
        int answer = -1;
        const ForkStall::Forked forked = ForkStall::instance().forkWhileHeld(
            [&] { answer = row.section(); },
            [&] {
                std::vector<uint32_t> told = memory.freeInChild();
                const std::vector<uint32_t> used = useTheCard(run_);
                told.insert(told.end(), used.begin(), used.end());
                answers.tell(told);
                return 0;
            });
        nysim::setDeviceLockHook(nullptr);
        nysim::setDeviceLockForkHook(nullptr);
        nysim::setInOutListHooks(nullptr, nullptr);
        ASSERT_TRUE(forked.held);
        ASSERT_GT(forked.pid, 0);
        EXPECT_EQ(row.inOutList ? -1 : row.exclusive ? 1 : 0, gStalledKind.load());
        EXPECT_TRUE(forked.forkWaited) << "the fork did not wait for the thread inside the lock";
        EXPECT_EQ(0, nys_test::childExitStatus(forked.pid)) << "the child hung in its frees or its use of the card";
        std::vector<uint32_t> expected = nys_test::ParentDeviceMemory::freed();
        expected.insert(expected.end(), {0, 0, 0, 1, 0, NYDEV_OK, 0});
        EXPECT_EQ(expected, answers.heard());
        EXPECT_EQ(0, answer);
        if (row.onDeviceThread) {
            ++jobs;
            EXPECT_TRUE(reports.waitFor(jobs));
            EXPECT_EQ(static_cast<uint32_t>(NYDEV_OK), reports.all().back().desc.error_code);
        }
    }
}

}  // namespace
