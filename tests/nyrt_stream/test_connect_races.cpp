// Two threads connecting one new op at once, each under the input op of its
// own graph: one connects it, the other is refused and its graph stays as it
// was, so the op sits in one graph only (the ThreadSanitizer build runs this
// too).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nys_race_support.h"
#include "op_manager.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
using nyvex::nyrt::OpManager;
using nyvex::nyrt::Singleton;

class ConnectRaces : public StreamTest {};

constexpr int kConnectRounds = 100;

uint64_t opAddress(nyopOp* op) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(op)); }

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

    for (int round = 0; round < kConnectRounds; ++round) {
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
        EXPECT_EQ(Singleton<OpManager>::getInstance()->findGraph(racer), winner.graph->ptr_);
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
            delete side.stream;
            delete side.graph;
        }
    }
    releaseAll();
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
