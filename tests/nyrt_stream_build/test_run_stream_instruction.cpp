// Run-stream instructions: gathering inputs, the records a built instruction
// leaves in device memory (read back from the card's snapshot of a
// synchronous run), the pipeline dump, and the release of every block.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_block_pool.h"
#include "model_test_support.h"
#include "nyop_api.h"
#include "nyop_pipeline.h"
#include "nys_wait_support.h"
#include "op_manager.h"
#include "stream/dataset_id.h"
#include "stream/op_stream.h"
#include "stream_instruction/stream_instruction.h"
#include "stream_test_support.h"
#include "utils/singleton.h"

namespace {

using namespace nys_test;
using nyvex::nyop::PIPELINE_END_MASK;

std::string hexAddress(uint64_t address) {
    std::ostringstream os;
    os << reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    return os.str();
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class RunStreamInstruction : public ModelTest {
protected:
    void TearDown() override {
        instruction_.reset();
        stream_.reset();
        for (rt::OpIRInstruction* ir : uncheckedIrs_) delete ir;
        ModelTest::TearDown();
    }

    // Builds a stream on `graph` and opens its run-stream instruction,
    // whose blocks come from `pool` when one is given.
    rt::IRunStreamInstruction* open(rt::OpDirectedGraph* graph,
                                    const std::shared_ptr<rt::DeviceBlockPool>& pool = nullptr) {
        stream_.reset(new rt::OpStream(0, nyrtBM_ONCE, graph));
        EXPECT_TRUE(stream_->build()) << ::testing::PrintToString(rtLogs());
        instruction_.reset(rt::createRunStreamInstruction(77, stream_->irStream(), 0, pool));
        return instruction_.get();
    }
    // Opens a run-stream instruction over the IRs of `graph` in stream
    // order, made without the build's checks: an instruction given inputs
    // that a stream would not admit. The fixture keeps the IRs.
    rt::IRunStreamInstruction* openUnchecked(rt::OpDirectedGraph* graph) {
        std::vector<rt::OpDGNode*> nodes;
        EXPECT_TRUE(rt::generateOpNodeStream(*graph, nodes));
        EXPECT_TRUE(rt::setDeviceId(nodes, 0));
        uncheckedIrs_ = rt::generateIrStream(nodes);
        instruction_.reset(rt::createRunStreamInstruction(77, uncheckedIrs_, 0, nullptr));
        return instruction_.get();
    }
    // Runs the built instruction synchronously; the card's result and error.
    std::pair<int, uint32_t> runSync() { return runSyncOf(*instruction_); }
    static std::pair<int, uint32_t> runSyncOf(rt::IRunStreamInstruction& rs) {
        uint32_t error = 0;
        const int rc = nydevrt_run_stream_sync(0, static_cast<uint32_t>(rs.address()), 1000, &error);
        return {rc, error};
    }
    // input -> `names` in a chain, each op of `records` records; the input
    // op comes first.
    std::vector<FakeOp*> chain(const std::vector<std::string>& names, uint32_t records) {
        fresh();
        std::vector<FakeOp*> ops{fg_->add(fakeInputOp(1))};
        for (const std::string& name : names) {
            FakeOp* op = fg_->add(new FakeOp(name));
            op->records = records;
            fg_->connect(ops.back(), op);
            ops.push_back(op);
        }
        return ops;
    }
    // Gives `rs` one dataset of a 64-byte input and output; the live blocks
    // before it was added.
    uint64_t addDataset(rt::IRunStreamInstruction* rs) {
        uint64_t input = shared(64), output = shared(64);
        const uint64_t before = liveTotal();
        EXPECT_TRUE(rs->setInOutputData(&input, 1, &output, 1));
        return before;
    }

    // A new graph of stand-in ops (the last stream goes first).
    void fresh() {
        instruction_.reset();
        stream_.reset();
        fg_.reset(new FakeGraph);
    }
    // A loaded model of one uint8 input [1, 3, 4, 4] (48 bytes) and one
    // float16 output [1, 10] (20 bytes) at `batch`, and its run-model op.
    nyopOp* runModelOp(uint32_t batch, uint64_t* modelAddress) {
        ModelSpec spec = twoInputModel();
        spec.inputs = {{"data", {1, 3, 4, 4}, "uint8"}};
        spec.outputs = {{"scores", {1, 10}, "float16"}};
        nyrtModel* model = staticModel(spec);
        EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        EXPECT_TRUE(object(model)->getModelAddress(*modelAddress));
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &op), 0u);
        return keep(op);
    }

    // input -> resize (8x8 NV12 to 4x4 RGB, three records per dataset) ->
    // the run-model op of a model at batch 4: the resize op's outputs are
    // model input memory of the batch, the model's outputs the caller's.
    rt::OpDirectedGraph* resizeIntoModel(uint64_t* modelAddress) {
        nyopOp* rm = runModelOp(4, modelAddress);
        nyrtOpGraph* g = graph();
        nyopOp* input = nullptr;
        EXPECT_EQ(nyrtCreateGraphInputOp(g, 1, &input), 0u);
        keep(input);
        nyopOp* resize = nullptr;
        EXPECT_EQ(nyopCreateOp(nyopOP_RESIZE, &resize), 0u);
        keep(resize);
        applyAll(resize, {{"iimage_width", 8}, {"iimage_height", 8}, {"iimage_width_pitch", 8},
                          {"iimage_height_pitch", 8}, {"oimage_width", 4}, {"oimage_height", 4},
                          {"oimage_width_pitch", 4}, {"oimage_height_pitch", 4},
                          {"resize_type", nyopRESIZE_BILINEAR_PILLOW}, {"iimage_format", nyopIMG_YUV_NV12},
                          {"oimage_format", nyopIMG_RGB_PLANAR}});
        EXPECT_EQ(nyrtConnectOps(input, resize), 0u);
        EXPECT_EQ(nyrtConnectOps(resize, rm), 0u) << ::testing::PrintToString(rtLogs());
        return g->ptr_;
    }
    // A batch of the stream's IRs (the stream built by open()) fed the four
    // datasets and built; null when it could not be.
    std::unique_ptr<rt::IRunStreamInstruction> builtBatch(const std::vector<uint64_t>& inputs,
                                                          const std::vector<uint64_t>& outputs,
                                                          const std::shared_ptr<rt::DeviceBlockPool>& pool) {
        std::unique_ptr<rt::IRunStreamInstruction> rs(
            rt::createRunStreamInstruction(rt::DatasetId::generateId(), stream_->irStream(), 0, pool));
        for (size_t k = 0; k < inputs.size(); ++k) {
            uint64_t in = inputs[k], out = outputs[k];
            if (!rs->setInOutputData(&in, 1, &out, 1)) return nullptr;
        }
        if (!rs->build()) return nullptr;
        return rs;
    }

    std::unique_ptr<FakeGraph> fg_;
    std::unique_ptr<rt::OpStream> stream_;
    std::unique_ptr<rt::IRunStreamInstruction> instruction_;
    std::vector<rt::OpIRInstruction*> uncheckedIrs_;

private:
};

TEST_F(RunStreamInstruction, LeafAfterTheInputOp) {
    FakeOp* a = chain({"A"}, 1)[1];
    rt::IRunStreamInstruction* rs = open(&fg_->graph);
    uint64_t input = shared(64), output = shared(64);
    const uint64_t baseline = liveTotal();

    ASSERT_TRUE(rs->setInOutputData(&input, 1, &output, 1));
    EXPECT_TRUE(rs->isReady());
    ASSERT_TRUE(rs->build());
    EXPECT_EQ(runSync(), std::make_pair(0, 0u));
    const nysim::RunSnapshot snap = nysim::snapshots().back();
    EXPECT_EQ(snap.address, rs->address());
    ASSERT_EQ(snap.instructions.size(), 64u);  // one op after the input op
    rt::InstructionArchive* archive = rs->getInstructionArchive(a->uid());
    ASSERT_NE(archive, nullptr);
    const std::vector<uint8_t>& in = snap.instructions;
    EXPECT_EQ(field32(in, 0), nyvex::nyop::OP_INSTRUCTION_SEPERATOR);
    EXPECT_EQ(field32(in, 4), stream_->id());
    EXPECT_EQ(field32(in, 8), 0u);
    EXPECT_EQ(field32(in, 12), a->uid() | PIPELINE_END_MASK);
    EXPECT_EQ(field32(in, 16), 21u);
    EXPECT_EQ(field64(in, 20), 0u);
    EXPECT_EQ(field64(in, 28), archive->opArg->address());
    EXPECT_EQ(field32(in, 36), 0u);
    EXPECT_EQ(field32(in, 40), 0u);
    EXPECT_EQ(field32(in, 44), nyvex::nyop::COMMON_FLAG | nyvex::nyop::GET_OUTPUT_FLAG);
    EXPECT_EQ(field32(in, 48), 1u);
    EXPECT_EQ(field32(in, 52), 0u);
    EXPECT_EQ(field64(in, 56), 0u);
    ASSERT_EQ(snap.arguments.size(), 1u);
    const std::vector<uint8_t>& array = snap.arguments[0];
    ASSERT_EQ(array.size(), 48u);
    EXPECT_EQ(std::vector<uint32_t>({field32(array, 0), field32(array, 4), field32(array, 8), field32(array, 12),
                                     field32(array, 16), field32(array, 20)}),
              (std::vector<uint32_t>{nyvex::nyop::OP_ARGUMENT_SEPERATOR, 1, 1, 1, 1, 1}));
    EXPECT_EQ(argEntries(array), (std::vector<uint64_t>{archive->opArg->getPointerInArgArray(0), input, output}));

    // Archive 0 answers for the input op; an unknown uid has none.
    rt::InstructionArchive* head = rs->getInstructionArchive(stream_->irStream()[0]->uid);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->instruction, nullptr);
    EXPECT_NE(head->opArg, nullptr);
    EXPECT_EQ(rs->getInstructionArchive(a->uid() | PIPELINE_END_MASK), nullptr);

    instruction_.reset();
    EXPECT_EQ(liveTotal(), baseline);
}

TEST_F(RunStreamInstruction, DumpListsTheEntriesOnlyWhenTheCountsAgree) {
    struct Row {
        const char* name;
        uint32_t records;
        int uploaded;
        bool listed;
    };
    for (const Row& row : {Row{"counts agree", 1, -1, true}, Row{"fewer records uploaded", 2, 1, false}}) {
        SCOPED_TRACE(row.name);
        FakeOp* a = chain({"A"}, row.records)[1];
        a->uploaded = row.uploaded;
        rt::IRunStreamInstruction* rs = open(&fg_->graph);
        uint64_t input = shared(64), output = shared(64);
        nysim::clearLogs();
        rs->print();  // nothing before the build
        EXPECT_TRUE(rtLogs(nybaseLL_TRACE).empty());
        ASSERT_TRUE(rs->setInOutputData(&input, 1, &output, 1));
        ASSERT_TRUE(rs->build());
        nysim::clearLogs();
        rs->print();
        const std::vector<std::string> logs = rtLogs(nybaseLL_DEBUG);
        ASSERT_EQ(logs.size(), 1u);
        const std::string& text = logs[0];
        EXPECT_NE(text.find("Op StreamId: " + std::to_string(stream_->id()) + "\nOp TypeId: 21\nOp Uid: " +
                            std::to_string(a->uid()) + "\nOp Name: A\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Op LoopCount: 1\nOp BatchSize: 1\nOp Config Count: " + std::to_string(row.records) +
                            "\nOp Input Count: 1\nOp Output Cout: 1\n"),
                  std::string::npos)
            << text;
        rt::IOpArgument* arg = rs->getInstructionArchive(a->uid())->opArg;
        if (row.listed) {
            EXPECT_EQ(count(text, "Op Config 0-"), 1u);
            EXPECT_EQ(count(text, "Op Input  0-"), 1u);
            EXPECT_EQ(count(text, "Op Output 0-"), 1u);
            EXPECT_NE(text.find("Op Config 0-0: " + hexAddress(arg->getPointerInArgArray(0)) + "\n" +
                                "Op Input  0-0-0: " + hexAddress(input) + "\n" + "Op Output 0-0-0: " +
                                hexAddress(output) + "\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(count(text, "Op Config 0-"), 0u);
            EXPECT_EQ(count(text, "Op Input  0-"), 0u);
            EXPECT_NE(text.find("Op argument array holds 3 entries, not the 4 its counts imply.\n"), std::string::npos)
                << text;
        }
        instruction_.reset();
    }
}

TEST_F(RunStreamInstruction, LoopOfFourDatasetsThroughPreProcessingIntoAModel) {
    uint64_t modelAddress = 0;
    nyopOp* rm = runModelOp(4, &modelAddress);
    nyrtOpGraph* g = graph();
    nyopOp* input = nullptr;
    ASSERT_EQ(nyrtCreateGraphInputOp(g, 1, &input), 0u);
    keep(input);
    nyopOp* resize = nullptr;
    ASSERT_EQ(nyopCreateOp(nyopOP_RESIZE, &resize), 0u);
    keep(resize);
    applyAll(resize, {{"iimage_width", 8}, {"iimage_height", 8}, {"iimage_width_pitch", 8},
                      {"iimage_height_pitch", 8}, {"oimage_width", 4}, {"oimage_height", 4},
                      {"oimage_width_pitch", 4}, {"oimage_height_pitch", 4}, {"resize_type", nyopRESIZE_BILINEAR_PILLOW},
                      {"iimage_format", nyopIMG_YUV_NV12}, {"oimage_format", nyopIMG_RGB_PLANAR}});
    ASSERT_EQ(nyrtConnectOps(input, resize), 0u);
    ASSERT_EQ(nyrtConnectOps(resize, rm), 0u) << ::testing::PrintToString(rtLogs());
    rt::IRunStreamInstruction* rs = open(g->ptr_);
    ASSERT_EQ(stream_->irStream().size(), 3u);
    EXPECT_EQ(stream_->irStream()[0]->loopCount, 4u);

    std::vector<uint64_t> inputs, outputs;
    for (uint8_t k = 0; k < 4; ++k) {
        inputs.push_back(shared(96, k));
        outputs.push_back(shared(20));
    }
    const uint64_t baseline = liveTotal();
    for (size_t k = 0; k < 4; ++k) {
        ASSERT_TRUE(rs->setInOutputData(&inputs[k], 1, &outputs[k], 1));
        EXPECT_EQ(rs->isReady(), k == 3);
    }
    ASSERT_TRUE(rs->build());
    ASSERT_EQ(runSync(), std::make_pair(0, 0u));
    const nysim::RunSnapshot snap = nysim::snapshots().back();
    ASSERT_EQ(snap.arguments.size(), 2u);

    // The resize op: three records uploaded afresh for each dataset, then
    // each dataset's input and the output buffer feeding the model.
    const std::vector<uint8_t>& resizeArray = snap.arguments[0];
    EXPECT_EQ(std::vector<uint32_t>({field32(resizeArray, 4), field32(resizeArray, 8), field32(resizeArray, 12),
                                     field32(resizeArray, 16), field32(resizeArray, 20)}),
              (std::vector<uint32_t>{4, 1, 3, 1, 1}));
    const std::vector<uint64_t> resizeEntries = argEntries(resizeArray);
    ASSERT_EQ(resizeEntries.size(), 20u);
    EXPECT_EQ(std::set<uint64_t>(resizeEntries.begin(), resizeEntries.begin() + 12).size(), 12u);
    std::vector<uint64_t> modelInputs;
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(resizeEntries[12 + 2 * k], inputs[k]);
        modelInputs.push_back(resizeEntries[13 + 2 * k]);
    }
    // The model op: one run of four samples, each writing into its dataset's output.
    std::vector<uint64_t> expected{modelAddress};
    for (size_t k = 0; k < 4; ++k) {
        expected.push_back(modelInputs[k]);
        expected.push_back(outputs[k]);
    }
    EXPECT_EQ(argEntries(snap.arguments[1]), expected);
    EXPECT_EQ(field32(snap.arguments[1], 8), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(deviceBytes(outputs[k], 20), nysim::modelOutput({deviceBytes(modelInputs[k], 48)}, 0, 20)) << k;
    }
    instruction_.reset();
    EXPECT_EQ(liveTotal(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

TEST_F(RunStreamInstruction, RunModelOpWithAChildRunsTwoLoopsOfTwoSamples) {
    uint64_t modelAddress = 0;
    nyopOp* rm = runModelOp(2, &modelAddress);
    nyrtOpGraph* g = graph();
    nyopOp* input = nullptr;
    ASSERT_EQ(nyrtCreateGraphInputOp(g, 4, &input), 0u);
    keep(input);
    ASSERT_EQ(nyrtConnectOps(input, rm), 0u) << ::testing::PrintToString(rtLogs());
    // A child below the model op that reads its first sample's output.
    rt::OpDGNode* rmNode = rt::Singleton<rt::OpManager>::getInstance()->findNode(rm);
    auto* child = new FakeOp("C");
    child->ins = {20};
    child->outs = {20};
    auto* childNode = new rt::OpDGNode(child);
    ASSERT_EQ(g->ptr_->addNode(*childNode), 0u);
    ASSERT_TRUE(g->ptr_->connect(*rmNode, *childNode, *new rt::OpDGEdge(childNode)));
    child->setInputOp(rmNode->getStreamOp());
    // The four buffers of one input op's dataset regrouped into two runs of
    // two samples (a stream does not build this graph: one model input).
    rt::IRunStreamInstruction* rs = openUnchecked(g->ptr_);
    EXPECT_EQ(uncheckedIrs_[1]->loopCount, 2u);

    std::vector<uint64_t> inputs;
    for (uint8_t k = 0; k < 4; ++k) inputs.push_back(shared(48, static_cast<uint8_t>(k + 1)));
    uint64_t output = shared(20);
    const uint64_t baseline = liveTotal();
    const uint64_t modelBlocks = nysim::liveBlocks().model;
    ASSERT_TRUE(rs->setInOutputData(inputs.data(), 4, &output, 1));
    ASSERT_TRUE(rs->build());
    EXPECT_EQ(nysim::liveBlocks().model, modelBlocks + 4);
    ASSERT_EQ(runSync(), std::make_pair(0, 0u));
    const nysim::RunSnapshot snap = nysim::snapshots().back();
    ASSERT_EQ(snap.arguments.size(), 2u);
    const std::vector<uint8_t>& array = snap.arguments[0];
    EXPECT_EQ(std::vector<uint32_t>({field32(array, 4), field32(array, 8), field32(array, 12), field32(array, 16),
                                     field32(array, 20)}),
              (std::vector<uint32_t>{2, 2, 1, 1, 1}));
    const std::vector<uint64_t> entries = argEntries(array);
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0], modelAddress);
    EXPECT_EQ(entries[1], modelAddress);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(entries[2 + 2 * k], inputs[k]);
        EXPECT_EQ(deviceBytes(entries[3 + 2 * k], 20), nysim::modelOutput({deviceBytes(inputs[k], 48)}, 0, 20)) << k;
    }
    EXPECT_EQ(argEntries(snap.arguments[1]), (std::vector<uint64_t>{entries[3], output}));
    instruction_.reset();
    EXPECT_EQ(nysim::liveBlocks().model, modelBlocks);  // the four outputs went
    EXPECT_EQ(liveTotal(), baseline);
}

TEST_F(RunStreamInstruction, FaultAtEachDeviceCallOfABuild) {
    // Calls of the build of input -> A (one record, one 64-byte output) -> B
    // (one record, a leaf): A's output, A's array and its two copies, B's
    // array and its two copies, the instruction block and its two copies.
    struct Row {
        const char* function;
        uint32_t nth;
        int liveAfterBuild;  // blocks beyond those before the build
    };
    const Row rows[] = {
        {"nydevrt_malloc_ddr_share", 1, -1},  // A goes at once, its record with it
        {"nydevrt_malloc_stream", 1, -1},
        {"nydevrt_memcpy", 1, -1},  // a failed upload fails the build
        {"nydevrt_memcpy", 2, -1},
        {"nydevrt_malloc_stream", 2, 1},  // B goes at once; A stays until deletion
        {"nydevrt_memcpy", 3, 1},
        {"nydevrt_memcpy", 4, 1},
        {"nydevrt_malloc_stream", 3, 3},
        {"nydevrt_memcpy", 5, 3},  // the instruction block goes at once
        {"nydevrt_memcpy", 6, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.function << " #" << row.nth);
        chain({"A", "B"}, 1);
        rt::IRunStreamInstruction* rs = open(&fg_->graph);
        const uint64_t baseline = addDataset(rs);
        const uint64_t beforeBuild = liveTotal();
        nysim::failCall(row.function, row.nth, NYDEVRT_ERR_NO_MEMORY);
        EXPECT_FALSE(rs->build());
        nysim::clearFaults();
        EXPECT_EQ(static_cast<int64_t>(liveTotal()) - static_cast<int64_t>(beforeBuild), row.liveAfterBuild);
        instruction_.reset();
        EXPECT_EQ(liveTotal(), baseline);
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

TEST_F(RunStreamInstruction, OutputsOfSeveralLeaves) {
    fresh();
    FakeOp* in = fg_->add(fakeInputOp(1));
    FakeOp* two = fg_->add(new FakeOp("two outputs"));
    FakeOp* one = fg_->add(new FakeOp("one output"));
    two->outs = {64, 64};
    fg_->connect(in, one);
    fg_->connect(in, two);  // the last edge comes first in stream order
    rt::IRunStreamInstruction* rs = open(&fg_->graph);
    ASSERT_EQ(stream_->leafNodeIRs()[0]->opName, "two outputs");
    uint64_t input = shared(64);
    uint64_t outputs[3] = {shared(64), shared(64), shared(64)};

    nysim::clearLogs();
    EXPECT_FALSE(rs->setInOutputData(&input, 1, outputs, 2));
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Output number mismatch with stream output number.\n"});
    EXPECT_EQ(rs->getInstructionArchive(in->uid()), nullptr);  // nothing recorded
    EXPECT_FALSE(rs->isReady());

    ASSERT_TRUE(rs->setInOutputData(&input, 1, outputs, 3));
    ASSERT_TRUE(rs->build());
    EXPECT_EQ(rs->getInstructionArchive(two->uid())->opArg->getOutputs(0, 0),
              (std::vector<uint64_t>{outputs[0], outputs[1]}));
    EXPECT_EQ(rs->getInstructionArchive(one->uid())->opArg->getOutputs(0, 0), std::vector<uint64_t>{outputs[2]});
    EXPECT_EQ(runSync(), std::make_pair(0, 0u));
    EXPECT_EQ(field32(nysim::snapshots().back().instructions, 64 + 12), one->uid() | PIPELINE_END_MASK);
}

TEST_F(RunStreamInstruction, UnfinishedBatchFreesWhatItGathered) {
    const std::vector<FakeOp*> ops = chain({"A"}, 1);
    ops[0]->loops = ops[1]->loops = 2;
    ops[1]->buffers = 1;
    rt::IRunStreamInstruction* rs = open(&fg_->graph);
    const uint64_t baseline = addDataset(rs);
    EXPECT_FALSE(rs->isReady());
    EXPECT_EQ(liveTotal(), baseline + 2);  // A's record and buffer
    nysim::clearJournal();
    instruction_.reset();
    EXPECT_EQ(liveTotal(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
    // The record and the buffer are freed; no free of address 0.
    EXPECT_EQ(nysim::journalNames(), (std::vector<std::string>{"nydevrt_free_stream", "nydevrt_free_ddr_share"}));
    for (const nysim::Call& call : nysim::journal()) EXPECT_NE(call.args.at(1), 0u) << call.function;
}

TEST_F(RunStreamInstruction, OpWithoutAnInputOpInTheBatchIsRefused) {
    chain({"A", "B"}, 1)[2]->inOp = nullptr;  // B's IR names no input op
    rt::IRunStreamInstruction* rs = open(&fg_->graph);
    const uint64_t baseline = addDataset(rs);
    nysim::clearLogs();
    EXPECT_FALSE(rs->build());
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Can't generate Op B's input argument array. \n"});
    instruction_.reset();
    EXPECT_EQ(liveTotal(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// What the card reads of one run, with the blocks the batch owns (the
// instruction block, the argument arrays, the buffers between ops) named by
// their order of first appearance instead of their addresses, the addresses
// in `kept` (the callers' buffers, the model) as they are, and every other
// address (a parameter record) by the bytes it holds.
struct CardView {
    std::vector<uint8_t> instructions;  // argsArray fields cleared
    std::vector<std::vector<uint8_t>> headers;
    std::vector<std::string> entries;
    bool operator==(const CardView& o) const {
        return instructions == o.instructions && headers == o.headers && entries == o.entries;
    }
};

CardView cardView(const nysim::RunSnapshot& snap, const std::set<uint64_t>& kept) {
    CardView view;
    view.instructions = snap.instructions;
    for (size_t at = 0; at + 64 <= view.instructions.size(); at += 64) {
        std::fill(view.instructions.begin() + static_cast<std::ptrdiff_t>(at + 28),
                  view.instructions.begin() + static_cast<std::ptrdiff_t>(at + 36), 0);
    }
    std::map<uint64_t, size_t> owned;
    for (const std::vector<uint8_t>& array : snap.arguments) {
        view.headers.emplace_back(array.begin(), array.begin() + 24);
        const uint64_t records = static_cast<uint64_t>(field32(array, 4)) * field32(array, 12);
        const std::vector<uint64_t> entries = argEntries(array);
        for (size_t i = 0; i < entries.size(); ++i) {
            const uint64_t e = entries[i];
            if (kept.count(e) != 0) {
                view.entries.push_back("kept " + hexAddress(e));
            } else if (i < records) {
                const auto block = snap.blocks.find(e);
                const std::vector<uint8_t> bytes = block == snap.blocks.end() ? std::vector<uint8_t>{} : block->second;
                view.entries.push_back("record " + std::string(bytes.begin(), bytes.end()));
            } else {
                const size_t n = owned.emplace(e, owned.size()).first->second;
                view.entries.push_back("owned " + std::to_string(n));
            }
        }
    }
    return view;
}

// A batch built from the blocks an earlier batch gave back hands the card
// the same instructions, argument arrays and records as one built from
// fresh blocks, and asks the card for nothing: the stream's blocks come from
// its pool, the records of its datasets from the op they went back to.
TEST_F(RunStreamInstruction, BatchFromKeptBlocksGivesTheCardTheSameRecords) {
    uint64_t modelAddress = 0;
    open(resizeIntoModel(&modelAddress));
    instruction_.reset();
    std::vector<uint64_t> inputs, outputs;
    for (uint8_t k = 0; k < 4; ++k) {
        inputs.push_back(shared(96, k));
        outputs.push_back(shared(20));
    }
    std::set<uint64_t> kept(inputs.begin(), inputs.end());
    kept.insert(outputs.begin(), outputs.end());
    kept.insert(modelAddress);
    const uint64_t baseline = liveTotal();
    auto pool = std::make_shared<rt::DeviceBlockPool>();

    // Fresh blocks: the pool has none yet.
    std::unique_ptr<rt::IRunStreamInstruction> first = builtBatch(inputs, outputs, pool);
    ASSERT_NE(first, nullptr);
    uint32_t error = 0;
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(first->address()), 1000, &error), 0);
    const nysim::RunSnapshot fresh = nysim::snapshots().back();
    std::vector<std::vector<uint8_t>> freshOutputs;
    for (uint64_t out : outputs) freshOutputs.push_back(deviceBytes(out, 20));
    first.reset();
    const uint64_t keptBlocks = liveTotal() - baseline;
    // Instruction block, two arrays, four model inputs in the pool; the resize
    // op's records, three per dataset, with the op.
    EXPECT_EQ(keptBlocks, 1u + 2u + 4u + 12u);

    // The same datasets again, from the kept blocks.
    for (uint64_t out : outputs) {
        const std::vector<uint8_t> zero(20, 0);
        ASSERT_TRUE(nysim::writeDevice(0, out, zero.data(), zero.size()));
    }
    nysim::clearJournal();
    std::unique_ptr<rt::IRunStreamInstruction> second = builtBatch(inputs, outputs, pool);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(second->address()), 1000, &error), 0);
    const nysim::RunSnapshot reused = nysim::snapshots().back();
    std::map<std::string, uint32_t> calls;
    for (const nysim::Call& call : nysim::journal()) ++calls[call.function];
    EXPECT_EQ(calls.count("nydevrt_malloc_stream"), 0u);
    EXPECT_EQ(calls.count("nydevrt_malloc_inout"), 0u);
    EXPECT_EQ(calls.count("nydevrt_malloc_ddr_share"), 0u);
    EXPECT_EQ(liveTotal(), baseline + keptBlocks);

    EXPECT_TRUE(cardView(reused, kept) == cardView(fresh, kept));
    // Built from the first batch's blocks: its instruction block, its arrays,
    // its buffers between the ops; each array fills its block to the end.
    EXPECT_EQ(reused.address, fresh.address);
    auto ownedBlocks = [&kept](const nysim::RunSnapshot& snap) {
        std::set<uint64_t> blocks;
        for (size_t a = 0; a < snap.arguments.size(); ++a) {
            blocks.insert(field64(snap.instructions, 64 * a + 28));
            const std::vector<uint64_t> entries = argEntries(snap.arguments[a]);
            const uint64_t records = static_cast<uint64_t>(field32(snap.arguments[a], 4)) * field32(snap.arguments[a], 12);
            for (size_t i = records; i < entries.size(); ++i) {
                if (kept.count(entries[i]) == 0) blocks.insert(entries[i]);
            }
        }
        return blocks;
    };
    EXPECT_EQ(ownedBlocks(reused), ownedBlocks(fresh));
    EXPECT_EQ(ownedBlocks(reused).size(), 2u + 4u);
    for (size_t a = 0; a < reused.arguments.size(); ++a) {
        EXPECT_EQ(reused.blocks.at(field64(reused.instructions, 64 * a + 28)).size(), reused.arguments[a].size()) << a;
    }
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(deviceBytes(outputs[k], 20), freshOutputs[k]) << k;
    second.reset();
    EXPECT_EQ(liveTotal(), baseline + keptBlocks);
    pool->close();
    EXPECT_EQ(liveTotal(), baseline + 12u);  // the op's records go when the op goes
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A reset of the device releases what a stream's pool keeps and what its
// batches hold, and the card may hand the addresses to anyone: a batch built
// after it takes none of the released blocks from the pool but asks the card
// for all of its own, a batch built before it frees none of its blocks when
// it goes, and the pool frees none at its close. No bad free; once
// everything is gone only the caller's buffers are left.
TEST_F(RunStreamInstruction, AResetReleasesWhatAPoolAndItsBatchesHold) {
    chain({"A", "B"}, 1);
    open(&fg_->graph);
    instruction_.reset();
    // The caller's buffers, on the card's own terms (the reset takes some).
    auto buffer = [] {
        uint64_t address = 0;
        EXPECT_EQ(nydevrt_malloc_ddr_share(0, 0, 64, &address), 0);
        return address;
    };
    auto allocations = [] {
        size_t n = 0;
        for (const std::string& call : nysim::journalNames()) n += call.rfind("nydevrt_malloc_", 0) == 0 ? 1 : 0;
        return n;
    };
    auto pool = std::make_shared<rt::DeviceBlockPool>();
    nysim::clearJournal();
    std::unique_ptr<rt::IRunStreamInstruction> before = builtBatch({buffer()}, {buffer()}, pool);
    ASSERT_NE(before, nullptr);
    const size_t fromCard = allocations() - 2;
    ASSERT_NE(builtBatch({buffer()}, {buffer()}, pool), nullptr);  // gone at once: its blocks kept
    ASSERT_EQ(nydevrt_reset_device(0), 0);
    ASSERT_EQ(liveTotal(), 0u);

    const uint64_t in = buffer(), out = buffer();
    nysim::clearJournal();
    std::unique_ptr<rt::IRunStreamInstruction> after = builtBatch({in}, {out}, pool);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(allocations(), fromCard);
    EXPECT_EQ(runSyncOf(*after), (std::pair<int, uint32_t>{NYDEVRT_SUCCESS, NYDEV_OK}));
    const uint64_t afterBlocks = liveTotal() - 2;

    nysim::clearJournal();
    before.reset();
    EXPECT_EQ(nysim::journal().size(), 0u);  // nothing of it was freed
    after.reset();
    pool->close();
    EXPECT_EQ(nysim::journal().size(), afterBlocks);
    EXPECT_EQ(liveTotal(), 2u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{});
    for (uint64_t address : {in, out}) EXPECT_EQ(nydevrt_free_ddr_share(0, address), 0);
}

// A block whose epoch is unknown (had from the card while a reset ran: it may
// be one the reset released) is never handed out again, nor freed at the
// pool's close; a block of the device's epoch is.
TEST_F(RunStreamInstruction, PoolHandsOutNoBlockOfAnUnknownEpoch) {
    uint64_t known = 0, unknown = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &known), 0);
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &unknown), 0);
    const uint64_t now = nyvex::deviceEpoch(0);
    rt::DeviceBlockPool pool;
    ASSERT_TRUE(pool.give(rt::DeviceMemory::stream, 0, 64, known, now));
    ASSERT_TRUE(pool.give(rt::DeviceMemory::stream, 0, 64, unknown, nyvex::kNoEpoch));
    uint64_t address = 0, epoch = 0;
    ASSERT_TRUE(pool.take(rt::DeviceMemory::stream, 0, 64, &address, &epoch));
    EXPECT_EQ(address, known);
    EXPECT_EQ(epoch, now);
    EXPECT_FALSE(pool.take(rt::DeviceMemory::stream, 0, 64, &address, &epoch));
    ASSERT_TRUE(pool.give(rt::DeviceMemory::stream, 0, 64, unknown, nyvex::kNoEpoch));
    nysim::clearJournal();
    pool.close();
    EXPECT_EQ(nysim::journal().size(), 0u);
    for (uint64_t block : {known, unknown}) EXPECT_EQ(nydevrt_free_stream(0, block), 0);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A pool closed while a batch it served is still on the card frees what it
// kept at once; the batch frees its own blocks to the card when it goes,
// after its late report: nothing stays once the card is idle.
TEST_F(RunStreamInstruction, BatchOnTheCardWhenItsPoolClosesFreesItsBlocksToTheCard) {
    const std::vector<FakeOp*> ops = chain({"A", "B"}, 1);
    open(&fg_->graph);
    instruction_.reset();
    get_output_register reg{0, nullptr, [](uint32_t, get_desc_t*, void*) { return 0; }};
    ASSERT_EQ(nydevrt_get_output_register(0, &reg), 0);
    create_stream_t record{stream_->id(), 0, 0};
    ASSERT_EQ(nydevrt_create_stream(0, &record), 0);
    const std::vector<uint64_t> inputs{shared(64), shared(64)}, outputs{shared(64), shared(64)};
    const uint64_t baseline = liveTotal();
    auto pool = std::make_shared<rt::DeviceBlockPool>();

    // Two batches at once, then gone: the pool keeps two sets of blocks
    // (instruction block, two arrays, A's output each).
    {
        std::unique_ptr<rt::IRunStreamInstruction> a = builtBatch({inputs[0]}, {outputs[0]}, pool);
        std::unique_ptr<rt::IRunStreamInstruction> b = builtBatch({inputs[1]}, {outputs[1]}, pool);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    EXPECT_EQ(liveTotal(), baseline + 8);

    // A third batch takes one set and goes to the card, which holds its reports.
    std::unique_ptr<rt::IRunStreamInstruction> onCard = builtBatch({inputs[0]}, {outputs[0]}, pool);
    ASSERT_NE(onCard, nullptr);
    EXPECT_EQ(liveTotal(), baseline + 8 + 2);  // and the records of A and B
    nysim::holdReports(0, true);
    run_stream_t run{0, 0, stream_->id(), onCard->datesetId(), static_cast<uint32_t>(onCard->address()), {}};
    ASSERT_EQ(nydevrt_run_stream(0, &run), 0);

    nysim::clearJournal();
    pool->close();
    EXPECT_EQ(liveTotal(), baseline + 4 + 2);
    EXPECT_EQ(nysim::journalNames(), (std::vector<std::string>{"nydevrt_free_stream", "nydevrt_free_stream",
                                                               "nydevrt_free_stream", "nydevrt_free_ddr_share"}));
    pool.reset();  // the batch still holds it

    nysim::holdReports(0, false);
    ASSERT_TRUE(cardIdle(0));
    nysim::clearJournal();
    onCard.reset();  // what a late report of a stream's last batch does
    EXPECT_EQ(liveTotal(), baseline);
    EXPECT_EQ(nysim::journal().size(), 6u);  // two records, A's output, two arrays, the instruction block
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
