// Two threads destroying one handle at once: exactly one frees it, the other
// answers as a second destroy does, and nothing is freed twice or read after
// its free. Two threads connecting one op at once: exactly one connects it.
// (The ThreadSanitizer build runs these too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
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
class ConnectRaces : public StreamTest {};

constexpr int kRaceRounds = 100;

// The graph an op is registered with (null: none).
nyvex::nyrt::OpDirectedGraph* registeredGraph(nyopOp* op) { return Singleton<OpManager>::getInstance()->findGraph(op); }

uint64_t opAddress(nyopOp* op) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(op)); }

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

// Two threads connecting one new op, each under the input op of its own
// graph: one connects it, the other is refused and its graph stays as it
// was, so the op sits in one graph only.
TEST_F(ConnectRaces, AnOpJoinsOneGraphOnly) {
    // One model, loaded once, for the run-model ops of every round.
    ModelSpec spec;
    spec.inputs = {{"data", {1, 4, static_cast<int64_t>(kSide), static_cast<int64_t>(kSide)}, "uint8"}};
    spec.outputs = {{"score", {1, static_cast<int64_t>(kOutBytes)}, "uint8"}};
    nyrtModel* model = staticModel(spec, "connect");
    uint32_t batch = 1;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    const std::vector<std::string> childRefusal = {"Child op can't be input op or already has a parent op. \n"};

    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::array<Pipeline, 2> sides;
        for (Pipeline& side : sides) {
            ASSERT_EQ(nyrtCreateOpGraph(&side.graph), 0u);
            ASSERT_EQ(nyrtCreateGraphInputOp(side.graph, 1, &side.input), 0u);
        }
        nyopOp* racer = fusedOp();
        nysim::clearLogs();
        const std::array<nyrtErr, 2> codes =
            onTwoIndexedThreadsAtOnce([&](size_t i) { return nyrtConnectOps(sides[i].input, racer); });
        std::array<nyrtErr, 2> sorted = codes;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, (std::array<nyrtErr, 2>{0u, 301016u}));
        Pipeline& winner = sides[codes[0] == 0 ? 0 : 1];
        Pipeline& loser = sides[codes[0] == 0 ? 1 : 0];
        EXPECT_EQ(rtLogs(), childRefusal);

        // The op is registered with, and a node of, the winner's graph alone;
        // the loser's graph holds its input op without an edge.
        EXPECT_EQ(registeredGraph(racer), winner.graph->ptr_);
        EXPECT_EQ(winner.graph->ptr_->size(), 2u);
        EXPECT_TRUE(winner.graph->ptr_->isInGraph(opAddress(racer)));
        ASSERT_EQ(loser.graph->ptr_->size(), 1u);
        EXPECT_FALSE(loser.graph->ptr_->isInGraph(opAddress(racer)));
        EXPECT_TRUE((*loser.graph->ptr_->begin())->getEdges().empty());

        // Each graph made a pipeline: the winner's below the op, the loser's
        // below a fused op of its own.
        winner.fused = racer;
        loser.fused = fusedOp();
        ASSERT_EQ(nyrtConnectOps(loser.input, loser.fused), 0u);
        for (Pipeline& side : sides) {
            side.model = model;
            ASSERT_EQ(nyrtCreateRunModelOp(model, &side.runModel), 0u);
            ASSERT_EQ(nyrtConnectOps(side.fused, side.runModel), 0u) << ::testing::PrintToString(rtLogs());
            ASSERT_EQ(nyrtCreateOpStream(side.graph, nyrtBM_ONCE, &side.stream), 0u);
        }

        // Once the op is destroyed, a build over the winner's graph is
        // refused naming it; the loser's graph builds and runs as if the op
        // had never been connected.
        const uint32_t uid = uidOf(racer);
        const std::string name = nameOf(racer);
        ASSERT_EQ(nyopDestroyOp(racer), 0u);
        winner.fused = nullptr;
        nysim::clearLogs();
        EXPECT_EQ(nyrtBuildStream(winner.stream), 301031u);
        EXPECT_TRUE(loggedAt(destroyedOpRefusal("build", winner.id(), name, uid), nybaseLL_ERROR))
            << ::testing::PrintToString(rtLogs());
        ASSERT_EQ(nyrtBuildStream(loser.stream), 0u) << ::testing::PrintToString(rtLogs());
        const std::vector<Input*> ins = inputs(loser, 1, static_cast<uint32_t>(round));
        EXPECT_EQ(submit(loser, ins, false), std::vector<nyrtErr>{0});
        const std::vector<std::vector<uint8_t>> out = datasetBytes(ins[0]->out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], expectedOutput(ins[0]->bytes));

        for (Pipeline& side : sides) {
            EXPECT_EQ(nyrtDestroyOpStream(side.stream), 0u);
            EXPECT_EQ(nyrtDestroyOpGraph(side.graph), 0u);
            for (nyopOp* op : {side.input, side.fused, side.runModel}) {
                if (op != nullptr) {
                    EXPECT_EQ(nyopDestroyOp(op), 0u);
                }
            }
        }
    }
    releaseAll();
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
