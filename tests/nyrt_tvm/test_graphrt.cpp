// The simulated graph runtime: what it reads from graph JSON texts and
// parameter blobs, and how its modules answer.

#include <gtest/gtest.h>

#include "nydevrt.h"
#include "tvm_test_support.h"

namespace {

using namespace nys_test;

class StandInTest : public GraphRuntimeTest {
protected:
    // Calls "tvm.graph_runtime.create" directly; the status, the module in *out.
    int createRaw(const std::string& graph, int deviceType, Module* out) {
        Map<std::string, Expr> params;
        params.Set("model_name", StringImm::make("raw"));
        const Module lib = Module::LoadFromFile(dir.writeModel("raw", twoInputModel()).lib);
        int status = -100;
        *out = (*Registry::Get("tvm.graph_runtime.create"))(graph, lib, params, 0, &status, deviceType, 0);
        return status;
    }
};

TEST_F(StandInTest, InputsAreTheArgNodesTheBlobDoesNotName) {
    std::vector<int64_t> dims;
    ASSERT_EQ(Api::getInputDims(staticModel(twoInputModel()), dims), 0);
    EXPECT_EQ(dims, (std::vector<int64_t>{4, 2}));  // data, mask; not w, b

    // A blob of another layout is refused: it would make the parameters inputs.
    ModelDir::Files files = dir.writeModel("other", twoInputModel());
    files.params = dir.write("other.params", std::string("\x01\x02\0\x03", 4));
    void* module = nullptr;
    EXPECT_EQ(createStatic(files, &module), graphrt::kMalformedParams);
    EXPECT_EQ(module, nullptr);

    // A blob that names nothing leaves every arg node an input.
    ModelSpec none = twoInputModel();
    none.params.clear();
    files.params = dir.write("none.params", paramBlob(none));
    ASSERT_EQ(createStatic(files, &module), 0);
    dims.clear();
    ASSERT_EQ(Api::getInputDims(module, dims), 0);
    EXPECT_EQ(dims, (std::vector<int64_t>{4, 2, 2, 1}));
}

// A parameter blob must parse to its last array: a cut one, a text, one
// with fields that do not fit together is refused with a status, no module
// and one record naming the field and its offset. Bytes after the last
// array are ignored with one WARNING record; a multi-lane array's byte count
// may count one lane (as TVM's saver writes it) or every lane.
TEST_F(StandInTest, DamagedParameterBlobsAreRefused) {
    const ModelSpec spec = twoInputModel();
    // w (2x2 float32): its array at 50, dimension count at 74, dimensions at
    // 82 and 90, byte count at 98, data at 106; b (3 int8): data at 170.
    const std::string whole = paramBlob(spec);
    ASSERT_EQ(whole.size(), 173u);
    auto patch = [](std::string s, size_t at, uint64_t value, size_t bytes = 8) {
        return s.replace(at, bytes, reinterpret_cast<const char*>(&value), bytes);
    };
    auto patched = [&](size_t at, uint64_t value, size_t bytes = 8) { return patch(whole, at, value, bytes); };
    // One parameter "v": its dimensions at 73 (and 81 for two), then the
    // byte count and the data.
    auto single = [](const std::vector<int64_t>& shape, const std::string& dtype, LaneBytes laneBytes) {
        ModelSpec one;
        one.params = {{"v", shape, dtype}};
        return paramBlob(one, laneBytes);
    };
    const std::string quads = single({2, 3}, "float32x4", LaneBytes::kTvmSaver);  // byte count at 89
    const std::string quad = single({1}, "float32x4", LaneBytes::kTvmSaver);      // byte count at 81
    struct Case {
        std::string blob;
        std::string reason;
    };
    const Case cases[] = {
        {"", "list magic at offset 0 runs past the end (8 bytes, 0 left)"},
        {whole.substr(0, 20), "name count at offset 16 runs past the end (8 bytes, 4 left)"},
        {whole.substr(0, 40), "name 1: length at offset 33 runs past the end (8 bytes, 7 left)"},
        {whole.substr(0, 46), "array count at offset 42 runs past the end (8 bytes, 4 left)"},
        {whole.substr(0, 60), "array 0: reserved field at offset 58 runs past the end (8 bytes, 2 left)"},
        {whole.substr(0, 100), "array 0: byte count at offset 98 runs past the end (8 bytes, 2 left)"},
        {whole.substr(0, 110), "array 0: data at offset 106 runs past the end (16 bytes, 4 left)"},
        {whole.substr(0, 172), "array 1: data at offset 170 runs past the end (3 bytes, 2 left)"},
        {"{\"w\": [[1, 2], [3, 4]], \"b\": [1, 2, 3]}\n", "list magic at offset 0 is not that of a parameter list"},
        {patched(24, ~uint64_t{0}), "name 0 at offset 32 runs past the end (18446744073709551615 bytes, 141 left)"},
        {patched(42, 3), "array count at offset 42 is 3, not the name count 2"},
        {patched(50, 0), "array 0: magic at offset 50 is not the array magic"},
        {patched(74, 0xffffffff, 4), "array 0: dimension count at offset 74 is negative (-1)"},
        // Dimensions read on into the data, whose bytes count down from 0.
        {patched(74, 0x7fffffff, 4), "array 0: dimension 3 at offset 106 is negative (-433757350076154112)"},
        {patched(90, static_cast<uint64_t>(-2)), "array 0: dimension 1 at offset 90 is negative (-2)"},
        {patched(98, 12), "array 0: byte count at offset 98 is 12, not 4 elements of 4 bytes"},
        {patched(98, ~uint64_t{0}), "array 0: byte count at offset 98 is -1, not 4 elements of 4 bytes"},
        {patched(90, uint64_t{1} << 62), "array 0: byte count at offset 98 is 16, not the size of the dimensions "
                                          "(2^64 bytes or more)"},
        // Multi-lane arrays: a count of neither one lane nor every lane, and
        // a count of one lane whose data the blob does not hold (every lane
        // would be 2^64 bytes).
        {patch(quads, 89, 48), "array 0: byte count at offset 89 is 48, not 6 elements of 4 bytes (one lane) "
                               "nor of 16 bytes (4 lanes)"},
        {patch(patch(quad, 73, uint64_t{1} << 60), 81, uint64_t{1} << 62),
         "array 0: data at offset 89 runs past the end (4611686018427387904 bytes, 4 left)"},
    };
    ModelDir::Files files = dir.writeModel("cut", spec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        files.params = dir.write("cut.params", c.blob);
        nysim::clearLogs();
        void* module = nullptr;
        EXPECT_EQ(createStatic(files, &module), graphrt::kMalformedParams);
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(lastCall("load_params").status, graphrt::kMalformedParams);
        EXPECT_EQ(graphRuntimeLogs(), std::vector<std::string>{"4 graph runtime: parameter blob refused: " + c.reason});
    }

    // Rows that load: the whole blob, an empty list, an array of no
    // elements, sub-byte and multi-lane elements taking whole bytes, byte
    // counts of one lane and of every lane, and bytes after the last array
    // (a padded copy), which leave one WARNING record.
    ModelSpec other = spec;
    other.params = {{"empty", {0, 3}, "float32"}, {"bits", {3}, "uint1"}, {"quads", {2}, "float32x4"}};
    ModelSpec none = spec;
    none.params.clear();
    struct Loads {
        const char* name;
        std::string blob;
        std::vector<std::string> logs;
    };
    const Loads loads[] = {
        {"whole", whole, {}},
        {"other", paramBlob(other), {}},
        {"none", paramBlob(none), {}},
        {"float32x4 one lane", quads, {}},  // byte count 24
        {"float32x4 every lane", single({2, 3}, "float32x4", LaneBytes::kEveryLane), {}},  // 96
        {"int8x4 one lane", single({2, 3}, "int8x4", LaneBytes::kTvmSaver), {}},            // 6
        {"int8x4 every lane", single({2, 3}, "int8x4", LaneBytes::kEveryLane), {}},         // 24
        {"float16x2 one lane", single({2, 3}, "float16x2", LaneBytes::kTvmSaver), {}},      // 12
        {"float16x2 every lane", single({2, 3}, "float16x2", LaneBytes::kEveryLane), {}},   // 24
        {"16 zero bytes after", whole + std::string(16, '\0'),
         {"3 graph runtime: parameter blob: 16 bytes after the last array at offset 173 ignored"}},
        {"text after", whole + "xyz", {"3 graph runtime: parameter blob: 3 bytes after the last array at offset 173 ignored"}},
    };
    for (const Loads& row : loads) {
        SCOPED_TRACE(row.name);
        files.params = dir.write("cut.params", row.blob);
        nysim::clearLogs();
        void* module = nullptr;
        EXPECT_EQ(createStatic(files, &module), 0);
        EXPECT_NE(module, nullptr);
        EXPECT_EQ(graphRuntimeLogs(), row.logs);
    }
    EXPECT_EQ(single({2, 3}, "float32x4", LaneBytes::kTvmSaver).size(), 97u + 24);
    EXPECT_EQ(single({2, 3}, "float32x4", LaneBytes::kEveryLane).size(), 97u + 96);
    EXPECT_EQ(Creator::tvmErrorCodeToString(graphrt::kMalformedParams), "parameter blob is malformed");
}

TEST_F(StandInTest, MalformedGraphsGiveAStatusAndNoModule) {
    const std::string good = graphJson(twoInputModel());
    auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{\"nodes\": ["},
        {"not an object", "[1, 2]"},
        {"no heads", replaced("\"heads\"", "\"tails\"")},
        {"arg node out of range", replaced("\"arg_nodes\":[0", "\"arg_nodes\":[40")},
        {"head node out of range", replaced("\"heads\":[[4,0,0]", "\"heads\":[[9,0,0]")},
        {"head entry out of range", replaced("\"heads\":[[4,0,0]", "\"heads\":[[4,7,0]")},
        {"short node_row_ptr", replaced("\"node_row_ptr\":[0,", "\"node_row_ptr\":[")},
        {"short shape list", replaced("[\"list_shape\",[[1,3,4,4],", "[\"list_shape\",[")},
        {"unknown dltype", replaced("\"uint8\"", "\"complex64\"")},
        {"negative static dimension", replaced("[1,8]", "[1,-8]")},
        {"bad standin", good.substr(0, good.size() - 1) + ",\"standin\":{\"max_batch\":0}}"},
    };
    Module m;
    ASSERT_EQ(createRaw(good, 14, &m), 0);
    ASSERT_TRUE(m.defined());
    for (const Case& c : cases) {
        EXPECT_EQ(createRaw(c.text, 14, &m), graphrt::kMalformedGraph) << c.name;
        EXPECT_FALSE(m.defined()) << c.name;
    }
    EXPECT_EQ(createRaw(good, 1, &m), graphrt::kUnsupportedDevice);
    EXPECT_FALSE(m.defined());
}

TEST_F(StandInTest, BatchLimitsAndNames) {
    ModelSpec spec = twoInputModel();
    spec.maxBatch = 4;
    void* module = staticModel(spec);
    std::string name;
    uint32_t max = 0;
    EXPECT_EQ(Api::getMaxBatchSize(module, max), 0);
    EXPECT_EQ(max, 4u);
    EXPECT_EQ(Api::setBatchSize(module, 5, name), graphrt::kBatchOutOfRange);
    EXPECT_EQ(Api::setBatchSize(module, 0, name), graphrt::kBatchOutOfRange);
    int count = 0;
    EXPECT_EQ(Api::getInputCountPerBatch(module, "", count), graphrt::kUnknownModelName);  // nothing loaded yet
    ASSERT_EQ(Api::setBatchSize(module, 4, name), 0);
    EXPECT_EQ(Api::getInputCountPerBatch(module, name + "x", count), graphrt::kUnknownModelName);
    EXPECT_EQ(Api::getInputCountPerBatch(module, name, count), 0);

    Api::modelShape shapes = {{1, 3, 4, 4}, {1, 8}};
    EXPECT_EQ(Api::getMaxBatchSize(module, shapes, max), graphrt::kNotDynamic);
    EXPECT_EQ(Api::setInputShapes(module, shapes), graphrt::kNotDynamic);
}

TEST_F(StandInTest, DynamicShapesBudgetAndNames) {
    ModelSpec spec = twoInputModel();
    spec.inputs[0].shape = {1, 3, -1, -1};
    spec.outputs[0].shape = {1, -1};
    spec.elementBudget = 1000;
    void* module = dynamicModel(spec);
    std::string name;
    EXPECT_EQ(Api::setBatchSize(module, 1, name), graphrt::kShapesNotSet);

    // 1*3*4*4 + 1*8 = 56 elements a sample: 17 samples fit, 16 is the most.
    const Api::modelShape small = {{1, 3, 4, 4}, {1, 8}};
    const Api::modelShape large = {{1, 3, 8, 8}, {1, 8}};  // 200 elements: 5 fit
    uint32_t max = 0;
    EXPECT_EQ(Api::getMaxBatchSize(module, small, max), 0);
    EXPECT_EQ(max, 16u);
    EXPECT_EQ(Api::getMaxBatchSize(module, large, max), 0);
    EXPECT_EQ(max, 5u);
    EXPECT_EQ(Api::getMaxBatchSize(module, {{1, 3, 4}, {1, 8}}, max), graphrt::kShapeMismatch);
    EXPECT_EQ(Api::getMaxBatchSize(module, {{1, 3, 4, 4}}, max), graphrt::kShapeMismatch);

    ASSERT_EQ(Api::setInputShapes(module, large), 0);
    EXPECT_EQ(Api::setBatchSize(module, 6, name), graphrt::kBatchOutOfRange);
    ASSERT_EQ(Api::setBatchSize(module, 5, name), 0);
    const std::string first = name;
    ASSERT_EQ(Api::setBatchSize(module, 5, large, name), 0);
    EXPECT_EQ(name, first);  // same batch and shapes: same instance
    ASSERT_EQ(Api::setBatchSize(module, 5, small, name), 0);
    EXPECT_NE(name, first);
    EXPECT_EQ(name.find("fedcba9876543210fedcba9876543210::fedcba9876543210fedcba9876543210#b5#"), 0u);

    // Unknown output dimensions follow input 0; the input shapes are those set.
    std::vector<int64_t> shape;
    ASSERT_EQ(Api::getOutputShape(module, name, 0, shape), 0);
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 3}));
    Api::modelShape inputs;
    ASSERT_EQ(Api::getInputShapes(module, name, inputs), 0);
    EXPECT_EQ(inputs, small);
}

// The model address of a real name on device 0, 0 when it is not loaded.
uint64_t cardAddress(const std::string& realName) {
    uint64_t address = 0;
    return nydevrt_model_addr(0, realName.c_str(), &address) == 0 ? address : 0;
}

TEST_F(StandInTest, BatchSizeLoadsTheModelInstanceOnTheCard) {
    const ModelDir::Files files = dir.writeModel("card", twoInputModel());
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(createStatic(files, &first), 0);
    ASSERT_EQ(createStatic(files, &second), 0);  // the same model identity

    std::string b2, b3, again;
    ASSERT_EQ(Api::setBatchSize(first, 2, b2), 0);
    const uint64_t address = cardAddress(b2);
    ASSERT_NE(address, 0u);
    // Per-sample byte sizes: inputs 1x3x4x4 float32 and 1x8 uint8, outputs
    // 1x10 float16 and 1x5x4 int32.
    uint64_t record[5] = {};
    ASSERT_TRUE(nysim::readDevice(0, address, record, sizeof record));
    EXPECT_EQ(record[0], 2u | (2ull << 32));
    EXPECT_EQ(std::vector<uint64_t>(record + 1, record + 5), (std::vector<uint64_t>{192, 8, 20, 80}));

    ASSERT_EQ(Api::setBatchSize(first, 2, again), 0);  // the same name keeps its address
    EXPECT_EQ(again, b2);
    EXPECT_EQ(cardAddress(b2), address);
    EXPECT_EQ(nysim::liveBlocks().model, 1u);

    ASSERT_EQ(Api::setBatchSize(first, 3, b3), 0);  // the previous instance is unloaded
    EXPECT_EQ(cardAddress(b2), 0u);
    EXPECT_NE(cardAddress(b3), 0u);
    ASSERT_EQ(Api::setBatchSize(second, 3, again), 0);  // shared by both modules
    EXPECT_EQ(nysim::liveBlocks().model, 1u);
    release(first);
    EXPECT_NE(cardAddress(b3), 0u);
    release(second);
    EXPECT_EQ(cardAddress(b3), 0u);
    EXPECT_EQ(nysim::liveBlocks().model, 0u);
}

TEST_F(StandInTest, RefusedLoadKeepsTheLoadedInstance) {
    ModelSpec spec = twoInputModel();
    spec.inputs[0].shape = {1, 3, -1, -1};
    spec.outputs[0].shape = {1, -1};
    void* module = dynamicModel(spec);
    std::string name;
    ASSERT_EQ(Api::setBatchSize(module, 1, {{1, 3, 2, 2}, {1, 8}}, name), 0);
    struct Row {
        Api::modelShape shapes;
        int status;
    };
    const Row rows[] = {
        {{{1, 3, 0, 2}, {1, 8}}, graphrt::kDeviceLoadFailed},  // a sample of 0 bytes: the card refuses it
        {{{1, 3, 2147483647, 2147483647}, {1, 8}}, graphrt::kShapeMismatch},  // too large to size
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        std::string refused = "kept";
        EXPECT_EQ(Api::setBatchSize(module, 1, row.shapes, refused), row.status);
        EXPECT_EQ(refused, "");
        EXPECT_NE(cardAddress(name), 0u);
        int count = 0;
        EXPECT_EQ(Api::getInputCountPerBatch(module, name, count), 0);
        Api::modelShape shapes;
        ASSERT_EQ(Api::getInputShapes(module, name, shapes), 0);
        EXPECT_EQ(shapes, (Api::modelShape{{1, 3, 2, 2}, {1, 8}}));
        std::vector<int64_t> output;
        ASSERT_EQ(Api::getOutputShape(module, name, 0, output), 0);
        EXPECT_EQ(output, (std::vector<int64_t>{1, 3}));
    }
}

}  // namespace
