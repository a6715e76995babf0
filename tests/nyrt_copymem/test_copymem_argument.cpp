// The copy-memory op's argument array in a built stream: what the card reads
// (from the snapshot of a synchronous run), the buffers it allocates, and
// the release of every block it owns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "copymem_test_support.h"
#include "model_test_support.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "op_argument/op_copymem_argument.h"
#include "op_manager.h"
#include "stream/op_stream.h"
#include "stream_instruction/stream_instruction.h"
#include "stream_op/stream_op.h"
#include "utils/singleton.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

// Reads the little word at a byte offset with load32; the offset plus four must lie inside bytes.
uint32_t field32(const std::vector<uint8_t>& bytes, size_t offset) { return load32(bytes.data() + offset); }

// The addresses after the 24-byte header of an argument array.
std::vector<uint64_t> argEntries(const std::vector<uint8_t>& array) {
    // Entries are 8 bytes each from offset 24, and a trailing part shorter than 8 bytes is
    // ignored. A 160-byte array yields (160 − 24) / 8 = 17 addresses.
    std::vector<uint64_t> entries;
    for (size_t at = 24; at + 8 <= array.size(); at += 8) entries.push_back(load64(array.data() + at));
    return entries;
}

// The header read as six 32-bit words at offsets 0, 4, …, 20.
std::vector<uint32_t> headerOf(const std::vector<uint8_t>& array) {
    return {field32(array, 0), field32(array, 4), field32(array, 8), field32(array, 12), field32(array, 16),
            field32(array, 20)};
}

// An input op's argument as the copy op's builder reads it: the model's
// outputs of each (loop, sample).
class RunOutputs : public rt::IOpArgument {
public:
    // batchSize is the number of samples, and outputCount is the length of sample 0's list.
    // getOutputs answers only for loop 0 and an existing sample, returning an empty list
    // otherwise. Every other query returns zero, empty or false.
    explicit RunOutputs(std::vector<std::vector<uint64_t>> samples) : samples_(std::move(samples)) {}
    uint64_t batchSize() override { return samples_.size(); }
    uint32_t loopCount() override { return 1; }
    uint32_t configCount() override { return 0; }
    uint32_t inputCount() override { return 0; }
    uint32_t outputCount() override { return samples_.empty() ? 0 : static_cast<uint32_t>(samples_[0].size()); }
    std::vector<uint64_t> getConfigs() override { return {}; }
    bool uploadArgsToDevice() override { return false; }
    uint64_t address() override { return 0; }
    uint32_t datasetId() override { return 0; }
    uint32_t deviceId() override { return 0; }
    std::vector<uint64_t> getInputs(uint32_t, uint32_t) override { return {}; }
    std::vector<uint64_t> getOutputs(uint32_t loop, uint32_t sample) override {
        return loop == 0 && sample < samples_.size() ? samples_[sample] : std::vector<uint64_t>{};
    }
    bool setOutputArg(uint32_t, uint32_t, uint32_t, uint64_t) override { return false; }
    bool buildOpArgArray(IOpArgument*, std::vector<rt::OpIRBuffer>&, std::vector<uint64_t>) override { return false; }
    int opType() override { return 2; }
    uint64_t getOutputSize(uint64_t) override { return 0; }
    uint64_t getPointerInArgArray(uint32_t) override { return 0; }
    uint64_t getArgArraySize() override { return 0; }

private:
    std::vector<std::vector<uint64_t>> samples_;
};

// Model outputs: [1, 1000] and [1, 10, 30] float32, each split over two cores.
const tensor_copy_cfg_info_t kRowEntry =
    entry(1, 3, 0b11, 4, {piece({0, 0, 0, 0}, {1, 1, 1, 500}, 0), piece({1, 1, 1, 500}, {1, 1, 1, 500}, 2000)},
          piece({1, 1, 1, 1000}, {1, 1, 1, 1000}, 0));
// Same type, concat dimension 3, mask 0b11 and 4-byte elements as kRowEntry. Here, though, one
// piece of 300 floats (10 × 30) at offset 0 fills the whole output, whereas the row's second piece
// starts at byte 2000 = 500 floats × 4.
const tensor_copy_cfg_info_t kCubeEntry =
    entry(1, 3, 0b11, 4, {piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0)}, piece({1, 1, 1, 300}, {1, 1, 1, 300}, 0));

class CopyMemArgument : public ModelTest {
protected:
    // The instruction is made from the stream's IRs, so it is destroyed before the stream, and
    // both go before the base fixture tears down.
    void TearDown() override {
        instruction_.reset();
        stream_.reset();
        ModelTest::TearDown();
    }

    // A loaded model of one uint8 input [1, 3, 4, 4] (48 bytes) and `outputs`
    // (split over two cores) at `batch`, and its run-model op.
    nyopOp* runModelOp(uint32_t batch, std::vector<TensorSpec> outputs) {
        // Setting the batch size and creating the op must both return 0, or the test fails.
        ModelSpec spec;
        spec.inputs = {{"data", {1, 3, 4, 4}, "uint8"}};
        spec.outputs = std::move(outputs);
        spec.coreSplit = 2;
        spec.maxBatch = 8;
        nyrtModel* model = staticModel(spec);
        EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &op), 0u);
        return keep(op);
    }
    // Byte sizes: 1000 × 4 = 4000 for row and 10 × 30 × 4 = 1200 for cube. The tests allocate
    // output buffers of these sizes.
    static std::vector<TensorSpec> twoOutputs() {
        return {{"row", {1, 1000}, "float32"}, {"cube", {1, 10, 30}, "float32"}};
    }
    // input op -> `parent` -> copy-memory op, connected through the C API.
    nyopOp* chain(nyopOp* parent) {
        // The graph is kept in graph_ because build() reads it, so chain must run before build.
        graph_ = graph();
        nyopOp* input = nullptr;
        EXPECT_EQ(nyrtCreateGraphInputOp(graph_, 1, &input), 0u);
        keep(input);
        EXPECT_EQ(nyrtConnectOps(input, parent), 0u) << ::testing::PrintToString(rtLogs());
        nyopOp* copy = nullptr;
        EXPECT_EQ(nyopCreateOp(nyopOP_MEM_COPY_OP, &copy), 0u);
        keep(copy);
        EXPECT_EQ(nyrtConnectOps(parent, copy), 0u) << ::testing::PrintToString(rtLogs());
        return copy;
    }
    // Builds the stream of the graph; the IRs in stream order.
    const std::vector<rt::OpIRInstruction*>& build() {
        // The returned reference lives inside stream_ and stays valid only until stream_ is reset.
        stream_.reset(new rt::OpStream(0, nyrtBM_ONCE, graph_->ptr_));
        EXPECT_TRUE(stream_->build()) << ::testing::PrintToString(rtLogs());
        return stream_->irStream();
    }
    nyrtOpGraph* graph_ = nullptr;
    std::unique_ptr<rt::OpStream> stream_;
    std::unique_ptr<rt::IRunStreamInstruction> instruction_;

private:
};

// Three IRs, i.e. input, run-model and copy. At batch 4 the first IR loops four times.
TEST_F(CopyMemArgument, LeafCopyOfFourSamplesWithTwoOutputs) {
    nyopOp* rm = runModelOp(4, twoOutputs());
    chain(rm);
    const std::vector<rt::OpIRInstruction*>& irs = build();
    ASSERT_EQ(irs.size(), 3u);
    EXPECT_EQ(irs[0]->loopCount, 4u);
    instruction_.reset(rt::createRunStreamInstruction(5, irs, 0));

    std::vector<uint64_t> inputs, outputs;
    for (uint8_t k = 0; k < 4; ++k) {
        // For each sample: a 48-byte input filled with k + 1, and caller buffers of 4000 and 1200
        // bytes for the copy's two outputs.
        inputs.push_back(shared(48, static_cast<uint8_t>(k + 1)));
        outputs.push_back(shared(4000));
        outputs.push_back(shared(1200));
    }
    // The baseline is taken after the test's own buffers exist, so the final comparison measures
    // only blocks the instruction allocated and freed.
    const uint64_t baseline = nysim::liveBlocks().total();
    // One input and two outputs per sample; outputs[2k] and outputs[2k+1] belong to sample k.
    for (size_t k = 0; k < 4; ++k) ASSERT_TRUE(instruction_->setInOutputData(&inputs[k], 1, &outputs[2 * k], 2));
    ASSERT_TRUE(instruction_->isReady());
    ASSERT_TRUE(instruction_->build()) << ::testing::PrintToString(rtLogs());
    uint32_t error = 0;
    ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(instruction_->address()), 1000, &error), 0);
    EXPECT_EQ(error, 0u);

    // The last snapshot is this synchronous run. Its argument arrays are the model's and then the
    // copy's.
    const nysim::RunSnapshot snap = nysim::snapshots().back();
    ASSERT_EQ(snap.arguments.size(), 2u);
    EXPECT_EQ(field32(snap.instructions, 64 + 16), 1200u);
    const std::vector<uint64_t> model = argEntries(snap.arguments[0]);
    const std::vector<uint8_t>& array = snap.arguments[1];
    // "*$%!", loop 1, batch 4, one record per loop, the model's two outputs in and out.
    EXPECT_EQ(headerOf(array), (std::vector<uint32_t>{0x2125242a, 1, 4, 1, 2, 2}));
    const std::vector<uint64_t> entries = argEntries(array);
    // 1 + 4 × (2 + 2) = 17: the record's address, then for each of four samples the model's two
    // outputs as inputs and the two caller buffers as outputs.
    ASSERT_EQ(entries.size(), 1u + 4 * (2 + 2));
    const std::vector<uint8_t> expected = cfgBytes({kRowEntry, kCubeEntry});
    // at() throws when the address has no block in the snapshot, and that fails the test.
    const std::vector<uint8_t>& record = snap.blocks.at(entries[0]);
    // The record block may be larger than the record, so only its first expected.size() bytes are
    // compared.
    ASSERT_GE(record.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + expected.size()), expected);
    for (size_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        // The model's outputs of sample b (its array: address, then input and two outputs per sample).
        EXPECT_EQ(entries[1 + 4 * b], model[1 + 3 * b + 1]);
        EXPECT_EQ(entries[2 + 4 * b], model[1 + 3 * b + 2]);
        EXPECT_EQ(entries[3 + 4 * b], outputs[2 * b]);
        EXPECT_EQ(entries[4 + 4 * b], outputs[2 * b + 1]);
    }
    // Destroying the instruction must bring the live count back to the baseline, and no free may
    // name an address that is not live.
    instruction_.reset();
    EXPECT_EQ(nysim::liveBlocks().total(), baseline);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// Under a resize op the copy op reports zero inputs, outputs and batch. buildOpArgArray then fails
// without logging anything and leaves the address 0.
TEST_F(CopyMemArgument, UnderAnotherOpItHasNothingToCopy) {
    nyopOp* resize = nullptr;
    ASSERT_EQ(nyopCreateOp(nyopOP_RESIZE, &resize), 0u);
    keep(resize);
    nyopOp* copy = chain(resize);
    rt::IStreamOp* copyOp = rt::Singleton<rt::OpManager>::getInstance()->findNode(copy)->getStreamOp();
    EXPECT_EQ(copyOp->inputCount(), 0u);
    EXPECT_EQ(copyOp->outputCount(), 0u);
    EXPECT_EQ(copyOp->batchSize(), 0u);

    rt::OpIRInstruction ir(rt::Singleton<rt::OpManager>::getInstance()->findNode(copy), 2);
    const uint64_t baseline = nysim::liveBlocks().total();
    nysim::clearLogs();
    // The IR's configuration list is empty: there is nothing to copy.
    std::vector<rt::OpIRBuffer> buffers{{ir.getUpdatedConfigList(), ir.getBufferAddresses()}};
    EXPECT_TRUE(buffers[0].opConfigList.empty());
    {
        rt::OpCopyMemArgument arg(&ir, 1);
        RunOutputs parent(std::vector<std::vector<uint64_t>>{{shared(64)}});
        EXPECT_FALSE(arg.buildOpArgArray(&parent, buffers, {}));
        EXPECT_EQ(arg.address(), 0u);
    }
    EXPECT_TRUE(rtLogs().empty()) << ::testing::PrintToString(rtLogs());
    // The one extra block is the shared(64) buffer made for the parent; the argument left none
    // behind.
    EXPECT_EQ(nysim::liveBlocks().total(), baseline + 1);  // the parent's buffer
}

// failCall makes the nth call of the named function fail with code 9, the rc in the last row's
// message. The allocation order is sample 0 output 0, sample 0 output 1, sample 1 output 0, sample
// 1 output 1, then the array. So the first shared allocation fails on output 0, the fourth on
// output 1, and the stream allocation on the array.
TEST_F(CopyMemArgument, OutputBuffersOfANonLeafAndAFaultAtEachAllocation) {
    nyopOp* rm = runModelOp(2, twoOutputs());
    nyopOp* copy = chain(rm);
    const std::vector<rt::OpIRInstruction*>& irs = build();
    rt::OpIRInstruction* ir = irs[2];
    ASSERT_EQ(ir->getNode(), rt::Singleton<rt::OpManager>::getInstance()->findNode(copy));
    RunOutputs parent({{shared(4000), shared(1200)}, {shared(4000), shared(1200)}});
    const uint64_t baseline = nysim::liveBlocks().total();

    // Two samples of two outputs: four buffers, then the array block.
    struct Row {
        const char* function;
        uint32_t nth;
        const char* text;  // last ERROR record
    };
    const Row rows[] = {
        {nullptr, 0, nullptr},
        {"nydevrt_malloc_ddr_share", 1, "No output buffer for CopyMem op output 0.\n"},
        {"nydevrt_malloc_ddr_share", 4, "No output buffer for CopyMem op output 1.\n"},
        {"nydevrt_malloc_stream", 1, "Failed to allocate stream memory for CopyMem op argument array in device. rc=9.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function == nullptr ? "no fault" : row.function + std::to_string(row.nth));
        // Two buffer sets, one per dataset, each holding one configuration record. These are the
        // two records counted above the baseline.
        std::vector<rt::OpIRBuffer> buffers{{ir->getUpdatedConfigList(), {}}, {ir->getUpdatedConfigList(), {}}};
        ASSERT_EQ(buffers[0].opConfigList.size(), 1u);
        nysim::clearLogs();
        if (row.function != nullptr) nysim::failCall(row.function, row.nth, 9);
        auto arg = std::make_unique<rt::OpCopyMemArgument>(ir, 3);
        const bool built = arg->buildOpArgArray(&parent, buffers, {});
        // Faults are cleared right after the build so that the releases done by the destructor are
        // not failed as well.
        nysim::clearFaults();
        if (row.function == nullptr) {
            ASSERT_TRUE(built);
            EXPECT_EQ(arg->batchSize(), 2u);
            EXPECT_EQ(arg->inputCount(), 2u);
            EXPECT_EQ(arg->outputCount(), 2u);
            const std::vector<uint64_t> out0 = arg->getOutputs(0, 0), out1 = arg->getOutputs(0, 1);
            ASSERT_EQ(out0.size(), 2u);
            ASSERT_EQ(out1.size(), 2u);
            EXPECT_EQ(arg->getInputs(0, 1), parent.getOutputs(0, 1));
            EXPECT_EQ(arg->getOutputSize(out0[0]), 4000u);
            EXPECT_EQ(arg->getOutputSize(out1[1]), 1200u);
            // Two datasets' records, one new buffer per output and sample, the array block.
            EXPECT_EQ(nysim::liveBlocks().total(), baseline + 2 + 4 + 1);
            // Only the first dataset's record is reported as the argument's configuration.
            EXPECT_EQ(arg->getConfigs(), std::vector<uint64_t>{buffers[0].opConfigList[0]});
            // Release order: the record the array names, the buffers, the array, the other records.
            const std::vector<std::pair<std::string, uint64_t>> frees = {
                {"nydevrt_free_stream", buffers[0].opConfigList[0]}, {"nydevrt_free_ddr_share", out0[0]},
                {"nydevrt_free_ddr_share", out0[1]},                  {"nydevrt_free_ddr_share", out1[0]},
                {"nydevrt_free_ddr_share", out1[1]},                  {"nydevrt_free_stream", arg->address()},
                {"nydevrt_free_stream", buffers[1].opConfigList[0]}};
            nysim::clearJournal();
            arg.reset();
            std::vector<std::pair<std::string, uint64_t>> journal;
            for (const nysim::Call& call : nysim::journal()) {
                // args.at(1) is the address handed to the free call, so only frees and their
                // addresses go into the journal.
                if (call.function.find("free") != std::string::npos) journal.emplace_back(call.function, call.args.at(1));
            }
            EXPECT_EQ(journal, frees);
        } else {
            EXPECT_FALSE(built);
            ASSERT_FALSE(rtLogs().empty());
            EXPECT_EQ(rtLogs().back(), row.text);
        }
        // In every row, destroying the argument returns the live count to the baseline: a failed
        // build still releases the records and whatever buffers it had allocated.
        arg.reset();
        EXPECT_EQ(nysim::liveBlocks().total(), baseline);
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

// Row one shows the uint1 mask taking 8 bytes for 8 elements and getting a buffer. In row two the
// shape query fails, the build fails, and the address stays 0.
TEST_F(CopyMemArgument, OutputWithoutASizeFailsTheBuild) {
    // A 1-bit output takes a byte per element and gets its buffer; an output
    // whose size cannot be read would hand the card address 0.
    nyopOp* rm = runModelOp(1, {{"row", {1, 1000}, "float32"}, {"mask", {1, 8}, "uint1"}});
    chain(rm);
    rt::OpIRInstruction* ir = build()[2];
    RunOutputs parent(std::vector<std::vector<uint64_t>>{{shared(4000), shared(8)}});
    const uint64_t baseline = nysim::liveBlocks().total();
    for (bool sizeReadable : {true, false}) {
        SCOPED_TRACE(sizeReadable);
        std::vector<rt::OpIRBuffer> buffers{{ir->getUpdatedConfigList(), {}}};
        // get_output_shape is made to answer index-out-of-range, so the size of output 0 cannot be
        // read.
        if (!sizeReadable) graphrt::failStatus("get_output_shape", graphrt::kIndexOutOfRange);
        nysim::clearLogs();
        {
            rt::OpCopyMemArgument arg(ir, 1);
            EXPECT_EQ(arg.buildOpArgArray(&parent, buffers, {}), sizeReadable);
            EXPECT_EQ(arg.address() != 0, sizeReadable);
        }
        // Faults are cleared after the argument's scope, so its destruction still ran under the
        // injected fault.
        graphrt::clearFaults();
        if (!sizeReadable) {
            ASSERT_FALSE(rtLogs().empty());
            EXPECT_EQ(rtLogs().back(), "No output buffer for CopyMem op output 0.\n");
        }
        EXPECT_EQ(nysim::liveBlocks().total(), baseline);
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

}  // namespace
