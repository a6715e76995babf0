// The stream functions of the C API around the runs: argument checks,
// creation and destruction, output registration, the registry and the
// device synchroniser.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "op_manager.h"
#include "op_stream_controller.h"
#include "stream_callback_manager.h"
#include "utils/singleton.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

class StreamApi : public StreamTest {};

void ignoreReport(nyopOp*, nybaseDataset, nybaseDataset, nyrtCallbackStatus*, void*) {}

TEST_F(StreamApi, NullArguments) {
    Pipeline& p = pipeline(1);
    // The boxes of a destroyed stream and of a destroyed graph.
    Pipeline& gone = pipeline(1);
    ASSERT_EQ(nyrtDestroyOpStream(gone.stream), 0u);
    nyrtStream& emptied = *gone.stream;
    nyrtOpGraph* goneGraph = nullptr;
    ASSERT_EQ(nyrtCreateOpGraph(&goneGraph), 0u);
    ASSERT_EQ(nyrtDestroyOpGraph(goneGraph), 0u);
    nyrtOpGraph& emptyGraph = *goneGraph;
    nybaseDataset dataset = nullptr;
    uint32_t num = 7;
    nyopOp* ops[] = {p.fused};
    nyopOp* noOps[] = {nullptr};
    nyrtStream* made = nullptr;
    struct Row {
        const char* name;
        std::function<nyrtErr()> call;
        const char* text;
    };
    const Row rows[] = {
        {"create, null graph", [&] { return nyrtCreateOpStream(nullptr, nyrtBM_ONCE, &made); },
         "(NULL != graph) && (NULL != stream) && (graph->ptr_ != NULL)"},
        {"create, destroyed graph", [&] { return nyrtCreateOpStream(&emptyGraph, nyrtBM_ONCE, &made); },
         "(NULL != graph) && (NULL != stream) && (graph->ptr_ != NULL)"},
        {"create, null out", [&] { return nyrtCreateOpStream(p.graph, nyrtBM_ONCE, nullptr); },
         "(NULL != graph) && (NULL != stream) && (graph->ptr_ != NULL)"},
        {"destroy", [&] { return nyrtDestroyOpStream(nullptr); }, "NULL != stream"},
        {"destroy, emptied", [&] { return nyrtDestroyOpStream(&emptied); }, "NULL != stream"},
        {"subscribe", [&] { return nyrtSubscribeStreamReport(&emptied, ignoreReport, nullptr); },
         "NULL != stream && NULL != callback"},
        {"subscribe, null callback", [&] { return nyrtSubscribeStreamReport(p.stream, nullptr, nullptr); },
         "NULL != stream && NULL != callback"},
        {"build", [&] { return nyrtBuildStream(&emptied); }, "NULL != stream"},
        {"register", [&] { return nyrtRegisterGetOutput(p.stream, nullptr); }, "NULL != stream && NULL != op"},
        {"register many", [&] { return nyrtRegisterGetOutputs(&emptied, ops, 1); },
         "NULL != stream && NULL != ops && NULL != *ops"},
        {"register many, null first", [&] { return nyrtRegisterGetOutputs(p.stream, noOps, 0); },
         "NULL != stream && NULL != ops && NULL != *ops"},
        {"request output", [&] { return nyrtRequestOutputDataset(&emptied, &dataset); },
         "NULL != stream && NULL != output"},
        {"run", [&] { return nyrtRunStream(nullptr, nullptr, nullptr, 10); }, "NULL != stream"},
        {"run async", [&] { return nyrtRunStreamAsync(&emptied, nullptr, nullptr); }, "NULL != stream"},
        {"synchronize", [&] { return nyrtSynchronizeStream(&emptied, 10); }, "NULL != stream"},
        {"cache number", [&] { return nyrtGetStreamCacheNumber(p.stream, nullptr); },
         "NULL != stream and NULL != num"},
        {"cache number, emptied", [&] { return nyrtGetStreamCacheNumber(&emptied, &num); },
         "NULL != stream and NULL != num"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nysim::clearLogs();
        EXPECT_EQ(row.call(), 301002u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{std::string("Invalid parameter: ") + row.text});
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(num, 7u);
}

TEST_F(StreamApi, Lifecycle) {
    Pipeline& p = pipeline(4, true, false, false);
    Pipeline& other = pipeline(1);
    rt::IOpStream* object = p.stream->ptr_;
    EXPECT_EQ(rt::OpStreamController::getStreamById(p.id()), object);
    EXPECT_EQ(rt::OpStreamController::getStreamByGraphAddr(reinterpret_cast<uintptr_t>(p.graph->ptr_)), object);
    bool created = false;  // with the stream's id and balance mode
    for (const nysim::Call& c : nysim::journal()) {
        created |= c.function == "nydevrt_create_stream" && c.args.size() >= 4 && c.args[2] == p.id() &&
                   c.args[3] == nyrtBM_ONCE && c.result == 0;
    }
    EXPECT_TRUE(created);

    // Before the build.
    uint32_t num = 9;
    EXPECT_EQ(nyrtGetStreamCacheNumber(p.stream, &num), 301024u);
    EXPECT_EQ(num, 0u);
    nybaseDataset dataset = nullptr;
    EXPECT_EQ(nyrtRequestOutputDataset(p.stream, &dataset), 301024u);
    nyopOp* mixed[] = {p.input, p.fused, other.fused, p.runModel};
    EXPECT_EQ(nyrtRegisterGetOutputs(p.stream, mixed, 0), 0u);
    EXPECT_EQ(nyrtRegisterGetOutputs(p.stream, mixed, 4), 301022u);
    EXPECT_EQ(nyrtRegisterGetOutput(p.stream, other.runModel), 301022u);
    auto registered = [](nyopOp* op) {
        return rt::Singleton<rt::OpManager>::getInstance()->findNode(op)->getStreamOp()->getOutputFlag();
    };
    EXPECT_TRUE(registered(p.input));
    EXPECT_TRUE(registered(p.fused));
    EXPECT_FALSE(registered(p.runModel));  // after the refused op

    // The graph cannot go while the stream is bound to it.
    nysim::clearLogs();
    EXPECT_EQ(nyrtDestroyOpGraph(p.graph), 301021u);
    EXPECT_EQ(rtLogs(), std::vector<std::string>{"The stream bound to graph must be destroyed first.\n"});

    EXPECT_EQ(nyrtBuildStream(p.stream), 0u);
    EXPECT_EQ(nyrtGetStreamCacheNumber(p.stream, &num), 0u);
    EXPECT_EQ(num, 4u);
    EXPECT_EQ(nyrtRegisterGetOutput(p.stream, p.fused), 301023u);
    nysim::clearLogs();
    EXPECT_EQ(nyrtBuildStream(p.stream), 301031u);
    EXPECT_EQ(rtLogs().back(), "Failed to build stream. \n");

    // A box the runtime did not issue, even with a live stream's id.
    nyrtStream stranger{reinterpret_cast<rt::IOpStream*>(&num), p.id()};
    EXPECT_EQ(nyrtRequestOutputDataset(&stranger, &dataset), 301025u);

    // Destroyed: the box is emptied, the id is gone, the graph can go.
    const uint32_t id = p.id();
    EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
    EXPECT_EQ(p.stream->ptr_, nullptr);
    EXPECT_EQ(nyrtDestroyOpStream(p.stream), 301002u);
    nysim::clearLogs();
    EXPECT_EQ(rt::OpStreamController::getStreamById(id), nullptr);
    EXPECT_FALSE(rt::OpStreamController::destroyStream(id));
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{
                            "Can't get stream because stream - [" + std::to_string(id) + "] is not exist.\n ",
                            "Failed to destroy op stream because stream " + std::to_string(id) + " is not exist.\n"}));
    EXPECT_EQ(rt::OpStreamController::getStreamByGraphAddr(reinterpret_cast<uintptr_t>(p.graph->ptr_)), nullptr);
    EXPECT_EQ(nyrtDestroyOpGraph(p.graph), 0u);
}

// The calls that hold their stream find it by the id the box keeps, and take
// it only when the registry lists the box's own stream under that id: a box
// whose id names another stream, or one that is gone, holds nothing, and the
// stream listed under the id is left as it was.
TEST_F(StreamApi, AHandleHoldsOnlyTheStreamListedUnderItsId) {
    Pipeline& p = pipeline(1, false);
    Pipeline& other = pipeline(1, false);
    Pipeline& gone = pipeline(1, false);
    const uint32_t goneId = gone.id();
    ASSERT_EQ(nyrtDestroyOpStream(gone.stream), 0u);
    nybaseDataset dataset = nullptr;
    uint32_t num = 7;
    struct Call {
        const char* name;
        nyrtErr code;
        std::function<nyrtErr()> call;
    };
    const Call calls[] = {
        {"nyrtSubscribeStreamReport", 301002,
         [&] { return nyrtSubscribeStreamReport(p.stream, ignoreReport, nullptr); }},
        {"nyrtRequestOutputDataset", 301025, [&] { return nyrtRequestOutputDataset(p.stream, &dataset); }},
        {"nyrtGetStreamCacheNumber", 301002, [&] { return nyrtGetStreamCacheNumber(p.stream, &num); }},
        {"nyrtSynchronizeStream", 301002, [&] { return nyrtSynchronizeStream(p.stream, 10); }},
    };
    const struct {
        const char* name;
        uint32_t id;
    } ids[] = {{"another live stream's id", other.id()}, {"a destroyed stream's id", goneId}};
    const uint32_t own = p.stream->id_;
    ASSERT_EQ(own, p.id());
    auto subscribed = [](uint32_t id) {
        return rt::Singleton<rt::StreamCallbackManager>::getInstance()->hasSubscriber(id);
    };
    for (const auto& id : ids) {
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(c.name) + " with " + id.name);
            p.stream->id_ = id.id;
            const nyrtErr code = c.call();
            p.stream->id_ = own;
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(dataset, nullptr);
            EXPECT_EQ(num, 7u);
            EXPECT_FALSE(subscribed(other.id()));
            EXPECT_FALSE(subscribed(own));
        }
    }
    // Its own id again: the handle is the stream's.
    EXPECT_EQ(nyrtSubscribeStreamReport(p.stream, ignoreReport, nullptr), 0u);
    EXPECT_TRUE(subscribed(own));
    EXPECT_EQ(nyrtRequestOutputDataset(p.stream, &dataset), 0u);
    ASSERT_NE(dataset, nullptr);
    freeOutputDataset(dataset);
    EXPECT_EQ(nyrtGetStreamCacheNumber(p.stream, &num), 0u);
    EXPECT_EQ(num, 1u);
}

TEST_F(StreamApi, CreationRefused) {
    // The device refuses the device stream: no stream stays registered.
    Pipeline& p = pipeline(1, false, false, false);
    const uint32_t firstId = p.id();
    nyrtStream* made = nullptr;
    nysim::failCall("nydevrt_create_stream", 1, NYDEVRT_ERR_BUSY);
    nysim::clearLogs();
    EXPECT_EQ(nyrtCreateOpStream(p.graph, nyrtBM_RUN, &made), 301030u);
    EXPECT_EQ(made, nullptr);
    const std::vector<std::string> logs = rtLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].compare(0, 36, "Failed to create stream for a new St"), 0) << logs[0];
    EXPECT_EQ(nyrtDestroyOpStream(p.stream), 0u);
    EXPECT_EQ(nyrtDestroyOpGraph(p.graph), 0u);
    p.graph = nullptr;
    ASSERT_EQ(nyrtCreateOpGraph(&p.graph), 0u);

    // No output callback registration for a device ever succeeded there:
    // a stream on it could never be reported. Once one succeeded, a refused
    // registration is only logged.
    ASSERT_TRUE(nysim::setDeviceCount(4));
    ASSERT_EQ(nybaseSetDevice(3), 0u);
    nyrtOpGraph* graph = p.graph;
    nyopOp* input = nullptr;
    ASSERT_EQ(nyrtCreateGraphInputOp(graph, 1, &input), 0u);
    nysim::failCall("nydevrt_get_output_register", 1, NYDEVRT_ERR_INVALID_ARG);
    nysim::clearLogs();
    EXPECT_EQ(nyrtCreateOpStream(graph, nyrtBM_ONCE, &made), 301030u);
    EXPECT_EQ(rtLogs(), (std::vector<std::string>{"Failed to register get output callback, error code is 7002.\n",
                                                  "Failed to create stream for a new Stream [" +
                                                      std::to_string(firstId + 2) + "]. Error code is [7002].\n"}));
    EXPECT_EQ(nyrtCreateOpStream(graph, nyrtBM_ONCE, &made), 0u);
    EXPECT_EQ(nyrtDestroyOpStream(made), 0u);
    made = nullptr;
    nysim::failCall("nydevrt_get_output_register", 1, NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nyrtCreateOpStream(graph, nyrtBM_ONCE, &made), 0u);
    EXPECT_EQ(nyrtDestroyOpStream(made), 0u);
    EXPECT_EQ(nyrtDestroyOpGraph(graph), 0u);
    nyopDestroyOp(input);
    ASSERT_EQ(nybaseSetDevice(0), 0u);
}

TEST_F(StreamApi, RunChecks) {
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Pipeline& p = pipeline(2);
    const std::vector<Input*> ins = inputs(p, 2);
    // A host-memory output is refused before the stream sees the input.
    nybaseDataset host = nullptr;
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &host), 0u);
    nybaseDataBuffer buffer = nullptr;
    static uint8_t hostBytes[kOutBytes];
    ASSERT_EQ(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_CPU, 0}, hostBytes, kOutBytes, &buffer), 0u);
    ASSERT_EQ(nybaseAddDatasetBuffer(host, buffer), 0u);
    for (const bool async : {false, true}) {
        nysim::clearLogs();
        EXPECT_EQ(async ? nyrtRunStreamAsync(p.stream, ins[0]->in, host) : nyrtRunStream(p.stream, ins[0]->in, host, 10),
                  301034u);
        ASSERT_FALSE(rtLogs().empty());
        EXPECT_EQ(rtLogs().back(), "Failed to run stream because output dataset's memory is not device memory.\n");
    }
    nybaseDestroyDatasetAll(host);
    // Another current device.
    ASSERT_EQ(nybaseSetDevice(1), 0u);
    for (const bool async : {false, true}) {
        nysim::clearLogs();
        EXPECT_EQ(async ? nyrtRunStreamAsync(p.stream, ins[0]->in, ins[0]->out)
                        : nyrtRunStream(p.stream, ins[0]->in, ins[0]->out, 10),
                  301034u);
        EXPECT_EQ(rtLogs(), std::vector<std::string>{"Failed to run stream because current context mismatch with "
                                                     "stream's device id. \n"});
    }
    ASSERT_EQ(nybaseSetDevice(0), 0u);
    // Nothing was taken: the first two inputs make the first batch.
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 2));
    EXPECT_EQ(syncStream(p.stream), 0u);
    EXPECT_EQ(p.reports.of(p.runModel).size(), 2u);
    // A device that never had a stream.
    EXPECT_EQ(nyrtSynchronizeDevice(1, 100000), 0u);
    EXPECT_EQ(nyrtSynchronizeDevice(63, 0), 0u);
}

TEST_F(StreamApi, DeviceSynchronisation) {
    Pipeline& a = pipeline(2);
    Pipeline& b = pipeline(2);
    const std::vector<Input*> inA = inputs(a, 2), inB = inputs(b, 3);
    EXPECT_EQ(submit(a, inA, true), batchPattern(2, 2));
    EXPECT_EQ(submit(b, inB, true), batchPattern(3, 2));
    // b's third input waits in an open batch, which is never run: the
    // device synchronisation times out on b.
    nysim::clearLogs();
    EXPECT_EQ(nyrtSynchronizeDevice(0, 200), 301053u);
    EXPECT_TRUE(loggedAt("Timeout occured when waiting for device completion.", nybaseLL_INFO));
    EXPECT_EQ(a.reports.of(a.runModel).size(), 2u);
    // Every stream it held takes asynchronous runs again, whichever it
    // waited for first: a's two, and b's input that completes its batch.
    EXPECT_EQ(submit(a, inA, true), batchPattern(2, 2));
    EXPECT_EQ(submit(b, {inB[0]}, true), std::vector<nyrtErr>{0u});
    EXPECT_EQ(syncDevice(0), 0u);
    EXPECT_EQ(a.reports.of(a.runModel).size(), 4u);
    EXPECT_EQ(b.reports.of(b.runModel).size(), 4u);

    // Destroying b leaves a synchronisable on its own.
    EXPECT_EQ(nyrtDestroyOpStream(b.stream), 0u);
    EXPECT_EQ(submit(a, inA, true), batchPattern(2, 2));
    EXPECT_EQ(syncDevice(0), 0u);
    EXPECT_EQ(a.reports.of(a.runModel).size(), 6u);
}

}  // namespace
