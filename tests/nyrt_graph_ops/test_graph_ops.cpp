// Ops joining a graph through the C API: input ops, run-model ops and their
// connection (check order, loop counts, pre-processing settings written into
// the parent op); the stream ops and their factory.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "nyop_api.h"
#include "op_manager.h"
#include "stream_op/stream_op.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

constexpr int kFused = nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR;

class GraphOps : public ModelTest {
protected:
    nyopOp* op(int key) {
        nyopOp* made = nullptr;
        EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &made), 0u);
        return keep(made);
    }
    // The graph's input op with `count` outputs.
    nyopOp* inputOp(nyrtOpGraph* g, uint32_t count) {
        nyopOp* made = nullptr;
        EXPECT_EQ(nyrtCreateGraphInputOp(g, count, &made), 0u);
        return keep(made);
    }
    // A loaded static model of `inputs` uint8 inputs at batch size `batch`
    // (not loaded for batch 0), and its run-model op.
    nyopOp* runModelOp(uint32_t inputs, uint32_t batch, nyrtModel** modelOut = nullptr) {
        ModelSpec spec = twoInputModel();
        spec.inputs.clear();
        for (uint32_t i = 0; i < inputs; ++i) spec.inputs.push_back({"in" + std::to_string(i), {1, 3, 4, 4}, "uint8"});
        nyrtModel* model = staticModel(spec, "m" + std::to_string(n_++));
        if (batch != 0) {
            EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u) << PrintToString(rtLogs());
        }
        if (modelOut != nullptr) *modelOut = model;
        nyopOp* made = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &made), 0u);
        return keep(made);
    }
    static rt::IStreamOp* streamOp(nyopOp* op) {
        rt::OpDGNode* node = rt::Singleton<rt::OpManager>::getInstance()->findNode(op);
        return node == nullptr ? nullptr : node->getStreamOp();
    }
    static std::string PrintToString(const std::vector<std::string>& v) { return ::testing::PrintToString(v); }

private:
    int n_ = 0;
};

TEST_F(GraphOps, CreateGraphInputOp) {
    nyrtOpGraph* g = graph();
    nyopOp* made = nullptr;
    EXPECT_EQ(nyrtCreateGraphInputOp(nullptr, 1, &made), 301002u);
    nyrtOpGraph empty{nullptr};
    EXPECT_EQ(nyrtCreateGraphInputOp(&empty, 1, &made), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: NULL != graph"));
    EXPECT_EQ(nyrtCreateGraphInputOp(g, 1, nullptr), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: NULL != op"));

    nyopOp* input = inputOp(g, 3);
    ASSERT_NE(input, nullptr);
    rt::IStreamOp* s = streamOp(input);
    ASSERT_NE(dynamic_cast<rt::StreamInputOp*>(s), nullptr);
    EXPECT_EQ(s->outputCount(), 3u);
    EXPECT_EQ(s->configCount(), 1u);
    EXPECT_TRUE(s->getConfigAddressList().empty());
    EXPECT_EQ(s->loopCount(), 1u);

    // A second input op is refused before any op is made.
    made = nullptr;
    EXPECT_EQ(nyrtCreateGraphInputOp(g, 1, &made), 301010u);
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(logged("Op graph can't has more than one input op. \n"));
}

TEST_F(GraphOps, CreateRunModelOp) {
    nyrtModel* model = nullptr;
    nyopOp* rm = runModelOp(1, 0, &model);
    ASSERT_NE(rm, nullptr);
    uint64_t address = 0;
    ASSERT_EQ(nyopGetOpAttr(rm, "model_addr", nyopDT_UINT_64, &address), 0u);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(object(model)));

    nyopOp* made = nullptr;
    EXPECT_EQ(nyrtCreateRunModelOp(nullptr, &made), 301002u);
    EXPECT_EQ(nyrtCreateRunModelOp(model, nullptr), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: (NULL != op) && (NULL != model)"));
    nyrtModel* gone = staticModel(twoInputModel(), "gone");
    destroy(gone);
    nyrtModel& empty = *gone;  // a destroyed model's box
    nysim::clearLogs();
    EXPECT_EQ(nyrtCreateRunModelOp(&empty, &made), 301002u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Invalid parameter: (NULL != op) && (NULL != model)"});
    EXPECT_EQ(made, nullptr);
}

TEST_F(GraphOps, ConnectChecksInOrder) {
    nyrtOpGraph* a = graph();
    nyrtOpGraph* b = graph();
    nyopOp* inA = inputOp(a, 1);
    nyopOp* inB = inputOp(b, 1);
    nyopOp* resizeA = op(nyopOP_RESIZE);
    ASSERT_EQ(nyrtConnectOps(inA, resizeA), 0u);
    nyopOp* loose = op(nyopOP_RESIZE);
    nyopOp* loose2 = op(nyopOP_CROP);
    nyopOp* rmLoose = runModelOp(1, 0);  // model not loaded

    const auto blocks = nysim::liveBlocks();
    struct Row {
        const char* name;
        nyopOp* parent;
        nyopOp* child;
        nyrtErr code;
        const char* text;  // null: no runtime record
    };
    const Row rows[] = {
        {"null parent", nullptr, loose, 301002, "Invalid parameter: (NULL != parent) && (NULL != child)"},
        {"null child", inA, nullptr, 301002, "Invalid parameter: (NULL != parent) && (NULL != child)"},
        {"same op, in no graph", loose, loose, 301015, "Parent op and child op is same one op. \n"},
        {"run-model parent before graph", rmLoose, loose, 301013, "Can only mem copy op be child of run model op. \n"},
        {"parent in no graph", loose, loose2, 301011, "Parent op must already be added in a graph. \n"},
        {"child is another graph's input op", resizeA, inB, 301016,
         "Child op can't be input op or already has a parent op. \n"},
        {"child in this graph", inA, resizeA, 301016, "Child op can't be input op or already has a parent op. \n"},
        {"model not loaded", resizeA, rmLoose, 301013, "Failed to set input op of child op. \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        EXPECT_EQ(nyrtConnectOps(row.parent, row.child), row.code);
        const std::vector<std::string> logs = rtLogs();
        if (row.text == nullptr) {
            EXPECT_TRUE(logs.empty()) << PrintToString(logs);
        } else {
            ASSERT_FALSE(logs.empty());  // a refusing model logs its own record first
            EXPECT_EQ(logs.back(), row.text);
        }
    }
    // No roll-back: the refused run-model child stays a node of the graph.
    EXPECT_NE(streamOp(rmLoose), nullptr);
    EXPECT_EQ(nysim::liveBlocks().stream, blocks.stream);

    // Another graph's ops stay usable as parents until their graph goes.
    EXPECT_EQ(nyrtConnectOps(inB, loose), 0u);
    EXPECT_EQ(nyrtDestroyOpGraph(b), 0u);
    EXPECT_EQ(nyrtConnectOps(loose, loose2), 301011u);
}

TEST_F(GraphOps, RunModelConnectionFixesLoopCounts) {
    struct Row {
        uint32_t parentOutputs, batch, inputs;
        nyrtErr code;
        uint32_t preOpLoop, runModelLoop;
    };
    const Row rows[] = {
        {1, 4, 1, 0, 4, 1},
        {3, 1, 3, 0, 1, 1},
        {2, 3, 1, 0, 3, 2},
        {6, 2, 1, 0, 1, 3},
        {0, 2, 1, 301013, 1, 1},            // no outputs: no common multiple
        {4294967295u, 2, 1, 301013, 1, 1},  // the multiple needs more than 32 bits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.parentOutputs << " outputs, batch " << row.batch << ", "
                                          << row.inputs << " inputs");
        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, row.parentOutputs);
        nyopOp* rm = runModelOp(row.inputs, row.batch);
        EXPECT_EQ(nyrtConnectOps(input, rm), row.code);
        rt::IStreamOp* in = streamOp(input);
        rt::IStreamOp* model = streamOp(rm);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(in->loopCount(), row.preOpLoop);
        EXPECT_EQ(model->loopCount(), row.runModelLoop);
        EXPECT_EQ(model->getInputOp(), in);
        EXPECT_EQ(model->batchSize(), row.batch);
        EXPECT_EQ(model->inputCount(), row.inputs);
        EXPECT_EQ(model->getConfigAddressList().size(), 1u);
    }
}

TEST_F(GraphOps, LoopCountAndInputCountConflicts) {
    {
        // Two run-model ops below one op whose models need different counts.
        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, 1);
        ASSERT_EQ(nyrtConnectOps(input, runModelOp(1, 4)), 0u);
        EXPECT_EQ(streamOp(input)->loopCount(), 4u);
        nysim::clearLogs();
        EXPECT_EQ(nyrtConnectOps(input, runModelOp(1, 2)), 301013u);
        EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Loop count conflict!", "Failed to set input op of child op. \n"}));
        EXPECT_EQ(streamOp(input)->loopCount(), 4u);
    }
    {
        // The input op gives two buffers; the fused op below it takes one.
        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, 2);
        nyopOp* fused = op(kFused);
        ASSERT_EQ(nyrtConnectOps(input, fused), 0u);
        nysim::clearLogs();
        EXPECT_EQ(nyrtConnectOps(fused, runModelOp(1, 1)), 301013u);
        EXPECT_EQ(rtLogs(), (std::vector<std::string>{"input op's output count conflict!",
                                                      "Failed to set input op of child op. \n"}));
    }
}

TEST_F(GraphOps, ConnectionWritesPreProcessingSettingsIntoTheFusedParent) {
    // Records of a model that scales by 0.5 with tensor type 1.
    ModelSpec spec = twoInputModel();
    spec.inputs = {{"data", {1, 3, 4, 4}, "float32"}};
    const ModelDir::Files f = dir.writeModel("scaled", spec);
    const std::string id = staticId(f);
    nysim::setDspRecords(id + ":0:" + id,
                         nysim::dspQuantRecord(255, 197, {nysim::dspAddr(1)}, {nysim::quantAddr(true, 0.5f)}), 1);
    nyrtModel* scaled = nullptr;
    ASSERT_EQ(create(f, &scaled), 0u);
    uint32_t batch = 1;
    ASSERT_EQ(nyrtSetModelBatchSize(scaled, &batch), 0u);
    nyopOp* rmScaled = nullptr;
    ASSERT_EQ(nyrtCreateRunModelOp(scaled, &rmScaled), 0u);
    keep(rmScaled);

    struct Row {
        const char* name;
        nyopOp* runModel;
        float scale;  // 0: left as it was
        int tensorType;
    };
    const Row rows[] = {
        {"scale records", rmScaled, 0.5f, 1},
        {"no records, uint8 input", runModelOp(1, 1), 0.0f, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, 1);
        nyopOp* fused = op(kFused);
        ASSERT_EQ(nyrtConnectOps(input, fused), 0u);
        ASSERT_EQ(nyopSetOpAttr(fused, "tensor_type0", nyopDT_INT, nyopPARAM_ELEMENT, 4), 0u);
        ASSERT_EQ(nyrtConnectOps(fused, row.runModel), 0u) << PrintToString(rtLogs());
        for (const char* name : {"scale0", "scale1", "scale2"}) {
            float value = -1.0f;
            const nyopErr ret = nyopGetOpAttr(fused, name, nyopDT_FLOAT, &value);
            if (row.scale != 0.0f) {
                EXPECT_EQ(ret, 0u) << name;
                EXPECT_FLOAT_EQ(value, row.scale) << name;
            } else {
                EXPECT_TRUE(ret != 0u || value == 0.0f) << name;
            }
        }
        int tensorType = -1;
        ASSERT_EQ(nyopGetOpAttr(fused, "tensor_type0", nyopDT_INT, &tensorType), 0u);
        EXPECT_EQ(tensorType, row.tensorType);
        // The input op learnt its output sizes from the op below it.
        EXPECT_EQ(streamOp(input)->outputSizes(), streamOp(fused)->inputSizes());
    }
}

TEST_F(GraphOps, StreamOpFactory) {
    EXPECT_EQ(rt::nyrtUtilsCreateStreamOp(nullptr), nullptr);

    struct Row {
        const char* name;
        nyopOp* op;
        std::function<bool(rt::IStreamOp*)> isClass;
    };
    nyrtModel* model = nullptr;
    nyopOp* withModel = runModelOp(2, 2, &model);
    nyopOp* bare = op(2);  // no model address
    nyopOp* stale = op(2);
    int notAModel = 0;
    ASSERT_EQ(nyopSetOpAttr(stale, "model_addr", nyopDT_UINT_64, nyopPARAM_ELEMENT,
                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&notAModel))),
              0u);
    auto isRunModel = [](rt::IStreamOp* s) { return dynamic_cast<rt::StreamRunModelOp*>(s) != nullptr; };
    const Row rows[] = {
        {"input", op(1), [](rt::IStreamOp* s) { return dynamic_cast<rt::StreamInputOp*>(s) != nullptr; }},
        {"copy-memory", op(nyopOP_MEM_COPY_OP),
         [](rt::IStreamOp* s) { return dynamic_cast<rt::StreamCopyMemOp*>(s) != nullptr; }},
        {"fused", op(kFused),
         [](rt::IStreamOp* s) {
             return dynamic_cast<rt::StreamInputOp*>(s) == nullptr &&
                    dynamic_cast<rt::StreamRunModelOp*>(s) == nullptr &&
                    dynamic_cast<rt::StreamCopyMemOp*>(s) == nullptr;
         }},
        {"run-model", withModel, isRunModel},
        {"run-model without model", bare, isRunModel},
        {"run-model of no live model", stale, isRunModel},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<rt::IStreamOp> s(rt::nyrtUtilsCreateStreamOp(row.op));
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(row.isClass(s.get()));
        EXPECT_EQ(s->getOp(), row.op);
        EXPECT_EQ(s->loopCount(), 1u);
        EXPECT_EQ(s->streamId(), 0u);
        EXPECT_FALSE(s->getOutputFlag());
        EXPECT_FALSE(s->isLeafNode());
        if (row.op == withModel) {
            EXPECT_EQ(s->getModel(), object(model));
            EXPECT_EQ(s->inputCount(), 2u);
            EXPECT_EQ(s->inputSizes().size(), 2u);
            EXPECT_EQ(s->outputSizes().size(), 2u);
        } else if (isRunModel(s.get())) {
            // No model to ask: nothing to count, nothing to connect.
            EXPECT_EQ(s->getModel(), nullptr);
            EXPECT_EQ(s->inputCount(), 0u);
            EXPECT_EQ(s->outputCount(), 0u);
            EXPECT_EQ(s->batchSize(), 0u);
            EXPECT_TRUE(s->inputSizes().empty());
            EXPECT_TRUE(s->getConfigAddressList().empty());
            rt::StreamInputOp parent(op(1));
            EXPECT_FALSE(s->setInputOp(&parent));
        }
    }
}

}  // namespace
