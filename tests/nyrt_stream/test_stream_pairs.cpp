// Calls on one stream from two threads at once. Two builds: one builds the
// stream, the other answers as a second build does. The calls that stay
// sound while another thread destroys their stream (subscribing, asking for
// an output dataset or the cache number, synchronising) answer 0 when they
// came before the destroy and 301002 once it emptied the handle, and leave
// nothing behind; a synchronisation under way when the stream goes ends
// with 0. (The ThreadSanitizer build runs these too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "nys_race_support.h"
#include "nys_runtime_support.h"
#include "nyrt_api_impl.h"
#include "op_directed_graph.h"
#include "stream/op_stream.h"
#include "stream_callback_manager.h"
#include "stream_op/stream_op_interface.h"
#include "stream_test_support.h"
#include "utils/singleton.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

constexpr int kPairRounds = 60;

class StreamPairs : public StreamTest {
protected:
    static rt::OpStream& object(nyrtStream* stream) { return dynamic_cast<rt::OpStream&>(*stream->ptr_); }
    static bool subscribed(uint32_t streamId) {
        return rt::Singleton<rt::StreamCallbackManager>::getInstance()->hasSubscriber(streamId);
    }
    static void dropReport(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void*) {
        nybaseDestroyDataset(output);
    }
    // Checks an output dataset the stream made (one buffer of the model's
    // output) and frees it.
    static void checkAndFreeOutput(nybaseDataset dataset) {
        ASSERT_NE(dataset, nullptr);
        const std::vector<std::vector<uint8_t>> buffers = datasetBytes(dataset);
        EXPECT_EQ(buffers.size(), 1u);
        for (const std::vector<uint8_t>& bytes : buffers) EXPECT_EQ(bytes.size(), kOutBytes);
        freeOutputDataset(dataset);
    }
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

// Each call that stays sound against a destroy of its stream, racing the
// destroy on another thread: the destroy answers 0, the call 0 (it came
// first) or 301002 (the handle was emptied first); what an answer of 0
// handed out is whole, the handle is emptied, the stream's callback list is
// gone, and once every stream is gone no block of the card is left.
TEST_F(StreamPairs, CallsRacingTheirStreamsDestroy) {
    Pipeline& p = pipeline(1, false, false, false);
    const nysim::ZoneCounts baseline = nysim::liveBlocks();
    nybaseDataset dataset = nullptr;
    uint32_t cache = 0;
    struct Row {
        const char* name;
        std::function<nyrtErr(nyrtStream*)> call;
        // Checks what a call that answered 0 handed out, and frees it.
        std::function<void()> took;
    };
    const Row rows[] = {
        {"nyrtSubscribeStreamReport",
         [](nyrtStream* s) { return nyrtSubscribeStreamReport(s, dropReport, nullptr); }, [] {}},
        {"nyrtRequestOutputDataset", [&dataset](nyrtStream* s) { return nyrtRequestOutputDataset(s, &dataset); },
         [&dataset] { checkAndFreeOutput(dataset); }},
        {"nyrtGetStreamCacheNumber", [&cache](nyrtStream* s) { return nyrtGetStreamCacheNumber(s, &cache); },
         [&cache] { EXPECT_EQ(cache, 1u); }},
        {"nyrtSynchronizeStream", [](nyrtStream* s) { return nyrtSynchronizeStream(s, kPatienceMs); }, [] {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        for (int round = 0; round < kPairRounds; ++round) {
            SCOPED_TRACE(::testing::Message() << "round " << round);
            nyrtStream* stream = sharedStream(p, nullptr, true);
            ASSERT_NE(stream, nullptr);
            const uint32_t id = object(stream).id();
            // Before the destroy: 0.
            if (round == 0) {
                EXPECT_EQ(row.call(stream), 0u);
                row.took();
            }
            dataset = nullptr;
            cache = 0;
            const std::array<nyrtErr, 2> codes = onTwoIndexedThreadsAtOnce(
                [&](size_t i) { return i == 0 ? row.call(stream) : nyrtDestroyOpStream(stream); });
            EXPECT_EQ(codes[1], 0u);
            // Which came first is the scheduler's choice.
            if (codes[0] == 0) {
                row.took();
            } else {
                EXPECT_EQ(codes[0], 301002u);
                EXPECT_EQ(dataset, nullptr);
            }
            EXPECT_EQ(stream->ptr_, nullptr);
            EXPECT_FALSE(subscribed(id));
            // Once the destroy returned: 301002.
            if (round == kPairRounds - 1) {
                EXPECT_EQ(row.call(stream), 301002u);
            }
            if (::testing::Test::HasFailure()) break;
        }
    }
    EXPECT_EQ(nysim::liveBlocks().total(), baseline.total());
    EXPECT_EQ(nysim::badFrees(), 0u);
}

// A synchronisation waiting for a batch the card holds when its stream is
// destroyed ends with 0 within kWakeBound of the close, and the stream is
// deleted only once it has returned: by the destroy on a caller's thread,
// which waits for it, or, when a report callback of another device destroys
// the stream (which does not wait there), by the synchronisation's end.
TEST_F(StreamPairs, ASynchronisationUnderWayWhenItsStreamGoes) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    struct Destroyer {
        nyrtStream* target = nullptr;
        std::atomic<nyrtErr> answer{1};
        std::atomic<bool> called{false};
    };
    struct Row {
        const char* name;
        bool fromCallback;
    };
    const Row rows[] = {{"destroyed on a caller's thread", false}, {"destroyed from a report callback", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(nybaseSetDevice(1), 0u);
        Pipeline& other = pipeline(1, false, false);
        const std::vector<Input*> otherIns = inputs(other, 1);
        ASSERT_EQ(nybaseSetDevice(0), 0u);
        Pipeline& p = pipeline(1, false, false);
        const std::vector<Input*> ins = inputs(p, 1);
        Destroyer destroyer;
        destroyer.target = p.stream;
        auto destroyFromCallback = [](nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
            auto* d = static_cast<Destroyer*>(user);
            nybaseDestroyDataset(output);
            if (d->called.exchange(true)) return;
            d->answer = nyrtDestroyOpStream(d->target);
        };
        ASSERT_EQ(nyrtSubscribeStreamReport(other.stream, destroyFromCallback, &destroyer), 0u);
        const uint32_t id = p.id();
        const uint64_t live = nysim::liveBlocks(0).total();

        nysim::holdReports(0, true);
        ASSERT_EQ(submit(p, ins, true), std::vector<nyrtErr>{0});
        auto sync = std::async(std::launch::async, [&p] { return nyrtSynchronizeStream(p.stream, kPatienceMs); });
        const bool waiting = eventually([&p] { return object(p.stream).waiterCount() == 1; });
        if (row.fromCallback) {
            ASSERT_EQ(nybaseSetDevice(1), 0u);
            EXPECT_EQ(submit(other, otherIns, true), std::vector<nyrtErr>{0});
            ASSERT_EQ(nybaseSetDevice(0), 0u);
            EXPECT_TRUE(eventually([&destroyer] { return destroyer.answer.load() != 1; }));
        } else {
            destroyer.answer = destroyStream(p.stream);
        }
        EXPECT_EQ(woken("nyrtSynchronizeStream until its stream's destroy", sync), 0u);
        nysim::holdReports(0, false);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(destroyer.answer.load(), 0u);
        EXPECT_EQ(p.stream->ptr_, nullptr);
        EXPECT_TRUE(cardIdle(0));
        EXPECT_TRUE(cardIdle(1));
        // Deleted: its callback list went with it.
        EXPECT_FALSE(subscribed(id));
        EXPECT_EQ(nyrtSynchronizeStream(p.stream, 0), 301002u);
        // The destroyed stream's batch was freed at its late report; its
        // records went to the card, not back to the fused op.
        EXPECT_EQ(nysim::liveBlocks(0).total(), live);
        EXPECT_EQ(datasetBytes(ins[0]->out), std::vector<std::vector<uint8_t>>{expectedOutput(ins[0]->bytes)});
    }
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
