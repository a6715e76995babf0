// The model C API over model files: identities, missing files (and files
// without a free descriptor) and suite descriptions, argument checks, what each state allows, batch sizes,
// dynamic shapes, the queries' answers and graph-runtime faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "model_test_support.h"

namespace {

using namespace nys_test;

// Gives these tests their own suite name over ModelTest, whose TearDown destroys every model,
// graph, op and buffer the helpers registered.
class ModelApi : public ModelTest {};

// Reads the model name that the last journaled call of createFunction received: its third argument
// is a map whose "model_name" entry holds a string.
std::string modelNameOf(const char* createFunction) {
    const graphrt::Call create = lastCall(createFunction);
    const Map<std::string, Expr> params = create.args.at(2);
    return dynamic_cast<const StringImm*>(params.at("model_name").get())->value;
}

// Shows that two creates from the same files give the same name, that the hardware file's text
// (not its path) changes it, and that the digest covers lib, graph and params in that order.
TEST_F(ModelApi, StaticIdentityCoversTheFilesInOrder) {
    const ModelDir::Files f = dir.writeModel("a", twoInputModel());
    const std::string hwText = "{\"cores\":2}";
    const std::string hw = dir.write("hw.json", hwText);
    nyrtModel* m1 = nullptr;
    nyrtModel* m2 = nullptr;
    nyrtModel* m3 = nullptr;
    ASSERT_EQ(create(f, &m1), 0u);
    // The digest of the lib, graph and params contents without hardware text; the name repeats it
    // on both sides of ":0:".
    const std::string id = staticId(f);
    EXPECT_EQ(modelNameOf("tvm.graph_runtime.create"), id + ":0:" + id);
    ASSERT_EQ(create(f, &m2), 0u);
    EXPECT_EQ(modelNameOf("tvm.graph_runtime.create"), id + ":0:" + id);
    // hw is the path of a file, while the expected identity below is built from its contents
    // hwText.
    ASSERT_EQ(create(f, &m3, hw.c_str()), 0u);
    const std::string withHw = staticId(f, hwText);
    EXPECT_NE(withHw, id);
    EXPECT_EQ(modelNameOf("tvm.graph_runtime.create"), withHw + ":0:" + withHw);
    // The same contents in graph, lib, params order give another digest, so the order of the files
    // is part of the identity.
    EXPECT_NE(id, md5::digestString(readAll(f.graph) + readAll(f.lib) + readAll(f.params)));
}

// A suite's identity digests the concatenated per-module digests and then, when a hardware file is
// given, the digest of its text rather than the raw text used in the static case; the name joins
// it twice with "::".
TEST_F(ModelApi, DynamicIdentityIsTheDigestOfModuleDigests) {
    const ModelDir::Files s0 = dir.writeModel("seg0", twoInputModel());
    const ModelDir::Files s1 = dir.writeModel("seg1", twoInputModel());
    const std::string hwText = "{\"cores\":4}";
    const std::string hw = dir.write("hw.json", hwText);
    const std::string d0 = md5::digestString(readAll(s0.lib) + readAll(s0.graph) + readAll(s0.params));
    const std::string d1 = md5::digestString(readAll(s1.lib) + readAll(s1.graph) + readAll(s1.params));
    struct Row {
        std::vector<ModelDir::Files> modules;
        bool withHw;
        std::string identity;
    };
    const Row rows[] = {
        {{s0, s1}, false, md5::digestString(d0 + d1)},
        {{s0, s1}, true, md5::digestString(d0 + d1 + md5::digestString(hwText))},
        {{}, false, md5::digestString("")},
        {{}, true, md5::digestString(md5::digestString(hwText))},
    };
    // n numbers the suite files, so each row writes a description of its own.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n);
        const std::string suite = dir.writeSuite("suite" + std::to_string(n++) + ".json", "seg", row.modules);
        nyrtModel* model = nullptr;
        // The stand-in refuses a model without modules, after it got the name.
        EXPECT_EQ(createDynamic(suite, &model, row.withHw ? hw.c_str() : nullptr), row.modules.empty() ? 301007u : 0u);
        EXPECT_EQ(modelNameOf("tvm.graph_runtime.dynamic_create2"), row.identity + "::" + row.identity);
    }
}

// A suite path with no slash has no folder part, so its module files are opened by bare name,
// relative to the working folder.
TEST_F(ModelApi, SuitePathWithoutSlashResolvesInTheWorkingFolder) {
    const std::string suite = dir.writeSuite("here.json", "seg", {dir.writeModel("seg0", twoInputModel())});
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    nyrtModel* model = nullptr;
    const nyrtErr ret = createDynamic("here.json", &model);
    // The working folder is restored before any result is checked, so a failing expectation cannot
    // leave later tests running inside the model folder.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(ret, 0u);
    // The first module's lib reaches LoadFromFile as written in the suite, with no folder
    // prefixed.
    EXPECT_EQ(lastCall("LoadFromFile").args.at(0).operator std::string(), "seg0.so");
}

// Each of the four files is swapped in turn for an empty file and for a missing path; every
// attempt answers 301006, leaves the model null and logs the message of that kind of file.
TEST_F(ModelApi, MissingOrEmptyFilesAreRefused) {
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    const std::string empty = dir.write("empty", "");
    const std::string missing = dir.path() + "/missing";
    const std::string hw = dir.write("hw.json", "{}");
    struct Row {
        int which;  // 0 graph, 1 params, 2 lib, 3 hw
        const char* message;
    };
    const Row rows[] = {{0, "Can't find input model's graph file: "},
                        {1, "Can't find input model's params file: "},
                        {2, "Can't find input model's lib file: "},
                        {3, "Can't find hw config file: "}};
    // Counted before the refused creates, to show afterwards that none of them keeps a block.
    const uint64_t before = nysim::liveBlocks().total();
    for (const Row& row : rows) {
        // The reason of a failed open follows the path; an empty file has none.
        for (const std::string& bad : {empty, missing}) {
            SCOPED_TRACE(std::to_string(row.which) + " " + bad);
            // Indexed like Row::which; nyrtCreateModel takes its paths in lib, graph, params, hw
            // order, so files[2] is passed first.
            std::string files[4] = {good.graph, good.params, good.lib, hw};
            files[row.which] = bad;
            // Cleared per attempt, so logged() sees only this attempt's records.
            nysim::clearLogs();
            nyrtModel* model = nullptr;
            EXPECT_EQ(nyrtCreateModel(files[2].c_str(), files[0].c_str(), files[1].c_str(), files[3].c_str(), &model),
                      301006u);
            EXPECT_EQ(model, nullptr);
            // A missing path ends with ": " and the ENOENT text; an empty file's record ends right
            // after the path, followed by the newline.
            const std::string why = bad == missing ? std::string(": ") + std::strerror(ENOENT) : "";
            EXPECT_TRUE(logged(row.message + bad + why + "\n")) << ::testing::PrintToString(rtLogs());
        }
    }
    EXPECT_EQ(nysim::liveBlocks().total(), before);
    // A folder is no model file either.
    nysim::clearLogs();
    nyrtModel* model = nullptr;
    // The folder is passed as the graph file; the open fails with EISDIR, and that reason follows
    // the path in the record.
    EXPECT_EQ(nyrtCreateModel(good.lib.c_str(), dir.path().c_str(), good.params.c_str(), nullptr, &model), 301006u);
    EXPECT_TRUE(logged("Can't find input model's graph file: " + dir.path() + ": " + std::strerror(EISDIR) + "\n"))
        << ::testing::PrintToString(rtLogs());
}

// Every descriptor this process may open taken, its soft limit on them
// lowered to at most kLimit for the time (so that taking them is quick),
// until released: an open then fails with EMFILE.
class DescriptorsTaken {
public:
    // The soft limit the constructor lowers to, so the loop below opens at most this many
    // descriptors; it also sizes taken_.
    static constexpr rlim_t kLimit = 256;

    DescriptorsTaken() {
        // When the limit cannot be read, or below when it cannot be set, nothing is taken and
        // full() stays false.
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        // An unlimited or larger soft limit is cut to kLimit; a smaller one is kept as it is, and
        // the hard limit is never touched.
        if (lowered.rlim_cur == RLIM_INFINITY || lowered.rlim_cur > kLimit) lowered.rlim_cur = kLimit;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        taken_.reserve(kLimit);
        for (;;) {
            // Each open takes a free descriptor on /dev/null; O_CLOEXEC keeps them out of any
            // program this process would execute.
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // Only EMFILE counts as full; any other failure leaves full() false, so the test's
                // assertion stops the row.
                full_ = errno == EMFILE;
                return;
            }
            taken_.push_back(fd);
        }
    }
    // The destructor releases too, so an ASSERT that leaves the test early still gives the
    // descriptors and the limit back.
    ~DescriptorsTaken() { release(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    // True when the next open fails with EMFILE.
    bool full() const { return full_; }
    // Closes every taken descriptor and restores the saved limit; it may run twice, since the
    // second run finds nothing taken and nothing lowered.
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        full_ = false;
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    // The limits as they were before lowering, restored by release().
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> taken_;
};

// A model file that is there but cannot be opened, no descriptor being free:
// the load answers 301006 and the log says why after the path (both the
// read's line and the load's); once descriptors are free the same load works.
TEST_F(ModelApi, FileWithoutAFreeDescriptorSaysWhy) {
    // The model files and the suite are written before any descriptor is taken, since writing them
    // needs descriptors.
    const ModelDir::Files files = dir.writeModel("fd", twoInputModel());
    const std::string suite = dir.writeSuite("fd.suite.json", "fd", {files});
    struct Row {
        const char* name;
        std::function<nyrtErr(nyrtModel**)> create;
        std::string path;  // the first file the load opens
        std::string message;
    };
    const Row rows[] = {
        {"static", [&](nyrtModel** m) { return create(files, m); }, files.graph,
         "Can't find input model's graph file: "},
        {"dynamic", [&](nyrtModel** m) { return createDynamic(suite, m); }, suite,
         "Can't find model suite config json file: "},
    };
    // The reason text both records end with.
    const std::string why = std::strerror(EMFILE);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        nyrtModel* model = nullptr;
        // Taken per row, after the logs are cleared, so each create meets a full descriptor table.
        DescriptorsTaken taken;
        // Without a full table the create would succeed; the ASSERT leaves the test and the
        // destructor releases.
        ASSERT_TRUE(taken.full()) << "no descriptor limit to meet";
        const nyrtErr ret = row.create(&model);
        // Released before the checks, so gtest and the retry below have descriptors to use.
        taken.release();
        EXPECT_EQ(ret, 301006u);
        EXPECT_EQ(model, nullptr);
        // Two records name the path: the create's message with ": " before the reason, and the
        // reader's "failed to open" line with " : " before it.
        EXPECT_TRUE(logged(row.message + row.path + ": " + why + "\n")) << ::testing::PrintToString(rtLogs());
        EXPECT_TRUE(logged("failed to open " + row.path + " : " + why + "\n")) << ::testing::PrintToString(rtLogs());
        // The same call now succeeds; create and createDynamic register the model, so TearDown
        // destroys it.
        EXPECT_EQ(row.create(&model), 0u);
        EXPECT_NE(model, nullptr);
    }
}

// Every broken suite description answers 301006, leaves the model null and logs the check it
// failed.
TEST_F(ModelApi, SuiteDescriptionsAreChecked) {
    const ModelDir::Files seg = dir.writeModel("seg0", twoInputModel());
    // Every key a valid description needs except module_num and the module entries; rows add
    // those, breaking one thing at a time.
    const std::string head = "\"module_name\":\"seg\",\"shape_ranges\":\"[]\",\"shared_params\":\"\"";
    // A module entry lists three file names; the "missing module file" row puts nope.json third
    // and gets the graph file message, so the third is the graph.
    const std::string entry = "\"seg0\":[\"seg0.so\",\"seg0.params\",\"seg0.json\"]";
    struct Row {
        const char* name;
        std::string json;
        std::string message;
    };
    // Malformed text and a JSON array get this same message.
    const std::string notObject = "Failed to create Model: model suite config is not a JSON object.\n";
    const std::string badEntry = "Failed to create Model: config seg0 should exist and must be an array of three strings.\n";
    // module_num 2.0 is refused as not an int, and module_num 2 with only seg0 asks for seg1: an
    // entry's key is module_name followed by the module's index.
    const Row rows[] = {
        {"malformed", "{\"module_name\":", notObject},
        {"array", "[1,2]", notObject},
        {"no module_name", "{\"module_num\":1,\"shape_ranges\":\"\",\"shared_params\":\"\"," + entry + "}",
         "Failed to create Model: config module_name should exist and must be string.\n"},
        {"module_num 2.0", "{" + head + ",\"module_num\":2.0," + entry + "}",
         "Failed to create Model: config module_num should exist and must be int.\n"},
        {"no shape_ranges", "{\"module_name\":\"seg\",\"module_num\":1,\"shared_params\":\"\"," + entry + "}",
         "Failed to create Model: config shape_ranges should exist and must be string.\n"},
        {"shared_params not a string",
         "{\"module_name\":\"seg\",\"module_num\":1,\"shape_ranges\":\"\",\"shared_params\":3," + entry + "}",
         "Failed to create Model: config shared_params should exist and must be string.\n"},
        {"missing key", "{" + head + ",\"module_num\":1}", badEntry},
        {"two strings", "{" + head + ",\"module_num\":1,\"seg0\":[\"seg0.so\",\"seg0.params\"]}", badEntry},
        {"not strings", "{" + head + ",\"module_num\":1,\"seg0\":[\"seg0.so\",1,\"seg0.json\"]}", badEntry},
        {"missing module file", "{" + head + ",\"module_num\":1,\"seg0\":[\"seg0.so\",\"seg0.params\",\"nope.json\"]}",
         "Can't find input model's graph file: " + dir.path() + "/nope.json: " + std::strerror(ENOENT) + "\n"},
        {"second module missing", "{" + head + ",\"module_num\":2," + entry + "}",
         "Failed to create Model: config seg1 should exist and must be an array of three strings.\n"},
    };
    // The refused descriptions must free all they allocated, which the count after the loop
    // checks.
    const uint64_t before = nysim::liveBlocks().total();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        // Each row overwrites the same suite.json.
        const std::string suite = dir.write("suite.json", row.json);
        nyrtModel* model = nullptr;
        EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nullptr, &model), 301006u);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(logged(row.message)) << ::testing::PrintToString(rtLogs());
    }
    EXPECT_EQ(nysim::liveBlocks().total(), before);
    // Missing suite and hardware configuration files.
    nyrtModel* model = nullptr;
    const std::string nope = dir.path() + "/nope";
    // A suite path that does not exist gets the suite config message with the ENOENT reason.
    EXPECT_EQ(nyrtCreateDynamicModel(nope.c_str(), nullptr, &model), 301006u);
    const std::string missing = std::string(": ") + std::strerror(ENOENT) + "\n";
    EXPECT_TRUE(logged("Can't find model suite config json file: " + nope + missing));
    const std::string suite = dir.writeSuite("ok.json", "seg", {seg});
    // A missing hardware file on a dynamic create logs the json file message, not the hw config
    // one the static create uses.
    EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nope.c_str(), &model), 301006u);
    EXPECT_TRUE(logged("Can't find input model's json file: " + nope + missing));
}

// Every refused argument answers 301002 and logs the guard's condition text.
TEST_F(ModelApi, ArgumentChecks) {
    nyrtModel* model = staticModel(twoInputModel());
    nyrtModel* set = model;
    const ModelDir::Files f = dir.writeModel("args", twoInputModel());
    // A non-null *model is refused before any file is read, and the caller's pointer is left as it
    // was.
    EXPECT_EQ(nyrtCreateModel(f.lib.c_str(), f.graph.c_str(), f.params.c_str(), nullptr, &set), 301002u);
    EXPECT_EQ(set, model);
    EXPECT_TRUE(logged("Invalid parameter: NULL == (*model)"));
    EXPECT_EQ(nyrtCreateModel(nullptr, f.graph.c_str(), f.params.c_str(), nullptr, &set), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: NULL != modLib && NULL != modGraph && NULL != modParam && NULL != model"));
    EXPECT_EQ(nyrtCreateDynamicModel(nullptr, nullptr, &set), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: NULL != modSuitesConfig && NULL != model"));
    // logged() searches every record since the last clear, so the earlier identical message is
    // cleared to show this call logs it again.
    nysim::clearLogs();
    // A graph file passed as the suite; the non-null *model check answers before the file is
    // looked at.
    EXPECT_EQ(nyrtCreateDynamicModel(f.graph.c_str(), nullptr, &set), 301002u);
    EXPECT_EQ(set, model);
    EXPECT_TRUE(logged("Invalid parameter: NULL == (*model)"));

    uint32_t n = 0;
    uint64_t u = 0;
    nybaseShape shape{};
    nybaseDType type{};
    nyrtModel* gone = staticModel(twoInputModel(), "gone");
    destroy(gone);
    // destroy() leaves the box readable with a null ptr_, so the rows using it reach the
    // model->ptr_ part of the guards.
    nyrtModel& empty = *gone;  // a destroyed model's box
    struct Row {
        const char* name;
        std::function<nyrtErr()> call;
        const char* message;
    };
    // Each row fails one part of its guard: a null out pointer, a null model or a destroyed box;
    // the logged text names the whole condition whichever part failed.
    const Row rows[] = {
        {"batch", [&] { return nyrtSetModelBatchSize(model, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != batchSize"},
        {"get batch", [&] { return nyrtGetModelBatchSize(&empty, &n); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != batchSize"},
        {"max", [&] { return nyrtGetModelMaxBatchSize(nullptr, &n); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != batchSize"},
        {"dyn max", [&] { return nyrtGetDynamicModelMaxBatchSize(model, &shape, 1, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != batchSize"},
        {"shape", [&] { return nyrtSetDynamicModelInputShape(model, &shape, 0); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && 0 != count && NULL != shapes"},
        {"in count", [&] { return nyrtGetModelInputCount(model, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != inCount"},
        {"out count", [&] { return nyrtGetModelOutputCount(model, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != outCount"},
        {"in shape", [&] { return nyrtGetModelInputShapeByIndex(model, 0, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != shape"},
        {"out shape", [&] { return nyrtGetModelOutputShapeByIndex(&empty, 0, &shape); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != shape"},
        {"dtype", [&] { return nyrtGetModelOutputDataTypeByIndex(model, 0, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != dType"},
        {"size", [&] { return nyrtGetModelOutputSizeByIndex(model, 0, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != size"},
        {"align", [&] { return nyrtGetModelAlignOutputSizeByIndex(nullptr, 0, &u); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != size"},
        {"address", [&] { return nyrtGetModelAddress(model, nullptr); },
         "Invalid parameter: NULL != model && NULL != model->ptr_ && NULL != address"},
        {"destroy", [&] { return nyrtDestroyModel(&empty); }, "Invalid parameter: NULL != model && NULL != model->ptr_"},
    };
    // Cleared per row, so the comparison below sees exactly one record, the guard's own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        EXPECT_EQ(row.call(), 301002u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{row.message});
    }
    (void)type;
}

// Queries answer 301005 with their guard's "state wrong" text until the model's state allows them.
TEST_F(ModelApi, WhatEachStateAllows) {
    nyrtModel* stat = staticModel(twoInputModel(), "s");
    nyrtModel* dyn = dynamicModel(twoInputModel(), "d");
    uint32_t n = 0;
    uint64_t u = 0;
    nybaseShape shape{};
    nybaseDType type{};
    struct Op {
        const char* name;
        std::function<nyrtErr(nyrtModel*)> call;
        // A null message marks a query that both unloaded states answer.
        const char* message;  // the guard's text with "state wrong"
    };
    const Op ops[] = {
        {"input count", [&](nyrtModel* m) { return nyrtGetModelInputCount(m, &n); }, "exception to get inputcount state wrong\n"},
        {"output count", [&](nyrtModel* m) { return nyrtGetModelOutputCount(m, &n); }, nullptr},
        {"batch", [&](nyrtModel* m) { return nyrtGetModelBatchSize(m, &n); }, "exception to get batchsize state wrong\n"},
        {"max", [&](nyrtModel* m) { return nyrtGetModelMaxBatchSize(m, &n); }, "exception to get maxbatchsize state wrong\n"},
        {"address", [&](nyrtModel* m) { return nyrtGetModelAddress(m, &u); }, "exception to get model address state wrong\n"},
        {"input shape", [&](nyrtModel* m) { return nyrtGetModelInputShapeByIndex(m, 0, &shape); },
         "exception to get inputshape state wrong\n"},
        {"output shape", [&](nyrtModel* m) { return nyrtGetModelOutputShapeByIndex(m, 0, &shape); },
         "exception to get outputshape state wrong\n"},
        {"output size", [&](nyrtModel* m) { return nyrtGetModelOutputSizeByIndex(m, 0, &u); },
         "exception to get outputshape state wrong\n"},
        {"align size", [&](nyrtModel* m) { return nyrtGetModelAlignOutputSizeByIndex(m, 0, &u); },
         "exception to get output size state wrong\n"},
        {"dtype", [&](nyrtModel* m) { return nyrtGetModelOutputDataTypeByIndex(m, 0, &type); }, nullptr},
    };
    // SHAPED (static) and CREATED (dynamic): the maximum only once shaped.
    for (nyrtModel* m : {stat, dyn}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) + (m == stat ? " static" : " dynamic"));
            nysim::clearLogs();
            // The maximum is the one query a static model, being already shaped, answers without
            // loading.
            const bool allowed = op.message == nullptr || (m == stat && std::string(op.name) == "max");
            EXPECT_EQ(op.call(m), allowed ? 0u : 301005u);
            // A refused query logs only its guard's text.
            if (!allowed) { EXPECT_EQ(rtLogs(), std::vector<std::string>{op.message}); }
        }
    }
    uint32_t batch = 2;
    nysim::clearLogs();
    // A dynamic model without input shapes cannot take a batch size, so it cannot be loaded yet.
    EXPECT_EQ(nyrtSetModelBatchSize(dyn, &batch), 301005u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to set batch size state wrong\n"});
    // LOADED: everything.
    ASSERT_EQ(nyrtSetModelBatchSize(stat, &batch), 0u);
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(stat), 0u) << ::testing::PrintToString(rtLogs());
    }
    // setInputShape is for dynamic models only.
    nybaseShape shapes[2] = {shapeOf({1, 3, 4, 4}), shapeOf({1, 8})};
    nysim::clearLogs();
    // Refused on a loaded static model with the guard's own text; the max-batch-for-shapes query
    // below is refused as well.
    EXPECT_EQ(nyrtSetDynamicModelInputShape(stat, shapes, 2), 301005u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"exception to set inputshape must dynamic model\n"});
    EXPECT_EQ(nyrtGetDynamicModelMaxBatchSize(stat, shapes, 2, &n), 301005u);
}

// A batch above the maximum is lowered to it and written back through the pointer.
TEST_F(ModelApi, BatchSizeIsClampedAndWrittenBack) {
    ModelSpec spec = twoInputModel();
    spec.maxBatch = 8;
    nyrtModel* model = staticModel(spec);
    uint32_t max = 0;
    ASSERT_EQ(nyrtGetModelMaxBatchSize(model, &max), 0u);
    EXPECT_EQ(max, 8u);
    uint32_t batch = 20;
    // 20 is over the maximum 8: the call succeeds, writes 8 back into batch and passes 8 to
    // set_batch_size.
    EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    EXPECT_EQ(batch, 8u);
    uint32_t read = 0;
    ASSERT_EQ(nyrtGetModelBatchSize(model, &read), 0u);
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(lastCall("set_batch_size").args.at(0).operator int64_t(), 8);
    // 0 is passed on; the graph runtime refuses it, the model stays loaded.
    batch = 0;
    nysim::clearLogs();
    // 0 is not raised to a minimum: it reaches the graph runtime, whose refusal text follows the
    // guard's, and batch keeps its 0.
    EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 301005u);
    EXPECT_EQ(batch, 0u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to set batch size batch size out of range\n"});
    // The refused set leaves the earlier load in place, so the batch can still be read.
    EXPECT_EQ(nyrtGetModelBatchSize(model, &read), 0u);
}

TEST_F(ModelApi, QueriesOfALoadedModel) {
    ModelSpec spec = twoInputModel();
    // These outputs follow the model's two, taking indices 2, 3 and 4, which is why the output
    // count below is 5.
    spec.outputs.push_back({"flags", {1, 16}, "bool"});
    spec.outputs.push_back({"wide", {2, 2}, "float64"});
    spec.outputs.push_back({"deep", {1, 1, 1, 1, 1, 2, 3}, "float32"});
    nyrtModel* model = staticModel(spec);
    uint32_t batch = 4;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    uint32_t n = 0;
    ASSERT_EQ(nyrtGetModelInputCount(model, &n), 0u);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(nyrtGetModelOutputCount(model, &n), 0u);
    EXPECT_EQ(n, 5u);
    nybaseShape shape{};
    // Seven dimensions do not fit a shape record: refused, nothing written.
    shape.ndims = 77;
    nysim::clearLogs();
    EXPECT_EQ(nyrtGetModelOutputShapeByIndex(model, 4, &shape), 301005u);
    EXPECT_EQ(shape.ndims, 77u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"exception to get outputshape dims number is wrong\n"});
    ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &shape), 0u);
    EXPECT_EQ(dimsOf(shape), (std::vector<int64_t>{1, 3, 4, 4}));
    ASSERT_EQ(nyrtGetModelOutputShapeByIndex(model, 1, &shape), 0u);
    EXPECT_EQ(dimsOf(shape), (std::vector<int64_t>{1, 5, 4}));
    // -1 and 2 both fall outside the two inputs and get the same record.
    for (int32_t bad : {-1, 2}) {
        nysim::clearLogs();
        EXPECT_EQ(nyrtGetModelInputShapeByIndex(model, bad, &shape), 301005u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{"exception to get inputshape index should less than input number\n"});
    }
    int64_t inputBytes = 0;
    // getInputSizeByIndex writes the byte size through the reference and answers false for a bad
    // index, as -1 shows.
    EXPECT_TRUE(object(model)->getInputSizeByIndex(1, inputBytes));
    EXPECT_EQ(inputBytes, 8);
    EXPECT_FALSE(object(model)->getInputSizeByIndex(-1, inputBytes));

    struct SizeRow {
        int32_t index;
        nyrtErr ret;
        uint64_t size, aligned;
    };
    // A bool element takes a whole byte, as the graph runtime stores it.
    for (const SizeRow& row : {SizeRow{0, 0, 20, 64}, SizeRow{1, 0, 80, 128}, SizeRow{2, 0, 16, 64}, SizeRow{5, 301005, 0, 0}}) {
        SCOPED_TRACE(row.index);
        uint64_t size = 99, aligned = 99;
        EXPECT_EQ(nyrtGetModelOutputSizeByIndex(model, row.index, &size), row.ret);
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(nyrtGetModelAlignOutputSizeByIndex(model, row.index, &aligned), row.ret);
        EXPECT_EQ(aligned, row.ret == 0 ? row.aligned : 99u);
    }
    nybaseDType type = nybaseDT_ANY;
    ASSERT_EQ(nyrtGetModelOutputDataTypeByIndex(model, 0, &type), 0u);
    EXPECT_EQ(type, nybaseDT_FLOAT16);
    type = nybaseDT_UINT8;
    // Index 9 is out of range, and type keeps the value it had.
    EXPECT_EQ(nyrtGetModelOutputDataTypeByIndex(model, 9, &type), 301005u);
    EXPECT_EQ(type, nybaseDT_UINT8);
    nysim::clearLogs();
    // Output 3 is float64; its conversion fails, type is kept and the single record names the
    // index.
    EXPECT_EQ(nyrtGetModelOutputDataTypeByIndex(model, 3, &type), 301005u);
    EXPECT_EQ(type, nybaseDT_UINT8);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to convert output data type of index 3.\n"});

    std::vector<std::vector<int64_t>> parts;
    // Output 1 reports one part, equal to its whole shape.
    EXPECT_TRUE(object(model)->getOutputCoreShapes(1, parts));
    EXPECT_EQ(parts, (std::vector<std::vector<int64_t>>{{1, 5, 4}}));

    uint64_t address = 0;
    ASSERT_EQ(nyrtGetModelAddress(model, &address), 0u);
    EXPECT_NE(address, 0u);
    // A loaded model holds exactly one model block in the simulator.
    EXPECT_EQ(nysim::liveBlocks().model, 1u);
}

TEST_F(ModelApi, DynamicShapes) {
    ModelSpec spec = twoInputModel();
    spec.inputs[0].shape = {1, 3, -1, -1};  // height and width open
    spec.elementBudget = 4800;              // max batch = 4800 / input elements
    nyrtModel* model = dynamicModel(spec);
    uint32_t max = 0;
    nybaseShape small[2] = {shapeOf({1, 3, 4, 4}), shapeOf({1, 8})};  // 56 elements: 16 (the cap)
    nybaseShape big[2] = {shapeOf({1, 3, 20, 20}), shapeOf({1, 8})};  // 1208 elements: 3
    // Asked before any shape is set, the answer depends only on the shapes passed: 4800 / 1208
    // rounds down to 3.
    ASSERT_EQ(nyrtGetDynamicModelMaxBatchSize(model, big, 2, &max), 0u);
    EXPECT_EQ(max, 3u);

    struct Row {
        const char* name;
        std::vector<nybaseShape> shapes;
        const char* message;
    };
    // Two inputs need two shapes, and input 0 needs four dimensions; seven fails the same check as
    // three.
    const Row rows[] = {
        {"one shape", {small[0]}, "exception to set inputshape shape count is wrong\n"},
        {"three dims", {shapeOf({1, 3, 4}), small[1]}, "exception to set inputshape dims number is wrong\n"},
        {"seven dims", {[] { nybaseShape s = shapeOf({1, 3, 4, 4}); s.ndims = 7; return s; }(), small[1]},
         "exception to set inputshape dims number is wrong\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        std::vector<nybaseShape> shapes = row.shapes;
        EXPECT_EQ(nyrtSetDynamicModelInputShape(model, shapes.data(), static_cast<uint32_t>(shapes.size())), 301005u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{row.message});
    }
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, small, 2), 0u);
    uint32_t countZero = 0;
    // Null shapes with count 0 ask for the maximum of the shapes already set, the same answer
    // nyrtGetModelMaxBatchSize gives.
    EXPECT_EQ(nyrtGetDynamicModelMaxBatchSize(model, nullptr, 0, &countZero), 0u);
    ASSERT_EQ(nyrtGetModelMaxBatchSize(model, &max), 0u);
    EXPECT_EQ(countZero, max);
    uint32_t batch = 8;
    // 8 is within the cap of 16 for the small shapes, so the model loads.
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    nybaseShape shape{};
    ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &shape), 0u);
    EXPECT_EQ(dimsOf(shape), (std::vector<int64_t>{1, 3, 4, 4}));

    // Shapes whose maximum is below the loaded batch are refused before the
    // graph runtime takes them.
    graphrt::clearJournal();
    nysim::clearLogs();
    EXPECT_EQ(nyrtSetDynamicModelInputShape(model, big, 2), 301005u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{
                            "exception to set inputshape last batchsize is exceed max batchsize that current shape support\n"});
    // With the journal cleared, an empty function name from lastCall shows set_input_shape was
    // never called.
    EXPECT_EQ(lastCall("set_input_shape").function, "");
    ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &shape), 0u);
    EXPECT_EQ(dimsOf(shape), (std::vector<int64_t>{1, 3, 4, 4}));

    // Shapes that fit reload the model.
    nybaseShape other[2] = {shapeOf({1, 3, 8, 8}), shapeOf({1, 8})};  // 200 elements: 24 -> 16
    uint64_t before = 0, after = 0;
    ASSERT_EQ(nyrtGetModelAddress(model, &before), 0u);
    // other allows 16, at least the loaded 8, so the model reloads at a new address while only one
    // model block stays live.
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, other, 2), 0u);
    ASSERT_EQ(nyrtGetModelAddress(model, &after), 0u);
    EXPECT_NE(before, after);
    ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &shape), 0u);
    EXPECT_EQ(dimsOf(shape), (std::vector<int64_t>{1, 3, 8, 8}));
    EXPECT_EQ(nysim::liveBlocks().model, 1u);
}

TEST_F(ModelApi, FixedDimensionsOfADynamicModelStayFixed) {
    ModelSpec spec;
    // Batch, height and width are open; dimension 1 is fixed at 3.
    spec.inputs = {{"data", {-1, 3, -1, -1}, "uint8"}};
    spec.outputs = {{"out", {1, 10}, "uint8"}};
    struct Row {
        std::vector<int64_t> dims;
        const char* refusal;  // the graph runtime's record; null: taken
    };
    const Row rows[] = {
        {{1, 4, 32, 32}, "graph runtime: input 0 (\"data\") dimension 1 is fixed at 3 by the graph, 4 given"},
        {{1, 2, 32, 32}, "graph runtime: input 0 (\"data\") dimension 1 is fixed at 3 by the graph, 2 given"},
        {{1, 0, 32, 32}, "graph runtime: input 0 (\"data\") dimension 1 is fixed at 3 by the graph, 0 given"},
        {{1, 3, 32, 32}, nullptr},
        {{2, 3, 1, 7}, nullptr},
        {{1, 3, 65536, 2}, nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.dims));
        // Each row gets a suite and model of its own, so a refusal leaves nothing behind for the
        // next row.
        nyrtModel* model = dynamicModel(spec, "fixed" + std::to_string(n++));
        nybaseShape shape = shapeOf(row.dims);
        nysim::clearLogs();
        uint32_t max = 0;
        // Both calls hand the shape to the graph runtime, so a mismatch is recorded twice, once
        // per call, each record starting "4 ".
        const nyrtErr maxAnswer = nyrtGetDynamicModelMaxBatchSize(model, &shape, 1, &max);
        const nyrtErr setAnswer = nyrtSetDynamicModelInputShape(model, &shape, 1);
        const std::vector<std::string> graphRuntime = graphRuntimeLogs();
        uint32_t batch = 1;
        if (row.refusal != nullptr) {
            EXPECT_EQ(maxAnswer, 301005u);
            EXPECT_EQ(setAnswer, 301005u);
            const std::string record = std::string("4 ") + row.refusal;
            EXPECT_EQ(graphRuntime, (std::vector<std::string>{record, record}));
            EXPECT_EQ(rtLogs(), (std::vector<std::string>{
                                    "exception to get maxbatchsize input shapes do not match the model\n",
                                    "exception to set inputshape input shapes do not match the model\n"}));
            // The model has no shape to load with.
            EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 301005u);
            continue;
        }
        EXPECT_EQ(maxAnswer, 0u);
        EXPECT_EQ(setAnswer, 0u);
        EXPECT_EQ(graphRuntime, std::vector<std::string>{});
        EXPECT_EQ(rtLogs(), std::vector<std::string>{});
        // Batch 1 loads the model with the taken shape, whatever that shape's own first dimension
        // is.
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        nybaseShape loaded{};
        ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &loaded), 0u);
        EXPECT_EQ(dimsOf(loaded), row.dims);
        int64_t size = 0;
        EXPECT_TRUE(object(model)->getInputSizeByIndex(0, size));
        // The input is uint8, so its size is the product of the dimensions: 42 bytes for
        // {2,3,1,7}, 393216 for {1,3,65536,2}.
        EXPECT_EQ(size, row.dims[0] * row.dims[1] * row.dims[2] * row.dims[3]);
        uint64_t address = 0;
        ASSERT_EQ(nyrtGetModelAddress(model, &address), 0u);
        EXPECT_NE(address, 0u);
    }
}

// A suite of several modules takes a shape set when one module's graph
// admits it (the first in suite order when several do); that module's graph
// answers the output sizes and the maximum batch. A shape set no module
// admits is refused with one record of each module's reason.
TEST_F(ModelApi, SuitesTakeTheShapesOfEachModule) {
    // A module with one uint8 input, the parameter w and the output mask; maxBatch caps that
    // module's batch.
    auto module = [](std::vector<int64_t> in, std::vector<int64_t> out, const char* outType, int64_t maxBatch) {
        ModelSpec spec;
        spec.inputs = {{"data", std::move(in), "uint8"}};
        spec.params = {{"w", {2, 2}, "float32"}};
        spec.outputs = {{"mask", std::move(out), outType}};
        spec.maxBatch = maxBatch;
        return spec;
    };
    // Compiled for 8x8 and for 16x16, open batches; open outputs follow the input.
    const std::string sizes = dir.writeSuite(
        "sizes.json", "sizes",
        {dir.writeModel("sizes0", module({-1, 3, 8, 8}, {-1, 1, 8, 8}, "uint8", 4)),
         dir.writeModel("sizes1", module({-1, 3, 16, 16}, {-1, 1, 16, 16}, "float16", 2))});
    // Compiled for 8x8 and for any height and width.
    const std::string open = dir.writeSuite(
        "open.json", "open",
        {dir.writeModel("open0", module({1, 3, 8, 8}, {1, 10}, "uint8", 4)),
         dir.writeModel("open1", module({1, 3, -1, -1}, {1, 1, -1, -1}, "float16", 2))});
    struct Row {
        const std::string* suite;
        std::vector<int64_t> dims;
        uint32_t max;                 // 0: refused
        int64_t inputBytes;           // or the graph runtime's record
        uint64_t outputBytes;
        const char* refusal;
    };
    // For 16x16, module 1 answers: its float16 mask of 1x1x16x16 takes 512 bytes; a leading 2
    // doubles both input and output, so the sizes follow the shape's own first dimension, not the
    // batch of 8 asked later.
    const Row rows[] = {
        {&sizes, {1, 3, 8, 8}, 4, 192, 64, nullptr},
        {&sizes, {1, 3, 16, 16}, 2, 768, 512, nullptr},
        {&sizes, {2, 3, 16, 16}, 2, 1536, 1024, nullptr},
        {&sizes, {1, 3, 8, 16}, 0, 0, 0,
         "no module takes the input shapes: module 0: input 0 (\"data\") dimension 3 is fixed at 8 by the graph, 16 "
         "given; module 1: input 0 (\"data\") dimension 2 is fixed at 16 by the graph, 8 given"},
        {&sizes, {1, 4, 16, 16}, 0, 0, 0,
         "no module takes the input shapes: module 0: input 0 (\"data\") dimension 1 is fixed at 3 by the graph, 4 "
         "given; module 1: input 0 (\"data\") dimension 1 is fixed at 3 by the graph, 4 given"},
        {&open, {1, 3, 8, 8}, 4, 192, 10, nullptr},  // both admit it: the first answers
        {&open, {1, 3, 16, 16}, 2, 768, 512, nullptr},
        {&open, {1, 3, 24, 8}, 2, 576, 384, nullptr},
        {&open, {2, 3, 8, 8}, 0, 0, 0,
         "no module takes the input shapes: module 0: input 0 (\"data\") dimension 0 is fixed at 1 by the graph, 2 "
         "given; module 1: input 0 (\"data\") dimension 0 is fixed at 1 by the graph, 2 given"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(*row.suite + " " + ::testing::PrintToString(row.dims));
        nyrtModel* model = nullptr;
        ASSERT_EQ(createDynamic(*row.suite, &model), 0u);
        nybaseDType type = nybaseDT_ANY;
        ASSERT_EQ(nyrtGetModelOutputDataTypeByIndex(model, 0, &type), 0u);
        EXPECT_EQ(type, nybaseDT_UINT8);  // module 0 answers before any shape
        nybaseShape shape = shapeOf(row.dims);
        nysim::clearLogs();
        uint32_t max = 0;
        const nyrtErr maxAnswer = nyrtGetDynamicModelMaxBatchSize(model, &shape, 1, &max);
        const nyrtErr setAnswer = nyrtSetDynamicModelInputShape(model, &shape, 1);
        // 8 is above every module's maximum, so the set writes back the chosen module's cap,
        // checked against row.max.
        uint32_t batch = 8;
        if (row.refusal != nullptr) {
            EXPECT_EQ(maxAnswer, 301005u);
            EXPECT_EQ(setAnswer, 301005u);
            // The per-module reasons arrive in one record, joined by "; " in module order.
            const std::string record = std::string("4 graph runtime: ") + row.refusal;
            EXPECT_EQ(graphRuntimeLogs(), (std::vector<std::string>{record, record}));
            // A refused shape set leaves no shape to load with, so the batch is refused.
            EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 301005u);
            continue;
        }
        EXPECT_EQ(maxAnswer, 0u);
        EXPECT_EQ(max, row.max);
        ASSERT_EQ(setAnswer, 0u);
        EXPECT_EQ(graphRuntimeLogs(), std::vector<std::string>{});
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        EXPECT_EQ(batch, row.max);
        nybaseShape loaded{};
        ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &loaded), 0u);
        EXPECT_EQ(dimsOf(loaded), row.dims);
        int64_t inputBytes = 0;
        EXPECT_TRUE(object(model)->getInputSizeByIndex(0, inputBytes));
        EXPECT_EQ(inputBytes, row.inputBytes);
        uint64_t outputBytes = 0;
        ASSERT_EQ(nyrtGetModelOutputSizeByIndex(model, 0, &outputBytes), 0u);
        EXPECT_EQ(outputBytes, row.outputBytes);
        uint32_t inputs = 0;
        ASSERT_EQ(nyrtGetModelInputCount(model, &inputs), 0u);
        EXPECT_EQ(inputs, 1u);  // "w" is a parameter in each module
        uint64_t address = 0;
        ASSERT_EQ(nyrtGetModelAddress(model, &address), 0u);
        EXPECT_NE(address, 0u);
    }

    // A loaded model moves between its modules with its shapes. Asking the
    // maximum batch of another module's shapes changes nothing: here the
    // loaded batch of 4 does not fit 16x16, and the model stays on 8x8.
    nyrtModel* model = nullptr;
    ASSERT_EQ(createDynamic(sizes, &model), 0u);
    nybaseShape small = shapeOf({1, 3, 8, 8});
    nybaseShape large = shapeOf({1, 3, 16, 16});
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &small, 1), 0u);
    uint32_t batch = 4;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    auto outputBytes = [model] {
        uint64_t size = 0;
        EXPECT_EQ(nyrtGetModelOutputSizeByIndex(model, 0, &size), 0u);
        return size;
    };
    // Module 1 allows 2, below the loaded 4, so 16x16 is refused and the output stays module 0's
    // 64 bytes.
    EXPECT_EQ(nyrtSetDynamicModelInputShape(model, &large, 1), 301005u);
    EXPECT_EQ(outputBytes(), 64u);
    batch = 2;
    // Batch 2 fits both modules, so 16x16 is then taken and the model moves to module 1.
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &large, 1), 0u);
    EXPECT_EQ(outputBytes(), 512u);
    // Back on 8x8, module 0 answers again: 64 output bytes and a maximum of 4.
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &small, 1), 0u);
    EXPECT_EQ(outputBytes(), 64u);
    uint32_t max = 0;
    ASSERT_EQ(nyrtGetModelMaxBatchSize(model, &max), 0u);
    EXPECT_EQ(max, 4u);
}

// A graph-runtime failure inside a query surfaces as 301005 with one record that starts with the
// query's guard.
TEST_F(ModelApi, GraphRuntimeFaultsReachTheGuards) {
    nyrtModel* model = staticModel(twoInputModel());
    uint32_t batch = 2;
    // Loaded first, so every row meets its guard rather than a state refusal.
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    uint32_t n = 0;
    uint64_t u = 0;
    nybaseShape shape{};
    nybaseDType type{};
    struct Row {
        const char* function;
        std::function<nyrtErr()> call;
        const char* guard;
    };
    const Row rows[] = {
        {"get_max_batchsize", [&] { return nyrtGetModelMaxBatchSize(model, &n); }, "exception to get maxbatchsize "},
        {"get_module_input_num", [&] { return nyrtGetModelInputCount(model, &n); }, "exception to get inputcount "},
        {"get_output_num", [&] { return nyrtGetModelOutputCount(model, &n); }, "exception to get outputcount "},
        {"get_input_shapes", [&] { return nyrtGetModelInputShapeByIndex(model, 0, &shape); }, "exception to get inputshape "},
        {"get_output_shape", [&] { return nyrtGetModelOutputShapeByIndex(model, 0, &shape); }, "exception to get outputshape "},
        {"get_align_output_bytes", [&] { return nyrtGetModelAlignOutputSizeByIndex(model, 0, &u); },
         "exception to get output size "},
        {"get_output_dtype", [&] { return nyrtGetModelOutputDataTypeByIndex(model, 0, &type); }, "exception to get output type "},
        {"set_batch_size", [&] { return nyrtSetModelBatchSize(model, &batch); }, "Failed to set batch size "},
    };
    for (const Row& row : rows) {
        // Each function fails twice: with a status, whose text follows the guard, and with an
        // answer of the wrong kind, whose record only has to start with the guard.
        for (bool wrongKind : {false, true}) {
            SCOPED_TRACE(std::string(row.function) + (wrongKind ? " wrong kind" : " status"));
            // Faults from the previous pass are cleared, so only row.function fails.
            graphrt::clearFaults();
            if (wrongKind) {
                graphrt::wrongKind(row.function);
            } else {
                graphrt::failStatus(row.function, graphrt::kIndexOutOfRange);
            }
            nysim::clearLogs();
            EXPECT_EQ(row.call(), 301005u);
            const std::vector<std::string> logs = rtLogs();
            ASSERT_EQ(logs.size(), 1u);
            // rfind at position 0 checks that the record starts with the guard.
            EXPECT_EQ(logs[0].rfind(row.guard, 0), 0u) << logs[0];
            if (!wrongKind) { EXPECT_EQ(logs[0], std::string(row.guard) + "index out of range\n"); }
        }
    }
    // Cleared so that TearDown's destroy meets a working graph runtime.
    graphrt::clearFaults();
}

// A fault in any creation step fails the create with 301007 and leaves no block the simulator
// tracks.
TEST_F(ModelApi, CreationFailuresReleaseEverything) {
    const ModelDir::Files f = dir.writeModel("m", twoInputModel());
    const std::string suite = dir.writeSuite("s.json", "m", {f});
    const uint64_t before = nysim::liveBlocks().total();
    struct Row {
        const char* name;
        std::function<void()> arm;
    };
    const Row rows[] = {
        {"create status", [] { graphrt::failStatus("tvm.graph_runtime.create", 4); }},
        {"dynamic create status", [] { graphrt::failStatus("tvm.graph_runtime.dynamic_create2", 4); }},
        {"load_params status", [] { graphrt::failStatus("load_params", 1); }},
        {"create wrong kind", [] { graphrt::wrongKind("tvm.graph_runtime.create"); }},
        {"dynamic create wrong kind", [] { graphrt::wrongKind("tvm.graph_runtime.dynamic_create2"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        graphrt::clearFaults();
        // Each row arms one fault; the two creates below show which creation path calls the
        // failing function.
        row.arm();
        nyrtModel* model = nullptr;
        EXPECT_EQ(nyrtCreateModel(f.lib.c_str(), f.graph.c_str(), f.params.c_str(), nullptr, &model),
                  std::string(row.name).find("dynamic") == 0 ? 0u : 301007u);
        if (model != nullptr) {
            // Raw API calls bypass the fixture's list, so a model made here is destroyed here.
            EXPECT_EQ(nyrtDestroyModel(model), 0u);
            model = nullptr;
        }
        EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nullptr, &model),
                  std::string(row.name).find("create") == 0 ? 0u : 301007u);
        if (model != nullptr) { EXPECT_EQ(nyrtDestroyModel(model), 0u); }
    }
    graphrt::clearFaults();
    // Every failed create released whatever it had allocated.
    EXPECT_EQ(nysim::liveBlocks().total(), before);

    // No current device: the base runtime's code, or 301007 when it answered
    // success without one.
    nyrtModel* model = nullptr;
    // The first nybaseGetDevice call answers 100001, and the create returns that code unchanged.
    nysim::failCall("nybaseGetDevice", 1, 100001);
    EXPECT_EQ(nyrtCreateModel(f.lib.c_str(), f.graph.c_str(), f.params.c_str(), nullptr, &model), 100001u);
    nysim::failCall("nybaseGetDevice", 1, 0);
    EXPECT_EQ(nyrtCreateModel(f.lib.c_str(), f.graph.c_str(), f.params.c_str(), nullptr, &model), 301007u);
    nysim::failCall("nybaseGetDevice", 1, 0);
    EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nullptr, &model), 301007u);
    // The refused dynamic create leaves the model pointer null.
    EXPECT_EQ(model, nullptr);
}

// Destroying a model releases it in ModelMgr and in the simulator, and its handle stays behind
// empty.
TEST_F(ModelApi, DestroyReleasesTheModelEverywhere) {
    const uint64_t before = nysim::liveBlocks().total();
    nyrtModel* loaded = staticModel(twoInputModel(), "a");
    nyrtModel* unloaded = staticModel(twoInputModel(), "b");
    nyvex::nyrt::IModel* object = loaded->ptr_;
    EXPECT_TRUE(nyvex::nyrt::ModelMgr::isLive(object));
    uint32_t batch = 2;
    ASSERT_EQ(nyrtSetModelBatchSize(loaded, &batch), 0u);
    EXPECT_GT(nysim::liveBlocks().total(), before);
    // Loading gives the object a nonzero generation, and isLive with a generation matches only
    // that exact one.
    const uint64_t generation = nyvex::nyrt::ModelMgr::generationOf(object);
    EXPECT_NE(generation, 0u);
    EXPECT_TRUE(nyvex::nyrt::ModelMgr::isLive(object, generation));
    EXPECT_FALSE(nyvex::nyrt::ModelMgr::isLive(object, generation + 1));
    const uint64_t releases = nyvex::nyrt::ModelMgr::releaseCount();
    // Each destroyed model, loaded or not, counts one release.
    destroy(loaded);
    destroy(unloaded);
    EXPECT_EQ(nyvex::nyrt::ModelMgr::releaseCount(), releases + 2);
    EXPECT_FALSE(nyvex::nyrt::ModelMgr::isLive(object));
    EXPECT_FALSE(nyvex::nyrt::ModelMgr::isLive(object, generation));
    EXPECT_EQ(nyvex::nyrt::ModelMgr::generationOf(object), 0u);
    EXPECT_EQ(nysim::liveBlocks().total(), before);
    // Releasing null answers true.
    EXPECT_TRUE(nyvex::nyrt::ModelMgr::releaseModel(nullptr));

    // A destroyed handle stays readable and empty: a second destroy, or any
    // other call, is refused with its message.
    nysim::clearLogs();
    EXPECT_EQ(loaded->ptr_, nullptr);
    EXPECT_EQ(nyrtDestroyModel(loaded), 301002u);
    EXPECT_TRUE(logged("Invalid parameter: NULL != model && NULL != model->ptr_"));
    // unloaded was destroyed too, so a query on it fails the argument check.
    EXPECT_EQ(nyrtGetModelBatchSize(unloaded, &batch), 301002u);
    // A new model gets a generation of its own, even at a reused address.
    nyrtModel* next = staticModel(twoInputModel(), "c");
    // Generations only grow, so a model at a reused address cannot pass as the destroyed one.
    EXPECT_GT(nyvex::nyrt::ModelMgr::generationOf(next->ptr_), generation);
}

}  // namespace
