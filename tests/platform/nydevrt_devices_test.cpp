// Several devices used at once from several threads: memory calls, copies,
// runs and reports of one device go on while the others work, and nothing
// of one device shows on another; within one device, host copies go on
// while its thread reads other blocks.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "async_support.h"

namespace {

using async_test::AsyncTest;
using async_test::Op;
using async_test::Reports;

constexpr uint32_t kDevices = 4;

class DevicesTest : public AsyncTest {
protected:
    void SetUp() override {
        AsyncTest::SetUp();
        ASSERT_TRUE(nysim::setDeviceCount(kDevices));
    }
};

// Each thread works its own device: allocations of every zone, copies in
// and out, fills, cross-device copies into its own block and frees; the
// bytes read back are its own.
TEST_F(DevicesTest, MemoryCallsOfFourDevicesAtOnceKeepEachDevicesBytes) {
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    uint64_t common = share(256, 0);
    std::vector<uint8_t> pattern(256, 0x5a);
    ASSERT_EQ(nydevrt_memcpy(0, pattern.data(), pattern.size(), common, kHost2Ddr), 0);
    for (uint32_t dev = 0; dev < kDevices; ++dev) {
        threads.emplace_back([dev, common, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const uint8_t mark = static_cast<uint8_t>(dev * 16 + round % 16);
                uint64_t s = 0, d = 0, m = 0;
                bool ok = nydevrt_malloc_stream(dev, 0, 96, &s) == 0 && nydevrt_malloc_ddr_share(dev, 0, 256, &d) == 0 &&
                          nydevrt_malloc_inout(dev, 0, 32, &m) == 0;
                std::vector<uint8_t> bytes(96, mark), back(96, 0);
                ok = ok && nydevrt_memcpy(dev, bytes.data(), bytes.size(), s, kHost2Ddr) == 0;
                ok = ok && nydevrt_memcpy(dev, back.data(), back.size(), s, kDdr2Host) == 0 && back == bytes;
                ok = ok && nydevrt_memset(dev, m, mark, 32) == 0;
                uint32_t owner = kDevices;
                ok = ok && nydevrt_address_device(d, &owner) == 0 && owner == dev;
                // Device 0's common block is only read by the others.
                std::vector<uint8_t> copied(256, 0);
                ok = ok && nydevrt_memcpy_devices(0, common, dev, d, 256) == 0;
                ok = ok && nydevrt_memcpy(dev, copied.data(), copied.size(), d, kDdr2Host) == 0;
                ok = ok && copied == std::vector<uint8_t>(256, 0x5a);
                ok = ok && nydevrt_free_stream(dev, s) == 0 && nydevrt_free_ddr_share(dev, d) == 0 &&
                     nydevrt_free_inout(dev, m) == 0;
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nydevrt_free_ddr_share(0, common), 0);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// Each device keeps its own address space: a block's address names its
// device in every zone, and a free through another device is refused as a
// bad address, before and after the owner freed it (a double free is the
// owner's alone).
TEST_F(DevicesTest, AnAddressNamesItsDeviceAndOnlyItsDeviceFreesIt) {
    using Alloc = int (*)(uint32_t, uint32_t, uint64_t, uint64_t*);
    using Free = int (*)(uint32_t, uint64_t);
    struct Zone {
        const char* name;
        Alloc alloc;
        Free free;
    };
    const Zone zones[] = {{"stream", nydevrt_malloc_stream, nydevrt_free_stream},
                          {"share", nydevrt_malloc_ddr_share, nydevrt_free_ddr_share},
                          {"inout", nydevrt_malloc_inout, nydevrt_free_inout}};
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.name);
        std::vector<uint64_t> blocks(kDevices);
        for (uint32_t dev = 0; dev < kDevices; ++dev) ASSERT_EQ(zone.alloc(dev, 0, 128, &blocks[dev]), 0);
        for (uint32_t dev = 0; dev < kDevices; ++dev) {
            const uint32_t other = (dev + 1) % kDevices;
            uint32_t owner = kDevices;
            EXPECT_EQ(nydevrt_address_device(blocks[dev] + 127, &owner), 0);
            EXPECT_EQ(owner, dev);
            EXPECT_EQ(zone.free(other, blocks[dev]), NYDEVRT_ERR_BAD_ADDRESS);
            EXPECT_EQ(zone.free(dev, blocks[dev]), 0);  // the refused free left it live
            EXPECT_EQ(nydevrt_address_device(blocks[dev], &owner), NYDEVRT_ERR_BAD_ADDRESS);
            EXPECT_EQ(zone.free(other, blocks[dev]), NYDEVRT_ERR_BAD_ADDRESS);
            EXPECT_EQ(zone.free(dev, blocks[dev]), NYDEVRT_ERR_DOUBLE_FREE);
        }
    }
    EXPECT_EQ(nysim::badFrees(), 3u * kDevices * 3u);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
}

// A kernel of every device waits inside its op until the kernels of all
// devices have started: the four jobs are on the card at the same time.
// Meanwhile the submitting threads keep using memory of their devices.
TEST_F(DevicesTest, JobsOfFourDevicesRunAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable cv;
    uint32_t started = 0;
    bool allStarted = false;
    nysim::setKernel(async_test::kImageKernel, [&](const nysim::KernelCall& call) -> uint32_t {
        // The kernel writes its device number into its output, read back below.
        const uint64_t out = call.outputs(0, 0).at(0);
        const uint8_t value = static_cast<uint8_t>(0xd0 + call.device);
        if (!nysim::writeDevice(call.device, out, &value, 1)) return NYDEV_ERR_BAD_ADDRESS;
        std::unique_lock<std::mutex> lock(mutex);
        if (++started == kDevices) allStarted = true;
        cv.notify_all();
        // Bounded: a card that ran the devices one after another fails here.
        return cv.wait_for(lock, nys_test::kPatience, [&] { return allStarted; }) ? NYDEV_OK : NYDEV_ERR_KERNEL;
    });
    std::vector<Reports> reports(kDevices);
    std::vector<Op> ops(kDevices);
    std::vector<uint64_t> blocks(kDevices);
    for (uint32_t dev = 0; dev < kDevices; ++dev) {
        createStream(dev, 7);
        listen(dev, reports[dev]);
        ops[dev] = imageOp(1, 1, dev);
        blocks[dev] = block({ops[dev]}, 7, dev);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint32_t dev = 0; dev < kDevices; ++dev) {
        threads.emplace_back([dev, &blocks, &failures] {
            if (start(dev, 7, 100 + dev, blocks[dev]) != 0) ++failures;
            for (int i = 0; i < 50; ++i) {
                uint64_t a = 0;
                if (nydevrt_malloc_stream(dev, 0, 64, &a) != 0 || nydevrt_free_stream(dev, a) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (uint32_t dev = 0; dev < kDevices; ++dev) {
        ASSERT_TRUE(reports[dev].waitFor(1)) << "device " << dev;
        const std::vector<async_test::Report> got = reports[dev].all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].desc.dev, dev);
        EXPECT_EQ(got[0].desc.data_id, 100 + dev);
        EXPECT_EQ(got[0].desc.error_code, static_cast<uint32_t>(NYDEV_OK));
        uint8_t value = 0;
        ASSERT_TRUE(nysim::readDevice(dev, ops[dev].entries[1], &value, 1));
        EXPECT_EQ(value, 0xd0 + dev);
        EXPECT_TRUE(nys_test::cardIdle(dev));
    }
    nysim::reset();  // the device threads are drained before the collectors go
}

// Host copies into one block go on while the device thread runs jobs that
// read another block of the same device (the run check, the run-model
// kernel's reads and writes, the callback look-up); allocations and frees of
// the device come between the copies. The host keeps copying from before the
// report gate opens until the last job has reported, so every job runs
// amid the copies; every byte comes back as written.
TEST_F(DevicesTest, HostCopiesGoOnWhileTheDeviceReadsAnotherBlock) {
    constexpr uint32_t kJobs = 32;
    constexpr int kMinRounds = 20;
    createStream(0, 5);
    listen(0, reports);
    const uint64_t model = nysim::loadModel(0, "copy#0", "copy", {256}, {64});
    ASSERT_NE(model, 0u);
    const uint64_t in = share(256), out = share(64), target = share(4096);
    std::vector<uint8_t> input(256);
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint8_t>(k * 7 + 1);
    ASSERT_EQ(nydevrt_memcpy(0, input.data(), input.size(), in, kHost2Ddr), 0);
    Op op;
    op.uid = 9;
    op.typeId = NYDEVRT_KERNEL_RUN_MODEL;
    op.configs = 1;
    op.entries = {model, in, out};
    const uint64_t job = block({op}, 5);

    nysim::holdReports(0, true);
    for (uint32_t j = 0; j < kJobs; ++j) ASSERT_EQ(start(0, 5, j, job), 0);
    int failures = 0;
    int round = 0;
    std::vector<uint8_t> bytes(4096), back(4096);
    // The copies go on until every job has reported; the deadline is
    // reached only when jobs stop reporting.
    const auto deadline = std::chrono::steady_clock::now() + nys_test::kPatience;
    bool late = false;
    for (; round < kMinRounds || reports.count() < kJobs; ++round) {
        if (round >= kMinRounds && std::chrono::steady_clock::now() >= deadline) {
            late = true;
            break;
        }
        if (round == 1) nysim::holdReports(0, false);
        uint64_t s = 0, d = 0;
        bool ok = nydevrt_malloc_stream(0, 0, 128, &s) == 0 && nydevrt_malloc_ddr_share(0, 0, 64, &d) == 0;
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(round));
        ok = ok && nydevrt_memcpy(0, bytes.data(), bytes.size(), target, kHost2Ddr) == 0;
        ok = ok && nydevrt_free_stream(0, s) == 0;
        ok = ok && nydevrt_memcpy(0, back.data(), back.size(), target, kDdr2Host) == 0 && back == bytes;
        ok = ok && nydevrt_free_ddr_share(0, d) == 0;
        if (!ok) ++failures;
    }
    ASSERT_FALSE(late) << reports.count() << " of " << kJobs << " jobs reported";
    EXPECT_EQ(failures, 0);
    const std::vector<async_test::Report> got = reports.all();
    ASSERT_EQ(got.size(), kJobs);
    for (uint32_t j = 0; j < kJobs; ++j) {
        EXPECT_EQ(got[j].desc.data_id, j);
        EXPECT_EQ(got[j].desc.error_code, static_cast<uint32_t>(NYDEV_OK)) << "job " << j;
    }
    EXPECT_TRUE(nys_test::cardIdle(0));
    std::vector<uint8_t> result(64);
    ASSERT_EQ(nydevrt_memcpy(0, result.data(), result.size(), out, kDdr2Host), 0);
    EXPECT_EQ(result, nysim::modelOutput({input}, 0, 64));
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// Op latency below a millisecond is device time too: a synchronous run
// whose op takes longer than its time-out is cancelled, one within it runs.
TEST_F(DevicesTest, MicrosecondLatencyAppliesToEveryRun) {
    const uint64_t b = block({imageOp(1, 1, 1)}, 3, 1);
    uint32_t error = 0;
    nysim::setOpLatencyMicroseconds(1, 1500);
    EXPECT_EQ(nydevrt_run_stream_sync(1, static_cast<uint32_t>(b), 1, &error), NYDEVRT_ERR_TIMEOUT);
    EXPECT_EQ(error, static_cast<uint32_t>(NYDEV_ERR_CANCELLED));
    nysim::setOpLatencyMicroseconds(1, 300);
    EXPECT_EQ(nydevrt_run_stream_sync(1, static_cast<uint32_t>(b), nys_test::kPatienceMs, &error), NYDEVRT_SUCCESS);
    EXPECT_EQ(error, static_cast<uint32_t>(NYDEV_OK));
    // Device 0 has no latency set.
    const uint64_t other = block({imageOp(1, 1, 0)}, 3, 0);
    EXPECT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(other), 1000, &error), NYDEVRT_SUCCESS);
}

}  // namespace
