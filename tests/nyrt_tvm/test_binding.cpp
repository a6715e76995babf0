// The binding to the graph runtime, observed through the simulated graph
// runtime's journal: what each call passes, in which order, and what it
// makes of the answers.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tvm_test_support.h"

namespace {

using namespace nys_test;
using tvm::runtime::kDLInt;
using tvm::runtime::kHandle;
using tvm::runtime::kObjectHandle;
using tvm::runtime::kStr;
using tvm::runtime::PackedFunc;

// Adds no members of its own; every test below gets its setup from GraphRuntimeTest.
class BindingTest : public GraphRuntimeTest {};

// Reads back the string inside an expression that the simulated runtime recorded as a StringImm,
// so that map values, graph texts and parameter blobs can be compared as plain std::string.
std::string text(const Expr& e) { return dynamic_cast<const StringImm*>(e.get())->value; }

// Collects the type code of each recorded argument in call order, so that a test can check a
// call's whole signature against one vector.
std::vector<int> kinds(const graphrt::Call& call) {
    std::vector<int> out;
    for (const auto& arg : call.args) out.push_back(arg.type_code());
    return out;
}

// Initialising twice and building a model after each initialisation must still leave exactly one
// accelerator registration in the simulated runtime.
TEST_F(BindingTest, RegistersTheAcceleratorOnce) {
    Creator::initTvmRuntime();
    staticModel(twoInputModel());
    Creator::initTvmRuntime();
    staticModel(twoInputModel());
    EXPECT_EQ(graphrt::registrationCount(), 1u);
}

TEST_F(BindingTest, StaticCreateArgumentsAndParameterMap) {
    const ModelDir::Files files = dir.writeModel("static", twoInputModel());
    // The loop runs the same checks once without a hardware config (null) and once with a JSON
    // one, because only the second adds the hwconfig_json key to the parameter map.
    for (const char* hw : {static_cast<const char*>(nullptr), "{\"cores\":2}"}) {
        // The journal is cleared on each pass so that journalNames sees only this creation's three
        // calls, in order.
        graphrt::clearJournal();
        void* module = nullptr;
        ASSERT_EQ(createStatic(files, &module, hw, "id"), 0);
        EXPECT_EQ(graphrt::journalNames(),
                  (std::vector<std::string>{"LoadFromFile", "tvm.graph_runtime.create", "load_params"}));

        const graphrt::Call load = lastCall("LoadFromFile");
        EXPECT_EQ(static_cast<std::string>(load.args.at(0)), files.lib);
        // The library path goes first and the second LoadFromFile argument is always passed as an
        // empty string.
        EXPECT_EQ(static_cast<std::string>(load.args.at(1)), "");

        const graphrt::Call create = lastCall("tvm.graph_runtime.create");
        // Seven arguments are expected: the graph text, two object handles (the loaded module at
        // index 1 and the parameter map at index 2), an int, a handle, and two more ints whose
        // fixed values are checked below.
        EXPECT_EQ(kinds(create), (std::vector<int>{kStr, kObjectHandle, kObjectHandle, kDLInt, kHandle, kDLInt, kDLInt}));
        EXPECT_EQ(static_cast<std::string>(create.args[0]), readAll(files.graph));
        EXPECT_EQ(static_cast<int64_t>(create.args[3]), 0);
        EXPECT_EQ(static_cast<int64_t>(create.args[5]), 14);
        EXPECT_EQ(static_cast<int64_t>(create.args[6]), 0);
        const Map<std::string, Expr> params = create.args[2];
        if (hw == nullptr) {
            EXPECT_EQ(params.keys(), std::vector<std::string>{"model_name"});
        } else {
            EXPECT_EQ(params.keys(), (std::vector<std::string>{"hwconfig_json", "model_name"}));
            EXPECT_EQ(text(params.at("hwconfig_json")), hw);
        }
        // For a static model with id "id" the name is "id:0:id"; the dynamic test below expects
        // "id::id" for the same id.
        EXPECT_EQ(text(params.at("model_name")), "id:0:id");
    }
}

// Two segments give two LoadFromFile calls, then a single dynamic_create2 that takes arrays in
// place of the single graph and module, then a single load_params.
TEST_F(BindingTest, DynamicCreateArgumentsAndParameterMap) {
    const std::vector<ModelDir::Files> files = {dir.writeModel("seg0", twoInputModel()),
                                                dir.writeModel("seg1", twoInputModel())};
    for (const char* hw : {static_cast<const char*>(nullptr), "{}"}) {
        graphrt::clearJournal();
        void* module = nullptr;
        ASSERT_EQ(createDynamic(files, &module, hw, "id"), 0);
        EXPECT_EQ(graphrt::journalNames(), (std::vector<std::string>{"LoadFromFile", "LoadFromFile",
                                                                     "tvm.graph_runtime.dynamic_create2", "load_params"}));
        const graphrt::Call create = lastCall("tvm.graph_runtime.dynamic_create2");
        EXPECT_EQ(kinds(create),
                  (std::vector<int>{kObjectHandle, kObjectHandle, kObjectHandle, kDLInt, kHandle, kDLInt, kDLInt}));
        // Holds one graph text per segment, in segment order, so index 1 must match seg1's graph
        // file.
        const Array<Expr> graphs = create.args[0];
        ASSERT_EQ(graphs.size(), 2u);
        EXPECT_EQ(text(graphs[1]), readAll(files[1].graph));
        EXPECT_EQ(create.args[1].AsObjectRef<Array<Module>>().size(), 2u);
        const Map<std::string, Expr> params = create.args[2];
        std::vector<std::string> keys = {"model_name", "shape_ranges", "shared_params"};
        // hwconfig_json goes in front even for "{}", so an empty JSON object still counts as a
        // config; only a null pointer leaves the key out.
        if (hw != nullptr) keys.insert(keys.begin(), "hwconfig_json");
        EXPECT_EQ(params.keys(), keys);
        EXPECT_EQ(text(params.at("model_name")), "id::id");
        EXPECT_EQ(text(params.at("shape_ranges")), "[[1,3,4,4],[1,3,8,8]]");
        EXPECT_EQ(text(params.at("shared_params")), "shared");

        // The parameter blobs also travel as one array with one entry per segment, and entry 0 is
        // seg0's params file.
        const Array<Expr> blobs = lastCall("load_params").args.at(0);
        ASSERT_EQ(blobs.size(), 2u);
        EXPECT_EQ(text(blobs[0]), readAll(files[0].params));
    }
}

TEST_F(BindingTest, ParameterBlobReachesLoadParamsWhole) {
    const ModelDir::Files files = dir.writeModel("blob", twoInputModel());
    const std::string blob = readAll(files.params);
    // The check is only meaningful if the blob really contains a NUL byte, so the test refuses to
    // run on a blob without one.
    ASSERT_NE(blob.find('\0'), std::string::npos);
    void* module = nullptr;
    ASSERT_EQ(createStatic(files, &module), 0);
    const graphrt::Call load = lastCall("load_params");
    ASSERT_EQ(kinds(load), (std::vector<int>{kObjectHandle, kHandle}));
    const Array<Expr> blobs = load.args[0];
    ASSERT_EQ(blobs.size(), 1u);
    // Comparing sizes first turns a blob cut off at its first NUL into a plain length mismatch
    // before the full comparison.
    EXPECT_EQ(text(blobs[0]).size(), blob.size());
    EXPECT_EQ(text(blobs[0]), blob);
}

TEST_F(BindingTest, FailedCreationHandsOutNoModule) {
    ModelDir::Files files = dir.writeModel("bad", twoInputModel());
    // A truncated JSON graph makes the create call fail with kMalformedGraph, so load_params is
    // never reached; lastCall returns an empty function name for a call that never happened.
    files.graph = dir.write("bad.json", "{\"nodes\": [");
    void* module = nullptr;
    EXPECT_EQ(createStatic(files, &module), graphrt::kMalformedGraph);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(lastCall("load_params").function, "");

    // A failure injected at the last step shows that creation passes the runtime's status (77)
    // straight back and still hands out no module.
    graphrt::failStatus("load_params", 77);
    EXPECT_EQ(createStatic(dir.writeModel("good", twoInputModel()), &module), 77);
    EXPECT_EQ(module, nullptr);

    // The graph runtime's own exceptions leave creation.
    files = dir.writeModel("nolib", twoInputModel());
    // A missing library file and a directory both make the simulated LoadFromFile throw, and
    // createStatic lets that exception through instead of turning it into a status.
    files.lib = dir.path() + "/missing.so";
    EXPECT_THROW(createStatic(files, &module), std::runtime_error);
    files.lib = dir.path();  // a folder is no library either
    EXPECT_THROW(createStatic(files, &module), std::runtime_error);
}

TEST_F(BindingTest, ArgumentOrders) {
    void* module = staticModel(twoInputModel());
    std::string name;
    // setBatchSize fills in the real name that the name-taking calls below pass on.
    ASSERT_EQ(Api::setBatchSize(module, 2, name), 0);
    void* dynamic = dynamicModel(twoInputModel());
    const Api::modelShape shapes = {{1, 3, 4, 4}, {1, 8}};

    int count = 0;
    uint32_t max = 0;
    int64_t size = 0;
    DLDataType type{};
    std::vector<int64_t> list;
    Api::modelShape lists;
    std::string dynName;
    // Each case names the one runtime function an Api call must reach and the exact argument kinds
    // it must pass; every expected list ends with a kHandle argument.
    struct Case {
        const char* function;
        std::function<int()> call;
        std::vector<int> kinds;
    };
    // get_max_batchsize and set_batch_size each appear twice: the dynamic model's variant adds the
    // shapes as a leading object handle, and set_batch_size puts the batch size after the shapes.
    const std::vector<Case> cases = {
        {"get_module_input_num", [&] { return Api::getInputCountPerBatch(module, name, count); }, {kStr, kHandle}},
        {"get_output_num", [&] { return Api::getOutputCountPerBatch(module, count); }, {kHandle}},
        {"get_max_batchsize", [&] { return Api::getMaxBatchSize(module, max); }, {kHandle}},
        {"get_max_batchsize", [&] { return Api::getMaxBatchSize(dynamic, shapes, max); }, {kObjectHandle, kHandle}},
        {"set_input_shape", [&] { return Api::setInputShapes(dynamic, shapes); }, {kObjectHandle, kHandle}},
        {"set_batch_size", [&] { return Api::setBatchSize(dynamic, 3, shapes, dynName); },
         {kObjectHandle, kDLInt, kHandle}},
        {"set_batch_size", [&] { return Api::setBatchSize(module, 2, name); }, {kDLInt, kHandle}},
        {"get_input_shapes", [&] { return Api::getInputShapes(module, name, lists); }, {kStr, kHandle}},
        {"get_module_input_bytes", [&] { return Api::getInputSizes(module, name, list); }, {kStr, kHandle}},
        {"get_input_dims", [&] { return Api::getInputDims(module, list); }, {kHandle}},
        {"get_output_shape", [&] { return Api::getOutputShape(module, name, 1, list); }, {kDLInt, kStr, kHandle}},
        {"get_output_core_shapes", [&] { return Api::getOutputCoreShapes(module, name, 1, lists); },
         {kDLInt, kStr, kHandle}},
        {"get_align_output_bytes", [&] { return Api::getAlignOutputSize(module, name, 1, size); },
         {kDLInt, kStr, kHandle}},
        {"get_module_input_dtype", [&] { return Api::getInputDataType(module, name, 1, type); },
         {kDLInt, kStr, kHandle}},
        {"get_output_dtype", [&] { return Api::getOutputDataType(module, 1, type); }, {kDLInt, kHandle}},
    };
    // Every case must succeed and produce exactly one journaled runtime call of the expected
    // function and kinds.
    for (const Case& c : cases) {
        graphrt::clearJournal();
        EXPECT_EQ(c.call(), 0) << c.function;
        const std::vector<graphrt::Call> calls = graphrt::journal();
        ASSERT_EQ(calls.size(), 1u) << c.function;
        EXPECT_EQ(calls[0].function, c.function);
        EXPECT_EQ(kinds(calls[0]), c.kinds) << c.function;
        // Only the (int, string, handle) signatures get this check, which pins index 1 before the
        // real name for the four such calls.
        if (c.kinds.size() == 3 && c.kinds[0] == kDLInt && c.kinds[1] == kStr) {
            EXPECT_EQ(static_cast<int64_t>(calls[0].args[0]), 1) << c.function;  // index first, then the name
            EXPECT_EQ(static_cast<std::string>(calls[0].args[1]), name) << c.function;
        }
    }
}

TEST_F(BindingTest, AnswersAreConvertedAndAppended) {
    ModelSpec spec = twoInputModel();
    // Splitting across two cores is what gives output 1 the two core shapes checked below.
    spec.coreSplit = 2;
    void* module = staticModel(spec);
    std::string name = "old";
    ASSERT_EQ(Api::setBatchSize(module, 2, name), 0);
    // The previous content "old" is replaced, not appended to, and the batch size shows up as the
    // "#b2" suffix.
    EXPECT_EQ(name, "0123456789abcdef0123456789abcdef:0:0123456789abcdef0123456789abcdef#b2");

    int count = 0;
    EXPECT_EQ(Api::getInputCountPerBatch(module, name, count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Api::getOutputCountPerBatch(module, count), 0);
    EXPECT_EQ(count, 2);
    uint32_t max = 0;
    EXPECT_EQ(Api::getMaxBatchSize(module, max), 0);
    EXPECT_EQ(max, 16u);

    // The list starts with -1 so that the result can be seen appended after it rather than written
    // over it.
    std::vector<int64_t> list = {-1};
    EXPECT_EQ(Api::getInputSizes(module, name, list), 0);
    EXPECT_EQ(list, (std::vector<int64_t>{-1, 192, 8}));  // appended
    list.clear();
    EXPECT_EQ(Api::getInputDims(module, list), 0);
    // One rank per input: 4 for {1,3,4,4} and 2 for {1,8}, the same shapes getInputShapes returns
    // below.
    EXPECT_EQ(list, (std::vector<int64_t>{4, 2}));
    list.clear();
    EXPECT_EQ(Api::getOutputShape(module, name, 1, list), 0);
    EXPECT_EQ(list, (std::vector<int64_t>{1, 5, 4}));
    Api::modelShape lists;
    EXPECT_EQ(Api::getInputShapes(module, name, lists), 0);
    EXPECT_EQ(lists, (Api::modelShape{{1, 3, 4, 4}, {1, 8}}));
    lists.clear();
    EXPECT_EQ(Api::getOutputCoreShapes(module, name, 1, lists), 0);
    // The two core shapes split the middle 5 of output 1's shape {1,5,4} into 3 and 2.
    EXPECT_EQ(lists, (Api::modelShape{{1, 3, 4}, {1, 2, 4}}));
    int64_t size = 0;
    EXPECT_EQ(Api::getAlignOutputSize(module, name, 0, size), 0);
    EXPECT_EQ(size, 64);
    DLDataType type{};
    EXPECT_EQ(Api::getInputDataType(module, name, 1, type), 0);
    // These are DLPack type codes: code 1 with 8 bits is an unsigned 8-bit input, and code 2 with
    // 16 bits below is a 16-bit float output.
    EXPECT_EQ(type.code, 1);
    EXPECT_EQ(type.bits, 8);
    EXPECT_EQ(Api::getOutputDataType(module, 0, type), 0);
    EXPECT_EQ(type.code, 2);
    EXPECT_EQ(type.bits, 16);

    // A status of the graph runtime comes back with its text.
    list.clear();
    // getOutputCountPerBatch reported 2 outputs, so index 2 is past the end; the status passes
    // through and nothing is appended.
    const int status = Api::getOutputShape(module, name, 2, list);
    EXPECT_EQ(status, graphrt::kIndexOutOfRange);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Creator::tvmErrorCodeToString(status), "index out of range");
}

TEST_F(BindingTest, RealNameIsReplacedWhateverTheStatus) {
    void* module = staticModel(twoInputModel());
    std::string name = "before";
    // The injected status makes set_batch_size fail while the name is still written.
    graphrt::failStatus("set_batch_size", 5);
    EXPECT_EQ(Api::setBatchSize(module, 2, name), 5);
    EXPECT_EQ(name, "");  // the empty answer of a failed call replaces it too
    graphrt::clearFaults();
    // An out-of-range batch is rejected by the runtime itself and the name is overwritten with an
    // empty answer again.
    EXPECT_EQ(Api::setBatchSize(module, 100, name), graphrt::kBatchOutOfRange);
    EXPECT_EQ(name, "");
    // A successful call afterwards writes a fresh name carrying the new batch size.
    EXPECT_EQ(Api::setBatchSize(module, 1, name), 0);
    EXPECT_NE(name.find("#b1"), std::string::npos);
}

// Each function is made to answer with a value of another type, covering a string answer, a count
// and a list; the conversion throws rather than returning a status.
TEST_F(BindingTest, AnswerOfTheWrongKindThrows) {
    void* module = staticModel(twoInputModel());
    std::string name;
    int count = 0;
    graphrt::wrongKind("set_batch_size");
    graphrt::wrongKind("get_output_num");
    graphrt::wrongKind("get_input_dims");
    EXPECT_THROW(Api::setBatchSize(module, 1, name), std::runtime_error);
    EXPECT_THROW(Api::getOutputCountPerBatch(module, count), std::runtime_error);
    std::vector<int64_t> dims;
    EXPECT_THROW(Api::getInputDims(module, dims), std::runtime_error);
}

TEST_F(BindingTest, DimensionsPassAs32BitIntegers) {
    void* dynamic = dynamicModel(twoInputModel());
    // 2147483653 is 2^31 + 5, one of the few values above the int32 range a dimension might take.
    const Api::modelShape shapes = {{1, 3, 2147483653LL, 4}, {1, 8}};
    EXPECT_EQ(Api::setInputShapes(dynamic, shapes), graphrt::kShapeMismatch);  // the card sees a negative size
    const Array<Array<Integer>> passed = lastCall("set_input_shape").args.at(0);
    // Cut to 32 bits, 2147483653 - 4294967296 = -2147483643, while the next dimension, 4, passes
    // unchanged.
    EXPECT_EQ(static_cast<int64_t>(passed[0][2]), -2147483643LL);
    EXPECT_EQ(static_cast<int64_t>(passed[0][3]), 4);
}

TEST_F(BindingTest, MissingFunctionsAreNotCalled) {
    void* module = staticModel(twoInputModel());
    const ModelDir::Files files = dir.writeModel("missing", twoInputModel());
    int count = 0;

    // A null handle, and a module without the function (a library module).
    EXPECT_EQ(Api::getOutputCountPerBatch(nullptr, count), -1);
    // A plain library module has no get_output_num, so the lookup fails with -1 instead of calling
    // anything.
    Module lib = Module::LoadFromFile(files.lib);
    EXPECT_EQ(Api::getOutputCountPerBatch(&lib, count), -1);

    // A global function missing from the registry.
    const PackedFunc create = *Registry::Get("tvm.graph_runtime.create");
    ASSERT_TRUE(Registry::Remove("tvm.graph_runtime.create"));
    graphrt::clearJournal();
    void* none = nullptr;
    const int status = createStatic(files, &none);
    // It is re-registered before any check, so a failing assertion cannot leave the registry
    // without it for later code.
    Registry::Register("tvm.graph_runtime.create").set_body(create);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(none, nullptr);
    // The lookup of the missing create function fails after the library load and before any call,
    // so load_params never runs.
    EXPECT_EQ(graphrt::journalNames(), std::vector<std::string>{"LoadFromFile"});

    // One log line is written for each failed lookup: two for get_output_num (null handle and
    // library module) and one for the removed create function.
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Graph runtime function get_output_num is not available.\n",
                                                  "Graph runtime function get_output_num is not available.\n",
                                                  "Graph runtime function tvm.graph_runtime.create is not available.\n"}));
    EXPECT_EQ(Api::getOutputCountPerBatch(module, count), 0);  // the re-registered function works
    (void)module;
}

}  // namespace
