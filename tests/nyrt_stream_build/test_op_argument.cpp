// Op argument arrays: the input op's gathering, the common and run-model
// builders, index checks, and the device memory each argument frees.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "op_argument/op_argument_factory.h"
#include "op_argument/op_common_argument.h"
#include "op_argument/op_copymem_argument.h"
#include "op_argument/op_input_argument.h"
#include "op_argument/op_runmodel_argument.h"
#include "op_dg_node.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;

// One op's IR, made from a stand-in op.
struct Ir {
    // Members are built in declaration order and destroyed in reverse. The instruction is torn
    // down before the node that wraps the op, and the op, owned here, goes last.
    explicit Ir(FakeOp* op) : fake(op), node(op), ir(&node, 0) {}
    std::unique_ptr<FakeOp> fake;
    rt::OpDGNode node;
    rt::OpIRInstruction ir;
};

// The input op's argument holding `datasets` datasets of `count` made-up
// input addresses each (dataset k: 0x1000 * (k + 1) + i).
struct InputArg {
    // The input op is made in a lambda so its loop count equals the dataset count before Ir wraps
    // it. The argument is then built on that instruction.
    InputArg(uint32_t count, uint32_t datasets) : ir([&] {
        FakeOp* op = fakeInputOp(count);
        op->loops = datasets;
        return op;
    }()), arg(&ir.ir, 1) {
        for (uint32_t k = 0; k < datasets; ++k) {
            std::vector<uint64_t> in;
            // Dataset k's address i is 0x1000 * (k + 1) + i. With count 2, dataset 1 gives 0x2000
            // and 0x2001.
            for (uint32_t i = 0; i < count; ++i) in.push_back(0x1000 * (k + 1) + i);
            EXPECT_TRUE(arg.addInputArg(in.data(), in.size()));
            addresses.insert(addresses.end(), in.begin(), in.end());
        }
    }
    // ir is declared before arg, so the argument is built after the instruction it points at and
    // destroyed before it.
    Ir ir;
    rt::OpInputArgument arg;
    std::vector<uint64_t> addresses;  // every dataset's, in order
};

// Uploads of the op for `datasets` datasets.
std::vector<rt::OpIRBuffer> uploads(rt::OpIRInstruction& ir, uint32_t datasets) {
    std::vector<rt::OpIRBuffer> list;
    // A braced list evaluates its elements left to right. So the buffer addresses are read after
    // that call to getUpdatedConfigList, and each pass yields its own record list.
    for (uint32_t k = 0; k < datasets; ++k) list.push_back({ir.getUpdatedConfigList(), ir.getBufferAddresses()});
    return list;
}

using ArgumentTest = ModelTest;

TEST_F(ArgumentTest, InputArgumentGathersOneBatch) {
    FakeOp* op = fakeInputOp(2);
    // Two inputs per dataset and three loops: the argument is ready only once three datasets have
    // been added.
    op->loops = 3;
    Ir input(op);
    // The journal is cleared here so the final check sees only what the argument allocates or
    // frees.
    nysim::clearJournal();
    {
        rt::OpInputArgument arg(&input.ir, 9);
        // The input op uploads no records.
        EXPECT_EQ(arg.configCount(), 0u);
        for (uint64_t k = 0; k < 3; ++k) {
            EXPECT_FALSE(arg.isBufferReady());
            // Dataset k holds {10k+1, 10k+2}, so k = 2 adds {21, 22}.
            uint64_t in[2] = {10 * k + 1, 10 * k + 2};
            ASSERT_TRUE(arg.addInputArg(in, 2));
        }
        EXPECT_TRUE(arg.isBufferReady());
        // 12 = 3 datasets × 2 addresses × 2, because each address is read back both as an input
        // and as an output.
        EXPECT_EQ(arg.getArgArraySize(), 12u);
        for (uint32_t k = 0; k < 3; ++k) {
            const std::vector<uint64_t> dataset{10 * k + 1, 10 * k + 2};
            EXPECT_EQ(arg.getInputs(k, 0), dataset);
            EXPECT_EQ(arg.getOutputs(k, 0), dataset);
        }
        uint64_t more[3] = {7, 8, 9};
        struct Row {
            uint64_t count;
            const char* text;
        };
        // On a full argument, a count of 3 against the op's two inputs is reported as a shape
        // mismatch, not as an overflow. Only a count of 2 reaches the overflow report. Neither
        // refused call changes the size.
        for (const Row& row : {Row{3, "Real input shape mismatch with the shape of stream. \n"},
                               Row{2, "Input buffer overflow. \n"}}) {
            nysim::clearLogs();
            EXPECT_FALSE(arg.addInputArg(more, row.count));
            EXPECT_EQ(rtLogs(), std::vector<std::string>{row.text});
        }
        EXPECT_EQ(arg.getArgArraySize(), 12u);

        nysim::clearLogs();
        // Loop index 3 is past the three loops and batch index 1 is past the batch of 1. Both give
        // an empty list and one log line each.
        EXPECT_TRUE(arg.getOutputs(3, 0).empty());
        EXPECT_TRUE(arg.getInputs(0, 1).empty());
        EXPECT_EQ(rtLogs(),
                  (std::vector<std::string>{
                      "The parameter of setOutputArg is out of scope. loopIndex: 3, batchIndex: 0.\n",
                      "The parameter of setOutputArg is out of scope. loopIndex: 0, batchIndex: 1.\n"}));
        // Entry 11 is the last one and holds the third dataset's second address, 22. Index 12 is
        // past the end and reads as 0.
        EXPECT_EQ(arg.getPointerInArgArray(11), 22u);
        EXPECT_EQ(arg.getPointerInArgArray(12), 0u);
    }
    // It allocated nothing and frees nothing.
    EXPECT_TRUE(nysim::journal().empty());
}

TEST_F(ArgumentTest, CommonBuilder) {
    struct Row {
        const char* name;
        // loops is the op's loop count and datasets the number of uploads made for it. records is
        // blocks per upload and inputs the op's input count. callerOutputs is how many output
        // addresses the caller hands in, used for a leaf.
        uint32_t loops, datasets, records, inputs;
        bool leaf;
        uint32_t callerOutputs;
        bool runmodelInput;
        bool built;
        std::vector<std::string> logs;
    };
    const Row rows[] = {
        {"two records, not a leaf", 1, 1, 2, 1, false, 0, false, true, {}},
        {"outputs feed a model", 1, 1, 1, 1, false, 0, true, true, {}},
        {"two loops, not a leaf", 2, 2, 1, 1, false, 0, false, true, {}},
        {"leaf", 1, 1, 1, 1, true, 1, false, true, {}},
        {"leaf of two loops", 2, 2, 1, 1, true, 2, false, true, {}},
        {"records of fewer datasets than loops", 2, 1, 1, 1, false, 0, false, false,
         {"Failed to build op argument because ir loop count mismatch ir buffer list size.\n"}},
        {"more inputs than the input op gives", 1, 1, 1, 2, false, 0, false, false,
         {"Failed to build op argument because input count of current op mismatch with output count of input op.\n"}},
        {"leaf without caller outputs", 1, 1, 1, 1, true, 0, false, false, {}},
        {"leaf with fewer caller outputs than its loops", 2, 2, 1, 1, true, 1, false, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Snapshots taken before anything in this row is made. The equality check at the end then
        // covers the records, outputs and array this row creates.
        const uint64_t before = liveTotal();
        const uint64_t modelBlocks = nysim::liveBlocks().model;
        // The input op gives one address per dataset for each loop. A row asking for two op inputs
        // therefore mismatches it.
        InputArg input(1, row.loops);
        auto* fake = new FakeOp("A");
        fake->records = row.records;
        fake->ins.assign(row.inputs, 64);
        fake->outs = {256};
        fake->loops = row.loops;
        fake->leaf = row.leaf;
        fake->runmodelInput = row.runmodelInput;
        Ir a(fake);
        // When fewer uploads than loops are made, the build fails with the loop-count message.
        std::vector<rt::OpIRBuffer> list = uploads(a.ir, row.datasets);
        std::vector<uint64_t> caller;
        for (uint32_t i = 0; i < row.callerOutputs; ++i) caller.push_back(0x9000 + i);
        nysim::clearLogs();
        {
            // The argument lives in an inner scope so that it is destroyed before the live-total
            // check.
            rt::OpCommonArgument arg(&a.ir, 3);
            // A leaf with no caller outputs, or fewer than its loops, fails without logging
            // anything.
            EXPECT_EQ(arg.buildOpArgArray(&input.arg, list, caller), row.built);
            EXPECT_EQ(rtLogs(), row.logs);
            if (row.built) {
                // Records dataset by dataset, then per loop its input and output.
                std::vector<uint64_t> expected;
                // The expected entries are every upload's records in upload order, followed by an
                // input and an output address for each loop.
                for (const rt::OpIRBuffer& b : list) expected.insert(expected.end(), b.opConfigList.begin(), b.opConfigList.end());
                for (uint32_t l = 0; l < row.loops; ++l) {
                    expected.push_back(input.addresses[l]);
                    const std::vector<uint64_t> out = arg.getOutputs(l, 0);
                    ASSERT_EQ(out.size(), 1u);
                    // A leaf writes to the caller's address and owns no output memory, so its size
                    // is 0. Otherwise the argument allocates a 256-byte output taken from outs.
                    if (row.leaf) {
                        EXPECT_EQ(out[0], caller[l]);
                        EXPECT_EQ(arg.getOutputSize(out[0]), 0u);
                    } else {
                        EXPECT_EQ(arg.getOutputSize(out[0]), 256u);
                    }
                    expected.push_back(out[0]);
                }
                // Header of 24 bytes plus 8 per entry. For "two records, not a leaf": 2 records +
                // 1 input + 1 output = 4 entries, so 24 + 32 = 56 bytes.
                const std::vector<uint8_t> array = deviceBytes(arg.address(), 24 + 8 * expected.size());
                EXPECT_EQ(argEntries(array), expected);
                // Header offset 4 holds the loop count and offset 12 the records per upload.
                EXPECT_EQ(field32(array, 0), nyvex::nyop::OP_ARGUMENT_SEPERATOR);
                EXPECT_EQ(field32(array, 4), row.loops);
                EXPECT_EQ(field32(array, 12), row.records);
                EXPECT_EQ(arg.getConfigs().size(), row.loops * row.records);
                if (row.name == std::string("two records, not a leaf")) {
                    std::vector<uint8_t> past(57);
                    // A 57-byte read fails, so the array block is exactly 56 bytes.
                    EXPECT_FALSE(nysim::readDevice(0, arg.address(), past.data(), past.size()));  // a 56-byte block
                }
                if (row.runmodelInput) {
                    // An output that feeds a model takes exactly one more block in the model
                    // region.
                    EXPECT_EQ(nysim::liveBlocks().model, modelBlocks + 1);
                }
            }
        }
        // Records, outputs and the array block are gone; nothing freed twice.
        EXPECT_EQ(liveTotal(), before);
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

TEST_F(ArgumentTest, RunModelBuilder) {
    ModelSpec spec = twoInputModel();
    // The input is 1·3·4·4 bytes of uint8, 48 in all, matching ins below. The output is 1·10
    // float16, 10 × 2 = 20 bytes, matching outs.
    spec.inputs = {{"data", {1, 3, 4, 4}, "uint8"}};
    spec.outputs = {{"scores", {1, 10}, "float16"}};
    nyrtModel* model = staticModel(spec);
    uint32_t batch = 2;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    uint64_t modelAddress = 0;
    ASSERT_TRUE(object(model)->getModelAddress(modelAddress));

    // Each change is applied to the model after the op is set up and before the argument is made.
    enum class Change { none, batchSize, released, unanswered };
    struct Row {
        const char* name;
        bool leaf;
        uint32_t callerGroups;
        uint32_t inputAddresses;
        bool modelAddressKnown;
        Change change;
        bool built;
        std::vector<std::string> logs;
    };
    const std::string changed = "Model of op M changed after the stream was built.\n";
    // The "model released" row must come last: it destroys the model every row shares.
    const Row rows[] = {
        {"not a leaf", false, 0, 4, true, Change::none, true, {}},
        {"leaf", true, 4, 4, true, Change::none, true, {}},
        {"leaf with outputs for three of four samples", true, 3, 4, true, Change::none, false,
         {"Failed to build run model argument because user input output address count is not enough.\n"}},
        {"input op gives three addresses", false, 0, 3, true, Change::none, false,
         {"Failed to build run model argument because input count of run model op mismatch with output count of "
          "input op.\n"}},
        {"no model address", false, 0, 4, false, Change::none, false,
         {"Failed to build run model argument because model address is missing.\n"}},
        {"batch size changed", false, 0, 4, true, Change::batchSize, false, {changed}},
        // A model that cannot answer is not one that changed.
        {"model cannot tell its input count", false, 0, 4, true, Change::unanswered, false,
         {"exception to get inputcount out of memory\n",
          "Failed to build run model argument because the model of op M cannot tell its counts.\n"}},
        {"model released", false, 0, 4, true, Change::released, false, {changed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* fake = new FakeOp("M", 2);
        fake->model = object(model);
        fake->records = 1;  // the model address
        fake->batch = 2;
        // A batch of 2 and two loops make four samples. The input op must give four addresses, and
        // a leaf needs four caller outputs.
        fake->loops = 2;
        fake->ins = {48};
        fake->outs = {20};
        fake->leaf = row.leaf;
        Ir m(fake);
        InputArg input(row.inputAddresses, 1);
        // One upload, whose only record is the model address, or none when the row leaves it
        // unknown.
        std::vector<rt::OpIRBuffer> list{{row.modelAddressKnown ? std::vector<uint64_t>{modelAddress} : std::vector<uint64_t>{}, {}}};
        std::vector<uint64_t> caller;
        for (uint32_t i = 0; i < row.callerGroups; ++i) caller.push_back(0x9000 + i);
        if (row.change == Change::batchSize) {
            uint32_t one = 1;
            // The op still expects a batch of 2, so the build must report the model as changed.
            // The size is set back at the end of the row.
            ASSERT_EQ(nyrtSetModelBatchSize(model, &one), 0u);
        }
        if (row.change == Change::released) destroy(model);
        // The fault is armed only across the factory call and cleared at once after it. The
        // out-of-memory line comes from the argument's construction, and the build then reports
        // the unanswered counts rather than a change.
        if (row.change == Change::unanswered) graphrt::failStatus("get_module_input_num", graphrt::kOutOfMemory);
        // Taken after the changes so that only the argument's own model-region blocks are counted.
        const uint64_t modelBlocks = nysim::liveBlocks().model;
        nysim::clearLogs();
        {
            std::unique_ptr<rt::IOpArgument> arg(rt::NyrtOpArgumentFactory::createOpArgument(&m.ir, 4));
            graphrt::clearFaults();
            ASSERT_NE(dynamic_cast<rt::OpRunModelArgument*>(arg.get()), nullptr);
            EXPECT_EQ(arg->buildOpArgArray(&input.arg, list, caller), row.built);
            EXPECT_EQ(rtLogs(), row.logs);
            if (row.built) {
                // One model address per loop, then an input and an output for each loop and
                // sample: 2 + 2 × 2 × 2 = 10 entries, hence 24 + 8 × 10 bytes.
                std::vector<uint64_t> expected{modelAddress, modelAddress};
                for (uint32_t l = 0; l < 2; ++l) {
                    for (uint32_t b = 0; b < 2; ++b) {
                        expected.push_back(input.addresses[2 * l + b]);
                        const std::vector<uint64_t> out = arg->getOutputs(l, b);
                        ASSERT_EQ(out.size(), 1u);
                        EXPECT_EQ(arg->getOutputSize(out[0]), row.leaf ? 0u : 20u);
                        if (row.leaf) {
                            EXPECT_EQ(out[0], caller[2 * l + b]);
                        }
                        expected.push_back(out[0]);
                    }
                }
                const std::vector<uint8_t> array = deviceBytes(arg->address(), 24 + 8 * 10);
                EXPECT_EQ(argEntries(array), expected);
                // As in the common array, offset 4 holds the loop count and offset 12 the record
                // count. Offsets 8, 16 and 20 are pinned to 2, 1 and 1 for this model.
                EXPECT_EQ(std::vector<uint32_t>({field32(array, 4), field32(array, 8), field32(array, 12),
                                                 field32(array, 16), field32(array, 20)}),
                          (std::vector<uint32_t>{2, 2, 1, 1, 1}));
                // A non-leaf allocates one 20-byte output per sample in the model region, four in
                // all. A leaf allocates none.
                EXPECT_EQ(nysim::liveBlocks().model, modelBlocks + (row.leaf ? 0 : 4));
            }
        }
        // The four outputs are freed; the model's own block stays.
        EXPECT_EQ(nysim::liveBlocks().model, modelBlocks);
        EXPECT_EQ(nysim::badFrees(), 0u);
        if (row.change == Change::batchSize) {
            // Restores the batch size of 2 for the rows that follow.
            ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        }
    }
}

TEST_F(ArgumentTest, KindsIndexChecksAndHostOnlyOutputChange) {
    EXPECT_THROW(
        {
            try {
                // The factory rejects a null instruction by throwing. The catch checks the message
                // and rethrows so that EXPECT_THROW sees the exception.
                delete rt::NyrtOpArgumentFactory::createOpArgument(nullptr, 1);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Failure of constructor of IOpArgument");
                throw;
            }
        },
        std::invalid_argument);
    struct Row {
        uint32_t type;
        bool input, common;
    };
    // Type 1 gives the input argument, type 10 the copy-memory one, and the other type here the
    // common one.
    for (const Row& row : {Row{1, true, false}, Row{10, false, false}, Row{100, false, true}}) {
        Ir ir(new FakeOp("op", row.type));
        std::unique_ptr<rt::IOpArgument> arg(rt::NyrtOpArgumentFactory::createOpArgument(&ir.ir, 1));
        EXPECT_EQ(dynamic_cast<rt::OpInputArgument*>(arg.get()) != nullptr, row.input) << row.type;
        EXPECT_EQ(dynamic_cast<rt::OpCommonArgument*>(arg.get()) != nullptr, row.common) << row.type;
        EXPECT_EQ(dynamic_cast<rt::OpCopyMemArgument*>(arg.get()) != nullptr, row.type == 10) << row.type;
        EXPECT_EQ(arg->opType(), static_cast<int>(row.type));
    }

    InputArg input(1, 1);
    auto* fake = new FakeOp("A");
    fake->records = 1;
    Ir a(fake);
    std::vector<rt::OpIRBuffer> list = uploads(a.ir, 1);
    rt::OpCommonArgument arg(&a.ir, 3);
    nysim::clearLogs();
    // Before any build there is no array, so even indexes 0, 0, 0 are refused and logged.
    EXPECT_FALSE(arg.setOutputArg(0, 0, 0, 0x77));  // no array yet
    ASSERT_TRUE(arg.buildOpArgArray(&input.arg, list, {}));
    // 48 bytes = 24-byte header + 3 entries (one record, one input, one output).
    const std::vector<uint8_t> before = deviceBytes(arg.address(), 48);
    EXPECT_TRUE(arg.setOutputArg(0, 0, 0, 0x77));
    EXPECT_EQ(arg.getOutputs(0, 0), std::vector<uint64_t>{0x77});
    // The new output is visible through getOutputs, but the device array's bytes are unchanged.
    EXPECT_EQ(deviceBytes(arg.address(), 48), before);
    // Output index 1 is past the single output, and loop index 1 is past the single loop.
    EXPECT_FALSE(arg.setOutputArg(0, 0, 1, 0x77));
    EXPECT_FALSE(arg.setOutputArg(1, 0, 0, 0x77));
    EXPECT_EQ(rtLogs(),
              (std::vector<std::string>{
                  "The parameter of setOutputArg is out of scope. loopIndex: 0, batchIndex: 0, outputIndex: 0.\n",
                  "The parameter of setOutputArg is out of scope. loopIndex: 0, batchIndex: 0, outputIndex: 1.\n",
                  "The parameter of setOutputArg is out of scope. loopIndex: 1, batchIndex: 0, outputIndex: 0.\n"}));
}

}  // namespace
