// Streams end to end through the C API: input op -> fused op -> run-model
// op, batched synchronous and asynchronous runs, what the card received,
// what the report callbacks received, and the failure paths of a batch.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream_test_support.h"

namespace {

using namespace nys_test;

class StreamRuns : public StreamTest {};

TEST_F(StreamRuns, BatchesEndToEnd) {
    // A dynamic model takes the fused op's 4-D output shapes before each input.
    struct Row {
        uint32_t cache;
        bool async, dynamic;
    };
    for (const Row row : {Row{1, false, false}, Row{4, false, false}, Row{1, true, false}, Row{4, true, false},
                          Row{4, false, true}, Row{4, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "cache " << row.cache << (row.async ? ", async" : ", sync")
                                          << (row.dynamic ? ", dynamic" : ""));
        dynamicModels = row.dynamic;
        Pipeline& p = pipeline(row.cache);
        uint32_t cache = 0;
        EXPECT_EQ(nyrtGetStreamCacheNumber(p.stream, &cache), 0u);
        EXPECT_EQ(cache, row.cache);
        const std::vector<Input*> ins = inputs(p, 8);
        const nysim::ZoneCounts baseline = nysim::liveBlocks();
        clearKernelBatches();

        EXPECT_EQ(submit(p, ins, row.async), batchPattern(8, row.cache)) << ::testing::PrintToString(rtLogs());
        if (row.async) {
            EXPECT_EQ(syncStream(p.stream), 0u);
        }

        // The card received the inputs batch by batch, in submission order.
        const std::vector<KernelLog::Batch> batches = kernelBatches();
        ASSERT_EQ(batches.size(), 8u / row.cache);
        for (size_t b = 0; b < batches.size(); ++b) {
            std::vector<uint64_t> expected;
            for (uint32_t i = 0; i < row.cache; ++i) expected.push_back(ins[b * row.cache + i]->address);
            EXPECT_EQ(batches[b].inputs, expected) << "batch " << b;
            if (b > 0 && row.async) {
                EXPECT_EQ(batches[b].dataId, batches[b - 1].dataId + 1);
            }
        }

        if (row.async) {
            // Per input: one report of the fused op (its copy of the input)
            // and one of the run-model op (the model's output), the end.
            const std::vector<Reports::Call> fused = p.reports.of(p.fused), model = p.reports.of(p.runModel);
            ASSERT_EQ(fused.size(), 8u);
            ASSERT_EQ(model.size(), 8u);
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(fused[i].input, ins[i]->in);
                ASSERT_EQ(fused[i].outputs.size(), 1u);
                EXPECT_EQ(fused[i].outputs[0], fusedOutput(ins[i]->bytes));
                EXPECT_EQ(fused[i].isStreamEnd, 0u);
                EXPECT_EQ(model[i].input, ins[i]->in);
                ASSERT_EQ(model[i].outputs.size(), 1u);
                EXPECT_EQ(model[i].outputs[0], expectedOutput(ins[i]->bytes));
                EXPECT_EQ(model[i].isStreamEnd, 1u);
                EXPECT_EQ(fused[i].errorCode + model[i].errorCode, 0u);
            }
        } else {
            EXPECT_TRUE(p.reports.of(p.runModel).empty());
            for (Input* in : ins) {
                const auto out = datasetBytes(in->out);
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(out[0], expectedOutput(in->bytes));
            }
        }
        EXPECT_EQ(nysim::badFrees(), 0u);
        EXPECT_TRUE(rtLogs().empty()) << ::testing::PrintToString(rtLogs());
        // The blocks the stream kept for later batches go with it, those the
        // inputs handed back to the fused op with the op.
        endStreamAndFusedOp(p);
        EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

// A device-1 report's callbacks run with device 1 current on the delivering
// thread (whose device was 0): a callback copies its output without choosing
// the device first, also after an earlier subscriber of the same report made
// another device current (as one feeding a stage on device 0 does).
TEST_F(StreamRuns, CallbacksRunOnTheReportsDevice) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    ASSERT_EQ(nybaseSetDevice(1), 0u);
    Pipeline& p = pipeline(2, false, false);
    struct Seen {
        bool hopsToDevice0;  // the first subscriber: leaves device 0 current
        bool releases;       // the last subscriber releases the output dataset
        std::mutex mutex;
        std::vector<uint32_t> devices;
        std::vector<nybaseErr> copies;
        std::vector<std::vector<uint8_t>> outputs;
        static void callback(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
            auto* seen = static_cast<Seen*>(user);
            uint32_t device = 99;
            nybaseGetDevice(&device);
            nybaseDataBuffer buffer = nullptr;
            nybaseDataHandle addr = nullptr;
            std::vector<uint8_t> bytes(kOutBytes);
            nybaseErr copied = nybaseGetDatasetBuffer(output, 0, &buffer);
            if (copied == 0) copied = nybaseGetDataBufferAddr(buffer, &addr);
            if (copied == 0) copied = nybaseMemcpy(addr, bytes.data(), kOutBytes, nybaseCT_COPY_FROM_DEVICE);
            if (seen->releases) nybaseDestroyDataset(output);
            if (seen->hopsToDevice0) nybaseSetDevice(0);
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->devices.push_back(device);
            seen->copies.push_back(copied);
            seen->outputs.push_back(bytes);
        }
    };
    Seen first{true, false, {}, {}, {}, {}};
    Seen second{false, true, {}, {}, {}, {}};
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Seen::callback, &first), 0u);
    ASSERT_EQ(nyrtSubscribeStreamReport(p.stream, Seen::callback, &second), 0u);
    const std::vector<Input*> ins = inputs(p, 4);
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 2));
    EXPECT_EQ(syncStream(p.stream), 0u);
    for (Seen* seen : {&first, &second}) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        EXPECT_EQ(seen->devices, (std::vector<uint32_t>(4, 1)));
        EXPECT_EQ(seen->copies, (std::vector<nybaseErr>(4, 0)));
        ASSERT_EQ(seen->outputs.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seen->outputs[i], expectedOutput(ins[i]->bytes)) << i;
    }
    ASSERT_EQ(nybaseSetDevice(0), 0u);
}

// A device call of the submission that completes a batch (up to the run)
// fails: the submission fails, the batch's inputs go, nothing stays on the card, and
// the stream runs the next batch. Each fault goes to a new pipeline: a
// stream's first batch takes every block from the card, as the clean batch
// did.
TEST_F(StreamRuns, FaultAtEachDeviceCallOfABatch) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        struct DeviceCall {
            std::string name;
            uint32_t nth;
        };
        std::vector<DeviceCall> calls;
        {
            Pipeline& p = pipeline(4);
            const std::vector<Input*> ins = inputs(p, 4);
            const nysim::ZoneCounts baseline = nysim::liveBlocks();

            // The device calls of one completing submission, held back from
            // delivery so that only the submitting thread's calls are seen.
            const std::vector<Input*> firstThree(ins.begin(), ins.begin() + 3);
            EXPECT_EQ(submit(p, firstThree, async), batchPattern(3, 4));
            nysim::holdReports(0, true);
            nysim::clearJournal();
            EXPECT_EQ(submit(p, {ins[3]}, async), std::vector<nyrtErr>{0});
            std::map<std::string, uint32_t> seen;
            for (const nysim::Call& c : nysim::journal()) {
                if (c.function.compare(0, 8, "nydevrt_") != 0) continue;
                const uint32_t nth = ++seen[c.function];
                // A refused free after the run cannot be undone; every call up
                // to the run's end is tried.
                if (c.function.find("free") == std::string::npos) calls.push_back({c.function, nth});
            }
            nysim::holdReports(0, false);
            ASSERT_EQ(syncStream(p.stream), 0u);
            EXPECT_EQ(seen.count(async ? "nydevrt_run_stream" : "nydevrt_run_stream_sync"), 1u);
            ASSERT_GT(calls.size(), 2u);
            endStreamAndFusedOp(p);
            EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
        }

        for (const DeviceCall& call : calls) {
            SCOPED_TRACE(call.name + " #" + std::to_string(call.nth));
            Pipeline& p = pipeline(4);
            const std::vector<Input*> ins = inputs(p, 4);
            const std::vector<Input*> firstThree(ins.begin(), ins.begin() + 3);
            const nysim::ZoneCounts baseline = nysim::liveBlocks();
            EXPECT_EQ(submit(p, firstThree, async), batchPattern(3, 4));
            nysim::failCall(call.name, call.nth, NYDEVRT_ERR_NO_MEMORY);
            const std::vector<nyrtErr> code = submit(p, {ins[3]}, async);
            nysim::clearFaults();
            EXPECT_EQ(syncStream(p.stream), 0u);
            EXPECT_EQ(code, std::vector<nyrtErr>{301034});
            EXPECT_TRUE(p.reports.of(p.runModel).empty());
            EXPECT_EQ(nysim::badFrees(), 0u);
            // Usable: the next batch runs whole.
            EXPECT_EQ(submit(p, ins, async), batchPattern(4, 4));
            EXPECT_EQ(syncStream(p.stream), 0u);
            const auto out = async ? p.reports.of(p.runModel).back().outputs : datasetBytes(ins[3]->out);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], expectedOutput(ins[3]->bytes));
            endStreamAndFusedOp(p);
            EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
            EXPECT_EQ(nysim::badFrees(), 0u);
        }
    }
}

// Reports the card gets wrong: a kernel error on the fused op, the end
// report delivered twice, a report naming a batch that does not exist.
TEST_F(StreamRuns, DeviceErrorsAndStrayReports) {
    Pipeline& p = pipeline(4);
    const std::vector<Input*> ins = inputs(p, 4);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    // A first batch gives the data id; the next batch takes the next one.
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 4));
    ASSERT_EQ(syncStream(p.stream), 0u);
    // The stream keeps the batch's blocks for the next batches.
    const uint64_t kept = nysim::liveBlocks().total();
    uint32_t nextDataId = kernelBatches().back().dataId + 1;
    uint32_t fusedUid = 0;
    ASSERT_EQ(nyopGetOpAttr(p.fused, "uid", nyopDT_UINT_32, &fusedUid), 0u);

    struct Row {
        const char* name;
        std::function<void()> arm;
        size_t fusedCalls, modelCalls;
        uint32_t fusedError;
        const char* error;  // the ERROR logged
    };
    const Row rows[] = {
        {"kernel error on the fused op",
         [&] { nysim::failKernel(p.id(), nextDataId, fusedUid); }, 4, 0, 0, nullptr},
        {"end report twice", [] { nysim::failReport(0, 2, nysim::ReportFault::duplicate); }, 4, 4, 0,
         "Failed to process output because not find corresponding op argument."},
        {"report of an unknown batch", [] { nysim::failReport(0, 1, nysim::ReportFault::unknownDataId); }, 4, 4, 0,
         "Failed to process output because not find corresponding op argument."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p.reports.clear();
        nysim::clearLogs();
        row.arm();
        EXPECT_EQ(submit(p, ins, true), batchPattern(4, 4));
        ++nextDataId;
        EXPECT_EQ(syncStream(p.stream), 0u);
        ASSERT_TRUE(cardIdle(0));
        const auto fused = p.reports.of(p.fused);
        EXPECT_EQ(fused.size(), row.fusedCalls);
        EXPECT_EQ(p.reports.of(p.runModel).size(), row.modelCalls);
        const std::vector<std::string> errors = rtLogs();
        if (row.error == nullptr) {
            // Every callback of the failed op gets the code; the batch goes.
            for (const auto& call : fused) {
                EXPECT_NE(call.errorCode, 0u);
                EXPECT_EQ(call.isStreamEnd, 0u);
            }
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back().compare(0, 40, "Recycle stream's memory because of error"), 0) << errors.back();
        } else {
            ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
            EXPECT_EQ(errors[0].compare(0, std::string(row.error).size(), row.error), 0) << errors[0];
        }
        EXPECT_EQ(nysim::liveBlocks().total(), kept);
    }
    // Nothing was counted twice: the next batch is waited for again.
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 4));
    EXPECT_EQ(syncStream(p.stream), 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    endStreamAndFusedOp(p);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
}

// Without a subscriber the reports are still counted and the batch recycled.
TEST_F(StreamRuns, NoSubscriber) {
    Pipeline& p = pipeline(2, false, false);
    const std::vector<Input*> ins = inputs(p, 2);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
    EXPECT_EQ(syncStream(p.stream), 0u);
    const std::string text = "Can't find callback list for stream: " + std::to_string(p.id()) + ".\n";
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{text, text}));
    endStreamAndFusedOp(p);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
}

// Nybase datasets made and destroyed since the journal was cleared.
std::pair<size_t, size_t> datasetsMadeAndDestroyed() {
    size_t made = 0, destroyed = 0;
    for (const std::string& name : nysim::journalNames()) {
        if (name == "nybaseCreateDataset") ++made;
        if (name == "nybaseDestroyDataset" || name == "nybaseDestroyDatasetAll") ++destroyed;
    }
    return {made, destroyed};
}

// The dataset a leaf's report hands its callbacks is made when the input is
// submitted to a subscribed stream. A subscriber that came after the
// submission still gets one (made at the report), with the same bytes; the
// datasets of a batch whose leaf never reports go with its inputs' records.
TEST_F(StreamRuns, LeafDatasetsAreMadeAheadOfTheirReports) {
    nysim::setJournalEnabled(true);
    {
        SCOPED_TRACE("subscribed after the submission");
        Pipeline& p = pipeline(2, false, false);
        const std::vector<Input*> ins = inputs(p, 2);
        nysim::clearJournal();
        nysim::holdReports(0, true);
        EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
        EXPECT_EQ(nyrtSubscribeStreamReport(p.stream, Reports::callback, &p.reports), 0u);
        nysim::holdReports(0, false);
        ASSERT_EQ(syncStream(p.stream), 0u);
        ASSERT_TRUE(cardIdle(0));
        const std::vector<Reports::Call> model = p.reports.of(p.runModel);
        ASSERT_EQ(model.size(), 2u);
        for (size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(model[i].outputs.size(), 1u);
            EXPECT_EQ(model[i].outputs[0], expectedOutput(ins[i]->bytes));
        }
        const auto counts = datasetsMadeAndDestroyed();
        EXPECT_EQ(counts.first, counts.second);
        endStreamAndFusedOp(p);
    }
    {
        SCOPED_TRACE("the leaf never reports");
        Pipeline& p = pipeline(2);
        const std::vector<Input*> ins = inputs(p, 2);
        EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
        ASSERT_EQ(syncStream(p.stream), 0u);
        uint32_t fusedUid = 0;
        ASSERT_EQ(nyopGetOpAttr(p.fused, "uid", nyopDT_UINT_32, &fusedUid), 0u);
        nysim::failKernel(p.id(), kernelBatches().back().dataId + 1, fusedUid);
        p.reports.clear();
        nysim::clearJournal();
        EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
        ASSERT_EQ(syncStream(p.stream), 0u);
        ASSERT_TRUE(cardIdle(0));
        EXPECT_EQ(p.reports.of(p.fused).size(), 2u);
        EXPECT_TRUE(p.reports.of(p.runModel).empty());
        // Per input: the output copy and the leaf's dataset made at
        // submission, the fused op's report dataset its callback destroyed.
        const auto counts = datasetsMadeAndDestroyed();
        EXPECT_EQ(counts.first, 6u);
        EXPECT_EQ(counts.second, counts.first);
        endStreamAndFusedOp(p);
    }
    nysim::setJournalEnabled(false);
}

// A synchronous input in a batch that an asynchronous submission starts is
// delivered and counted with it: the stream completes.
TEST_F(StreamRuns, MixedBatchThroughTheDelivery) {
    Pipeline& p = pipeline(2);
    const std::vector<Input*> ins = inputs(p, 2);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    EXPECT_EQ(submit(p, {ins[0]}, false), std::vector<nyrtErr>{301041});
    EXPECT_EQ(submit(p, {ins[1]}, true), std::vector<nyrtErr>{0});
    EXPECT_EQ(syncStream(p.stream), 0u);
    EXPECT_EQ(p.reports.of(p.runModel).size(), 2u);
    endStreamAndFusedOp(p);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
}

}  // namespace

namespace {

// Records of a device allocation or free at DEBUG or TRACE (the runtime's
// and the op library's).
std::vector<std::string> deviceMemoryRecords() {
    std::vector<std::string> found;
    for (const std::vector<std::string>& logs : {rtLogs(nybaseLL_TRACE), opLogs(nybaseLL_TRACE)}) {
        for (const std::string& t : logs) {
            if (t.find("alloc") != std::string::npos || t.find("Malloc") != std::string::npos ||
                t.find("malloc") != std::string::npos || t.find("free") != std::string::npos) {
                found.push_back(t);
            }
        }
    }
    return found;
}

// The fused op's records and intermediate buffer of every input go back to
// the op at the batch's report and serve the next inputs: after the first
// batch the card is asked for no block and frees none, no allocation or free
// is logged, and the card receives the same results. The stream's destroy
// gives its kept blocks back, the op's destroy the op's: nothing stays.
TEST_F(StreamRuns, LaterInputsRunOnTheBlocksOfReportedOnes) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        Pipeline& p = pipeline(2);
        const uint64_t withPipeline = nysim::liveBlocks().total();
        const std::vector<Input*> ins = inputs(p, 2);
        ASSERT_EQ(submit(p, ins, async), batchPattern(2, 2));
        ASSERT_EQ(syncStream(p.stream), 0u);
        const uint64_t kept = nysim::liveBlocks().total();

        nysim::clearJournal();
        nysim::clearLogs();
        p.reports.clear();
        for (int batch = 0; batch < 8; ++batch) {
            ASSERT_EQ(submit(p, ins, async), batchPattern(2, 2));
            ASSERT_EQ(syncStream(p.stream), 0u);
            EXPECT_EQ(nysim::liveBlocks().total(), kept) << batch;
        }
        for (const std::string& name : nysim::journalNames()) {
            EXPECT_EQ(name.find("nydevrt_malloc"), std::string::npos) << name;
            EXPECT_EQ(name.find("nydevrt_free"), std::string::npos) << name;
        }
        EXPECT_EQ(deviceMemoryRecords(), std::vector<std::string>{});
        if (async) {
            const std::vector<Reports::Call> model = p.reports.of(p.runModel);
            ASSERT_EQ(model.size(), 16u);
            for (size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(model[i].outputs.size(), 1u);
                EXPECT_EQ(model[i].outputs[0], expectedOutput(ins[i % 2]->bytes)) << i;
            }
        }
        for (Input* in : ins) {
            const auto out = datasetBytes(in->out);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], expectedOutput(in->bytes));
        }

        // The stream's own blocks go with the stream, the op's with the op.
        EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
        EXPECT_GE(nysim::liveBlocks().total(), withPipeline + 2 * ins.size());
        releaseAll();  // the inputs' memory, the graph and its ops; the model stays
        EXPECT_EQ(nysim::liveBlocks().total(), withPipeline);
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

}  // namespace
