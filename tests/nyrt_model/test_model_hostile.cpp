// Model files and settings a careless or hostile caller gives: deeply nested
// JSON, damaged parameter files, FIFOs as model files, sub-byte element types, dimensions past 32
// bits, and refused settings, which leave a loaded model as it was; and
// model loads while memory runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "model_test_support.h"
#include "nys_fork_support.h"
#include "nys_open_watch.h"

// AddressSanitizer's and ThreadSanitizer's allocators reserve their address
// space at start and end the process where it runs out: a limit on the
// address space never makes their malloc answer null.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NYS_ALLOCATOR_RESERVES_ITS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NYS_ALLOCATOR_RESERVES_ITS_SPACE 1
#endif
#endif

namespace {

using namespace nys_test;

class ModelHostile : public ModelTest {
protected:
    // A FIFO in the model folder; removed with the test.
    std::string fifo(const std::string& name) {
        const std::string path = dir.path() + "/" + name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fifos_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const std::string& f : fifos_) ::unlink(f.c_str());
        ModelTest::TearDown();
    }

private:
    std::vector<std::string> fifos_;
};

// 10^6 nested arrays, closed: 2 MB of valid JSON that is not an object.
std::string deepNesting() { return std::string(1000000, '[') + std::string(1000000, ']'); }

TEST_F(ModelHostile, DeeplyNestedJsonIsRefused) {
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    const std::string deep = dir.write("deep.json", deepNesting());
    const uint64_t before = nysim::liveBlocks().total();

    nyrtModel* model = nullptr;
    EXPECT_EQ(nyrtCreateModel(good.lib.c_str(), deep.c_str(), good.params.c_str(), nullptr, &model), 301007u);
    EXPECT_EQ(model, nullptr);
    nysim::clearLogs();
    EXPECT_EQ(nyrtCreateDynamicModel(deep.c_str(), nullptr, &model), 301006u);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(logged("Failed to create Model: model suite config is not a JSON object.\n"))
        << ::testing::PrintToString(rtLogs());
    // A module of a suite whose graph is the deep text.
    const std::string suite = dir.write(
        "deep.suite.json",
        "{\"module_name\":\"m\",\"module_num\":1,\"shape_ranges\":\"\",\"shared_params\":\"\","
        "\"m0\":[\"good.so\",\"good.params\",\"deep.json\"]}");
    EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nullptr, &model), 301007u);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(nysim::liveBlocks().total(), before);
}

// A graph JSON the graph runtime refuses: 301007, and the graph runtime's
// one ERROR record says why (RapidJSON's error and its offset for a text
// that is not JSON).
TEST_F(ModelHostile, RefusedGraphJsonIsLoggedWithTheReason) {
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    struct Case {
        const char* json;
        const char* reason;
    };
    const Case cases[] = {
        {"{\"nodes\": [}", "not JSON: Invalid value. (at offset 11)"},
        {"{\"nodes\": [] \"heads\": []}", "not JSON: Missing a comma or '}' after an object member. (at offset 13)"},
        {"[1, 2]", "not a JSON object"},
        {"{\"nodes\": []}", "no \"arg_nodes\""},
    };
    for (const Case& c : cases) {
        nysim::clearLogs();
        const std::string graph = dir.write("bad.json", c.json);
        nyrtModel* model = nullptr;
        EXPECT_EQ(nyrtCreateModel(good.lib.c_str(), graph.c_str(), good.params.c_str(), nullptr, &model), 301007u)
            << c.json;
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(graphRuntimeLogs(), std::vector<std::string>{"4 graph runtime: graph JSON refused: " + std::string(c.reason)})
            << c.json;
    }
}

// A parameter file that does not parse to its last array: 301007 from the
// create calls, with the graph runtime's one ERROR record naming the field
// and its offset (the runtime adds none), and nothing left on the card.
// Bytes after the last array load with one WARNING record naming them.
TEST_F(ModelHostile, DamagedParameterFilesAreRefused) {
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    const ModelDir::Files other = dir.writeModel("other", twoInputModel());
    const std::string whole = readAll(good.params);
    struct Case {
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {whole.substr(0, 20), "name count at offset 16 runs past the end (8 bytes, 4 left)"},
        {whole.substr(0, 110), "array 0: data at offset 106 runs past the end (16 bytes, 4 left)"},
        {"w = [[1, 2], [3, 4]]\n", "list magic at offset 0 is not that of a parameter list"},
    };
    const uint64_t before = nysim::liveBlocks().total();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string params = dir.write("bad.params", c.bytes);
        nysim::clearLogs();
        nyrtModel* model = nullptr;
        EXPECT_EQ(nyrtCreateModel(good.lib.c_str(), good.graph.c_str(), params.c_str(), nullptr, &model), 301007u);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(graphRuntimeLogs(), std::vector<std::string>{"4 graph runtime: parameter blob refused: " + c.reason});
        EXPECT_EQ(rtLogs(nybaseLL_WARN), std::vector<std::string>{});

        // In a suite, the record names the module whose blob it is.
        const std::string suite = dir.write(
            "s.json", "{\"module_name\":\"m\",\"module_num\":2,\"shape_ranges\":\"\",\"shared_params\":\"\","
                      "\"m0\":[\"good.so\",\"good.params\",\"good.json\"],\"m1\":[\"other.so\",\"bad.params\",\"other.json\"]}");
        nysim::clearLogs();
        EXPECT_EQ(nyrtCreateDynamicModel(suite.c_str(), nullptr, &model), 301007u);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(graphRuntimeLogs(),
                  std::vector<std::string>{"4 graph runtime: parameter blob of module 1 refused: " + c.reason});
        EXPECT_EQ(rtLogs(nybaseLL_WARN), std::vector<std::string>{});
    }
    EXPECT_EQ(nysim::liveBlocks().total(), before);

    // Files that load, alone and as module 1 of a suite: the whole file, a
    // multi-lane parameter whose byte count counts one lane (as TVM's saver
    // writes it), and bytes after the last array. Parameters are no inputs.
    ModelSpec lanes = twoInputModel();
    lanes.params[0] = {"w", {2, 3}, "float32x4"};
    struct Loads {
        const char* name;
        ModelSpec spec;
        std::string bytes;
        std::string ignored;  // the WARNING record's text after the blob's name
    };
    const Loads loads[] = {
        {"whole", twoInputModel(), whole, ""},
        {"float32x4 one lane", lanes, paramBlob(lanes, LaneBytes::kTvmSaver), ""},
        {"16 zero bytes after", twoInputModel(), whole + std::string(16, '\0'),
         "16 bytes after the last array at offset 173 ignored"},
        {"a line end after", twoInputModel(), whole + "\n", "1 byte after the last array at offset 173 ignored"},
    };
    for (const Loads& row : loads) {
        SCOPED_TRACE(row.name);
        ModelDir::Files files = dir.writeModel("load", row.spec);
        files.params = dir.write("load.params", row.bytes);
        auto expected = [&row](const std::string& blob) {
            return row.ignored.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{"3 graph runtime: " + blob + ": " + row.ignored};
        };
        nysim::clearLogs();
        nyrtModel* model = nullptr;
        ASSERT_EQ(create(files, &model), 0u);
        uint32_t batch = 1, inputs = 0;
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        ASSERT_EQ(nyrtGetModelInputCount(model, &inputs), 0u);
        EXPECT_EQ(inputs, 2u);
        EXPECT_EQ(graphRuntimeLogs(), expected("parameter blob"));
        destroy(model);

        const std::string suite = dir.writeSuite("load.suite.json", "m", {good, files});
        nysim::clearLogs();
        model = nullptr;
        ASSERT_EQ(createDynamic(suite, &model), 0u);
        EXPECT_EQ(graphRuntimeLogs(), expected("parameter blob of module 1"));
        destroy(model);
    }
}

TEST_F(ModelHostile, FifosAreRefusedAtOnce) {
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    const std::string hw = dir.write("hw.json", "{}");
    const std::string pipe = fifo("pipe");
    const std::string suite = dir.writeSuite("s.json", "good", {good});
    struct Row {
        const char* name;
        std::function<nyrtErr(nyrtModel**)> create;
        std::string message;
    };
    auto staticWith = [&](int which) {
        return [&, which](nyrtModel** m) {
            std::string files[4] = {good.graph, good.params, good.lib, hw};
            files[which] = pipe;
            return nyrtCreateModel(files[2].c_str(), files[0].c_str(), files[1].c_str(), files[3].c_str(), m);
        };
    };
    const std::string refused = ": not a regular file\n";
    const Row rows[] = {
        {"graph", staticWith(0), "Can't find input model's graph file: " + pipe + refused},
        {"params", staticWith(1), "Can't find input model's params file: " + pipe + refused},
        {"lib", staticWith(2), "Can't find input model's lib file: " + pipe + refused},
        {"hw", staticWith(3), "Can't find hw config file: " + pipe + refused},
        {"suite", [&](nyrtModel** m) { return nyrtCreateDynamicModel(pipe.c_str(), nullptr, m); },
         "Can't find model suite config json file: " + pipe + refused},
        {"suite's hw", [&](nyrtModel** m) { return nyrtCreateDynamicModel(suite.c_str(), pipe.c_str(), m); },
         "Can't find input model's json file: " + pipe + refused},
        {"module graph",
         [&](nyrtModel** m) {
             const std::string s = dir.write(
                 "p.json", "{\"module_name\":\"m\",\"module_num\":1,\"shape_ranges\":\"\",\"shared_params\":\"\","
                           "\"m0\":[\"good.so\",\"good.params\",\"pipe\"]}");
             return nyrtCreateDynamicModel(s.c_str(), nullptr, m);
         },
         "Can't find input model's graph file: " + pipe + refused},
    };
    // Refused by its path, never opened: an open would let a writer waiting
    // in its own open of the FIFO through, into a pipe closed at once.
    nys_test::OpenWatch watch(pipe);
    ASSERT_TRUE(watch.watching());
    const uint64_t before = nysim::liveBlocks().total();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        nyrtModel* model = nullptr;
        EXPECT_EQ(row.create(&model), 301006u);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(logged(row.message)) << ::testing::PrintToString(rtLogs());
        EXPECT_EQ(watch.opens(), 0) << "the FIFO was opened";
    }
    EXPECT_EQ(nysim::liveBlocks().total(), before);
}

// The address space of this process in bytes (0 when unknown); allocates nothing.
uint64_t addressSpace() {
    char text[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n <= 0 ? 0 : std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Limits the address space of this process to what it has now and `room`
// bytes more (no limit: its hard limit); false when it cannot.
bool limitAddressSpace(uint64_t room, bool none = false) {
    rlimit limit{};
    const uint64_t now = addressSpace();
    if (now == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0 ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < now + room)) {
        return false;
    }
    limit.rlim_cur = none ? limit.rlim_max : now + room;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// What `create` answers in a forked child whose address space may grow by
// `room` bytes: its status, and where the graph runtime's create function
// `graphFunction` wrote a status, " (graph runtime: <status>)"; or how the
// child ended. The child first takes up the memory its heap holds free
// (what earlier tests left), so that whatever the load allocates needs new
// address space.
std::string underAddressLimit(uint64_t room, const std::function<nyrtErr()>& create, const char* graphFunction) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeEnds[0]);
        nysim::captureLogs(false);
        nysim::setLogLevel(nybaseLL_FATAL + 1);  // the refusals are expected
        nysim::setJournalEnabled(false);          // the card's test control allocates nothing
        nysim::setSnapshotsEnabled(false);
        graphrt::clearJournal();
        if (!limitAddressSpace(0)) _exit(1);
        for (size_t size = size_t{1} << 30; size >= 16; size /= 2) {
            for (;;) {
                void* volatile taken = std::malloc(size);
                if (taken == nullptr) break;
            }
        }
        if (!limitAddressSpace(room)) _exit(1);
        const int answer[2] = {static_cast<int>(create()), limitAddressSpace(0, true) ? lastCall(graphFunction).status : -1};
        _exit(::write(pipeEnds[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const int status = pid > 0 ? childExitStatus(pid) : 1;
    int answer[2] = {};
    const bool told = ::read(pipeEnds[0], answer, sizeof answer) == sizeof answer;  // the child has ended
    ::close(pipeEnds[0]);
    if (pid < 0) return "no child";
    if (status == 0 && told) {
        return std::to_string(answer[0]) +
               (answer[1] == 0 ? "" : " (graph runtime: " + std::to_string(answer[1]) + ")");
    }
    if (status == kChildHung) return "hung";
    return status < 0 ? "signal " + std::to_string(-status) : "no limit set";
}

// `json` (an object) with a first member "pad" of 64 Ki zeros, which the
// readers ignore: its parse needs some megabytes.
std::string padded(const std::string& json) {
    std::string pad = "{\"pad\":[0";
    for (int i = 1; i < 65536; ++i) pad += ",0";
    return pad + "]," + json.substr(1);
}

// Model loads while memory runs out, in a child whose address space may
// grow by a little more each time: each load answers 301007 until there is
// room enough, and then loads. Most of the room goes to the parse of the
// padded text: the graph runtime's of a graph JSON (which answers its
// out-of-memory status where it ran out), the runtime's of a dynamic-model
// suite description.
TEST_F(ModelHostile, LoadsWithoutMemoryAnswer301007) {
#ifdef NYS_ALLOCATOR_RESERVES_ITS_SPACE
    GTEST_SKIP() << "this build's allocator reserves its address space: a limit on it does not reach malloc";
#endif
    const ModelDir::Files good = dir.writeModel("good", twoInputModel());
    const std::string graph = dir.write("padded.json", padded(graphJson(twoInputModel())));
    const std::string suite = dir.write("padded.suite.json", padded(readAll(dir.writeSuite("s.json", "good", {good}))));
    const std::string outOfMemory = "301007 (graph runtime: " + std::to_string(graphrt::kOutOfMemory) + ")";
    struct Row {
        const char* name;
        const char* graphFunction;
        std::function<nyrtErr()> create;
        bool graphRuntimeRunsOut;  // where most of the room goes
    };
    const Row rows[] = {
        {"graph JSON", "tvm.graph_runtime.create",
         [&] {
             nyrtModel* m = nullptr;
             return nyrtCreateModel(good.lib.c_str(), graph.c_str(), good.params.c_str(), nullptr, &m);
         },
         true},
        {"suite description", "tvm.graph_runtime.dynamic_create2",
         [&] {
             nyrtModel* m = nullptr;
             return nyrtCreateDynamicModel(suite.c_str(), nullptr, &m);
         },
         false},
    };
    constexpr uint64_t kStep = 64 << 10, kEnough = 64 << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t refused = 0, graphRuntimeOut = 0;
        uint64_t room = 0;
        std::string answer;
        for (; room <= kEnough; room += kStep) {
            answer = underAddressLimit(room, row.create, row.graphFunction);
            if (answer != "301007" && answer != outOfMemory) break;
            ++refused;
            graphRuntimeOut += answer == outOfMemory ? 1 : 0;
        }
        EXPECT_EQ(answer, "0") << "with room for " << room << " bytes, after " << refused << " refusals";
        EXPECT_GE(refused, 16u);  // the parse alone needs more than a megabyte
        if (row.graphRuntimeRunsOut) {
            EXPECT_GT(graphRuntimeOut, 0u);
        }
    }
}

TEST_F(ModelHostile, SubByteElementsTakeWholeBytes) {
    ModelSpec spec = twoInputModel();
    spec.outputs = {{"flags", {1, 10}, "bool"},   {"nibbles", {16}, "uint4"}, {"bits", {2, 4}, "int1"},
                    {"pairs", {3}, "int4x2"},      {"bytes", {1, 3}, "uint8"}, {"halves", {1, 10}, "float16"}};
    nyrtModel* model = staticModel(spec);
    uint32_t batch = 1;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    const uint64_t expected[] = {10, 16, 8, 3, 3, 20};
    for (int32_t i = 0; i < 6; ++i) {
        uint64_t size = 0;
        EXPECT_EQ(nyrtGetModelOutputSizeByIndex(model, i, &size), 0u) << i;
        EXPECT_EQ(size, expected[i]) << i;
    }
}

TEST_F(ModelHostile, DimensionsAGraphRuntimeCannotHoldAreRefused) {
    ModelSpec spec;
    spec.inputs = {{"in", {1, -1, -1, -1}, "uint8"}};
    spec.outputs = {{"out", {1, 3, 4, 4}, "uint8"}};
    nyrtModel* model = dynamicModel(spec);
    nybaseShape good = shapeOf({1, 3, 4, 4});
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &good, 1), 0u);
    uint32_t batch = 2;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    uint64_t address = 0;
    ASSERT_EQ(nyrtGetModelAddress(model, &address), 0u);

    for (int64_t bad : {int64_t{-1}, int64_t{2147483648}, (int64_t{1} << 32) + 4, INT64_MIN}) {
        SCOPED_TRACE(bad);
        nybaseShape shape = shapeOf({1, 3, 4, bad});
        graphrt::clearJournal();
        nysim::clearLogs();
        uint32_t max = 77;
        EXPECT_EQ(nyrtGetDynamicModelMaxBatchSize(model, &shape, 1, &max), 301005u);
        EXPECT_EQ(max, 77u);
        EXPECT_EQ(nyrtSetDynamicModelInputShape(model, &shape, 1), 301005u);
        EXPECT_EQ(rtLogs(), (std::vector<std::string>{"exception to get maxbatchsize dimension out of range\n",
                                                      "exception to set inputshape dimension out of range\n"}));
        // Nothing reached the graph runtime; the model is as it was.
        EXPECT_EQ(lastCall("set_input_shape").function, "");
        EXPECT_EQ(lastCall("get_max_batchsize").function, "");
        nybaseShape now{};
        ASSERT_EQ(nyrtGetModelInputShapeByIndex(model, 0, &now), 0u);
        EXPECT_EQ(dimsOf(now), (std::vector<int64_t>{1, 3, 4, 4}));
        uint64_t size = 0;
        ASSERT_EQ(nyrtGetModelOutputSizeByIndex(model, 0, &size), 0u);
        EXPECT_EQ(size, 48u);
    }
    // The largest dimension a graph runtime holds passes.
    nybaseShape widest = shapeOf({1, 1, 1, 2147483647});
    uint32_t max = 0;
    EXPECT_EQ(nyrtGetDynamicModelMaxBatchSize(model, &widest, 1, &max), 0u);
}

TEST_F(ModelHostile, RefusedSettingsLeaveTheModelAsItWas) {
    ModelSpec spec;
    spec.inputs = {{"in", {1, 3, 4, 4}, "uint8"}};
    spec.outputs = {{"out", {-1, -1, -1, -1}, "uint8"}};  // follows the input shape (dynamic)
    nyrtModel* fixed = staticModel(twoInputModel());
    nyrtModel* dynamic = dynamicModel(spec);
    nybaseShape shape = shapeOf({1, 3, 4, 4});
    ASSERT_EQ(nyrtSetDynamicModelInputShape(dynamic, &shape, 1), 0u);

    // What a caller sees of a loaded model.
    struct Seen {
        uint32_t batch = 0, inputs = 0;
        uint64_t address = 0, outputBytes = 0;
        std::vector<int64_t> inputShape;
        bool operator==(const Seen& o) const {
            return batch == o.batch && inputs == o.inputs && address == o.address && outputBytes == o.outputBytes &&
                   inputShape == o.inputShape;
        }
    };
    auto seen = [](nyrtModel* m) {
        Seen s;
        nybaseShape in{};
        EXPECT_EQ(nyrtGetModelBatchSize(m, &s.batch), 0u);
        EXPECT_EQ(nyrtGetModelInputCount(m, &s.inputs), 0u);  // asks the graph runtime by the real name
        EXPECT_EQ(nyrtGetModelAddress(m, &s.address), 0u);
        EXPECT_EQ(nyrtGetModelOutputSizeByIndex(m, 0, &s.outputBytes), 0u);
        EXPECT_EQ(nyrtGetModelInputShapeByIndex(m, 0, &in), 0u);
        s.inputShape = dimsOf(in);
        return s;
    };
    struct Row {
        const char* name;
        nyrtModel* model;
        std::function<void()> arm;
        std::function<nyrtErr()> setting;
        bool reloaded = false;  // the instance in force was loaded again (its address may move)
    };
    nybaseShape other = shapeOf({1, 3, 8, 8});
    uint32_t request = 0;
    const Row rows[] = {
        {"batch 0", fixed, [] {}, [&] { request = 0; return nyrtSetModelBatchSize(fixed, &request); }},
        {"graph runtime refuses the batch", fixed, [] { graphrt::failStatus("set_batch_size", graphrt::kDeviceLoadFailed); },
         [&] { request = 2; return nyrtSetModelBatchSize(fixed, &request); }},
        {"model address unknown", fixed, [] { nysim::failCall("nydevrt_model_addr", 1, NYDEVRT_ERR_NOT_FOUND); },
         [&] { request = 2; return nyrtSetModelBatchSize(fixed, &request); }, true},
        {"dynamic batch 0", dynamic, [] {}, [&] { request = 0; return nyrtSetModelBatchSize(dynamic, &request); }},
        {"new shapes, batch refused", dynamic,
         [] { graphrt::failStatus("set_batch_size", graphrt::kDeviceLoadFailed); },
         [&] { return nyrtSetDynamicModelInputShape(dynamic, &other, 1); }},
        {"new shapes, model address unknown", dynamic,
         [] { nysim::failCall("nydevrt_model_addr", 1, NYDEVRT_ERR_NOT_FOUND); },
         [&] { return nyrtSetDynamicModelInputShape(dynamic, &other, 1); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t batch = 4;
        ASSERT_EQ(nyrtSetModelBatchSize(row.model, &batch), 0u);
        Seen before = seen(row.model);
        const uint64_t models = nysim::liveBlocks().model;
        row.arm();
        EXPECT_EQ(row.setting(), 301005u);
        graphrt::clearFaults();
        nysim::clearFaults();
        Seen after = seen(row.model);
        if (row.reloaded) after.address = before.address;
        EXPECT_TRUE(after == before) << after.batch << " " << after.outputBytes;
        EXPECT_EQ(nysim::liveBlocks().model, models);
        // The graph runtime still answers for the instance in force.
        EXPECT_EQ(lastCall("get_module_input_num").status, 0);
    }
}

}  // namespace
