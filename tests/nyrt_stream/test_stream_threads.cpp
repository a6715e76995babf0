// Streams under threads: concurrent submissions, eager starts, destruction
// during a delivery, device synchronisation while streams come and go,
// re-entry from a report callback, and two devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nys_wait_support.h"
#include "op_stream_controller.h"
#include "stream/op_stream.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;

class StreamThreads : public StreamTest {};

TEST_F(StreamThreads, ConcurrentSubmissions) {
    constexpr uint32_t kThreads = 4, kEach = 6;
    for (const bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager starts" : "queued starts");
        nysim::setEager(eager);
        Pipeline& p = pipeline(4, true, false);
        const std::vector<Input*> ins = inputs(p, kThreads * kEach);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        std::atomic<uint32_t> started{0}, failed{0};
        std::vector<std::thread> threads;
        const uint32_t threadCount = eager ? 2 : kThreads;
        const uint32_t each = kThreads * kEach / threadCount;
        for (uint32_t t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                nybaseSetDevice(0);
                for (uint32_t i = 0; i < each; ++i) {
                    Input* in = ins[t * each + i];
                    const nyrtErr ret = nyrtRunStreamAsync(p.stream, in->in, in->out);
                    if (ret == 0) ++started;
                    if (ret != 0 && ret != 301041) ++failed;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0u);
        EXPECT_EQ(started.load(), kThreads * kEach / 4);
        EXPECT_EQ(syncStream(p.stream), 0u);
        expectEachReportedOnce(p, ins);
        endStreamAndFusedOp(p);  // the fused op keeps what its inputs handed back
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
    nysim::setEager(false);
}

// Two streams over one graph fed at once from two threads: their inputs'
// exchanges with the graph's ops (record upload, intermediate buffer, the
// addresses read back) never interleave, so every input of each is reported
// once with its own bytes, nothing is freed twice and nothing stays live.
// The same for two graphs over one dynamic model, whose shapes every input
// sets.
TEST_F(StreamThreads, TwoStreamsShareAGraph) {
    constexpr uint32_t kEach = 96;
    const struct {
        const char* name;
        bool dynamic;
        bool twoGraphs;  // one graph each, over one model
    } cases[] = {
        {"static model", false, false},
        {"dynamic model", true, false},
        {"dynamic model, two graphs", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dynamicModels = c.dynamic;
        Pipeline& p = pipeline(2, true, false);
        Pipeline* q = nullptr;
        Reports second;
        nyrtStream* other = nullptr;
        if (c.twoGraphs) {
            nextModel = p.model;
            q = &pipeline(2, true, false);
            other = q->stream;
        } else {
            other = sharedStream(p, &second);
        }
        // A stream of the fixture hands out every output dataset of its
        // graph; the streams have the same leaves.
        const std::vector<Input*> all = inputs(p, 2 * kEach);
        const std::vector<Input*> ins[2] = {{all.begin(), all.begin() + kEach}, {all.begin() + kEach, all.end()}};
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        nyrtStream* streams[2] = {p.stream, other};
        std::vector<std::thread> threads;
        for (uint32_t s = 0; s < 2; ++s) {
            threads.emplace_back([&, s] {
                nybaseSetDevice(0);
                for (Input* in : ins[s]) {
                    const nyrtErr ret = nyrtRunStreamAsync(streams[s], in->in, in->out);
                    EXPECT_TRUE(ret == 0 || ret == 301041) << ret;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(syncStream(p.stream), 0u);
        EXPECT_EQ(syncStream(other), 0u);
        expectEachReportedOnce(p, ins[0]);
        if (q != nullptr) {
            expectEachReportedOnce(*q, ins[1]);
        } else {
            expectEachReportedOnce(second, p.runModel, ins[1]);
        }
        EXPECT_EQ(nysim::badFrees(), 0u);
        if (q != nullptr) {
            endStreamAndFusedOp(*q);
        } else {
            destroyShared(other);
        }
        endStreamAndFusedOp(p);  // the fused op keeps what its inputs handed back
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    }
    dynamicModels = false;
}

// Whether the stream has left the registry: its destroyer has unregistered
// it and waits for what still holds it.
bool leftTheRegistry(nyvex::nyrt::IOpStream* stream) {
    return !nyvex::nyrt::OpStreamController::isValidStream(stream);
}

// Whether a destroyer waits for the stream's holds to end: each hold that
// ends from then on wakes it.
bool destroyWaits(nyvex::nyrt::IOpStream* stream) {
    return leftTheRegistry(stream) && static_cast<nyvex::nyrt::OpStream*>(stream)->holdsAwaited();
}

// A destroyed stream still being released counts as a user of its graph
// (the graph's destruction is refused) until it is gone, and the registry
// reads which graph it uses without racing its release.
TEST_F(StreamThreads, ARetiringStreamUsesItsGraphUntilItIsGone) {
    Pipeline& p = pipeline(2, false, false);
    DeliveryGate gate;
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, DeliveryGate::callback, &gate), 0u);
    const std::vector<Input*> ins = inputs(p, 2);
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
    ASSERT_TRUE(gate.entered.wait());

    nyvex::nyrt::IOpStream* const stream = p.stream->ptr_;
    std::atomic<bool> opened{false}, graphGone{false};
    std::atomic<uint32_t> refusals{0};
    auto destroying = std::async(std::launch::async, [&p] { return nyrtDestroyOpStream(p.stream); });
    auto graphDestroyer = std::async(std::launch::async, [&] {
        const bool destroyed = eventually([&] {
            if (nyrtDestroyOpGraph(p.graph) == 0) return true;
            ++refusals;
            return false;
        });
        if (!destroyed) return;  // the graph stays: fails below
        EXPECT_TRUE(opened.load());  // never while the stream was held
        graphGone = true;
    });
    // The stream retires, held by the delivery; destroys of its graph that
    // began after that (two more refusals) are refused too.
    EXPECT_TRUE(eventually([&] { return leftTheRegistry(stream); }));
    const uint32_t before = refusals.load();
    EXPECT_TRUE(eventually([&] { return refusals.load() >= before + 2 || graphGone.load(); }));
    EXPECT_FALSE(graphGone.load());
    opened = true;
    gate.release.open();
    EXPECT_EQ(woken("nyrtDestroyOpStream waiting for the delivery in progress", destroying), 0u);
    graphDestroyer.get();
    EXPECT_TRUE(graphGone.load());
    EXPECT_EQ(p.graph->ptr_, nullptr);
}

// The stream waits for the delivery in progress (here the end op's report,
// which recycles the batch) before it goes, and its destroy returns within
// kWakeBound of the delivery's end: the delivery wakes it.
TEST_F(StreamThreads, DestroyDuringADelivery) {
    Pipeline& p = pipeline(2, false, false);
    DeliveryGate gate;
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, DeliveryGate::callback, &gate), 0u);
    const std::vector<Input*> ins = inputs(p, 2);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
    ASSERT_TRUE(gate.entered.wait());

    nyvex::nyrt::IOpStream* const stream = p.stream->ptr_;
    auto destroying = std::async(std::launch::async, [&p] { return nyrtDestroyOpStream(p.stream); });
    // The destroyer has unregistered the stream and waits for the delivery.
    EXPECT_TRUE(eventually([stream] { return destroyWaits(stream); }));
    EXPECT_EQ(destroying.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.release.open();
    EXPECT_EQ(woken("nyrtDestroyOpStream waiting for the delivery in progress", destroying), 0u);
    EXPECT_TRUE(cardIdle(0));
    EXPECT_EQ(p.stream->ptr_, nullptr);
    EXPECT_EQ(gate.calls.load(), 2);  // the report was delivered to its end
    // The batch was reported before the stream went: its records and buffer
    // went back to the fused op, which keeps them until it goes.
    releaseFusedOp(p);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A device synchronisation holds every stream of the device while it waits
// for them in turn. A stream destroyed while the synchronisation waits for
// another one (whose report the card holds) is closed at once and its
// destroy waits for the synchronisation's hold; once the other stream's
// report came, the synchronisation finds the closed stream done and lets it
// go, which wakes the destroy: both return within kWakeBound of the report.
TEST_F(StreamThreads, ADestroyWaitsForADeviceSynchronisationsHold) {
    Pipeline& a = pipeline(1, true, false);
    Pipeline& b = pipeline(1, true, false);
    // The synchronisation waits for the streams in the order of their
    // addresses: the first one has work, the second one is destroyed.
    const bool aFirst = std::less<nyvex::nyrt::IOpStream*>()(a.stream->ptr_, b.stream->ptr_);
    Pipeline& first = aFirst ? a : b;
    Pipeline& second = aFirst ? b : a;
    const auto waiters = [](nyvex::nyrt::IOpStream* stream) {
        return static_cast<nyvex::nyrt::OpStream*>(stream)->waiterCount();
    };
    nyvex::nyrt::IOpStream* const held = second.stream->ptr_;
    const std::vector<Input*> ins = inputs(first, 1);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(first, ins, true), std::vector<nyrtErr>{0});
    auto sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
    // Both held and marked, the first one waited for (its mark and its wait).
    const bool waiting = eventually([&] { return waiters(first.stream->ptr_) == 2 && waiters(held) == 1; });
    auto destroying = std::async(std::launch::async, [&second] { return nyrtDestroyOpStream(second.stream); });
    const bool destroyWaiting = eventually([held] { return destroyWaits(held); });
    const bool destroyedEarly = destroying.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    nysim::holdReports(0, false);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(destroyWaiting);
    EXPECT_FALSE(destroyedEarly);
    EXPECT_EQ(woken("nyrtDestroyOpStream waiting for the device synchronisation's hold", destroying), 0u);
    EXPECT_EQ(woken("nyrtSynchronizeDevice", sync), 0u);
    EXPECT_EQ(second.stream->ptr_, nullptr);
    expectEachReportedOnce(first, ins);
}

// A report callback may not run or destroy its own stream: both are
// refused instead of waiting for the delivery that is calling them.
TEST_F(StreamThreads, ReentryFromACallbackIsRefused) {
    Pipeline& p = pipeline(1, false, false);
    const std::vector<Input*> ins = inputs(p, 2);
    struct Probe {
        nyrtStream* stream;
        Input* in;
        std::atomic<nyrtErr> run{0}, destroy{0};
    } probe{p.stream, ins[1], {}, {}};
    auto reenter = [](nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* pr = static_cast<Probe*>(user);
        nybaseDestroyDataset(output);
        pr->run = nyrtRunStreamAsync(pr->stream, pr->in->in, pr->in->out);
        pr->destroy = nyrtDestroyOpStream(pr->stream);
    };
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, reenter, &probe), 0u);
    EXPECT_EQ(submit(p, {ins[0]}, true), std::vector<nyrtErr>{0});
    EXPECT_EQ(syncStream(p.stream), 0u);
    EXPECT_EQ(probe.run.load(), 301034u);
    EXPECT_EQ(probe.destroy.load(), 301035u);
    const std::string id = std::to_string(p.id());
    EXPECT_TRUE(logged("Failed to run stream " + id + " from its own report callback.\n"));
    EXPECT_TRUE(logged("Failed to destroy stream " + id + " from its own report callback.\n"));
    // Still usable.
    EXPECT_NE(p.stream->ptr_, nullptr);
    EXPECT_EQ(submit(p, {ins[0]}, false), std::vector<nyrtErr>{0});
}

// No thread waits for a delivery while it holds the registry: a device
// synchronisation ends while streams of the device come and go. The rounds
// go on (ten at least) until a stream came and went while a synchronisation
// waited, however late the machine lets the other thread start.
TEST_F(StreamThreads, DeviceSynchronisationWhileStreamsComeAndGo) {
    Pipeline& steady = pipeline(1, true, false);
    Pipeline& churn = pipeline(1, false, false, false);
    const std::vector<Input*> ins = inputs(steady, 4);
    nyrtOpGraph* graph = churn.graph;
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<uint32_t> cycles{0};
    std::thread comeAndGo([&] {
        nybaseSetDevice(0);
        // A destroy waits for the hold of a synchronisation under way, whose
        // end wakes it.
        missedWakeUpFails([&] {
            while (!stop) {
                nyrtStream* stream = nullptr;
                const nyrtErr created = nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream);
                EXPECT_EQ(created, 0u);
                if (created != 0) break;
                EXPECT_EQ(destroyStream(stream), 0u);
                ++cycles;
            }
        });
        ended = true;
    });
    uint32_t rounds = 0, overlapped = 0;
    bool inTime = true;  // no synchronisation missed its wake-up
    const auto round = [&] {
        for (Input* in : ins) {
            const nyrtErr ret = nyrtRunStreamAsync(steady.stream, in->in, in->out);
            EXPECT_EQ(ret, 0u);
        }
        const uint32_t before = cycles.load();
        // The other thread is still to be stopped and joined.
        inTime = missedWakeUpFails([] { EXPECT_EQ(syncDevice(0), 0u); });
        if (cycles.load() != before) ++overlapped;
        ++rounds;
    };
    while (rounds < 10 && !ended && inTime) round();
    // The rounds past the tenth are bounded by the patience.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (overlapped == 0 && !ended && inTime && std::chrono::steady_clock::now() < deadline) round();
    stop = true;
    comeAndGo.join();
    if (!inTime) return;  // failed above
    EXPECT_GE(rounds, 10u);
    EXPECT_GT(overlapped, 0u) << "no stream came and went during a synchronisation; " << cycles.load()
                              << " came and went in " << rounds << " rounds";
    EXPECT_EQ(steady.reports.of(steady.runModel).size(), 4u * rounds);
}

TEST_F(StreamThreads, TwoDevices) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Pipeline* p[2];
    std::vector<Input*> ins[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        ASSERT_EQ(nybaseSetDevice(dev), 0u);
        p[dev] = &pipeline(2, true, false);
        ins[dev] = inputs(*p[dev], 8);
    }
    std::vector<std::thread> threads;
    for (uint32_t dev = 0; dev < 2; ++dev) {
        threads.emplace_back([&, dev] {
            nybaseSetDevice(dev);
            EXPECT_EQ(submit(*p[dev], ins[dev], true), batchPattern(8, 2));
            missedWakeUpFails([dev] { EXPECT_EQ(syncDevice(dev), 0u); });
        });
    }
    for (std::thread& t : threads) t.join();
    for (uint32_t dev = 0; dev < 2; ++dev) {
        SCOPED_TRACE(dev);
        expectEachReportedOnce(*p[dev], ins[dev]);
        for (const KernelLog::Batch& b : kernelBatches()) {
            if (b.streamId == p[dev]->id()) {
                EXPECT_EQ(b.inputs.size(), 2u);
            }
        }
    }
    ASSERT_EQ(nybaseSetDevice(0), 0u);
}

// Devices' deliveries share no lock: while a report callback of device 0
// waits, device 1 runs and synchronises a stream, a new stream of device 1
// is created, subscribed to and destroyed (a change of the registry), and
// only then does device 0's callback return.
TEST_F(StreamThreads, ADeviceDeliversWhileAnotherDevicesCallbackWaits) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    Pipeline& waiting = pipeline(1, false, false);
    const std::vector<Input*> in0 = inputs(waiting, 1);
    // Both waits are bounded: a delivery held up by the other device fails
    // the test instead of hanging it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false, proceed = false, waited = false, left = false;
        nyopOp* leaf = nullptr;
        bool waitFor(bool Gate::*flag) {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, kPatience, [&] { return this->*flag; });
        }
        void set(bool Gate::*flag) {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
            cv.notify_all();
        }
        static void callback(nyopOp* op, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
            auto* self = static_cast<Gate*>(user);
            if (output != nullptr) nybaseDestroyDataset(output);
            if (op != self->leaf) return;
            self->set(&Gate::entered);
            const bool inTime = self->waitFor(&Gate::proceed);
            // The callback's last touch of the gate.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->waited = inTime;
            self->left = true;
            self->cv.notify_all();
        }
    } gate;
    gate.leaf = waiting.runModel;
    ASSERT_EQ(nyrtSubscribeStreamReport(waiting.stream, Gate::callback, &gate), 0u);

    ASSERT_EQ(nybaseSetDevice(1), 0u);
    Pipeline& other = pipeline(1);
    const std::vector<Input*> in1 = inputs(other, 2);

    ASSERT_EQ(nybaseSetDevice(0), 0u);
    ASSERT_EQ(nyrtRunStreamAsync(waiting.stream, in0[0]->in, in0[0]->out), 0u);
    ASSERT_TRUE(gate.waitFor(&Gate::entered));

    // Device 0's callback waits from here until `proceed`: no early return.
    EXPECT_EQ(nybaseSetDevice(1), 0u);
    EXPECT_EQ(submit(other, in1, true), (std::vector<nyrtErr>{0, 0}));
    missedWakeUpFails([&other] { EXPECT_EQ(syncStream(other.stream), 0u); });  // the callback is let go below
    nyrtStream* churn = nullptr;
    EXPECT_EQ(nyrtCreateOpStream(other.graph, nyrtBM_ONCE, &churn), 0u);
    if (churn != nullptr) {
        EXPECT_EQ(nyrtSubscribeStreamReport(churn, Reports::callback, &other.reports), 0u);
        EXPECT_EQ(nyrtDestroyOpStream(churn), 0u);
    }
    gate.set(&Gate::proceed);
    expectEachReportedOnce(other, in1);
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    EXPECT_EQ(syncStream(waiting.stream), 0u);
    ASSERT_TRUE(gate.waitFor(&Gate::left));
    EXPECT_TRUE(gate.waited);  // `proceed` came while the callback waited
}

}  // namespace
