// Ops joining a graph through the C API: input ops, run-model ops and their
// connection (check order, loop counts, pre-processing settings written into
// the parent op, the records of a refused connection), the cache number of a
// stream that follows from them; the stream ops and their factory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "nyop_api.h"
#include "nys_wait_support.h"
#include "op_manager.h"
#include "stream_op/stream_op.h"
#include "utils/singleton.h"
#include "utils/utils.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

constexpr int kFused = nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR;

// The last record of a connection refused because the run-model op's model
// has no batch size yet, for a static and for a dynamic model.
constexpr const char* kSetBatchSizeFirst =
    "The run-model op's model has no batch size yet: set it first (nyrtSetModelBatchSize; Python: "
    "nyrt.setModelBatchSize), then connect the op.\n";
constexpr const char* kSetShapeThenBatchSizeFirst =
    "The run-model op's model has no batch size yet: set its input shape first (nyrtSetDynamicModelInputShape; "
    "Python: nyrt.setDynamicModelInputShape), then its batch size (nyrtSetModelBatchSize; Python: "
    "nyrt.setModelBatchSize), then connect the op.\n";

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
    // The run-model op of a loaded model (one input of `type`, batch size 1)
    // whose records scale by 0.5 with tensor type 1.
    nyopOp* scaledRunModelOp(const char* type) {
        ModelSpec spec = twoInputModel();
        spec.inputs = {{"data", {1, 3, 4, 4}, type}};
        const ModelDir::Files f = dir.writeModel("scaled", spec);
        const std::string id = staticId(f);
        nysim::setDspRecords(id + ":0:" + id,
                             nysim::dspQuantRecord(255, 197, {nysim::dspAddr(1)}, {nysim::quantAddr(true, 0.5f)}), 1);
        nyrtModel* scaled = nullptr;
        EXPECT_EQ(create(f, &scaled), 0u);
        uint32_t batch = 1;
        EXPECT_EQ(nyrtSetModelBatchSize(scaled, &batch), 0u);
        nyopOp* made = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(scaled, &made), 0u);
        return keep(made);
    }
    static rt::IStreamOp* streamOp(nyopOp* op) {
        rt::OpDGNode* node = rt::Singleton<rt::OpManager>::getInstance()->findNode(op);
        return node == nullptr ? nullptr : node->getStreamOp();
    }
    static std::string PrintToString(const std::vector<std::string>& v) { return ::testing::PrintToString(v); }

    int models_ = 0;  // names of the models a test makes itself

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
        {"model not loaded", resizeA, rmLoose, 301013, kSetBatchSizeFirst},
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

TEST_F(GraphOps, RunModelChildOfAModelWithoutBatchSizeSaysToSetItFirst) {
    // The records of a refused run-model child, in order: the advice to set
    // the batch size comes last, and only when that is what is missing.
    const std::string stateWrong = "exception to get batchsize state wrong\n";
    const std::string notSet = "Failed to set input op of child op. \n";
    ModelSpec spec;
    spec.inputs = {{"data", {1, 3, 4, 4}, "uint8"}};
    spec.outputs = {{"score", {1, 16}, "uint8"}};
    const nybaseShape shape = shapeOf({1, 3, 4, 4});
    struct Row {
        const char* name;
        std::function<nyopOp*(nyrtOpGraph*)> parent;  // in the graph
        std::function<nyopOp*()> child;
        std::vector<std::string> logs;
    };
    const Row rows[] = {
        {"static model, batch size not set", [&](nyrtOpGraph* g) { return inputOp(g, 1); },
         [&] { return runModelOp(1, 0); }, {stateWrong, notSet, kSetBatchSizeFirst}},
        {"dynamic model, nothing set", [&](nyrtOpGraph* g) { return inputOp(g, 1); },
         [&] {
             nyopOp* made = nullptr;
             EXPECT_EQ(nyrtCreateRunModelOp(dynamicModel(spec, "dyn" + std::to_string(models_++)), &made), 0u);
             return keep(made);
         },
         {stateWrong, notSet, kSetShapeThenBatchSizeFirst}},
        {"dynamic model, input shape set, batch size not", [&](nyrtOpGraph* g) { return inputOp(g, 1); },
         [&] {
             nyrtModel* model = dynamicModel(spec, "dyn" + std::to_string(models_++));
             nybaseShape s = shape;
             EXPECT_EQ(nyrtSetDynamicModelInputShape(model, &s, 1), 0u);
             nyopOp* made = nullptr;
             EXPECT_EQ(nyrtCreateRunModelOp(model, &made), 0u);
             return keep(made);
         },
         {stateWrong, notSet, kSetShapeThenBatchSizeFirst}},
        // 301013 for other reasons: no advice.
        {"loop counts conflict",
         [&](nyrtOpGraph* g) {
             nyopOp* input = inputOp(g, 1);
             EXPECT_EQ(nyrtConnectOps(input, runModelOp(1, 4)), 0u);
             return input;
         },
         [&] { return runModelOp(1, 2); }, {"Loop count conflict!", notSet}},
        {"input op's count conflicts",
         [&](nyrtOpGraph* g) {
             nyopOp* fused = op(kFused);
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 2), fused), 0u);
             return fused;
         },
         [&] { return runModelOp(1, 1); }, {"input op's output count conflict!", notSet}},
        {"model destroyed", [&](nyrtOpGraph* g) { return inputOp(g, 1); },
         [&] {
             nyrtModel* model = nullptr;
             nyopOp* made = runModelOp(1, 0, &model);
             destroy(model);
             return made;
         },
         {notSet}},
        {"run-model parent, child not a copy-memory op",
         [&](nyrtOpGraph* g) {
             nyopOp* rm = runModelOp(1, 0);
             EXPECT_EQ(nyrtConnectOps(inputOp(g, 1), rm), 301013u);
             return rm;
         },
         [&] { return runModelOp(1, 0); }, {"Can only mem copy op be child of run model op. \n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nyopOp* parent = row.parent(graph());
        nyopOp* child = row.child();
        nysim::clearLogs();
        EXPECT_EQ(nyrtConnectOps(parent, child), 301013u);
        EXPECT_EQ(rtLogs(), row.logs);
    }
}

// The stream's cache number (the inputs one device run gathers) of a graph
// input op -> parent op of p outputs -> run-model op of a model of n inputs
// at batch size B is lcm(p, B x n) / p. The build takes only a parent that
// gives the model its n inputs (p = n), so it is B, the batch size that
// nyrtSetModelBatchSize wrote back; a stream runs its first batch when the
// cache number of inputs came. An input op of another count than the
// model's inputs is refused by the build: no input could pass it.
TEST_F(GraphOps, StreamCacheNumberFollowsFromTheBatchSize) {
    struct Row {
        const char* name;
        bool nv12Fused;  // the parent: an NV12 fused op (p = 1), else the input op (p = its count)
        uint32_t p, batchAsked, n, maxBatch;
        uint32_t batchWritten, cache;  // cache 0: the build is refused
    };
    const Row rows[] = {
        {"pipeline: NV12 fused op, one-input model", true, 1, 4, 1, 16, 4, 4},
        {"pipeline, batch size clamped to the model's maximum", true, 1, 20, 1, 16, 16, 16},
        {"input op of 1 output, 1 input", false, 1, 4, 1, 0, 4, 4},
        {"2 outputs, batch 3 of 2 inputs", false, 2, 3, 2, 0, 3, 3},   // lcm(2, 6) / 2
        {"3 outputs, batch 1 of 3 inputs", false, 3, 1, 3, 0, 1, 1},   // lcm(3, 3) / 3
        {"2 outputs, batch 3 of 1 input", false, 2, 3, 1, 0, 3, 0},
        {"6 outputs, batch 2 of 1 input", false, 6, 2, 1, 0, 2, 0},
        {"2 outputs, batch 2 of 3 inputs", false, 2, 2, 3, 0, 2, 0},
        {"3 outputs, batch 2 of 2 inputs", false, 3, 2, 2, 0, 2, 0},
        {"4 outputs, batch 3 of 2 inputs", false, 4, 3, 2, 0, 3, 0},
    };
    constexpr int kSide = 8;                               // the NV12 picture and the fused op's output
    constexpr uint64_t kNv12Bytes = kSide * kSide * 3 / 2;  // one NV12 picture
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The model: n uint8 inputs of 1x4x8x8 (256 bytes, what the fused op
        // writes for an 8x8 picture with tensor type 1), one output.
        ModelSpec spec;
        for (uint32_t i = 0; i < row.n; ++i) spec.inputs.push_back({"in" + std::to_string(i), {1, 4, kSide, kSide}, "uint8"});
        spec.outputs = {{"score", {1, 16}, "uint8"}};
        spec.maxBatch = row.maxBatch;
        nyrtModel* model = staticModel(spec, "cache" + std::to_string(models_++));
        uint32_t batch = row.batchAsked;
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        EXPECT_EQ(batch, row.batchWritten);
        nyopOp* rm = nullptr;
        ASSERT_EQ(nyrtCreateRunModelOp(model, &rm), 0u);
        keep(rm);

        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, row.p);
        nyopOp* parent = input;
        uint64_t bufferBytes = kSide * kSide * 4;  // a model input
        if (row.nv12Fused) {
            parent = op(nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR);
            for (const char* name : {"iimage_width", "iimage_height", "iimage_width_pitch", "iimage_height_pitch",
                                     "oimage_width", "oimage_height"}) {
                ASSERT_EQ(nyopSetOpAttr(parent, name, nyopDT_INT, nyopPARAM_ELEMENT, kSide), 0u) << name;
            }
            for (const char* name : {"resize_type", "color_cvt_code", "color_space", "norma_type"}) {
                ASSERT_EQ(nyopSetOpAttr(parent, name, nyopDT_INT, nyopPARAM_ELEMENT, 1), 0u) << name;
            }
            ASSERT_EQ(nyrtConnectOps(input, parent), 0u);
            bufferBytes = kNv12Bytes;
        }
        ASSERT_EQ(nyrtConnectOps(parent, rm), 0u) << PrintToString(rtLogs());

        nyrtStream* stream = nullptr;
        ASSERT_EQ(nyrtCreateOpStream(g, nyrtBM_ONCE, &stream), 0u);
        std::atomic<int> reports{0};
        ASSERT_EQ(nyrtSubscribeStreamReport(
                      stream,
                      [](nyopOp*, nybaseDataset, nybaseDataset out, nyrtCallbackStatus* status, void* user) {
                          if (status->errorCode == 0) ++*static_cast<std::atomic<int>*>(user);
                          if (out != nullptr) nybaseDestroyDataset(out);  // the leaf's: our own buffers
                      },
                      &reports),
                  0u);
        uint32_t cache = 0;
        if (row.cache == 0) {
            nysim::clearLogs();
            EXPECT_EQ(nyrtBuildStream(stream), 301031u);
            EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Fail to validate op graph because the output number of op "
                                                          "nyopInputOp doesn't match with the input number of op "
                                                          "nyopRunModelOp.\n",
                                                          "Failed to build stream. \n"}));
            EXPECT_EQ(nyrtGetStreamCacheNumber(stream, &cache), 301024u);
            EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
            continue;
        }
        ASSERT_EQ(nyrtBuildStream(stream), 0u) << PrintToString(rtLogs());
        ASSERT_EQ(nyrtGetStreamCacheNumber(stream, &cache), 0u);
        EXPECT_EQ(cache, row.cache);
        EXPECT_EQ(cache, batch);  // known once the batch size is set

        // The batch runs at its cache-number-th input, not before.
        std::vector<nybaseDataset> datasets;
        std::vector<nyrtErr> codes;
        for (uint32_t k = 0; k < row.cache; ++k) {
            nybaseDataset in = nullptr, out = nullptr;
            ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &in), 0u);
            for (uint32_t b = 0; b < (row.nv12Fused ? 1 : row.p); ++b) {
                nybaseDataHandle memory = nullptr;
                nybaseDataBuffer buffer = nullptr;
                ASSERT_EQ(nybaseMalloc(bufferBytes, &memory), 0u);
                ASSERT_EQ(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, memory, bufferBytes, &buffer), 0u);
                ASSERT_EQ(nybaseAddDatasetBuffer(in, buffer), 0u);
            }
            ASSERT_EQ(nyrtRequestOutputDataset(stream, &out), 0u);
            datasets.push_back(in);
            datasets.push_back(out);
            codes.push_back(nyrtRunStreamAsync(stream, in, out));
        }
        std::vector<nyrtErr> expected(row.cache, 301041u);
        expected.back() = 0;
        EXPECT_EQ(codes, expected) << PrintToString(rtLogs());
        EXPECT_EQ(syncStream(stream), 0u);
        EXPECT_EQ(reports.load(), static_cast<int>(row.cache));
        EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
        for (nybaseDataset d : datasets) {
            uint32_t count = 0;
            ASSERT_EQ(nybaseGetDatasetBufferCount(d, &count), 0u);
            for (uint32_t i = 0; i < count; ++i) {
                nybaseDataBuffer buffer = nullptr;
                nybaseDataHandle memory = nullptr;
                ASSERT_EQ(nybaseGetDatasetBuffer(d, static_cast<int32_t>(i), &buffer), 0u);
                ASSERT_EQ(nybaseGetDataBufferAddr(buffer, &memory), 0u);
                EXPECT_EQ(nybaseFree(memory), 0u);
            }
            EXPECT_EQ(nybaseDestroyDatasetAll(d), 0u);
        }
    }
}

TEST_F(GraphOps, ConnectionWritesPreProcessingSettingsIntoTheFusedParent) {
    nyopOp* rmScaled = scaledRunModelOp("float32");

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

TEST_F(GraphOps, ARunModelOpUnderTheInputOpLogsTheSettingsItCannotWrite) {
    // The input op has no "scale<i>" or "tensor_type<i>": the connection logs
    // two records for each it writes and succeeds, and the stream builds.
    nyopOp* rmScaled = scaledRunModelOp("uint8");

    struct Row {
        const char* name;
        uint32_t inputs;
        nyopOp* runModel;
        std::vector<std::string> settings;  // the names written into the input op, in order
    };
    const Row rows[] = {
        {"one input", 1, runModelOp(1, 1), {"tensor_type0"}},
        {"two inputs", 2, runModelOp(2, 1), {"tensor_type0", "tensor_type1"}},
        {"scale records", 1, rmScaled, {"scale0", "scale1", "scale2", "tensor_type0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nyrtOpGraph* g = graph();
        nyopOp* input = inputOp(g, row.inputs);
        nysim::clearLogs();
        ASSERT_EQ(nyrtConnectOps(input, row.runModel), 0u);
        std::vector<std::string> expected;
        for (const std::string& name : row.settings) {
            expected.push_back("Failed to set value of property \"" + name +
                               "\": incorrect porperty name or value data type.\n");
            expected.push_back("Failed to set op config \"" + name + "\": incorrect property name, value or data type.\n");
        }
        EXPECT_EQ(opLogs(), expected);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{});
        nyrtStream* stream = nullptr;
        ASSERT_EQ(nyrtCreateOpStream(g, nyrtBM_ONCE, &stream), 0u);
        EXPECT_EQ(nyrtBuildStream(stream), 0u) << PrintToString(rtLogs());
        EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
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
