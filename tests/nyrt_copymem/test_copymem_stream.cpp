// A copy-memory op below the run-model op of a stream, end to end through
// the C API: asynchronous batches, the reports of the copy op (a leaf) and
// of the run-model op registered for output, and the device memory ledger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copymem_test_support.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nys_wait_support.h"
#include "op_manager.h"
#include "stream_callback_manager.h"
#include "stream_instruction/stream_instruction.h"
#include "stream_op/stream_op.h"
#include "stream_test_support.h"
#include "utils/singleton.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

class CopyMemStream : public StreamTest {
protected:
    // input op -> fused op -> run-model op (registered for output, batch
    // `batch`) -> copy-memory op (the leaf); built after `adjust` ran.
    Pipeline& copyPipeline(uint32_t batch, void (*adjust)(nyopOp* input, nyopOp* fused, nyopOp* runModel,
                                                          nyopOp* copy) = nullptr) {
        Pipeline& p = pipeline(batch, true, false, false);
        EXPECT_EQ(nyopCreateOp(nyopOP_MEM_COPY_OP, &copy_), 0u);
        keep(copy_);
        EXPECT_EQ(nyrtConnectOps(p.runModel, copy_), 0u) << ::testing::PrintToString(rtLogs());
        if (adjust != nullptr) adjust(p.input, p.fused, p.runModel, copy_);
        p.reports.leafOp = copy_;
        EXPECT_EQ(nyrtRegisterGetOutput(p.stream, p.runModel), 0u);
        EXPECT_EQ(nyrtBuildStream(p.stream), 0u) << ::testing::PrintToString(rtLogs());
        return p;
    }
    static rt::IStreamOp* streamOp(nyopOp* op) {
        return rt::Singleton<rt::OpManager>::getInstance()->findNode(op)->getStreamOp();
    }
    // Address of the one buffer of an output dataset.
    static uint64_t bufferAddress(nybaseDataset dataset) {
        nybaseDataBuffer buffer = nullptr;
        nybaseDataHandle addr = nullptr;
        EXPECT_EQ(nybaseGetDatasetBuffer(dataset, 0, &buffer), 0u);
        EXPECT_EQ(nybaseGetDataBufferAddr(buffer, &addr), 0u);
        return reinterpret_cast<uintptr_t>(addr);
    }

    nyopOp* copy_ = nullptr;
};

TEST_F(CopyMemStream, AsynchronousBatchesReportTheModelAndTheCopy) {
    Pipeline& p = copyPipeline(2);
    uint32_t cache = 0;
    ASSERT_EQ(nyrtGetStreamCacheNumber(p.stream, &cache), 0u);
    ASSERT_EQ(cache, 2u);
    const std::vector<Input*> ins = inputs(p, 4);
    const nysim::ZoneCounts before = nysim::liveBlocks();
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 2));
    ASSERT_EQ(syncStream(p.stream), 0u) << ::testing::PrintToString(rtLogs());

    const std::vector<Reports::Call> model = p.reports.of(p.runModel), copy = p.reports.of(copy_);
    ASSERT_EQ(model.size(), 4u);
    ASSERT_EQ(copy.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The model's output of this input, in a buffer of the stream's.
        EXPECT_EQ(model[i].input, ins[i]->in);
        EXPECT_EQ(model[i].outputs, std::vector<std::vector<uint8_t>>{expectedOutput(ins[i]->bytes)});
        EXPECT_EQ(model[i].isStreamEnd, 0u);
        // The copy ends each batch and writes into the caller's buffer.
        EXPECT_EQ(copy[i].input, ins[i]->in);
        ASSERT_EQ(copy[i].outputs.size(), 1u);
        EXPECT_EQ(copy[i].isStreamEnd, 1u);
        EXPECT_EQ(model[i].errorCode + copy[i].errorCode, 0u);
    }
    // Each batch ran the copy kernel over the model's outputs into the caller's buffers.
    std::vector<nysim::RunSnapshot> runs;
    for (const nysim::RunSnapshot& s : nysim::snapshots()) {
        if (s.asynchronous && s.streamId == p.id()) runs.push_back(s);
    }
    ASSERT_EQ(runs.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
        ASSERT_EQ(runs[r].arguments.size(), 3u);
        const std::vector<uint8_t>& array = runs[r].arguments[2];
        ASSERT_EQ(array.size(), 24u + 8 * 5);
        EXPECT_EQ(load32(array.data() + 8), 2u);  // batch
        EXPECT_EQ(load64(array.data() + 24 + 8 * 2), bufferAddress(ins[2 * r]->out));
        EXPECT_EQ(load64(array.data() + 24 + 8 * 4), bufferAddress(ins[2 * r + 1]->out));
    }
    // The batches' instructions, arrays, records and buffers are gone once
    // the stream, which keeps blocks for later batches (the copy's
    // configurations among them), and the fused op, which keeps the records
    // and the buffer its inputs handed back, are.
    endStreamAndFusedOp(p);
    const nysim::ZoneCounts after = nysim::liveBlocks();
    EXPECT_EQ(after.stream, before.stream);
    EXPECT_EQ(after.share, before.share);
    EXPECT_EQ(after.model, before.model);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A run-model op of batch 2 running two loops per batch of four inputs
// (loop counts set directly: connecting through a one-output op never gives
// the model op a loop count above 1): its outputs are regrouped into one
// report per input, in input order. The copy op at loop 2 does not pass the
// card's check (its header names one record per loop for every loop), so
// the card's report is held back and the model op's report is handed to
// the runtime's output callback directly.
TEST_F(CopyMemStream, ModelOutputsOfTwoLoopsAreRegroupedPerInput) {
    Pipeline& p = copyPipeline(2, [](nyopOp* input, nyopOp* fused, nyopOp* runModel, nyopOp* copy) {
        streamOp(input)->setLoopCount(4);
        streamOp(fused)->setLoopCount(4);
        streamOp(runModel)->setLoopCount(2);
        streamOp(copy)->setLoopCount(2);
    });
    uint32_t cache = 0;
    ASSERT_EQ(nyrtGetStreamCacheNumber(p.stream, &cache), 0u);
    ASSERT_EQ(cache, 4u);
    const std::vector<Input*> ins = inputs(p, 4);
    nysim::holdReports(0, true);
    nysim::clearJournal();
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 4));
    std::vector<uint64_t> started;
    for (const nysim::Call& call : nysim::journal()) {
        if (call.function == "nydevrt_run_stream") started = call.args;
    }
    ASSERT_EQ(started.size(), 5u);  // device, record, stream id, data id, block address
    uint32_t uid = 0;
    ASSERT_EQ(nyopGetOpAttr(p.runModel, "uid", nyopDT_UINT_32, &uid), 0u);
    get_desc_t desc{0, 0, static_cast<uint32_t>(started[2]), static_cast<uint32_t>(started[3]),
                    static_cast<uint32_t>(started[4]), uid, 0};
    // Each model output buffer of (loop, sample) marked with its run number.
    rt::IRunStreamInstruction* batch = p.stream->ptr_->getRunstreamInstruction(desc.data_id);
    ASSERT_NE(batch, nullptr);
    rt::IOpArgument* modelArg = batch->getInstructionArchive(uid)->opArg;
    for (uint32_t run = 0; run < 4; ++run) {
        const std::vector<uint64_t> out = modelArg->getOutputs(run / 2, run % 2);
        ASSERT_EQ(out.size(), 1u);
        const std::vector<uint8_t> mark(kOutBytes, static_cast<uint8_t>(run + 1));
        ASSERT_TRUE(nysim::writeDevice(0, out[0], mark.data(), mark.size()));
    }
    EXPECT_EQ(rt::sdkGetOutputs(0, &desc, nullptr), 0);
    nysim::holdReports(0, false);
    ASSERT_EQ(syncStream(p.stream), 0u) << ::testing::PrintToString(rtLogs());

    const std::vector<Reports::Call> model = p.reports.of(p.runModel);
    ASSERT_EQ(model.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model[i].input, ins[i]->in);
        EXPECT_EQ(model[i].outputs, std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(kOutBytes, i + 1)});
        EXPECT_EQ(model[i].isStreamEnd, 0u);
    }
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
