// A reset of the device (nybaseResetDevice) while a stream's batches are on
// the card: the card cancels them and reports each failed without naming an
// op; the runtime retires each as a failed batch (its inputs handed to the
// subscribers with the error and counted down, nothing owed for it), frees
// nothing the reset released (the blocks its pools, batches and ops kept),
// and the device works again afterwards. A reset during each of the calls
// that wait for the card: each answers a status, and once everything is
// destroyed no block is left on the card. (The ThreadSanitizer build runs
// these too.)
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "stream/op_stream.h"
#include "stream/orphan_batches.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

class DeviceReset : public StreamTest {
protected:
    // Every input reported once by the stream's end op with the reset's
    // error (each batch was cancelled on the card).
    static void expectEachEndedByTheReset(Pipeline& p, const std::vector<Input*>& ins) {
        const std::vector<Reports::Call> calls = p.reports.of(p.runModel);
        ASSERT_EQ(calls.size(), ins.size());
        std::set<nybaseDataset> seen;
        for (const Reports::Call& call : calls) {
            EXPECT_TRUE(seen.insert(call.input).second);
            EXPECT_EQ(call.errorCode, static_cast<uint32_t>(nybaseER_RUN_CANCELLED));
            EXPECT_EQ(call.isStreamEnd, 1u);
            EXPECT_TRUE(call.nullOutput || call.outputs.empty());
        }
        for (const Input* in : ins) EXPECT_EQ(seen.count(in->in), 1u);
    }
    // Every input reported once with an error, by whichever op failed.
    static void expectEachFailedOnce(Pipeline& p, const std::vector<Input*>& ins) {
        std::multiset<nybaseDataset> failed;
        {
            std::lock_guard<std::mutex> lock(p.reports.mutex);
            for (const Reports::Call& call : p.reports.calls) {
                if (call.errorCode != 0) failed.insert(call.input);
            }
        }
        EXPECT_EQ(failed.size(), ins.size());
        for (const Input* in : ins) EXPECT_EQ(failed.count(in->in), 1u);
    }
    // The runtime's and the op library's ERROR records but those of failed
    // batches and runs (the reset's own failures).
    static std::vector<std::string> unexpectedErrors() {
        std::vector<std::string> found = opLogs();
        for (const std::string& text : rtLogs()) {
            if (text.rfind("Recycle stream's memory because of error: ", 0) == 0 ||
                text.rfind("Failed to run stream sync, returned: ", 0) == 0 ||
                text.find(" were dropped with their batch.\n") != std::string::npos) {
                continue;
            }
            found.push_back(text);
        }
        return found;
    }
    static uint32_t waiters(Pipeline& p) { return static_cast<rt::OpStream&>(*p.stream->ptr_).waiterCount(); }
    // A device synchronisation answers at once, and once the card is idle
    // no batch of a destroyed stream is held or owed.
    static void expectNothingOwed() {
        EXPECT_EQ(syncDevice(0), 0u);
        ASSERT_TRUE(cardIdle(0));
        EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
        EXPECT_EQ(rt::OrphanBatches::count(), 0u);
    }
    // `synchronise` (named `what`) waits on another thread for the batch of
    // `ins` (the card holds its reports; the stream counts `marks` waiters)
    // when device 0 is reset: it answers 0 within kWakeBound of the
    // reports' release, every input ended by the reset.
    void waitAcrossAReset(Pipeline& p, const std::vector<Input*>& ins, const std::string& what, uint32_t marks,
                          const std::function<nyrtErr()>& synchronise) {
        nysim::holdReports(0, true);
        ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
        auto sync = std::async(std::launch::async, synchronise);
        const bool waiting = eventually([&p, marks] { return waiters(p) == marks; });
        resetDevice(0);
        nysim::holdReports(0, false);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(woken(what + " across the reset", sync), 0u);
        expectEachEndedByTheReset(p, ins);
    }
};

// Eight inputs in batches of two on a card slowed to 20 ms an op, after four
// that ran through (so the stream and its ops keep blocks for the next
// inputs), the first report held: the reset cancels every batch. Each input
// reaches the subscriber once, with the error; the stream's synchronisation
// answers at once, the destroyed stream leaves nothing owed, nothing the
// reset released is freed again (no ERROR of a free, no bad free), and a
// fresh pipeline runs and synchronises as before.
TEST_F(DeviceReset, BatchesOnTheCardAreRetiredAsFailed) {
    Pipeline& p = pipeline(2);
    const std::vector<Input*> first = inputs(p, 4);
    EXPECT_EQ(submit(p, first, true), batchPattern(4, 2));
    EXPECT_EQ(syncStream(p.stream), 0u);
    p.reports.clear();
    const std::vector<Input*> ins = inputs(p, 8);
    nysim::setOpLatency(0, 20);
    nysim::holdReports(0, true);
    ASSERT_EQ(submit(p, ins, true), batchPattern(8, 2));
    nysim::clearLogs();
    resetDevice(0);
    nysim::holdReports(0, false);
    EXPECT_EQ(syncStream(p.stream), 0u);
    expectEachEndedByTheReset(p, ins);
    EXPECT_EQ(destroyStream(p.stream), 0u);
    EXPECT_EQ(rt::OrphanBatches::owed(0), 0u);
    EXPECT_EQ(syncDevice(0), 0u);
    EXPECT_EQ(unexpectedErrors(), std::vector<std::string>{});

    nysim::setOpLatency(0, 0);
    Pipeline& fresh = pipeline(2);
    const std::vector<Input*> again = inputs(fresh, 4);
    EXPECT_EQ(submit(fresh, again, true), batchPattern(4, 2));
    EXPECT_EQ(syncDevice(0), 0u);
    expectEachReportedOnce(fresh, again);
    // The model of the stream made before the reset too: nothing of it is
    // on the card any more.
    nyrtModel* const models[] = {p.model, fresh.model};
    releaseAll();
    for (nyrtModel* model : models) destroy(model);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    EXPECT_EQ(unexpectedErrors(), std::vector<std::string>{});
}

// A reset while a call waits for the card, or just before it: a run (an
// asynchronous one in flight, a synchronous one inside its kernel), a
// stream's and a device's synchronisation, a destroy of the stream (before
// it, and while it waits for a delivery), a run of a stream made before
// the reset, and the destroys with blocks kept from before it. Each answers a status; once everything is destroyed the card's
// live blocks are back to what they were before the pipeline, and nothing
// was freed twice.
TEST_F(DeviceReset, EachCallAnswersAfterAReset) {
    // What one row does with a built pipeline and its two inputs (a batch);
    // it resets device 0 itself at its moment.
    struct Row {
        const char* name;
        std::function<void(Pipeline&, const std::vector<Input*>&)> run;
    };
    const Row rows[] = {
        {"an asynchronous run in flight",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             nysim::holdReports(0, true);
             ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
             resetDevice(0);
             nysim::holdReports(0, false);
             EXPECT_EQ(syncStream(p.stream), 0u);
             expectEachEndedByTheReset(p, ins);
         }},
        {"a synchronous run inside its kernel",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             Latch entered, release;
             // The fixture's kernel is back once the run has ended, however
             // the row ends.
             struct Restore {
                 std::function<void()> put;
                 ~Restore() { put(); }
             } restore{[this] { installFusedKernel(); }};
             nysim::setKernel(kFusedTypeId, [&](const nysim::KernelCall&) -> uint32_t {
                 entered.open();
                 return release.wait() ? NYDEV_OK : NYDEV_ERR_KERNEL;
             });
             auto running = std::async(std::launch::async, [&p, &ins] {
                 nybaseSetDevice(0);
                 return submit(p, ins, false);
             });
             const bool inKernel = entered.wait();
             resetDevice(0);
             release.open();
             EXPECT_TRUE(inKernel);
             EXPECT_EQ(woken("nyrtRunStream inside its kernel", running), (std::vector<nyrtErr>{301041, 301034}));
             EXPECT_TRUE(loggedAt("Failed to run stream sync, returned: 0, error: 101015 (device run cancelled "
                                  "before it finished).\n",
                                  nybaseLL_ERROR));
         }},
        {"a stream synchronisation",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             waitAcrossAReset(p, ins, "nyrtSynchronizeStream", 1,
                              [&p] { return nyrtSynchronizeStream(p.stream, kPatienceMs); });
         }},
        {"a device synchronisation",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             // It counts twice: its mark and its wait.
             waitAcrossAReset(p, ins, "nyrtSynchronizeDevice", 2, [] { return nyrtSynchronizeDevice(0, kPatienceMs); });
         }},
        {"a destroy with the batch on the card",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             nysim::holdReports(0, true);
             ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
             resetDevice(0);
             EXPECT_EQ(destroyStream(p.stream), 0u);
             EXPECT_EQ(rt::OrphanBatches::owed(0), 1u);
             nysim::holdReports(0, false);
             expectNothingOwed();
         }},
        {"a destroy waiting for a delivery",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             DeliveryGate gate;
             ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, DeliveryGate::callback, &gate), 0u);
             ASSERT_EQ(submit(p, ins, true), batchPattern(2, 2));
             ASSERT_TRUE(gate.entered.wait());  // the fused op's report
             // Held by the delivery: it outlives the destroy's claim of the box.
             auto* stream = static_cast<rt::OpStream*>(p.stream->ptr_);
             auto destroying = std::async(std::launch::async, [&p] { return nyrtDestroyOpStream(p.stream); });
             const bool destroyWaits = eventually([stream] { return stream->holdsAwaited(); });
             resetDevice(0);
             gate.release.open();
             EXPECT_TRUE(destroyWaits);
             EXPECT_EQ(woken("nyrtDestroyOpStream across the reset", destroying), 0u);
             expectNothingOwed();
         }},
        {"a run of a stream made before the reset",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             resetDevice(0);
             // The inputs went with the reset: the card refuses the batch.
             EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
             EXPECT_EQ(syncStream(p.stream), 0u);
             expectEachFailedOnce(p, ins);
         }},
        // The next input, left in the open batch, gave the stream's pool the
        // blocks of the batch before, and the ops the records it did not
        // take: the pool closes, and the ops go, with blocks kept from before
        // the reset, and nothing asked the pools for a block since.
        {"the destroys with blocks kept from before the reset",
         [this](Pipeline& p, const std::vector<Input*>& ins) {
             EXPECT_EQ(submit(p, {ins[0]}, true), batchPattern(1, 2));
             resetDevice(0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t baseline = nysim::liveBlocks().total();
        Pipeline& p = pipeline(2);
        p.reports.readOutputs = false;
        // Two inputs run through first: the stream and its ops keep blocks.
        const std::vector<Input*> ins = inputs(p, 4);
        EXPECT_EQ(submit(p, {ins[0], ins[1]}, true), batchPattern(2, 2));
        EXPECT_EQ(syncStream(p.stream), 0u);
        p.reports.clear();
        nysim::clearLogs();
        missedWakeUpFails([&] { row.run(p, {ins[2], ins[3]}); });
        ASSERT_TRUE(cardIdle(0));
        releaseAll();
        EXPECT_EQ(nysim::liveBlocks().total(), baseline);
        EXPECT_EQ(nysim::badFrees(), 0u);
        EXPECT_EQ(unexpectedErrors(), std::vector<std::string>{});
    }
}

}  // namespace
