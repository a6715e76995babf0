// Streams driven by several threads and by report callbacks that act on other
// streams: every waiter sees the completion, a device synchronisation leaves
// no stream refusing work and holds no lock across its waits, the batches of
// a destroyed stream are freed at their last report, a destroyed model is
// refused, callbacks on two devices acting on each other's streams do not
// deadlock, and a churn of pipelines leaves no device block behind.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nyop_api_impl.h"
#include "op/nyop_op.h"
#include "stream/op_stream.h"
#include "stream/orphan_batches.h"
#include "stream_callback_manager.h"
#include "stream_test_support.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

class StreamLifetimes : public StreamTest {
protected:
    static uint32_t waiters(Pipeline& p) { return dynamic_cast<rt::OpStream&>(*p.stream->ptr_).waiterCount(); }
    static std::string withId(const char* format, uint32_t id, const std::string& op) {
        char text[256];
        std::snprintf(text, sizeof text, format, id, op.c_str());
        return text;
    }
    static bool subscribed(uint32_t streamId) {
        return rt::Singleton<rt::StreamCallbackManager>::getInstance()->hasSubscriber(streamId);
    }
    static void dropOutput(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void*) {
        nybaseDestroyDataset(output);
    }
};

// Two stream synchronisations and a device synchronisation wait for one
// batch: all three return 0 when it is reported, each within kWakeBound of
// the reports' release (woken by the last report, not by its time-out).
TEST_F(StreamLifetimes, EveryWaiterSeesTheCompletion) {
    Pipeline& p = pipeline(2, true, false);
    const std::vector<Input*> ins = inputs(p, 2);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
    std::vector<std::future<nyrtErr>> waits;
    for (int i = 0; i < 2; ++i) {
        waits.push_back(std::async(std::launch::async, [&p] { return nyrtSynchronizeStream(p.stream, kPatienceMs); }));
    }
    waits.push_back(std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); }));
    // The device synchronisation counts twice: its mark and its wait.
    const bool allWaiting = eventually([&p] { return waiters(p) == 4; });
    nysim::holdReports(0, false);
    EXPECT_TRUE(allWaiting);
    const char* const what[] = {"the first nyrtSynchronizeStream", "the second nyrtSynchronizeStream",
                                "nyrtSynchronizeDevice"};
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(woken(what[i], waits[i]), 0u);
    EXPECT_EQ(waiters(p), 0u);
    EXPECT_EQ(p.reports.of(p.runModel).size(), 2u);
}

// A device synchronisation that times out leaves every stream of the device
// able to take asynchronous work.
TEST_F(StreamLifetimes, DeviceTimeOutLeavesNoStreamWaiting) {
    Pipeline& a = pipeline(1, true, false);
    Pipeline& b = pipeline(1, true, false);
    const std::vector<Input*> inA = inputs(a, 2), inB = inputs(b, 2);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(a, {inA[0]}, true), std::vector<nyrtErr>{0});
    ASSERT_EQ(submit(b, {inB[0]}, true), std::vector<nyrtErr>{0});
    nysim::clearLogs();
    // Nothing is reported yet: the first stream waited for ends the walk.
    EXPECT_EQ(nyrtSynchronizeDevice(0, 0), 301053u);
    EXPECT_EQ(waiters(a) + waiters(b), 0u);
    EXPECT_EQ(submit(a, {inA[1]}, true), std::vector<nyrtErr>{0});
    EXPECT_EQ(submit(b, {inB[1]}, true), std::vector<nyrtErr>{0});
    EXPECT_FALSE(loggedAt("Run stream: waiting=true", nybaseLL_INFO));
    nysim::holdReports(0, false);
    EXPECT_EQ(syncDevice(0), 0u);
    EXPECT_EQ(a.reports.of(a.runModel).size(), 2u);
    EXPECT_EQ(b.reports.of(b.runModel).size(), 2u);
}

// A report callback creates and destroys a stream of the device while a
// device synchronisation waits: the synchronisation holds no lock that
// stops it, and ends as soon as the work is reported (within kWakeBound of
// the reports' release).
TEST_F(StreamLifetimes, CallbackAddsAndRemovesStreamsDuringADeviceSynchronisation) {
    Pipeline& p = pipeline(1, false, false);
    Pipeline& spare = pipeline(1, false, false, false);
    struct Churn {
        nyrtOpGraph* graph;
        std::atomic<int> made{0};
        std::atomic<nyrtErr> last{0};
    } churn{spare.graph, {}, {}};
    auto comeAndGo = [](nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* c = static_cast<Churn*>(user);
        nybaseDestroyDataset(output);
        nybaseSetDevice(0);
        nyrtStream* stream = nullptr;
        nyrtErr ret = nyrtCreateOpStream(c->graph, nyrtBM_ONCE, &stream);
        if (ret == 0) {
            ret = nyrtDestroyOpStream(stream);
            ++c->made;
        }
        c->last = ret;
    };
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, comeAndGo, &churn), 0u);
    const std::vector<Input*> ins = inputs(p, 3);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, ins, true), (std::vector<nyrtErr>{0, 0, 0}));
    auto sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
    const bool waiting = eventually([&p] { return waiters(p) == 2; });
    nysim::holdReports(0, false);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(woken("nyrtSynchronizeDevice", sync), 0u);
    EXPECT_EQ(churn.made.load(), 3);
    EXPECT_EQ(churn.last.load(), 0u);
}

// A stream destroyed with a batch on the card returns at once; the batch is
// freed at its last report (the end op's, or the first with an error), and
// no report reaches a callback. The stream's subscriptions went with it.
TEST_F(StreamLifetimes, DestroyWithABatchOnTheCard) {
    struct Row {
        const char* name;
        bool fusedFails;
    };
    for (const Row& row : {Row{"end report", false}, Row{"error report", true}}) {
        SCOPED_TRACE(row.name);
        if (row.fusedFails) {
            nysim::setKernel(kFusedTypeId, [](const nysim::KernelCall&) -> uint32_t { return NYDEV_ERR_KERNEL; });
        }
        Pipeline& p = pipeline(2, true, true);
        const std::vector<Input*> ins = inputs(p, 2);
        const uint64_t baseline = nysim::liveBlocks().total();
        nysim::holdReports(0, true);
        ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
        const uint32_t id = p.id();
        EXPECT_TRUE(subscribed(id));
        EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
        EXPECT_EQ(p.stream->ptr_, nullptr);
        EXPECT_FALSE(subscribed(id));
        EXPECT_GT(nysim::liveBlocks().total(), baseline);
        EXPECT_EQ(rt::OrphanBatches::count(), 1u);
        nysim::clearLogs();
        nysim::holdReports(0, false);
        ASSERT_TRUE(cardIdle(0));
        EXPECT_EQ(rt::OrphanBatches::count(), 0u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{});  // late reports are expected, not errors
        EXPECT_EQ(nysim::liveBlocks().total(), baseline);
        EXPECT_TRUE(p.reports.of(p.runModel).empty());
        EXPECT_TRUE(p.reports.of(p.fused).empty());
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

// A build on another device over a graph whose stream is built would move
// the graph's ops under that stream: it is refused (301031, naming both
// streams and devices) before anything of the graph changes, and the running
// stream goes on. A stream of the same device builds; a destroyed stream
// still being released does not count.
TEST_F(StreamLifetimes, ABuildOnAnotherDeviceOverARunningGraphIsRefused) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Pipeline& p = pipeline(1, true, false);
    const std::vector<Input*> ins = inputs(p, 3);
    ASSERT_EQ(nybaseSetDevice(1), 0u);
    nyrtStream* far = sharedStream(p, nullptr, false);
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    ASSERT_NE(far, nullptr);
    const uint32_t farId = far->ptr_->id();
    nysim::clearLogs();
    EXPECT_EQ(nyrtBuildStream(far), 301031u);
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Failed to build stream " + std::to_string(farId) +
                                                      " on device 1: stream " + std::to_string(p.id()) +
                                                      " runs the same graph on device 0.\n",
                                                  "Failed to build stream. \n"}));
    EXPECT_FALSE(far->ptr_->isBuilt());
    for (nyopOp* op : {p.input, p.fused, p.runModel}) {
        uint32_t device = 7;
        EXPECT_EQ(nyopGetOpAttr(op, "device_id", nyopDT_UINT_32, &device), 0u);
        EXPECT_EQ(device, 0u);
    }
    ASSERT_EQ(submit(p, {ins[0], ins[1]}, true), (std::vector<nyrtErr>{0, 0}));
    EXPECT_EQ(syncStream(p.stream), 0u);
    expectEachReportedOnce(p, {ins[0], ins[1]});

    nyrtStream* near = sharedStream(p, nullptr);
    destroyShared(near);

    // The fixture's stream is destroyed while a delivery holds it: retiring,
    // it does not stop the build.
    DeliveryGate gate;
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, DeliveryGate::callback, &gate), 0u);
    ASSERT_EQ(submit(p, {ins[2]}, true), std::vector<nyrtErr>{0});
    ASSERT_TRUE(gate.entered.wait());
    auto destroying = std::async(std::launch::async, [&p] { return nyrtDestroyOpStream(p.stream); });
    EXPECT_TRUE(eventually([far] { return nyrtBuildStream(far) == 0; }));
    EXPECT_EQ(gate.calls.load(), 1);  // still held
    gate.release.open();
    EXPECT_EQ(woken("nyrtDestroyOpStream waiting for the delivery in progress", destroying), 0u);
    destroyShared(far);
    ASSERT_EQ(nybaseSetDevice(0), 0u);
}

// The blocks an op lends for a stream's inputs go back to it only with the
// loan's token, which the runtime alone holds: a caller's hand-back of an
// address the public getters show is refused and changes nothing, and a
// destroyed stream's loans are forgotten (its batch on the card frees them to
// the card), so the next stream on the graph loses no input.
TEST_F(StreamLifetimes, LentBlocksGoBackOnlyWithTheirToken) {
    Pipeline& p = pipeline(2, true, false);
    const std::vector<Input*> ins = inputs(p, 8);
    auto& fused = dynamic_cast<nyvex::nyop::NyopOp&>(*p.fused->ptr_);
    const uint64_t baseline = nysim::liveBlocks().total();
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, {ins[0], ins[1]}, true), batchPattern(2, 2));
    uint64_t token = 0;
    EXPECT_EQ(nyopGetOpAttr(p.fused, "stream_block_token", nyopDT_UINT_64, &token), nyopER_INVALID_PARAM);
    EXPECT_EQ(fused.streamBlocks().loanCount(), 2u);
    uint64_t record = 0;
    ASSERT_EQ(nyopGetOpAttrArray(p.fused, "config_address", nyopDT_UINT_64, 0, &record), 0u);
    nysim::clearLogs();
    EXPECT_EQ(nyopSetOpAttr(p.fused, "recycle_stream_block", nyopDT_UINT_64, nyopPARAM_ELEMENT, record),
              nyopER_INVALID_PARAM);
    EXPECT_FALSE(opLogs().empty());
    EXPECT_EQ(fused.streamBlocks().loanCount(), 2u);
    EXPECT_EQ(fused.streamBlocks().keptCount(), 0u);

    EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
    EXPECT_EQ(fused.streamBlocks().loanCount(), 0u);
    EXPECT_EQ(fused.streamBlocks().lentCount(), 0u);
    Reports next;
    nyrtStream* stream = sharedStream(p, &next);
    const std::vector<Input*> later(ins.begin() + 2, ins.end());
    std::vector<nyrtErr> codes;
    for (Input* in : later) codes.push_back(nyrtRunStreamAsync(stream, in->in, in->out));
    EXPECT_EQ(codes, batchPattern(6, 2));
    nysim::holdReports(0, false);
    EXPECT_EQ(syncStream(stream), 0u);
    expectEachReportedOnce(next, p.runModel, later);
    destroyShared(stream);
    ASSERT_TRUE(cardIdle(0));
    releaseFusedOp(p);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A stream destroyed with a batch on the card, released at once or still
// retiring (a delivery holds it): a device synchronisation waits for that
// batch, whose outputs the card still writes, ends within kWakeBound of its
// last report (the reports' release, the end of the held delivery), and
// answers 301053 with its INFO when its time-out ends first.
TEST_F(StreamLifetimes, DeviceSynchronisationWaitsForADestroyedStreamsBatches) {
    {
        SCOPED_TRACE("released");
        Pipeline& p = pipeline(2, true, true);
        const std::vector<Input*> ins = inputs(p, 2);
        nysim::holdReports(0, true);
        ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
        EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
        EXPECT_EQ(rt::OrphanBatches::owed(0), 1u);
        nysim::clearLogs();
        EXPECT_EQ(nyrtSynchronizeDevice(0, 20), 301053u);
        EXPECT_TRUE(loggedAt("Timeout occured when waiting for device completion.", nybaseLL_INFO));
        auto sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
        const bool waiting = eventually([] { return rt::OrphanBatches::waiting(0) == 1; });
        nysim::holdReports(0, false);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(woken("nyrtSynchronizeDevice of the released stream's batch", sync), 0u);
        EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
        for (Input* in : ins) EXPECT_EQ(datasetBytes(in->out), std::vector<std::vector<uint8_t>>{expectedOutput(in->bytes)});
    }
    {
        SCOPED_TRACE("retiring");
        struct Gate {
            nyopOp* leaf = nullptr;
            std::atomic<bool> first{true};
            std::promise<void> entered, open;
            static void callback(nyopOp* op, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
                auto* gate = static_cast<Gate*>(user);
                if (op == gate->leaf) {
                    nybaseDestroyDataset(output);
                } else {
                    nybaseDestroyDatasetAll(output);
                }
                if (!gate->first.exchange(false)) return;
                gate->entered.set_value();
                gate->open.get_future().wait_for(kPatience);
            }
        } gate;
        Pipeline& p = pipeline(2, false, true);
        gate.leaf = p.runModel;
        ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Gate::callback, &gate), 0u);
        const std::vector<Input*> ins = inputs(p, 2);
        ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
        // The fused op's report is being delivered.
        ASSERT_EQ(gate.entered.get_future().wait_for(kPatience), std::future_status::ready);
        auto destroyed = std::async(std::launch::async, [&] { return nyrtDestroyOpStream(p.stream); });
        // Unregistered, waiting for the delivery: the stream is neither the
        // synchroniser's nor released, and its batch is owed.
        ASSERT_TRUE(eventually([] { return rt::OrphanBatches::owed(0) == 1; }));
        auto sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
        EXPECT_TRUE(eventually([] { return rt::OrphanBatches::waiting(0) == 1; }));
        gate.open.set_value();
        EXPECT_EQ(woken("nyrtDestroyOpStream waiting for the delivery in progress", destroyed), 0u);
        EXPECT_EQ(woken("nyrtSynchronizeDevice of the retiring stream's batch", sync), 0u);
        EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
        for (Input* in : ins) EXPECT_EQ(datasetBytes(in->out), std::vector<std::vector<uint8_t>>{expectedOutput(in->bytes)});
    }
    ASSERT_TRUE(cardIdle(0));
    EXPECT_TRUE(eventually([] { return rt::OrphanBatches::count() == 0; }));
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A device synchronisation waits for the batches started before it began,
// those of streams destroyed since included, and not for the batches of
// streams made, fed and destroyed while it waits: here three such streams,
// one after another, whose batches the card holds in their first kernel.
// It ends within kWakeBound of the last report of the work that came before
// it, while the card still owes the later batches.
TEST_F(StreamLifetimes, ADeviceSynchronisationIsNotHeldByLaterDebts) {
    Pipeline& p = pipeline(1, true, false);
    const std::vector<Input*> ins = inputs(p, 4);
    const uint32_t first = p.id();
    Latch later;
    std::future<nyrtErr> sync;
    // However the test ends, the card's thread is let go and has left the
    // latch before it goes, and the synchronisation has ended.
    struct Opener {
        Latch& latch;
        ~Opener() {
            latch.open();
            nysim::waitIdle(0, kPatienceMs);
        }
    } opener{later};
    nysim::setKernel(kFusedTypeId, [first, &later](const nysim::KernelCall& call) -> uint32_t {
        if (call.streamId != first && !later.wait()) return NYDEV_ERR_KERNEL;
        return NYDEV_OK;
    });
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, {ins[0]}, true), std::vector<nyrtErr>{0});
    sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
    const bool waiting = eventually([&p] { return waiters(p) == 2; });
    for (size_t k = 1; k < ins.size(); ++k) {
        nyrtStream* stream = sharedStream(p, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(nyrtRunStreamAsync(stream, ins[k]->in, ins[k]->out), 0u);
        destroyShared(stream);
    }
    EXPECT_EQ(rt::OrphanBatches::owed(0), 3u);
    nysim::holdReports(0, false);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(woken("nyrtSynchronizeDevice of the work before it", sync), 0u);
    EXPECT_EQ(rt::OrphanBatches::owed(0), 3u);
    later.open();
    ASSERT_TRUE(cardIdle(0));
    EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
    EXPECT_EQ(syncDevice(0), 0u);
}

// A stream destroyed while a device synchronisation waits for its report
// (held by the card): the destroy closes it, which ends that wait at once,
// and returns; the synchronisation then waits for the destroyed stream's
// batch, which the card still owes, and ends within kWakeBound of its
// report.
TEST_F(StreamLifetimes, ADestroyEndsADeviceSynchronisationsWaitForTheStream) {
    Pipeline& p = pipeline(2, true, false);
    const std::vector<Input*> ins = inputs(p, 2);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
    auto sync = std::async(std::launch::async, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
    // The stream held, marked and waited for.
    const bool waiting = eventually([&p] { return waiters(p) == 2; });
    EXPECT_EQ(destroyStream(p.stream), 0u);
    // The synchronisation has left the stream's wait for the batch owed.
    const bool owed = eventually([] { return rt::OrphanBatches::waiting(0) == 1; });
    const bool syncedEarly = sync.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    nysim::holdReports(0, false);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(owed);
    EXPECT_FALSE(syncedEarly);
    EXPECT_EQ(woken("nyrtSynchronizeDevice of the destroyed stream's batch", sync), 0u);
    EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
    for (Input* in : ins) EXPECT_EQ(datasetBytes(in->out), std::vector<std::vector<uint8_t>>{expectedOutput(in->bytes)});
}

// A model destroyed under its graph: the build answers 301031, the runs
// 301034 and a request for an output dataset 301002, each with an ERROR
// naming the op; the model is never asked.
TEST_F(StreamLifetimes, AModelDestroyedUnderItsGraphIsRefused) {
    Pipeline& built = pipeline(1, true, false);
    const std::vector<Input*> ins = inputs(built, 2);
    Pipeline& unbuilt = pipeline(1, true, false, false);
    destroy(built.model);
    destroy(unbuilt.model);
    nysim::clearLogs();
    EXPECT_EQ(nyrtBuildStream(unbuilt.stream), 301031u);
    EXPECT_TRUE(logged(withId("Failed to build stream %d because the model of op %s is destroyed.\n", unbuilt.id(),
                              rt::nyopOpName(unbuilt.runModel))));
    EXPECT_EQ(submit(built, {ins[0]}, true), std::vector<nyrtErr>{301034});
    EXPECT_EQ(submit(built, {ins[1]}, false), std::vector<nyrtErr>{301034});
    EXPECT_TRUE(logged(withId("Failed to run stream %d because the model of op %s is destroyed.\n", built.id(),
                              rt::nyopOpName(built.runModel))));
    nybaseDataset output = nullptr;
    EXPECT_EQ(nyrtRequestOutputDataset(built.stream, &output), 301002u);
    EXPECT_EQ(output, nullptr);
    EXPECT_TRUE(logged(withId("Failed to request an output dataset of stream %d because the model of op %s is "
                              "destroyed.\n",
                              built.id(), rt::nyopOpName(built.runModel))));
    EXPECT_EQ(syncStream(built.stream), 0u);
}

// Stream A's callback (device 0) runs and destroys stream B while B's
// callback (device 1) runs and destroys A: neither waits for the other's
// delivery, both destructions (with the streams' subscriptions) are deferred
// to the end of that delivery, both devices become idle and the batches
// started last are freed at their reports.
TEST_F(StreamLifetimes, CallbacksOnTwoDevicesActOnEachOthersStreams) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Pipeline* p[2];
    std::vector<Input*> ins[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        ASSERT_EQ(nybaseSetDevice(dev), 0u);
        p[dev] = &pipeline(1, false, false);
        ins[dev] = inputs(*p[dev], 2);
    }
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    struct Side {
        nyrtStream* other;
        uint32_t otherDevice;
        Input* otherInput;
        Side* peer;
        std::atomic<bool> entered{false}, peerSeen{false};
        std::atomic<int> calls{0};
        std::atomic<nyrtErr> run{1}, destroy{1};
    } side[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        side[dev].other = p[1 - dev]->stream;
        side[dev].otherDevice = 1 - dev;
        side[dev].otherInput = ins[1 - dev][1];
        side[dev].peer = &side[1 - dev];
    }
    auto actOnPeer = [](nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* s = static_cast<Side*>(user);
        nybaseDestroyDataset(output);
        if (s->calls++ != 0) return;
        s->entered = true;
        // Both deliveries are in progress before either acts.
        s->peerSeen = eventually([s] { return s->peer->entered.load(); });
        // The batch started next is reported only once both streams are
        // destroyed (the test lets the reports go).
        nysim::holdReports(s->otherDevice, true);
        nybaseSetDevice(s->otherDevice);
        s->run = nyrtRunStreamAsync(s->other, s->otherInput->in, s->otherInput->out);
        s->destroy = nyrtDestroyOpStream(s->other);
    };
    uint32_t ids[2];
    for (uint32_t dev = 0; dev < 2; ++dev) {
        ASSERT_EQ(nyrtSubscribeStreamReport(p[dev]->stream, actOnPeer, &side[dev]), 0u);
        ids[dev] = p[dev]->id();
    }
    const uint64_t baseline = nysim::liveBlocks().total();
    for (uint32_t dev = 0; dev < 2; ++dev) {
        ASSERT_EQ(nybaseSetDevice(dev), 0u);
        EXPECT_EQ(submit(*p[dev], {ins[dev][0]}, true), std::vector<nyrtErr>{0});
    }
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    EXPECT_TRUE(eventually([&side] { return side[0].destroy.load() != 1 && side[1].destroy.load() != 1; }));
    for (uint32_t dev = 0; dev < 2; ++dev) nysim::holdReports(dev, false);
    EXPECT_TRUE(cardIdle(0));
    EXPECT_TRUE(cardIdle(1));
    for (uint32_t dev = 0; dev < 2; ++dev) {
        SCOPED_TRACE(dev);
        EXPECT_TRUE(side[dev].peerSeen.load());
        EXPECT_EQ(side[dev].run.load(), 0u);
        EXPECT_EQ(side[dev].destroy.load(), 0u);
        EXPECT_EQ(side[dev].calls.load(), 1);
        EXPECT_EQ(p[dev]->stream->ptr_, nullptr);
        EXPECT_FALSE(subscribed(ids[dev]));
    }
    EXPECT_EQ(rt::OrphanBatches::count(), 0u);
    // The fused ops keep what their reported inputs handed back until they go.
    for (uint32_t dev = 0; dev < 2; ++dev) releaseFusedOp(*p[dev]);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// Threads create, build, run, synchronise and destroy streams of their own
// graph, half of them with work in flight, while another thread synchronises
// the device: every call answers a documented code and, once everything is
// destroyed and the card is idle, no runtime block is live.
TEST_F(StreamLifetimes, ChurnOfPipelinesWithWorkInFlight) {
    constexpr uint32_t kThreads = 3, kRounds = 6, kInputs = 4;
    struct Worker {
        nyrtOpGraph* graph;
        std::vector<Input*> ins;
        nyrtModel* model;
    };
    std::vector<Worker> workers;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // The fixture's stream hands out the output datasets; the workers'
        // streams of the same graph use them. One input per batch: a refused
        // input leaves no batch waiting for more.
        Pipeline& p = pipeline(1, false, false);
        workers.push_back(Worker{p.graph, inputs(p, kInputs), p.model});
        ASSERT_EQ(nyrtDestroyOpStream(p.stream), 0u);
    }
    nysim::setOpLatency(0, 1);
    std::atomic<uint32_t> unexpected{0};
    std::atomic<bool> stop{false};
    // A wait that missed its wake-up failed the test: the threads stop
    // there instead of waiting on.
    std::atomic<bool> missed{false};
    std::thread synchroniser([&] {
        const bool inTime = missedWakeUpFails([&] {
            while (!stop && !missed) {
                if (syncDevice(0) != 0) ++unexpected;
            }
        });
        if (!inTime) missed = true;
    });
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&w, &unexpected, &missed] {
            nybaseSetDevice(0);
            for (uint32_t round = 0; round < kRounds && !missed; ++round) {
                nyrtStream* stream = nullptr;
                if (nyrtCreateOpStream(w.graph, nyrtBM_ONCE, &stream) != 0) {
                    ++unexpected;
                    return;
                }
                if (nyrtSubscribeStreamReport(stream, dropOutput, nullptr) != 0 || nyrtBuildStream(stream) != 0) {
                    ++unexpected;
                }
                for (Input* in : w.ins) {
                    // Refused (301034) while the device synchronisation waits.
                    const nyrtErr ret = nyrtRunStreamAsync(stream, in->in, in->out);
                    if (ret != 0 && ret != 301041 && ret != 301034) ++unexpected;
                }
                // Odd rounds destroy the stream while the card, slowed by the
                // op latency, still runs its batches. The destroy waits for a
                // delivery in progress or the device synchronisation's hold,
                // each of which wakes it as it ends.
                const bool synced = missedWakeUpFails([&] {
                    if (round % 2 == 0 && syncStream(stream) != 0) ++unexpected;
                });
                const bool destroyed = missedWakeUpFails([&] {
                    if (destroyStream(stream) != 0) ++unexpected;
                });
                if (!synced || !destroyed) missed = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    synchroniser.join();
    EXPECT_EQ(unexpected.load(), 0u);
    ASSERT_TRUE(cardIdle(0));
    EXPECT_EQ(rt::OrphanBatches::count(), 0u);

    releaseAll();
    for (const Worker& w : workers) destroy(w.model);
    const nysim::ZoneCounts live = nysim::liveBlocks();
    EXPECT_EQ(live.stream, 0u);
    EXPECT_EQ(live.share, 0u);
    EXPECT_EQ(live.model, 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
