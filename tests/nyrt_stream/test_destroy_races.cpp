// Two threads destroying one handle at once: exactly one frees it, the other
// answers as a second destroy does, and nothing is freed twice or read after
// its free (the ThreadSanitizer build runs this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "model_mgr.h"
#include "nys_race_support.h"
#include "op_graph_controller.h"
#include "op_manager.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::Singleton;

class DestroyRaces : public StreamTest {};

constexpr int kRaceRounds = 100;

// The graph an op is registered with (null: none).
nyvex::nyrt::OpDirectedGraph* registeredGraph(nyopOp* op) { return Singleton<OpManager>::getInstance()->findGraph(op); }

TEST_F(DestroyRaces, EachHandleHasOneDestroyer) {
    // A graph the streams are made on, whose input op every destroyed op and
    // graph must leave registered.
    nyrtOpGraph* home = graph();
    nyopOp* homeInput = nullptr;
    ASSERT_EQ(nyrtCreateGraphInputOp(home, 1, &homeInput), 0u);
    keep(homeInput);
    ModelSpec spec;
    spec.inputs = {{"data", {1, 4, 16, 16}, "uint8"}};
    spec.outputs = {{"score", {1, 16}, "uint8"}};
    const ModelDir::Files files = dir.writeModel("race", spec);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();

    // The op of a round of the graph kind, destroyed after the race.
    nyopOp* graphInput = nullptr;
    uint64_t releases = 0;
    struct Kind {
        const char* name;
        std::function<void*()> make;
        std::function<uint32_t(void*)> destroy;
        uint32_t loserCode;            // the answer of the destroyer that comes second
        std::function<void(void*)> after;  // checks of the round, and the release of what the test owns
    };
    const Kind kinds[] = {
        {"op",
         [&]() -> void* {
             // Registered in the home graph: the winner alone tells the runtime.
             nyopOp* op = nullptr;
             EXPECT_EQ(nyopCreateOp(nyopOP_RESIZE, &op), 0u);
             EXPECT_EQ(nyrtConnectOps(homeInput, op), 0u);
             return op;
         },
         [](void* h) { return nyopDestroyOp(static_cast<nyopOp*>(h)); }, 200003,
         [&](void*) { EXPECT_EQ(registeredGraph(homeInput), home->ptr_); }},
        {"stream",
         [&]() -> void* {
             nyrtStream* stream = nullptr;
             EXPECT_EQ(nyrtCreateOpStream(home, nyrtBM_ONCE, &stream), 0u);
             return stream;
         },
         [](void* h) { return nyrtDestroyOpStream(static_cast<nyrtStream*>(h)); }, 301002,
         [](void* h) {
             auto* stream = static_cast<nyrtStream*>(h);
             EXPECT_EQ(stream->ptr_, nullptr);
             delete stream;
         }},
        {"model",
         [&]() -> void* {
             nyrtModel* model = nullptr;
             EXPECT_EQ(nyrtCreateModel(files.lib.c_str(), files.graph.c_str(), files.params.c_str(), nullptr, &model),
                       0u);
             releases = nyvex::nyrt::ModelMgr::releaseCount();
             return model;
         },
         [](void* h) { return nyrtDestroyModel(static_cast<nyrtModel*>(h)); }, 301002,
         [&](void* h) {
             EXPECT_EQ(static_cast<nyrtModel*>(h)->ptr_, nullptr);
             EXPECT_EQ(nyvex::nyrt::ModelMgr::releaseCount(), releases + 1);
         }},
        {"graph",
         [&]() -> void* {
             nyrtOpGraph* g = nullptr;
             EXPECT_EQ(nyrtCreateOpGraph(&g), 0u);
             EXPECT_EQ(nyrtCreateGraphInputOp(g, 1, &graphInput), 0u);
             return g;
         },
         [](void* h) { return nyrtDestroyOpGraph(static_cast<nyrtOpGraph*>(h)); }, 0,
         [&](void* h) {
             auto* g = static_cast<nyrtOpGraph*>(h);
             EXPECT_EQ(g->ptr_, nullptr);
             EXPECT_EQ(registeredGraph(graphInput), nullptr);
             EXPECT_EQ(registeredGraph(homeInput), home->ptr_);
             EXPECT_EQ(nyopDestroyOp(graphInput), 0u);
             delete g;
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < kRaceRounds; ++round) {
            void* handle = kind.make();
            ASSERT_NE(handle, nullptr);
            std::array<uint32_t, 2> codes = onTwoThreadsAtOnce([&] { return kind.destroy(handle); });
            std::sort(codes.begin(), codes.end());
            ASSERT_EQ(codes, (std::array<uint32_t, 2>{0u, kind.loserCode})) << "round " << round;
            kind.after(handle);
        }
        nysim::clearLogs();
    }
    EXPECT_EQ(nyrtDestroyOpGraph(home), 0u);
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
