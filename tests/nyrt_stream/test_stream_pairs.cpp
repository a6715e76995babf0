// Calls on one stream from two threads at once. Two builds: one builds the
// stream, the other answers as a second build does.
// (The ThreadSanitizer build runs these too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "nys_race_support.h"
#include "nys_runtime_support.h"
#include "op_directed_graph.h"
#include "stream/op_stream.h"
#include "stream_op/stream_op_interface.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

constexpr int kPairRounds = 60;

class StreamPairs : public StreamTest {
protected:
    static rt::OpStream& object(nyrtStream* stream) { return dynamic_cast<rt::OpStream&>(*stream->ptr_); }
    // Two builds of the stream answered: one built it, the other was refused
    // as a second build is, and the stream holds one build's IRs (input op,
    // fused op, run-model op; one leaf output).
    static void expectBuiltOnce(nyrtStream* stream, std::array<nyrtErr, 2> codes) {
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::array<nyrtErr, 2>{0u, 301031u}));
        rt::OpStream& s = object(stream);
        EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Failed to build stream " + std::to_string(s.id()) +
                                                          ", it has been built before.\n",
                                                      "Failed to build stream. \n"}));
        EXPECT_EQ(s.irStream().size(), 3u);
        EXPECT_EQ(s.leafNodeIRs().size(), 1u);
        EXPECT_EQ(s.streamLeafNodeOutputCount(), 1u);
        EXPECT_EQ(s.buildsUnderWay(), 0u);
    }
};

// Both builds are past their first check (the stream was not built) and
// wait for the graph's ops, one of whose locks the test holds: once it lets
// go, one builds the stream and the other finds it built. The stream then
// runs as built once.
TEST_F(StreamPairs, TwoBuildsUnderWayBuildOnce) {
    Pipeline& p = pipeline(1, true, true, false);
    rt::OpStream& s = object(p.stream);
    std::mutex& opLock = (*p.graph->ptr_->begin())->getStreamOp()->exchangeLock();
    std::future<nyrtErr> builds[2];
    bool bothUnderWay = false;
    nysim::clearLogs();
    {
        const std::lock_guard<std::mutex> held(opLock);
        for (auto& build : builds) {
            build = std::async(std::launch::async, [&p] { return nyrtBuildStream(p.stream); });
        }
        bothUnderWay = eventually([&s] { return s.buildsUnderWay() == 2; });
    }
    const std::array<nyrtErr, 2> codes = {woken("the first nyrtBuildStream", builds[0]),
                                          woken("the second nyrtBuildStream", builds[1])};
    ASSERT_TRUE(bothUnderWay) << s.buildsUnderWay() << " builds under way";
    expectBuiltOnce(p.stream, codes);

    const std::vector<Input*> ins = inputs(p, 2);
    for (Input* in : ins) EXPECT_EQ(datasetBytes(in->out).size(), 1u);
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 1));
    EXPECT_EQ(syncStream(p.stream), 0u);
    expectEachReportedOnce(p, ins);
}

// The same without a gate, through the C API: two threads build one new
// stream of a graph at once, round after round.
TEST_F(StreamPairs, TwoBuildsAtOnceBuildOnce) {
    Pipeline& p = pipeline(1, false, false, false);
    for (int round = 0; round < kPairRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        nyrtStream* stream = sharedStream(p, nullptr, false);
        ASSERT_NE(stream, nullptr);
        nysim::clearLogs();
        expectBuiltOnce(stream, onTwoThreadsAtOnce([stream] { return nyrtBuildStream(stream); }));
        destroyShared(stream);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
