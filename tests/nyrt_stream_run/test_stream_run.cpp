// The op stream's run side on the simulated card: batches of the cache
// number, synchronous and asynchronous runs, recycling and the pending count,
// synchronisation, busy and closing, release, output datasets and the leaf
// datasets handed to report callbacks. A small delivery in this file stands
// in for the runtime's report handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model_test_support.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nys_wait_support.h"
#include "stream/dataset_id.h"
#include "stream/op_stream.h"
#include "stream_instruction/stream_instruction.h"
#include "utils/utils.h"

namespace {

using namespace nys_test;
namespace rt = nyvex::nyrt;

// Drawn before any test runs: the first dataset id of this process.
const uint32_t kFirstDatasetId = rt::DatasetId::generateId();

constexpr uint64_t kBytes = 48;  // one sample of the models below (uint8 1x3x4x4)
constexpr nyrtErr kMore = 301041;
constexpr nyrtErr kRunFailed = 301034;

// The stream whose reports the delivery below handles.
std::atomic<rt::OpStream*> g_stream{nullptr};
std::mutex g_mutex;
std::vector<uint32_t> g_delivered;  // input ids of recycled batches, in report order

// After the end op or an error: recycle the batch, then count down each of its inputs.
int deliver(uint32_t, get_desc_t* desc, void*) {
    rt::OpStream* s = g_stream.load();
    if (s == nullptr || desc->stream_id != s->id() || !s->setBusy(true)) return 0;
    const uint32_t uid = desc->context_id & 0x7fffffffu;
    if (desc->error_code != 0 || uid == s->endOpUid()) {
        const std::vector<uint32_t> ids = s->getInstanceInputIds(desc->data_id);
        {
            // Noted before the count-down that may end a synchronisation.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_delivered.insert(g_delivered.end(), ids.begin(), ids.end());
        }
        std::vector<rt::StreamDataset*> records;
        for (uint32_t id : ids) records.push_back(s->getDatasets(id));
        s->finishReportedBatch(desc->data_id, records);
    }
    s->setBusy(false);
    return 0;
}

std::vector<uint32_t> delivered() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_delivered;
}

// Datasets created minus datasets destroyed since the journal was cleared.
int64_t datasetBalance() {
    int64_t balance = 0;
    for (const nysim::Call& c : nysim::journal()) {
        if (c.result != 0) continue;
        if (c.function == "nybaseCreateDataset") ++balance;
        if (c.function == "nybaseDestroyDataset" || c.function == "nybaseDestroyDatasetAll") --balance;
    }
    return balance;
}

// 301041 for every input but the last of each batch.
std::vector<nyrtErr> batchPattern(uint32_t cache, uint32_t inputs) {
    std::vector<nyrtErr> codes;
    for (uint32_t i = 1; i <= inputs; ++i) codes.push_back(i % cache == 0 ? 0 : kMore);
    return codes;
}

// One input sample in device memory and the output buffers of its run.
struct Io {
    Io(uint32_t outputs, uint8_t seed) : sets(1, outputs, kBytes), bytes(kBytes) {
        for (uint64_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i);
        EXPECT_TRUE(nysim::writeDevice(0, sets.inputAddrs[0], bytes.data(), kBytes));
    }
    // Every output holds what the model computes from the input.
    bool holdsModelOutputs() const {
        for (size_t o = 0; o < sets.outputAddrs.size(); ++o) {
            std::vector<uint8_t> out(kBytes);
            if (!nysim::readDevice(0, sets.outputAddrs[o], out.data(), kBytes)) return false;
            if (out != nysim::modelOutput({bytes}, static_cast<uint32_t>(o), kBytes)) return false;
        }
        return true;
    }
    Datasets sets;
    std::vector<uint8_t> bytes;
};
using Ios = std::vector<std::unique_ptr<Io>>;

class StreamRun : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        get_output_register reg{0, nullptr, &deliver};
        ASSERT_EQ(nydevrt_get_output_register(0, &reg), 0);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_delivered.clear();
    }
    void TearDown() override {
        g_stream = nullptr;
        nysim::holdReports(0, false);
        missedWakeUpFails([] { EXPECT_TRUE(cardIdle(0)); });
        for (rt::OpStream* s : streams_) delete s;  // before their graphs
        ModelTest::TearDown();
    }

    nyopOp* inputOp(nyrtOpGraph* g) {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateGraphInputOp(g, 1, &op), 0u);
        return keep(op);
    }
    // A run-model op of a loaded model with one input and `outputs` outputs
    // of one 48-byte sample each, at batch size `batch`.
    nyopOp* runModelOp(uint32_t batch, uint32_t outputs) {
        ModelSpec spec;
        spec.inputs = {{"in", {1, 3, 4, 4}, "uint8"}};
        for (uint32_t o = 0; o < outputs; ++o) spec.outputs.push_back({"out" + std::to_string(o), {1, 3, 4, 4}, "uint8"});
        nyrtModel* model = staticModel(spec, "m" + std::to_string(models_++));
        EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        return runModelOpOf(model);
    }
    nyopOp* runModelOpOf(nyrtModel* model) {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &op), 0u);
        return keep(op);
    }
    // A stream on device 0 over the graph, with its device stream.
    rt::OpStream* stream(nyrtOpGraph* g, bool build = true) {
        auto* s = new rt::OpStream(0, nyrtBM_ONCE, g->ptr_);
        streams_.push_back(s);
        create_stream_t record{s->id(), 0, 0};
        EXPECT_EQ(nydevrt_create_stream(0, &record), 0);
        if (build) {
            EXPECT_TRUE(s->build()) << ::testing::PrintToString(rtLogs());
        }
        g_stream = s;
        return s;
    }
    // input op -> run-model op at batch size `cache`: `cache` inputs per batch.
    rt::OpStream* pipeline(uint32_t cache, uint32_t outputs = 1) {
        nyrtOpGraph* g = graph();
        nyopOp* in = inputOp(g);
        EXPECT_EQ(nyrtConnectOps(in, runModelOp(cache, outputs)), 0u);
        return stream(g);
    }
    static Ios inputs(uint32_t n, uint32_t outputs = 1, uint8_t seed = 1) {
        Ios ios;
        for (uint32_t i = 0; i < n; ++i) ios.push_back(std::make_unique<Io>(outputs, static_cast<uint8_t>(seed + i)));
        return ios;
    }
    // Ends the stream as its controller does (the fixture still deletes it):
    // the device blocks it kept for later batches go back to the card.
    static void endStream(rt::OpStream* s) {
        s->destroy();
        s->release();
    }
    static std::vector<nyrtErr> runAll(rt::OpStream* s, const Ios& ios, bool async, size_t from = 0,
                                       size_t count = SIZE_MAX) {
        std::vector<nyrtErr> codes;
        for (size_t i = from; i < ios.size() && i - from < count; ++i) {
            codes.push_back(async ? s->runAsync(ios[i]->sets.input, ios[i]->sets.output)
                                  : s->run(ios[i]->sets.input, ios[i]->sets.output, kPatienceMs));
        }
        return codes;
    }
    // s->synchronize(kPatienceMs), timely (see syncStream).
    static nyrtErr synced(rt::OpStream* s, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return timely(waitAt("OpStream::synchronize", file, line), [s] { return s->synchronize(kPatienceMs); });
    }
    // The data id of the last asynchronous start.
    static uint32_t lastDataId() {
        uint32_t id = 0;
        for (const nysim::Call& c : nysim::journal()) {
            if (c.function == "nydevrt_run_stream") id = static_cast<uint32_t>(c.args.at(3));
        }
        return id;
    }
    std::string withId(const char* format, rt::OpStream* s) {
        char text[256];
        snprintf(text, sizeof(text), format, s->id());
        return text;
    }
    // True when the captured runtime errors hold these texts in this order.
    static bool loggedInOrder(const std::vector<std::string>& texts) {
        size_t next = 0;
        for (const std::string& t : rtLogs()) {
            if (next < texts.size() && t == texts[next]) ++next;
        }
        return next == texts.size();
    }
    // True when one captured runtime record at `level` or above equals `text`.
    static bool loggedAt(const std::string& text, int level) {
        for (const std::string& t : rtLogs(level)) {
            if (t == text) return true;
        }
        return false;
    }

private:
    std::vector<rt::OpStream*> streams_;
    int models_ = 0;
};

TEST(DatasetId, FirstIdRangeAndSuccession) {
    EXPECT_GE(kFirstDatasetId, 22u);
    EXPECT_LE(kFirstDatasetId, 1011u);
    std::set<uint32_t> draws;
    for (int i = 0; i < 2000; ++i) draws.insert(rt::DatasetId::randomUint());
    EXPECT_GE(*draws.begin(), 11u);
    EXPECT_LE(*draws.rbegin(), 1000u);
    EXPECT_GT(draws.size(), 100u);  // a draw, not a constant

    // Ids taken on several threads at once are distinct and follow one by one.
    const uint32_t before = rt::DatasetId::generateId();
    std::vector<std::vector<uint32_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto& ids : taken) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) ids.push_back(rt::DatasetId::generateId());
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), before + 1);
    EXPECT_EQ(*all.rbegin(), before + 2000);
    EXPECT_EQ(rt::DatasetId::generateId(), before + 2001);
}

TEST_F(StreamRun, SynchronousBatches) {
    for (uint32_t cache : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << "cache " << cache);
        rt::OpStream* s = pipeline(cache);
        uint32_t num = 0;
        s->getCacheNumber(num);
        EXPECT_EQ(num, cache);
        Ios ios = inputs(2 * cache);
        const uint64_t blocks = nysim::liveBlocks().stream;
        nysim::clearSnapshots();
        nysim::clearJournal();

        EXPECT_EQ(runAll(s, ios, false), batchPattern(cache, 2 * cache));

        // Each batch ran once, its inputs named in submission order.
        const std::vector<nysim::RunSnapshot> runs = nysim::snapshots();
        ASSERT_EQ(runs.size(), 2u);
        std::set<uint64_t> inputAddrs;
        for (const auto& io : ios) inputAddrs.insert(io->sets.inputAddrs[0]);
        for (uint32_t b = 0; b < 2; ++b) {
            EXPECT_FALSE(runs[b].asynchronous);
            ASSERT_EQ(runs[b].arguments.size(), 1u);
            const std::vector<uint8_t>& arg = runs[b].arguments[0];
            std::vector<uint64_t> named, expected;
            for (size_t at = 24; at + 8 <= arg.size(); at += 8) {
                uint64_t entry = 0;
                memcpy(&entry, &arg[at], 8);
                if (inputAddrs.count(entry) != 0) named.push_back(entry);
            }
            for (uint32_t i = 0; i < cache; ++i) expected.push_back(ios[b * cache + i]->sets.inputAddrs[0]);
            EXPECT_EQ(named, expected);
        }
        for (const auto& io : ios) EXPECT_TRUE(io->holdsModelOutputs());

        // Nothing of the batches stays: records, the callers' datasets
        // untouched; the instruction memory the stream kept goes with it.
        for (uint32_t id = 1; id <= 2 * cache; ++id) EXPECT_EQ(s->getDatasets(id), nullptr);
        EXPECT_EQ(datasetBalance(), 0);
        EXPECT_EQ(s->synchronize(0), 0u);
        EXPECT_TRUE(rtLogs().empty()) << ::testing::PrintToString(rtLogs());
        endStream(s);
        EXPECT_EQ(nysim::liveBlocks().stream, blocks);
    }
}

TEST_F(StreamRun, RefusedSubmissions) {
    rt::OpStream* s = pipeline(4);
    Ios ios = inputs(5);
    Datasets noOutput(1, 0, kBytes);
    Datasets twoInputs(2, 1, kBytes);
    const uint64_t blocks = nysim::liveBlocks().stream;
    nysim::clearJournal();

    // Refused before an input id is taken.
    EXPECT_EQ(s->runAsync(ios[0]->sets.input, noOutput.output), kRunFailed);
    EXPECT_EQ(s->run(ios[0]->sets.input, noOutput.output, 100), kRunFailed);
    EXPECT_TRUE(logged(withId("Failed to run stream %d because output datasets is not incomplete.\n", s)));

    // Inputs 1-3 wait in the open batch (one of them synchronous).
    EXPECT_EQ(s->runAsync(ios[0]->sets.input, ios[0]->sets.output), kMore);
    ASSERT_NE(s->getDatasets(1), nullptr);
    EXPECT_TRUE(s->getDatasets(1)->counted);
    EXPECT_TRUE(s->getDatasets(1)->ownsOutput);
    EXPECT_EQ(s->run(ios[1]->sets.input, ios[1]->sets.output, 5000), kMore);
    EXPECT_FALSE(s->getDatasets(2)->counted);
    EXPECT_EQ(s->getDatasets(2)->output, ios[1]->sets.output);
    EXPECT_EQ(s->runAsync(ios[2]->sets.input, ios[2]->sets.output), kMore);

    // An input of two buffers is refused alone: the open batch keeps its
    // three inputs, and the refused submission's id is not reused.
    nysim::clearLogs();
    EXPECT_EQ(s->runAsync(twoInputs.input, twoInputs.output), kRunFailed);
    EXPECT_TRUE(logged("Input count mismatch with stream's allowed input count. \n")) << ::testing::PrintToString(rtLogs());
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_NE(s->getDatasets(id), nullptr);
    EXPECT_EQ(s->getDatasets(4), nullptr);
    EXPECT_EQ(datasetBalance(), 2);  // the copies of the two waiting asynchronous outputs
    EXPECT_EQ(nysim::snapshots().size(), 0u);

    // The next input completes that batch (ids 1, 2, 3 and 5) and runs it.
    EXPECT_EQ(s->run(ios[3]->sets.input, ios[3]->sets.output, kPatienceMs), 0u);
    EXPECT_EQ(s->getDatasets(5), nullptr);
    EXPECT_EQ(nysim::snapshots().size(), 1u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(ios[i]->holdsModelOutputs()) << i;
    EXPECT_EQ(s->synchronize(0), 0u);  // the counted inputs were counted down
    EXPECT_EQ(datasetBalance(), 0);
    endStream(s);
    EXPECT_EQ(nysim::liveBlocks().stream, blocks);
}

TEST_F(StreamRun, UnbuiltStream) {
    nyrtOpGraph* g = graph();
    nyopOp* in = inputOp(g);
    nyopOp* rm = runModelOp(1, 1);
    ASSERT_EQ(nyrtConnectOps(in, rm), 0u);
    nyrtOpGraph* other = graph();
    nyopOp* foreign = inputOp(other);
    rt::OpStream* s = stream(g, false);
    Ios ios = inputs(1);

    EXPECT_EQ(s->run(ios[0]->sets.input, ios[0]->sets.output, 100), kRunFailed);
    EXPECT_EQ(s->runAsync(ios[0]->sets.input, ios[0]->sets.output), kRunFailed);
    EXPECT_TRUE(logged(withId("Failed to run stream %d because it has not been built before.\n", s)));
    nybaseDataset out = nullptr;
    EXPECT_EQ(s->requestOutputDataset(&out), 301024u);
    uint32_t num = 7;
    s->getCacheNumber(num);
    EXPECT_EQ(num, 0u);

    EXPECT_EQ(s->registerOpGetOutput(foreign), 301022u);
    EXPECT_EQ(s->registerOpGetOutput(in), 0u);
    ASSERT_TRUE(s->build());
    EXPECT_EQ(s->registerOpGetOutput(rm), 301023u);
    // No input id was taken.
    EXPECT_EQ(s->run(ios[0]->sets.input, ios[0]->sets.output, kPatienceMs), 0u);
    EXPECT_EQ(s->nextInputSeq(), 2u);

    // NYSTREAM_PIPELINE set to anything, even nothing, dumps each batch.
    ASSERT_EQ(setenv("NYSTREAM_PIPELINE", "", 1), 0);
    nysim::clearLogs();
    EXPECT_EQ(s->run(ios[0]->sets.input, ios[0]->sets.output, kPatienceMs), 0u);
    unsetenv("NYSTREAM_PIPELINE");
    bool dumped = false;
    for (const std::string& t : rtLogs(nybaseLL_DEBUG)) dumped |= t.find("op instruction info") != std::string::npos;
    EXPECT_TRUE(dumped);
}

// A fault at each device call that one batch makes: the batch is refused,
// nothing it took stays, and the stream runs the next batch. Each fault goes
// to a new stream over the same graph: a stream's first batch takes every
// block from the card, as the clean batch did.
TEST_F(StreamRun, FaultAtEachDeviceCallOfABatch) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        nyrtOpGraph* g = graph();
        ASSERT_EQ(nyrtConnectOps(inputOp(g), runModelOp(2, 1)), 0u);
        Ios ios = inputs(2);
        const uint64_t blocks = nysim::liveBlocks().total();

        // The device calls of one clean batch.
        rt::OpStream* s = stream(g);
        nysim::clearJournal();
        ASSERT_EQ(runAll(s, ios, async), batchPattern(2, 2));
        ASSERT_EQ(synced(s), 0u);
        std::vector<std::pair<std::string, uint32_t>> calls;  // name, nth of that name
        for (const nysim::Call& c : nysim::journal()) {
            if (c.function.compare(0, 8, "nydevrt_") != 0 || c.function.find("free") != std::string::npos) continue;
            uint32_t nth = 1;
            for (const auto& seen : calls) nth += seen.first == c.function ? 1 : 0;
            calls.emplace_back(c.function, nth);
        }
        ASSERT_GE(calls.size(), 3u);
        endStream(s);
        EXPECT_EQ(nysim::liveBlocks().total(), blocks);

        for (const auto& call : calls) {
            SCOPED_TRACE(call.first + " #" + std::to_string(call.second));
            s = stream(g);
            nysim::clearJournal();
            nysim::failCall(call.first, call.second, NYDEVRT_ERR_NO_MEMORY);
            // The submission that meets the fault is refused with the batch.
            nyrtErr code = kMore;
            for (size_t i = 0; i < ios.size() && code == kMore; ++i) {
                code = async ? s->runAsync(ios[i]->sets.input, ios[i]->sets.output)
                             : s->run(ios[i]->sets.input, ios[i]->sets.output, kPatienceMs);
            }
            nysim::clearFaults();
            EXPECT_EQ(code, kRunFailed);
            EXPECT_EQ(synced(s), 0u);
            EXPECT_EQ(datasetBalance(), 0);

            // Usable: a clean batch runs.
            ASSERT_EQ(runAll(s, ios, async), batchPattern(2, 2));
            EXPECT_EQ(synced(s), 0u);
            EXPECT_TRUE(ios[1]->holdsModelOutputs());
            endStream(s);
            EXPECT_EQ(nysim::liveBlocks().total(), blocks);
        }
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

// Batches after the first run on the blocks the finished ones left: the
// card is asked for no memory and frees none however many batches run, and
// no record of a device allocation or free is logged for them.
TEST_F(StreamRun, LaterBatchesRunOnTheBlocksOfFinishedOnes) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        rt::OpStream* s = pipeline(2);
        Ios ios = inputs(2);
        const uint64_t blocks = nysim::liveBlocks().total();
        nysim::clearLogs();
        ASSERT_EQ(runAll(s, ios, async), batchPattern(2, 2));
        ASSERT_EQ(synced(s), 0u);
        auto deviceMemoryRecords = [] {
            std::vector<std::string> found;
            for (const std::string& t : rtLogs(nybaseLL_TRACE)) {
                if (t.find("alloc") != std::string::npos || t.find("Malloc") != std::string::npos ||
                    t.find("to free") != std::string::npos) {
                    found.push_back(t);
                }
            }
            return found;
        };
        EXPECT_FALSE(deviceMemoryRecords().empty());
        const uint64_t kept = nysim::liveBlocks().total();
        EXPECT_EQ(kept, blocks + 2);  // the instruction block and the model op's array
        // The instruction block and the array block of the first batch (of
        // one size here: either may serve as either later).
        auto blocksOf = [](const nysim::RunSnapshot& run) {
            uint64_t array = 0;
            if (run.instructions.size() >= 36) memcpy(&array, &run.instructions[28], 8);
            return std::set<uint64_t>{run.address, array};
        };
        const std::set<uint64_t> firstBlocks = blocksOf(nysim::snapshots().back());
        EXPECT_EQ(firstBlocks.size(), 2u);

        nysim::clearJournal();
        nysim::clearSnapshots();
        nysim::clearLogs();
        for (int batch = 0; batch < 16; ++batch) {
            ASSERT_EQ(runAll(s, ios, async), batchPattern(2, 2));
            ASSERT_EQ(synced(s), 0u);
            EXPECT_EQ(nysim::liveBlocks().total(), kept);
        }
        for (const nysim::Call& c : nysim::journal()) {
            EXPECT_EQ(c.function.find("nydevrt_malloc"), std::string::npos) << c.function;
            EXPECT_EQ(c.function.find("nydevrt_free"), std::string::npos) << c.function;
        }
        const std::vector<nysim::RunSnapshot> runs = nysim::snapshots();
        ASSERT_EQ(runs.size(), 16u);
        for (const nysim::RunSnapshot& run : runs) EXPECT_EQ(blocksOf(run), firstBlocks);
        EXPECT_TRUE(deviceMemoryRecords().empty()) << ::testing::PrintToString(deviceMemoryRecords());
        for (const auto& io : ios) EXPECT_TRUE(io->holdsModelOutputs());

        // The stream's end gives the kept blocks back, each once.
        nysim::clearJournal();
        endStream(s);
        EXPECT_EQ(nysim::liveBlocks().total(), blocks);
        std::vector<std::string> deviceCalls;
        for (const std::string& name : nysim::journalNames()) {
            if (name.compare(0, 8, "nydevrt_") == 0) deviceCalls.push_back(name);
        }
        EXPECT_EQ(deviceCalls, (std::vector<std::string>{"nydevrt_free_stream", "nydevrt_free_stream"}));
        EXPECT_EQ(nysim::badFrees(), 0u);
    }
}

TEST_F(StreamRun, AsynchronousBookkeepingAndSynchronisation) {
    rt::OpStream* s = pipeline(4);
    Ios ios = inputs(12);
    const uint64_t blocks = nysim::liveBlocks().stream;
    nysim::clearJournal();

    // One device run for four inputs; the batch waits in the maps until reported.
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true, 0, 4), batchPattern(4, 4));
    const uint32_t dataId = lastDataId();
    EXPECT_EQ(s->getInstanceInputIds(dataId), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_NE(s->getRunstreamInstruction(dataId), nullptr);
    EXPECT_NE(s->getDatasets(4), nullptr);

    nysim::clearLogs();
    EXPECT_EQ(s->synchronize(20), 301052u);
    EXPECT_TRUE(loggedAt("Timeout occured when waiting for stream completion.", nybaseLL_INFO));
    // A failed wait is no success.
    nysim::failCall("nybaseWaitEvent", 1, nybaseER_INVALID_HANDLE);
    EXPECT_EQ(s->synchronize(1000), 301052u);

    // The longest time-out is clamped to the signed range of the event wait.
    // The first wait answers a time-out at once, and the reports go only once
    // it was made: the synchronisation waits, however late its thread gets
    // to it, and its next wait ends with the batch, within kWakeBound of the
    // reports' release. (One that missed its wake-up would wait for some 24
    // days: the stream's close, which wakes every waiter, ends it.)
    const size_t mark = nysim::journal().size();
    const auto waitsSinceMark = [mark] {
        std::vector<nysim::Call> waits;
        const std::vector<nysim::Call> calls = nysim::journal();
        for (size_t i = mark; i < calls.size(); ++i) {
            if (calls[i].function == "nybaseWaitEvent") waits.push_back(calls[i]);
        }
        return waits;
    };
    nysim::failCall("nybaseWaitEvent", 1, nybaseER_WAIT_TIMEOUT);
    auto longest = std::async(std::launch::async, [s] { return s->synchronize(UINT32_MAX); });
    EXPECT_TRUE(eventually([&waitsSinceMark] { return !waitsSinceMark().empty(); }));
    nysim::holdReports(0, false);
    try {
        EXPECT_EQ(woken("OpStream::synchronize(UINT32_MAX)", longest), 0u);
    } catch (const MissedWakeUp&) {
        s->destroy();
        throw;
    }
    const std::vector<nysim::Call> waits = waitsSinceMark();
    EXPECT_GE(waits.size(), 2u);
    for (const nysim::Call& c : waits) {
        EXPECT_LE(c.args.at(1), static_cast<uint64_t>(INT32_MAX));
        EXPECT_GE(c.args.at(1), static_cast<uint64_t>(INT32_MAX) - kPatienceMs);  // less only after a stall
    }
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{1, 2, 3, 4}));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(ios[i]->holdsModelOutputs());
    EXPECT_EQ(s->getRunstreamInstruction(dataId), nullptr);
    EXPECT_TRUE(s->getInstanceInputIds(dataId).empty());
    EXPECT_EQ(s->getDatasets(4), nullptr);
    // The stream keeps the batch's blocks for the next batches.
    const uint64_t kept = nysim::liveBlocks().stream;

    nysim::clearLogs();
    EXPECT_FALSE(s->callbackCount());
    EXPECT_TRUE(logged(withId("Failed to callback count for stream [%d] because of waiting handle count is zero.\n", s)));

    // Submissions are refused while a synchronisation waits, until every
    // waiter has left.
    s->setWaitingState();
    EXPECT_EQ(s->runAsync(ios[4]->sets.input, ios[4]->sets.output), kRunFailed);
    EXPECT_TRUE(loggedAt("Run stream: waiting=true", nybaseLL_INFO));
    EXPECT_EQ(s->synchronize(0), 0u);
    EXPECT_EQ(s->runAsync(ios[4]->sets.input, ios[4]->sets.output), kRunFailed);
    s->leaveWaitingState();
    s->leaveWaitingState();  // never below zero

    // A batch that completes while a device synchronisation marks the stream
    // leaves the event set; the next synchronisation still waits for its own work.
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true, 4, 4), batchPattern(4, 4));
    s->setWaitingState();
    nysim::holdReports(0, false);
    ASSERT_TRUE(cardIdle(0));
    EXPECT_EQ(s->synchronize(0), 0u);
    s->leaveWaitingState();
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true, 8, 4), batchPattern(4, 4));
    EXPECT_EQ(s->synchronize(30), 301052u);
    nysim::holdReports(0, false);
    EXPECT_EQ(synced(s), 0u);
    for (const auto& io : ios) EXPECT_TRUE(io->holdsModelOutputs());
    EXPECT_EQ(datasetBalance(), 0);
    EXPECT_EQ(nysim::liveBlocks().stream, kept);
    endStream(s);
    EXPECT_EQ(nysim::liveBlocks().stream, blocks);
}

// The card cannot make its device thread for the first batch started (the
// process at its thread limit): that submission is refused with its batch,
// whose inputs the stream no longer owes, so its synchronisation ends at
// once; the next batch makes the thread and is delivered.
TEST_F(StreamRun, ABatchTheCardFindsNoThreadForIsRefusedAndTheNextRuns) {
    rt::OpStream* s = pipeline(2);
    Ios ios = inputs(4);
    const uint64_t blocks = nysim::liveBlocks().stream;
    nysim::clearJournal();
    nysim::clearLogs();

    nysim::failNextThreadStart();
    EXPECT_EQ(runAll(s, ios, true, 0, 2), (std::vector<nyrtErr>{kMore, kRunFailed}));
    EXPECT_TRUE(logged("Failed to invoke nydevrt_run_stream, error code is 7003.\n")) << ::testing::PrintToString(rtLogs());
    EXPECT_TRUE(logged(withId("Inputs 1, 2 of stream %d were dropped with their batch.\n", s)));
    EXPECT_EQ(s->synchronize(0), 0u);
    EXPECT_EQ(datasetBalance(), 0);

    EXPECT_EQ(runAll(s, ios, true, 2, 2), batchPattern(2, 2));
    EXPECT_EQ(synced(s), 0u);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(ios[2]->holdsModelOutputs());
    EXPECT_TRUE(ios[3]->holdsModelOutputs());
    EXPECT_EQ(datasetBalance(), 0);
    endStream(s);
    EXPECT_EQ(nysim::liveBlocks().stream, blocks);
}

TEST_F(StreamRun, MixedBatchesCountOnlyAsynchronousInputs) {
    rt::OpStream* s = pipeline(2);
    Ios ios = inputs(8);
    nysim::clearJournal();

    // An asynchronous input whose batch a synchronous run completes: done with it.
    EXPECT_EQ(s->runAsync(ios[0]->sets.input, ios[0]->sets.output), kMore);
    EXPECT_EQ(s->run(ios[1]->sets.input, ios[1]->sets.output, kPatienceMs), 0u);
    EXPECT_EQ(s->synchronize(0), 0u);
    EXPECT_TRUE(ios[0]->holdsModelOutputs());
    EXPECT_TRUE(ios[1]->holdsModelOutputs());
    EXPECT_EQ(datasetBalance(), 0);

    // A failed synchronous run counts down its one asynchronous input, not a
    // whole batch: the two inputs on the device stay pending until reported.
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true, 2, 2), batchPattern(2, 2));
    EXPECT_EQ(s->runAsync(ios[4]->sets.input, ios[4]->sets.output), kMore);
    nysim::failCall("nydevrt_run_stream_sync", 1, NYDEVRT_ERR_TIMEOUT);
    nysim::clearLogs();
    EXPECT_EQ(s->run(ios[5]->sets.input, ios[5]->sets.output, 5000), kRunFailed);
    EXPECT_TRUE(logged(withId("Inputs 5, 6 of stream %d were dropped with their batch.\n", s)));
    EXPECT_EQ(s->synchronize(20), 301052u);
    nysim::holdReports(0, false);
    EXPECT_EQ(synced(s), 0u);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{3, 4}));

    // A synchronous input in a batch that an asynchronous submission starts:
    // the delivery counts both down, and only one of them was pending.
    EXPECT_EQ(s->run(ios[6]->sets.input, ios[6]->sets.output, kPatienceMs), kMore);
    EXPECT_EQ(s->runAsync(ios[7]->sets.input, ios[7]->sets.output), 0u);
    EXPECT_EQ(synced(s), 0u);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{3, 4, 7, 8}));
    EXPECT_TRUE(ios[6]->holdsModelOutputs());
    uint32_t count = 0;
    EXPECT_EQ(nybaseGetDatasetBufferCount(ios[6]->sets.output, &count), 0u);  // still the caller's
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(logged(withId("Failed to callback count for stream [%d] because of waiting handle count is zero.\n", s)));
    EXPECT_EQ(datasetBalance(), 0);
}

// Before each input joins a batch a dynamic model takes its input op's
// output shapes again; a refusal drops the batch. (The graph input op has no
// shapes of its own, which the model refuses.)
TEST_F(StreamRun, DynamicModelRefusingTheShapesRefusesTheInput) {
    ModelSpec spec;
    spec.inputs = {{"in", {1, 3, 4, 4}, "uint8"}};
    spec.outputs = {{"out", {1, 3, 4, 4}, "uint8"}};
    nyrtModel* model = dynamicModel(spec);
    nybaseShape shape{4, {1, 3, 4, 4}};
    ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &shape, 1), 0u);
    uint32_t batch = 1;
    ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
    nyrtOpGraph* g = graph();
    ASSERT_EQ(nyrtConnectOps(inputOp(g), runModelOpOf(model)), 0u);
    rt::OpStream* s = stream(g);
    Ios ios = inputs(1);
    const uint64_t blocks = nysim::liveBlocks().stream;
    nysim::clearJournal();
    nysim::clearLogs();

    EXPECT_EQ(s->runAsync(ios[0]->sets.input, ios[0]->sets.output), kRunFailed);
    EXPECT_TRUE(logged("Failed to set input Shape for dynamic shape model.\n")) << ::testing::PrintToString(rtLogs());
    EXPECT_EQ(s->getDatasets(1), nullptr);
    EXPECT_EQ(s->synchronize(0), 0u);
    EXPECT_EQ(datasetBalance(), 0);
    EXPECT_EQ(nysim::liveBlocks().stream, blocks);
}

TEST_F(StreamRun, ReleaseWithBatchesOnTheDevice) {
    rt::OpStream* s = pipeline(2);
    Ios ios = inputs(3);
    nysim::clearJournal();
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true), (std::vector<nyrtErr>{kMore, 0, kMore}));
    // The started batch stays the device's: the stream only lets go of it.
    std::unique_ptr<rt::IRunStreamInstruction> onDevice(s->getRunstreamInstruction(lastDataId()));
    ASSERT_NE(onDevice, nullptr);

    g_stream = nullptr;
    nysim::clearLogs();
    s->destroy();
    s->release();
    EXPECT_TRUE(loggedAt(withId("Stream %d released with 1 batches still on the device.\n", s), nybaseLL_WARN));
    EXPECT_EQ(s->bindingGraph(), nullptr);
    EXPECT_TRUE(s->irStream().empty());
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(s->getDatasets(id), nullptr);
    EXPECT_EQ(datasetBalance(), 0);  // every copy went, the open batch's too
    s->release();                    // a second release finds nothing
    nysim::holdReports(0, false);
    ASSERT_TRUE(cardIdle(0));
}

// Synchronisations waiting for a batch the card holds end within kWakeBound
// of the stream's close (its destroy), which wakes one waiter, and each
// waiter the next: the stream goes, nothing is left to wait for (0). The
// close comes once both wait (nysim::eventWaiters).
TEST_F(StreamRun, ACloseEndsTheWaitingSynchronisations) {
    rt::OpStream* s = pipeline(1);
    Ios ios = inputs(1);
    nysim::holdReports(0, true);
    EXPECT_EQ(runAll(s, ios, true), std::vector<nyrtErr>{0});
    // The started batch stays the device's: the stream only lets go of it.
    std::unique_ptr<rt::IRunStreamInstruction> onDevice(s->getRunstreamInstruction(lastDataId()));
    ASSERT_NE(onDevice, nullptr);
    std::future<nyrtErr> waits[2];
    for (auto& w : waits) w = std::async(std::launch::async, [s] { return s->synchronize(kPatienceMs); });
    const bool waiting = eventually([] { return nysim::eventWaiters() == 2; });
    g_stream = nullptr;
    s->destroy();
    EXPECT_TRUE(waiting);
    for (auto& w : waits) EXPECT_EQ(woken("OpStream::synchronize until the stream's close", w), 0u);
    s->release();
    nysim::holdReports(0, false);
    ASSERT_TRUE(cardIdle(0));
}

TEST_F(StreamRun, LeafDatasetsAndOutputDatasets) {
    // input -> B (2 outputs), then input -> A (1 output): stream order input, A, B.
    nyrtOpGraph* g = graph();
    nyopOp* in = inputOp(g);
    nyopOp* b = runModelOp(1, 2);
    nyopOp* a = runModelOp(1, 1);
    ASSERT_EQ(nyrtConnectOps(in, b), 0u);
    ASSERT_EQ(nyrtConnectOps(in, a), 0u);
    rt::OpStream* s = stream(g);
    ASSERT_EQ(s->leafNodeIRs().size(), 2u);
    const uint32_t uidA = rt::nyopOpUid(a), uidB = rt::nyopOpUid(b);
    ASSERT_EQ(s->leafNodeIRs()[0]->uid, uidA);

    // Buffer mode: A takes buffer 0, B buffers 1 and 2.
    Datasets three(0, 3, kBytes);
    auto buffers = [](nybaseDataset ds) {
        std::vector<nybaseDataBuffer> list;
        uint32_t n = 0;
        EXPECT_EQ(nybaseGetDatasetBufferCount(ds, &n), 0u);
        for (uint32_t i = 0; i < n; ++i) {
            nybaseDataBuffer buffer = nullptr;
            EXPECT_EQ(nybaseGetDatasetBuffer(ds, static_cast<int32_t>(i), &buffer), 0u);
            list.push_back(buffer);
        }
        return list;
    };
    const std::vector<nybaseDataBuffer> all = buffers(three.output);
    struct Row {
        uint32_t uid;
        std::vector<nybaseDataBuffer> expected;
    };
    for (const Row& row : {Row{uidA, {all[0]}}, Row{uidB, {all[1], all[2]}}, Row{rt::nyopOpUid(in), {}}}) {
        nybaseDataset part = s->getLeafNodeDataset(row.uid, three.output);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(buffers(part), row.expected);
        EXPECT_EQ(nybaseDestroyDataset(part), 0u);
    }

    // Tensor mode: the same split of the same tensor objects.
    nybaseDataset tensors = nullptr;
    ASSERT_EQ(nybaseCreateDataset(nybaseDM_TENSOR, &tensors), 0u);
    std::vector<nybaseTensor> made;
    for (int i = 0; i < 3; ++i) {
        nybaseTensor t = nullptr;
        nybaseShape shape{1, {48}};
        ASSERT_EQ(nybaseCreateTensor(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, shape, nybaseDT_UINT8, &t), 0u);
        ASSERT_EQ(nybaseAddDatasetTensor(tensors, t), 0u);
        made.push_back(t);
    }
    nybaseDataset partB = s->getLeafNodeDataset(uidB, tensors);
    ASSERT_NE(partB, nullptr);
    uint32_t count = 0;
    ASSERT_EQ(nybaseGetDatasetTensorCount(partB, &count), 0u);
    ASSERT_EQ(count, 2u);
    for (int32_t i = 0; i < 2; ++i) {
        nybaseTensor t = nullptr;
        EXPECT_EQ(nybaseGetDatasetTensor(partB, i, &t), 0u);
        EXPECT_EQ(t, made[static_cast<size_t>(i) + 1]);
    }
    EXPECT_EQ(nybaseDestroyDataset(partB), 0u);
    EXPECT_EQ(nybaseDestroyDatasetAll(tensors), 0u);

    // Failures give no dataset and leave none behind.
    Datasets two(0, 2, kBytes);
    nysim::clearJournal();
    nysim::clearLogs();
    EXPECT_EQ(s->getLeafNodeDataset(uidB, nullptr), nullptr);
    EXPECT_EQ(s->getLeafNodeDataset(uidB, two.output), nullptr);
    const std::vector<std::string> logs = rtLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].rfind("Failed to call nybaseGetDatasetMode(outputDataset, &mode) : ", 0), 0u) << logs[0];
    EXPECT_EQ(logs[1].rfind("Failed to call nybaseGetDatasetBuffer(outputDataset, offset + j, &buffer) : ", 0), 0u)
        << logs[1];
    EXPECT_EQ(datasetBalance(), 0);

    // The output dataset of a run: one device buffer per leaf output, in leaf order.
    const uint64_t share = nysim::liveBlocks().share;
    nybaseDataset out = nullptr;
    ASSERT_EQ(s->requestOutputDataset(&out), 0u);
    const std::vector<nybaseDataBuffer> outs = buffers(out);
    ASSERT_EQ(outs.size(), 3u);
    for (nybaseDataBuffer buffer : outs) {
        uint64_t size = 0;
        nybaseDeviceInfo info{};
        EXPECT_EQ(nybaseGetDataBufferSize(buffer, &size), 0u);
        EXPECT_EQ(nybaseGetDataBufferDeviceInfo(buffer, &info), 0u);
        EXPECT_EQ(size, kBytes);
        EXPECT_EQ(info.dev, nybaseDE_NYDEV);
    }
    EXPECT_TRUE(rt::nyrtCheckDatasetMemoryType(out, nybaseDE_NYDEV));
    for (uint64_t address : rt::nyrtGetDatasetDataAddrs(out)) {
        EXPECT_EQ(nybaseFree(reinterpret_cast<nybaseDataHandle>(static_cast<uintptr_t>(address))), 0u);
    }
    EXPECT_EQ(nybaseDestroyDatasetAll(out), 0u);

    // A refused allocation is no success: nothing is handed out or left.
    nysim::clearJournal();
    nysim::failCall("nybaseMalloc", 2, nybaseER_OUT_OF_MEMORY);
    out = nullptr;
    EXPECT_EQ(s->requestOutputDataset(&out), 301002u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nysim::liveBlocks().share, share);
    EXPECT_EQ(datasetBalance(), 0);
}

TEST_F(StreamRun, BusyClosingAndReentry) {
    rt::OpStream* s = pipeline(1);
    Ios ios = inputs(1);
    g_stream = nullptr;
    EXPECT_FALSE(s->checkBusy(true));

    std::atomic<int> step{0};
    nyrtErr runCode = 0, asyncCode = 0;
    bool deliveringThere = false;
    std::thread delivery([&] {
        EXPECT_TRUE(s->setBusy(true));
        deliveringThere = s->isDeliveringThread();
        runCode = s->run(ios[0]->sets.input, ios[0]->sets.output, 100);
        asyncCode = s->runAsync(ios[0]->sets.input, ios[0]->sets.output);
        step = 1;
        EXPECT_TRUE(eventually([&step] { return step == 2; }));
        EXPECT_TRUE(s->setBusy(false));
    });
    EXPECT_TRUE(eventually([&step] { return step == 1; }));
    EXPECT_TRUE(deliveringThere);
    EXPECT_FALSE(s->isDeliveringThread());
    EXPECT_EQ(runCode, kRunFailed);
    EXPECT_EQ(asyncCode, kRunFailed);
    EXPECT_TRUE(logged(withId("Failed to run stream %d from its own report callback.\n", s)));
    EXPECT_TRUE(s->checkBusy(true));

    // Destruction waits for the delivery in progress: the stream is closing
    // (it takes no more holds) and not destroyed. The delivery's end wakes
    // it: it returns within kWakeBound.
    auto closing = std::async(std::launch::async, [s] {
        s->destroy();
        return true;
    });
    EXPECT_TRUE(eventually([s] { return s->holdsAwaited(); }));
    EXPECT_FALSE(s->hold());
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    step = 2;
    delivery.join();
    EXPECT_TRUE(woken("OpStream::destroy waiting for the delivery in progress", closing));

    // Closed and idle: no delivery begins; ending one always succeeds.
    EXPECT_FALSE(s->setBusy(true));
    EXPECT_TRUE(s->setBusy(false));
    EXPECT_FALSE(s->checkBusy(true));
}

// Several threads submit to one stream at once: every input is reported
// exactly once, batches start in the order they were completed, and nothing
// stays behind.
TEST_F(StreamRun, ConcurrentSubmissions) {
    for (bool eager : {false, true}) {
        SCOPED_TRACE(eager ? "eager" : "queued");
        rt::OpStream* s = pipeline(4);
        constexpr uint32_t kThreads = 4, kEach = 8;
        Ios ios = inputs(kThreads * kEach);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_delivered.clear();
        }
        const uint64_t blocks = nysim::liveBlocks().stream;
        nysim::clearJournal();
        nysim::setEager(eager);
        std::vector<std::thread> threads;
        std::atomic<uint32_t> started{0}, failed{0};
        for (uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < kEach; ++i) {
                    const Io& io = *ios[t * kEach + i];
                    const nyrtErr code = s->runAsync(io.sets.input, io.sets.output);
                    if (code == 0) ++started;
                    if (code != 0 && code != kMore) ++failed;
                }
            });
        }
        for (auto& t : threads) t.join();
        nysim::setEager(false);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(started, kThreads * kEach / 4);
        EXPECT_EQ(synced(s), 0u);

        std::vector<uint32_t> ids = delivered();
        std::sort(ids.begin(), ids.end());
        std::vector<uint32_t> expected;
        for (uint32_t id = 1; id <= kThreads * kEach; ++id) expected.push_back(id);
        EXPECT_EQ(ids, expected);
        for (const auto& io : ios) EXPECT_TRUE(io->holdsModelOutputs());

        std::vector<uint32_t> dataIds;
        for (const nysim::Call& c : nysim::journal()) {
            if (c.function == "nydevrt_run_stream") dataIds.push_back(static_cast<uint32_t>(c.args.at(3)));
        }
        ASSERT_EQ(dataIds.size(), kThreads * kEach / 4);
        EXPECT_TRUE(std::is_sorted(dataIds.begin(), dataIds.end()));
        EXPECT_EQ(datasetBalance(), 0);
        endStream(s);
        EXPECT_EQ(nysim::liveBlocks().stream, blocks);
    }
}

}  // namespace
