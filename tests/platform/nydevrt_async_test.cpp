// Tests of asynchronous runs on the simulated card: device streams, the
// device thread, reports through the output callback, the run-model kernel
// and the device-thread test controls.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async_support.h"
#include "nys_fork_support.h"

namespace async_test {
namespace {

constexpr uint32_t kStream = 7;

// ---------------------------------------------------------------- refusals

TEST_F(AsyncTest, RefusedCalls) {
    createStream(0, kStream);
    createStream(1, 9);
    const uint64_t good = block({imageOp(1)}, kStream);
    const uint64_t dead = stream(64);
    ASSERT_EQ(nydevrt_free_stream(0, dead), 0);
    uint32_t image = 0;
    ASSERT_EQ(nydevrt_create_operator(0, "img", 64, &image), 0);

    // Without a registered callback the results would be lost.
    EXPECT_EQ(start(0, kStream, 1, good), NYDEVRT_ERR_NO_CALLBACK);
    listen(0, reports);

    auto runWith = [](uint32_t dev, const std::function<void(run_stream_t&)>& edit) {
        run_stream_t run{};
        run.dev = 0;
        run.stream_id = kStream;
        edit(run);
        return nydevrt_run_stream(dev, &run);
    };
    const uint32_t goodAddr = static_cast<uint32_t>(good);
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"unknown device", [&] { return runWith(2, [&](run_stream_t& r) { r.stream_addr = goodAddr; }); }, NYDEVRT_ERR_INVALID_DEVICE},
        {"null record", [] { return nydevrt_run_stream(0, nullptr); }, NYDEVRT_ERR_INVALID_ARG},
        {"dev field", [&] { return runWith(0, [&](run_stream_t& r) { r.dev = 1; r.stream_addr = goodAddr; }); }, NYDEVRT_ERR_INVALID_ARG},
        {"pid", [&] { return runWith(0, [&](run_stream_t& r) { r.pid = 5; r.stream_addr = goodAddr; }); }, NYDEVRT_ERR_INVALID_ARG},
        {"stream not created", [&] { return runWith(0, [&](run_stream_t& r) { r.stream_id = 8; r.stream_addr = goodAddr; }); }, NYDEVRT_ERR_NOT_FOUND},
        {"stream of another device", [&] { return runWith(0, [&](run_stream_t& r) { r.stream_id = 9; r.stream_addr = goodAddr; }); }, NYDEVRT_ERR_NOT_FOUND},
        {"address 0", [&] { return runWith(0, [](run_stream_t&) {}); }, NYDEVRT_ERR_BAD_ADDRESS},
        {"freed block", [&] { return runWith(0, [&](run_stream_t& r) { r.stream_addr = static_cast<uint32_t>(dead); }); }, NYDEVRT_ERR_BAD_ADDRESS},
        {"operator image", [&] { return runWith(0, [&](run_stream_t& r) { r.stream_addr = image; }); }, NYDEVRT_ERR_WRONG_ZONE},
        {"create: unknown device", [] { create_stream_t s{1, 0, 0}; return nydevrt_create_stream(2, &s); }, NYDEVRT_ERR_INVALID_DEVICE},
        {"create: id in use", [] { create_stream_t s{kStream, 1, 0}; return nydevrt_create_stream(0, &s); }, NYDEVRT_ERR_BUSY},
        {"create: balance mode 2", [] { create_stream_t s{20, 2, 0}; return nydevrt_create_stream(0, &s); }, NYDEVRT_ERR_INVALID_ARG},
        {"create: null", [] { return nydevrt_create_stream(0, nullptr); }, NYDEVRT_ERR_INVALID_ARG},
        {"register: null function", [&] { get_output_register r{0, &reports, nullptr}; return nydevrt_get_output_register(0, &r); }, NYDEVRT_ERR_INVALID_ARG},
        {"register: dev_id", [&] { get_output_register r{1, &reports, &Reports::callback}; return nydevrt_get_output_register(0, &r); }, NYDEVRT_ERR_INVALID_ARG},
        {"register: null", [] { return nydevrt_get_output_register(0, nullptr); }, NYDEVRT_ERR_INVALID_ARG},
        {"register: unknown device", [&] { get_output_register r{2, &reports, &Reports::callback}; return nydevrt_get_output_register(2, &r); }, NYDEVRT_ERR_INVALID_DEVICE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    create_stream_t other{kStream, 1, 0};
    EXPECT_EQ(nydevrt_create_stream(1, &other), 0);  // ids are per device

    // The registration survived the refused ones; nothing was queued.
    ASSERT_TRUE(nys_test::cardIdle(0));
    EXPECT_EQ(reports.count(), 0u);
    ASSERT_EQ(start(0, kStream, 1, good), 0);
    ASSERT_TRUE(reports.waitFor(1));
}

// ---------------------------------------------------------------- reports

TEST_F(AsyncTest, ReportsOfFlaggedEndAndFailedOpsOnly) {
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(11), imageOp(12, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(13)}, kStream);
    const std::thread::id caller = std::this_thread::get_id();

    nysim::clearJournal();
    ASSERT_EQ(start(0, kStream, 500, addr), 0);
    const nysim::Call call = nysim::journal().at(0);
    EXPECT_EQ(call.function, "nydevrt_run_stream");
    EXPECT_EQ(std::vector<uint64_t>(call.args.begin() + 2, call.args.end()),
              (std::vector<uint64_t>{kStream, 500, static_cast<uint32_t>(addr)}));
    ASSERT_TRUE(reports.waitFor(2));
    ASSERT_TRUE(nys_test::cardIdle(0));
    std::vector<Report> got = reports.all();
    ASSERT_EQ(got.size(), 2u);
    const uint32_t contexts[] = {12, 13 | NYDEVRT_END_MASK};
    for (size_t i = 0; i < 2; ++i) {
        const get_desc_t& d = got[i].desc;
        EXPECT_EQ(d.dev, 0u);
        EXPECT_EQ(d.pid, 0u);
        EXPECT_EQ(d.stream_id, kStream);
        EXPECT_EQ(d.data_id, 500u);
        EXPECT_EQ(d.stream_addr, static_cast<uint32_t>(addr));
        EXPECT_EQ(d.context_id, contexts[i]);
        EXPECT_EQ(d.error_code, 0u);
        EXPECT_NE(got[i].thread, caller);
    }
    EXPECT_EQ(got[0].thread, got[1].thread);

    // The snapshot was taken on the device thread and names the job.
    const nysim::RunSnapshot snap = nysim::snapshots().back();
    EXPECT_TRUE(snap.asynchronous);
    EXPECT_EQ(snap.streamId, kStream);
    EXPECT_EQ(snap.dataId, 500u);
    EXPECT_EQ(snap.instructions.size(), 3u * 64);

    // A failing op is reported even without the flag; later ops neither run nor report.
    struct Case {
        uint32_t failUid;
        std::vector<uint32_t> contexts;
    } cases[] = {
        {11, {11}},
        {12, {12}},
        {13, {12, 13 | NYDEVRT_END_MASK}},
    };
    uint32_t data = 600;
    for (const auto& c : cases) {
        nysim::failKernel(kStream, ++data, c.failUid, NYDEV_ERR_KERNEL);
        const size_t before = reports.count();
        ASSERT_EQ(start(0, kStream, data, addr), 0);
        ASSERT_TRUE(reports.waitFor(before + c.contexts.size()));
        ASSERT_TRUE(nys_test::cardIdle(0));
        got = reports.all();
        ASSERT_EQ(got.size(), before + c.contexts.size()) << c.failUid;
        for (size_t i = 0; i < c.contexts.size(); ++i) {
            const get_desc_t& d = got[before + i].desc;
            EXPECT_EQ(d.context_id, c.contexts[i]) << c.failUid;
            EXPECT_EQ(d.data_id, data);
            EXPECT_EQ(d.error_code, i + 1 == c.contexts.size() ? static_cast<uint32_t>(NYDEV_ERR_KERNEL) : 0u) << c.failUid;
        }
    }

    // Synchronous runs report nothing through the callback.
    uint32_t err = 1;
    const uint64_t single = block({imageOp(20, 1 | NYDEVRT_FLAG_GET_OUTPUT)}, 0, 0, false);
    const size_t before = reports.count();
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(single), 5000, &err), 0);
    EXPECT_EQ(err, 0u);
    ASSERT_TRUE(nys_test::cardIdle(0));
    EXPECT_EQ(reports.count(), before);
}

TEST_F(AsyncTest, MalformedBlocksReportTheBadOpAndStop) {
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t freed = share(64);
    ASSERT_EQ(nydevrt_free_ddr_share(0, freed), 0);
    struct Case {
        const char* what;
        std::function<uint64_t()> build;
        uint32_t context;
        uint32_t error;
    } cases[] = {
        {"stream id of op 2", [&] {
             auto ops = std::vector<Op>{imageOp(1), imageOp(2), imageOp(3)};
             const uint64_t a = block(ops, kStream);
             const uint32_t wrong = kStream + 1;
             EXPECT_EQ(nydevrt_memcpy(0, const_cast<uint32_t*>(&wrong), 4, a + 64 + 4, kHost2Ddr), 0);
             return a;
         }, 2, NYDEV_ERR_BAD_INSTRUCTION},
        {"no END mask on the last op", [&] { return block({imageOp(1), imageOp(2)}, kStream, 0, false); }, 2, NYDEV_ERR_BAD_INSTRUCTION},
        {"END mask on the first op", [&] {
             Op first = imageOp(1 | NYDEVRT_END_MASK);
             return block({first, imageOp(2)}, kStream);
         }, 1 | NYDEVRT_END_MASK, NYDEV_ERR_BAD_INSTRUCTION},
        {"dead input of op 2", [&] {
             Op second = imageOp(2);
             second.entries[0] = freed;
             return block({imageOp(1), second, imageOp(3)}, kStream);
         }, 2, NYDEV_ERR_BAD_ADDRESS},
        {"argument counts of op 3", [&] {
             Op third = imageOp(3);
             third.inputs = 5;
             return block({imageOp(1), imageOp(2), third}, kStream);
         }, 3 | NYDEVRT_END_MASK, NYDEV_ERR_BAD_ARGUMENT},
        {"op count", [&] {
             const uint64_t a = block({imageOp(1), imageOp(2)}, kStream);
             const uint32_t three = 3;
             EXPECT_EQ(nydevrt_memcpy(0, const_cast<uint32_t*>(&three), 4, a + 48, kHost2Ddr), 0);
             return a;
         }, 1, NYDEV_ERR_BAD_INSTRUCTION},
    };
    uint32_t data = 0;
    for (const auto& c : cases) {
        const uint64_t addr = c.build();
        const size_t before = reports.count();
        ASSERT_EQ(start(0, kStream, ++data, addr), 0) << c.what;
        ASSERT_TRUE(nys_test::cardIdle(0)) << c.what;
        const std::vector<Report> got = reports.all();
        ASSERT_EQ(got.size(), before + 1) << c.what;  // the job stopped at its fault
        EXPECT_EQ(got.back().desc.context_id, c.context) << c.what;
        EXPECT_EQ(got.back().desc.error_code, c.error) << c.what;
        EXPECT_EQ(got.back().desc.data_id, data) << c.what;
    }

    // A block freed between the start and the run is a device fault.
    nysim::holdReports(0, true);
    const uint64_t first = block({imageOp(1)}, kStream);
    const uint64_t second = block({imageOp(2)}, kStream);
    const size_t before = reports.count();
    ASSERT_EQ(start(0, kStream, 90, first), 0);
    ASSERT_EQ(start(0, kStream, 91, second), 0);
    ASSERT_EQ(nydevrt_free_stream(0, second), 0);
    nysim::holdReports(0, false);
    ASSERT_TRUE(reports.waitFor(before + 2));
    const Report last = reports.all().back();
    EXPECT_EQ(last.desc.data_id, 91u);
    EXPECT_EQ(last.desc.context_id, 0u);
    EXPECT_EQ(last.desc.error_code, static_cast<uint32_t>(NYDEV_ERR_BAD_ADDRESS));
}

// An exception on the device thread fails the run it falls in and nothing
// else: a kernel's std::bad_alloc (the card's own host allocations fail the
// same way) is its op's NYDEV_ERR_NO_MEMORY, any other exception its
// NYDEV_ERR_KERNEL; one that the output callback lets out is the
// callback's, and the run goes on to its next report. The next job runs
// whole, on the same thread.
TEST_F(AsyncTest, AnExceptionOnTheDeviceThreadFailsItsRunOnly) {
    std::atomic<bool> callbackThrows{false};
    reports.onReport = [&](uint32_t, const get_desc_t&) {
        if (callbackThrows.exchange(false)) throw std::runtime_error("a callback's own failure");
    };
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(11), imageOp(12, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(13)}, kStream);
    enum Throw { none, noMemory, other };
    std::atomic<int> kernelThrows{none};  // at op 12
    nysim::setKernel(kImageKernel, [&](const nysim::KernelCall& call) -> uint32_t {
        if ((call.contextId & ~NYDEVRT_END_MASK) != 12) return NYDEV_OK;
        switch (kernelThrows.exchange(none)) {
            case noMemory:
                throw std::bad_alloc();
            case other:
                throw std::runtime_error("a kernel's own failure");
            default:
                return NYDEV_OK;
        }
    });
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;  // context, error
    const Seen whole{{12, NYDEV_OK}, {13 | NYDEVRT_END_MASK, NYDEV_OK}};
    struct Row {
        const char* what;
        int kernel;
        bool callback;
        Seen seen;  // the reports recorded of the run
    } rows[] = {
        {"no memory in a kernel", noMemory, false, {{12, NYDEV_ERR_NO_MEMORY}}},
        {"another exception of a kernel", other, false, {{12, NYDEV_ERR_KERNEL}}},
        // The report whose callback threw was not recorded.
        {"the output callback throws", none, true, {{13 | NYDEVRT_END_MASK, NYDEV_OK}}},
    };
    uint32_t data = 700;
    std::thread::id deviceThread;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kernelThrows = row.kernel;
        callbackThrows = row.callback;
        const size_t before = reports.count();
        const uint32_t failing = ++data;
        ASSERT_EQ(start(0, kStream, failing, addr), 0);
        ASSERT_EQ(start(0, kStream, ++data, addr), 0);
        ASSERT_TRUE(reports.waitFor(before + row.seen.size() + whole.size()));
        ASSERT_TRUE(nys_test::cardIdle(0));
        const std::vector<Report> got = reports.all();
        ASSERT_EQ(got.size(), before + row.seen.size() + whole.size());
        Seen seen, next;
        for (size_t i = before; i < got.size(); ++i) {
            (got[i].desc.data_id == failing ? seen : next).emplace_back(got[i].desc.context_id, got[i].desc.error_code);
            if (deviceThread == std::thread::id()) deviceThread = got[i].thread;
            EXPECT_EQ(got[i].thread, deviceThread);
        }
        EXPECT_EQ(seen, row.seen);
        EXPECT_EQ(next, whole);
    }
}

// ---------------------------------------------------------------- run-model kernel

TEST_F(AsyncTest, RunModelOutputsFollowModelOutputInBothRunKinds) {
    listen(0, reports);
    createStream(0, kStream);
    const std::vector<uint64_t> inBytes = {16}, outBytes = {8, 5};
    const uint64_t model = nysim::loadModel(0, "net#0", "net", inBytes, outBytes);
    ASSERT_NE(model, 0u);

    // loop 2 x batch 2: entries [model, model, then per (l, b): in, out0, out1]
    Op op;
    op.uid = 40;
    op.typeId = NYDEVRT_KERNEL_RUN_MODEL;
    op.loops = 2;
    op.batch = 2;
    op.configs = 1;
    op.inputs = 1;
    op.outputs = 2;
    op.entries = {model, model};
    std::vector<uint64_t> ins, outs;
    for (int s = 0; s < 4; ++s) {
        const uint64_t in = share(16);
        std::vector<uint8_t> bytes(16);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(s * 31 + k);
        ASSERT_TRUE(nysim::writeDevice(0, in, bytes.data(), bytes.size()));
        ins.push_back(in);
        outs.push_back(share(8));
        outs.push_back(share(5));
        op.entries.insert(op.entries.end(), {in, outs[2 * s], outs[2 * s + 1]});
    }
    auto expectOutputs = [&](const char* kind) {
        for (int s = 0; s < 4; ++s) {
            std::vector<uint8_t> in(16);
            ASSERT_TRUE(nysim::readDevice(0, ins[s], in.data(), in.size()));
            for (uint32_t o = 0; o < 2; ++o) {
                std::vector<uint8_t> got(outBytes[o]);
                ASSERT_TRUE(nysim::readDevice(0, outs[2 * s + o], got.data(), got.size()));
                EXPECT_EQ(got, nysim::modelOutput({in}, o, outBytes[o])) << kind << " sample " << s << " output " << o;
            }
        }
    };

    ASSERT_EQ(start(0, kStream, 1, block({op}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.all()[0].desc.error_code, 0u);
    expectOutputs("asynchronous");

    for (uint64_t o : outs) ASSERT_EQ(nydevrt_memset(0, o, 0, 1), 0);
    uint32_t err = 1;
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(block({op}, 0, 0, false)), 5000, &err), 0);
    EXPECT_EQ(err, 0u);
    expectOutputs("synchronous");

    // An address that is no loaded model, a model with other counts.
    const uint64_t other = nysim::loadModel(0, "other#0", "other", {16, 16}, {8});
    struct Case {
        const char* what;
        uint64_t loop1Model;
        uint32_t error;
    } cases[] = {
        {"shared buffer as model", ins[0], NYDEV_ERR_UNKNOWN_MODEL},
        {"model of other counts", other, NYDEV_ERR_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        Op bad = op;
        bad.entries[1] = c.loop1Model;
        ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(block({bad}, 0, 0, false)), 5000, &err), 0) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        const size_t before = reports.count();
        ASSERT_EQ(start(0, kStream, 2, block({bad}, kStream)), 0);
        ASSERT_TRUE(reports.waitFor(before + 1));
        EXPECT_EQ(reports.all().back().desc.error_code, c.error) << c.what;
        EXPECT_EQ(reports.all().back().desc.context_id, 40u | NYDEVRT_END_MASK) << c.what;
    }
    // An unloaded model's address is dead memory.
    ASSERT_TRUE(nysim::unloadModel(0, "net#0"));
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(block({op}, 0, 0, false)), 5000, &err), 0);
    EXPECT_EQ(err, static_cast<uint32_t>(NYDEV_ERR_BAD_ADDRESS));
}

TEST_F(AsyncTest, InstalledKernelRunsOnTheDeviceThread) {
    listen(0, reports);
    createStream(0, kStream);
    std::atomic<int> calls{0};
    nysim::setKernel(kImageKernel, [&calls](const nysim::KernelCall& k) -> uint32_t {
        ++calls;
        const std::vector<uint64_t> in = k.inputs(0, 0), out = k.outputs(0, 0);
        if (in.size() != 1 || out.size() != 1) return NYDEV_ERR_BAD_ARGUMENT;
        std::vector<uint8_t> bytes(64);
        if (!nysim::readDevice(k.device, in[0], bytes.data(), bytes.size())) return NYDEV_ERR_BAD_ADDRESS;
        return nysim::writeDevice(k.device, out[0], bytes.data(), bytes.size()) ? NYDEV_OK : NYDEV_ERR_BAD_ADDRESS;
    });
    Op copy = imageOp(5);
    const std::vector<uint8_t> pattern(64, 0x6b);
    ASSERT_TRUE(nysim::writeDevice(0, copy.entries[0], pattern.data(), pattern.size()));
    ASSERT_EQ(start(0, kStream, 1, block({copy}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(1));
    std::vector<uint8_t> got(64);
    ASSERT_TRUE(nysim::readDevice(0, copy.entries[1], got.data(), got.size()));
    EXPECT_EQ(got, pattern);
    EXPECT_EQ(calls.load(), 1);
    nysim::setKernel(kImageKernel, nullptr);
    ASSERT_EQ(start(0, kStream, 2, block({copy}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(calls.load(), 1);
}

// ---------------------------------------------------------------- registration and devices

TEST_F(AsyncTest, NewRegistrationReplacesTheOld) {
    Reports& first = reports;
    Reports& second = others;
    listen(0, first);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1)}, kStream);
    ASSERT_EQ(start(0, kStream, 1, addr), 0);
    ASSERT_TRUE(first.waitFor(1));
    listen(0, second);
    ASSERT_EQ(start(0, kStream, 2, addr), 0);
    ASSERT_TRUE(second.waitFor(1));
    ASSERT_TRUE(nys_test::cardIdle(0));
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.all()[0].desc.data_id, 2u);
}

TEST_F(AsyncTest, TwoDevicesReportIndependentlyAndInOrder) {
    Reports* byDevice[2] = {&reports, &others};
    uint64_t addr[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        listen(dev, *byDevice[dev]);
        createStream(dev, kStream);
        addr[dev] = block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT, dev), imageOp(2, 1, dev)}, kStream, dev);
    }
    // Device 0 is held: device 1 still reports.
    nysim::holdReports(0, true);
    constexpr uint32_t kJobs = 20;
    std::thread starters[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        starters[dev] = std::thread([&, dev] {
            for (uint32_t j = 1; j <= kJobs; ++j) EXPECT_EQ(start(dev, kStream, j, addr[dev]), 0);
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_TRUE(byDevice[1]->waitFor(2 * kJobs));
    EXPECT_FALSE(nysim::waitIdle(0, 50));
    EXPECT_EQ(byDevice[0]->count(), 0u);
    nysim::holdReports(0, false);
    ASSERT_TRUE(byDevice[0]->waitFor(2 * kJobs));

    for (uint32_t dev = 0; dev < 2; ++dev) {
        const std::vector<Report> got = byDevice[dev]->all();
        ASSERT_EQ(got.size(), 2 * kJobs);
        for (uint32_t j = 0; j < kJobs; ++j) {
            EXPECT_EQ(got[2 * j].desc.data_id, j + 1);
            EXPECT_EQ(got[2 * j].desc.context_id, 1u);
            EXPECT_EQ(got[2 * j + 1].desc.context_id, 2u | NYDEVRT_END_MASK);
            EXPECT_EQ(got[2 * j].desc.dev, dev);
            EXPECT_EQ(got[2 * j].thread, got[0].thread);
        }
    }
    EXPECT_NE(byDevice[0]->all()[0].thread, byDevice[1]->all()[0].thread);
}

TEST_F(AsyncTest, CallbackRunsWithoutCardLocks) {
    createStream(0, kStream);
    const uint64_t single = block({imageOp(30)}, 0, 0, false);
    std::atomic<int> inner{-1};
    reports.onReport = [&](uint32_t dev, const get_desc_t&) {
        // Memory calls and a synchronous run of the same device from the callback.
        uint64_t a = 0;
        if (nydevrt_malloc_stream(dev, 0, 64, &a) != 0 || nydevrt_free_stream(dev, a) != 0) return;
        uint32_t err = 1;
        inner = nydevrt_run_stream_sync(dev, static_cast<uint32_t>(single), 1000, &err) == 0 ? static_cast<int>(err) : -2;
    };
    listen(0, reports);
    ASSERT_EQ(start(0, kStream, 1, block({imageOp(1)}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(inner.load(), 0);
}

// A callback that forks and returns in the child gives the child's only
// thread, the copy of the device thread, back to the card: there it delivers
// nothing more (neither the rest of its job nor the parent's queued jobs)
// and ends, which ends the child as any last thread's end does (exit(0),
// after the atexit hooks).
TEST_F(AsyncTest, AThreadForkedInACallbackDeliversNothingInTheChild) {
    constexpr int kEndedThroughExit = 42;
    constexpr int kDeliveredInTheChild = 3;
    struct Forking {
        pid_t parent = getpid();
        std::atomic<pid_t> child{0};
        std::atomic<uint32_t> delivered{0};
        // Locks nothing: a lock of the parent's may be held in the child.
        static int callback(uint32_t, get_desc_t*, void* arg) {
            auto* self = static_cast<Forking*>(arg);
            if (getpid() != self->parent) _exit(kDeliveredInTheChild);
            ++self->delivered;
            if (self->child.load() != 0) return 0;
            const pid_t pid = fork();
            if (pid == 0) {
                std::atexit([] { _exit(kEndedThroughExit); });
                return 0;
            }
            self->child = pid;
            return 0;
        }
    } forking;
    get_output_register reg{0, &forking, &Forking::callback};
    ASSERT_EQ(nydevrt_get_output_register(0, &reg), 0);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream);
    nysim::holdReports(0, true);  // both jobs queued before the first report
    ASSERT_EQ(start(0, kStream, 1, addr), 0);
    ASSERT_EQ(start(0, kStream, 2, addr), 0);
    nysim::holdReports(0, false);
    ASSERT_TRUE(nys_test::cardIdle(0));
    EXPECT_EQ(forking.delivered.load(), 4u);  // the parent's reports, each once
    ASSERT_GT(forking.child.load(), 0);
    EXPECT_EQ(nys_test::childExitStatus(forking.child.load()), kEndedThroughExit);
}

// ---------------------------------------------------------------- test controls

TEST_F(AsyncTest, EagerModeLatencyAndWaitIdle) {
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream);

    nysim::setEager(true);
    nysim::setOpLatency(0, 20);
    ASSERT_EQ(start(0, kStream, 1, addr), 0);
    EXPECT_EQ(reports.count(), 2u);  // the whole job was reported before the call returned
    nysim::setEager(false);

    // Held at its first report, however late this thread gets to ask, the
    // job (two ops of 20 ms) keeps the device busy until it is let go.
    nysim::holdReports(0, true);
    ASSERT_EQ(start(0, kStream, 2, addr), 0);
    EXPECT_FALSE(nysim::waitIdle(0, 1));
    nysim::holdReports(0, false);
    EXPECT_TRUE(nys_test::cardIdle(0));
    EXPECT_EQ(reports.count(), 4u);
    EXPECT_TRUE(nysim::waitIdle(1, 0));  // a device that never ran anything

    // A synchronous run that outlasts its time-out is cancelled.
    nysim::setOpLatency(0, 200);
    const uint64_t single = block({imageOp(3)}, 0, 0, false);
    uint32_t err = 0;
    EXPECT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(single), 20, &err), NYDEVRT_ERR_TIMEOUT);
    EXPECT_EQ(err, static_cast<uint32_t>(NYDEV_ERR_CANCELLED));
    nysim::setOpLatency(0, 0);
    EXPECT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(single), 20, &err), 0);
    EXPECT_EQ(err, 0u);
}

// The card's idle wait for a job held at its report ends within the wake
// bound of what ends it: the job's end once the report gate opens, or a
// drain (nysim::reset), which drops the job. Each comes once the wait waits
// (nysim::idleWaiters); one that missed its wake-up would find the device
// idle at its time-out all the same.
TEST_F(AsyncTest, IdleWaitWakes) {
    struct Row {
        const char* ender;
        void (*end)();
        uint32_t stream;
    };
    for (const Row& row : {Row{"the job's end", [] { nysim::holdReports(0, false); }, kStream},
                           Row{"a drain", [] { nysim::reset(); }, kStream + 1}}) {
        SCOPED_TRACE(row.ender);
        listen(0, reports);
        createStream(0, row.stream);
        nysim::holdReports(0, true);
        ASSERT_EQ(start(0, row.stream, 1, block({imageOp(1)}, row.stream)), 0);
        auto waiting = std::async(std::launch::async, [] { return nysim::waitIdle(0, nys_test::kPatienceMs); });
        EXPECT_TRUE(nys_test::eventually([] { return nysim::idleWaiters(0) == 1; }));
        row.end();
        EXPECT_TRUE(nys_test::woken(std::string("nysim::waitIdle until ") + row.ender, waiting));
    }
}

// A device thread that cannot be made (the process at its thread limit, or
// no room for its stack): the run that needed it is refused and leaves
// nothing queued; the next run makes the thread and is reported, and so is
// every later one. A drain after a refusal finds no thread to stop.
TEST_F(AsyncTest, AThreadThatCannotBeMadeRefusesOneRunAndTheNextMakesIt) {
    for (const bool drained : {false, true}) {
        SCOPED_TRACE(drained ? "drained after the refusal" : "run after the refusal");
        listen(0, reports);
        createStream(0, kStream);
        const uint64_t addr = block({imageOp(1)}, kStream);
        const size_t before = reports.count();
        nysim::clearJournal();
        nysim::failNextThreadStart();
        EXPECT_EQ(start(0, kStream, 1, addr), NYDEVRT_ERR_NO_MEMORY);
        EXPECT_EQ(nysim::journal().back().result, NYDEVRT_ERR_NO_MEMORY);
        ASSERT_TRUE(nys_test::cardIdle(0));
        if (drained) {
            nysim::reset();
            continue;
        }
        for (uint32_t data = 2; data <= 3; ++data) {
            ASSERT_EQ(start(0, kStream, data, addr), 0);
            ASSERT_TRUE(reports.waitFor(before + data - 1));
            EXPECT_EQ(reports.all().back().desc.data_id, data);
        }
        EXPECT_EQ(reports.count(), before + 2);
        nysim::reset();
    }
}

TEST_F(AsyncTest, DuplicateAndUnknownDataIdReports) {
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream);
    nysim::failReport(0, 1, nysim::ReportFault::duplicate);
    nysim::failReport(0, 2, nysim::ReportFault::unknownDataId);
    ASSERT_EQ(start(0, kStream, 77, addr), 0);
    ASSERT_TRUE(reports.waitFor(4));
    ASSERT_TRUE(nys_test::cardIdle(0));
    const std::vector<Report> got = reports.all();
    ASSERT_EQ(got.size(), 4u);
    const std::pair<uint32_t, uint32_t> expected[] = {{77, 1}, {77, 1}, {~77u, 2 | NYDEVRT_END_MASK}, {77, 2 | NYDEVRT_END_MASK}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].desc.data_id, expected[i].first) << i;
        EXPECT_EQ(got[i].desc.context_id, expected[i].second) << i;
    }
}

TEST_F(AsyncTest, ResetDrainsPendingJobs) {
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1)}, kStream);
    nysim::holdReports(0, true);
    for (uint32_t j = 1; j <= 5; ++j) ASSERT_EQ(start(0, kStream, j, addr), 0);
    nysim::reset();  // returns although the gate was held
    EXPECT_EQ(reports.count(), 0u);
    EXPECT_TRUE(nysim::waitIdle(0, 0));
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);

    // Streams and registrations went with the reset; the device works again.
    EXPECT_EQ(start(0, kStream, 9, addr), NYDEVRT_ERR_NOT_FOUND);
    createStream(0, kStream);
    EXPECT_EQ(start(0, kStream, 9, block({imageOp(1)}, kStream)), NYDEVRT_ERR_NO_CALLBACK);
    listen(0, reports);
    ASSERT_EQ(start(0, kStream, 9, block({imageOp(1)}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.all()[0].desc.data_id, 9u);
}

// A reset of the device cancels the runs it started: every job queued or
// running is reported once more, failed (NYDEV_ERR_CANCELLED, no op named),
// in place of a report held back when the reset came, an op's latency ends
// at once, and a synchronous run inside its kernel ends
// cancelled; the device's epoch rises (another device's does not), its
// stream and callback stay, and a job started after the reset runs as before.
TEST_F(AsyncTest, AResetCancelsTheDevicesRuns) {
    constexpr uint32_t kHeld = 4321;  // the type id of a kernel that waits
    listen(0, reports);
    createStream(0, kStream);
    const uint64_t addr = block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream);
    uint64_t before[2] = {}, after[2] = {};
    for (uint32_t dev = 0; dev < 2; ++dev) ASSERT_EQ(nydevrt_device_epoch(dev, &before[dev]), 0);
    nysim::setOpLatency(0, nys_test::kPatienceMs);  // no op ends before the reset
    for (uint32_t j = 1; j <= 3; ++j) ASSERT_EQ(start(0, kStream, j, addr), 0);
    ASSERT_EQ(nydevrt_reset_device(0), 0);
    ASSERT_TRUE(reports.waitFor(3));
    ASSERT_TRUE(nys_test::cardIdle(0));
    std::vector<Report> got = reports.all();
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t j = 1; j <= 3; ++j) {
        const get_desc_t& d = got[j - 1].desc;
        EXPECT_EQ(d.data_id, j);
        EXPECT_EQ(d.context_id, 0u);
        EXPECT_EQ(d.error_code, static_cast<uint32_t>(NYDEV_ERR_CANCELLED));
    }
    for (uint32_t dev = 0; dev < 2; ++dev) ASSERT_EQ(nydevrt_device_epoch(dev, &after[dev]), 0);
    EXPECT_EQ(after[0], before[0] + 1);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(nydevrt_device_epoch(2, &after[0]), NYDEVRT_ERR_INVALID_DEVICE);
    EXPECT_EQ(nydevrt_device_epoch(0, nullptr), NYDEVRT_ERR_INVALID_ARG);

    // A report that has not reached the callback when the reset comes (it
    // waits at the held gate, its op run) is the job's cancellation: what it
    // would tell of went with the reset. Nothing is reported after it.
    nysim::setOpLatency(0, 0);
    nysim::holdReports(0, true);
    ASSERT_EQ(start(0, kStream, 4, block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream)), 0);
    ASSERT_TRUE(nys_test::eventually([] { return nysim::reportAtGate(0); }));
    ASSERT_EQ(nydevrt_reset_device(0), 0);
    nysim::holdReports(0, false);
    ASSERT_TRUE(reports.waitFor(4));
    ASSERT_TRUE(nys_test::cardIdle(0));
    got = reports.all();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].desc.data_id, 4u);
    EXPECT_EQ(got[3].desc.context_id, 0u);
    EXPECT_EQ(got[3].desc.error_code, static_cast<uint32_t>(NYDEV_ERR_CANCELLED));

    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    nysim::setKernel(kHeld, [&entered, released](const nysim::KernelCall&) -> uint32_t {
        entered.set_value();
        return released.wait_for(nys_test::kPatience) == std::future_status::ready ? NYDEV_OK : NYDEV_ERR_KERNEL;
    });
    Op held = imageOp(5);
    held.typeId = kHeld;
    const uint32_t syncBlock = static_cast<uint32_t>(block({held}, 0, 0, false));
    uint32_t error = 0;
    auto running = std::async(std::launch::async, [&] {
        return nydevrt_run_stream_sync(0, syncBlock, nys_test::kPatienceMs, &error);
    });
    const bool inKernel = entered.get_future().wait_for(nys_test::kPatience) == std::future_status::ready;
    ASSERT_EQ(nydevrt_reset_device(0), 0);
    release.set_value();
    EXPECT_TRUE(inKernel);
    EXPECT_EQ(nys_test::woken("nydevrt_run_stream_sync inside its kernel", running), NYDEVRT_SUCCESS);
    EXPECT_EQ(error, static_cast<uint32_t>(NYDEV_ERR_CANCELLED));
    nysim::setKernel(kHeld, nullptr);

    ASSERT_EQ(start(0, kStream, 9, block({imageOp(1, 1 | NYDEVRT_FLAG_GET_OUTPUT), imageOp(2)}, kStream)), 0);
    ASSERT_TRUE(reports.waitFor(6));
    got = reports.all();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].desc.context_id, 1u);
    EXPECT_EQ(got[5].desc.context_id, 2u | NYDEVRT_END_MASK);
    EXPECT_EQ(got[5].desc.data_id, 9u);
    EXPECT_EQ(got[5].desc.error_code, 0u);
}

TEST_F(AsyncTest, FaultsCoverTheNewCalls) {
    for (const char* name : {"nydevrt_create_stream", "nydevrt_run_stream", "nydevrt_get_output_register", "nydevrt_model_addr",
                             "nydevrt_get_vdsp_ops"}) {
        nysim::failCall(name, 1, 4321);
    }
    create_stream_t s{1, 0, 0};
    run_stream_t run{};
    get_output_register reg{0, nullptr, &Reports::callback};
    uint64_t addr = 0;
    multi_dsp_ops_t ops{};
    EXPECT_EQ(nydevrt_create_stream(0, &s), 4321);
    EXPECT_EQ(nydevrt_run_stream(0, &run), 4321);
    EXPECT_EQ(nydevrt_get_output_register(0, &reg), 4321);
    EXPECT_EQ(nydevrt_model_addr(0, "m", &addr), 4321);
    EXPECT_EQ(nydevrt_get_vdsp_ops(0, "m", &ops), 4321);
    EXPECT_EQ(nydevrt_create_stream(0, &s), 0);  // the fault was all it did
}

}  // namespace
}  // namespace async_test
