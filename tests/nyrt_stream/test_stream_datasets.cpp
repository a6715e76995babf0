// The caller's datasets against the stream: every input and output buffer is
// checked (size in force for this input, device memory, the stream's device)
// before its input joins the open batch; a refused input leaves the batch as
// it was; model sizes a stream cannot carry fail the connect, the build or
// the input.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "graphrt/graphrt_control.h"
#include "stream_test_support.h"

namespace {

using namespace nys_test;

// Datasets made element by element for one submission; freed with the object.
class CallerData {
public:
    struct Element {
        // An Element describes one buffer: how much device memory to allocate, what size its
        // record declares and which device its record claims. A row can therefore make the
        // declared size or the claimed location differ from the real allocation.
        uint64_t bytes;                                // allocated (device 0)
        // When left at zero, the record declares the allocated size, so E{4} declares 4 bytes. A
        // nonzero value lets the record claim a size other than what nybaseMalloc gave.
        uint64_t declared = 0;                         // size the record declares (0: bytes)
        // Rows replace this with host or second-device info. The memory itself still comes from
        // nybaseMalloc, so only the record's claim changes.
        nybaseDeviceInfo info{nybaseDE_NYDEV, 0};      // what the record claims
    };
    // Both datasets are built at once. With `tensors`, inputs and outputs both become tensor-mode
    // datasets of one-dimensional uint8 tensors rather than data buffers. An empty vector yields
    // an empty dataset, which OutputsFollowADynamicModel relies on when it passes a requested
    // output instead.
    CallerData(const std::vector<Element>& inputs, const std::vector<Element>& outputs, bool tensors = false) {
        input = make(inputs, tensors);
        output = make(outputs, tensors);
    }
    // Datasets are released before the records they list, and the records before the device memory
    // they point at. Each free is checked with EXPECT, so a failure is reported without cutting
    // the destructor short.
    ~CallerData() {
        for (nybaseDataset d : {input, output}) nybaseDestroyDataset(d);
        for (nybaseDataBuffer b : buffers_) nybaseDestroyDataBuffer(b);
        for (nybaseTensor t : tensors_) nybaseDestroyTensor(t);
        for (nybaseDataHandle m : memory_) EXPECT_EQ(nybaseFree(m), 0u);
    }
    // The destructor frees every handle it recorded, so a copy would free each of them a second
    // time.
    CallerData(const CallerData&) = delete;
    CallerData& operator=(const CallerData&) = delete;

    // These are the handles passed directly to the run calls. They stay owned by this object and
    // live until it is destroyed.
    nybaseDataset input = nullptr, output = nullptr;

private:
    // Creation failures are EXPECTs rather than ASSERTs, so make always returns. If
    // nybaseCreateDataset fails, the dataset stays nullptr and the run call under test receives
    // that null handle.
    nybaseDataset make(const std::vector<Element>& elements, bool tensors) {
        nybaseDataset dataset = nullptr;
        EXPECT_EQ(nybaseCreateDataset(tensors ? nybaseDM_TENSOR : nybaseDM_BUFFER, &dataset), 0u);
        for (const Element& e : elements) {
            nybaseDataHandle mem = nullptr;
            EXPECT_EQ(nybaseMalloc(e.bytes, &mem), 0u);
            // The handle is recorded before any further step, so the destructor frees it even if
            // wrapping it fails.
            memory_.push_back(mem);
            const uint64_t declared = e.declared != 0 ? e.declared : e.bytes;
            if (tensors) {
                // The shape has rank 1 with the declared byte count as its only dimension. With
                // uint8 elements, the tensor's byte size therefore equals `declared`, which is
                // what the "holds N bytes" messages report.
                nybaseShape shape{1, {static_cast<int64_t>(declared)}};
                nybaseTensor tensor = nullptr;
                EXPECT_EQ(nybaseCreateTensorWithDataHandle(e.info, shape, nybaseDT_UINT8, mem, nybaseFALSE, &tensor), 0u);
                tensors_.push_back(tensor);
                EXPECT_EQ(nybaseAddDatasetTensor(dataset, tensor), 0u);
            } else {
                nybaseDataBuffer buffer = nullptr;
                EXPECT_EQ(nybaseCreateDataBuffer(e.info, mem, declared, &buffer), 0u);
                buffers_.push_back(buffer);
                EXPECT_EQ(nybaseAddDatasetBuffer(dataset, buffer), 0u);
            }
        }
        return dataset;
    }

    std::vector<nybaseDataHandle> memory_;
    std::vector<nybaseDataBuffer> buffers_;
    std::vector<nybaseTensor> tensors_;
};

class StreamDatasets : public StreamTest {
protected:
    // True when one captured runtime error contains every one of `parts`.
    static bool loggedWith(const std::vector<std::string>& parts) {
        // Every part must occur in the same log entry. Fragments from different entries cannot
        // combine into a false match. With no captured logs the result is false; with an empty
        // `parts` any entry matches.
        for (const std::string& t : rtLogs()) {
            bool all = true;
            for (const std::string& p : parts) all = all && t.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    // Counts journal entries for either run call. Callers clear the journal first, so zero proves
    // that nothing was started on the card.
    static size_t starts() {
        size_t n = 0;
        for (const std::string& name : nysim::journalNames()) {
            if (name == "nydevrt_run_stream" || name == "nydevrt_run_stream_sync") ++n;
        }
        return n;
    }
};

TEST_F(StreamDatasets, EveryBufferIsCheckedBeforeItsInputJoins) {
    // A second device is needed so that rows can point a buffer's record at device index 1.
    ASSERT_TRUE(nysim::setDeviceCount(2));
    Pipeline& p = pipeline(1);
    using E = CallerData::Element;
    // These defaults are correctly sized device-0 buffers. Per the messages below, an input needs
    // 768 bytes and an output 16, so each row breaks exactly one thing.
    const E in{kInBytes}, out{kOutBytes};
    struct Row {
        const char* name;
        std::vector<E> inputs, outputs;
        bool tensors;
        std::vector<std::string> message;
    };
    // Host info fails the device-memory check. Device 1 info passes that check but names a device
    // other than the stream's.
    const nybaseDeviceInfo host{nybaseDE_CPU, 0}, other{nybaseDE_NYDEV, 1};
    // A row with a message expects refusal, with every part found in one log entry. The row with
    // an empty message must run and synchronise normally.
    const Row rows[] = {
        {"input of 4 bytes", {E{4}}, {out}, false, {"input 0 of op", "holds 4 bytes, 768 needed"}},
        {"input in host memory", {E{kInBytes, 0, host}}, {out}, false, {"input 0 of op", "not in device memory of device 0"}},
        {"input of another device", {E{kInBytes, 0, other}}, {out}, false, {"input 0", "device type 14, index 1"}},
        {"output of 8 bytes", {in}, {E{8}}, false, {"output 0 of op", "holds 8 bytes, 16 needed"}},
        // The run calls refuse output datasets outside device memory themselves.
        {"output in host memory", {in}, {E{kOutBytes, 0, host}}, false,
         {"Failed to run stream because output dataset's memory is not device memory.\n"}},
        {"output of another device", {in}, {E{kOutBytes, 0, other}}, false, {"output 0 of op", "index 1"}},
        {"two inputs", {in, in}, {out}, false, {"Input count mismatch with stream's allowed input count. \n"}},
        {"tensor input of 100 bytes", {E{100}}, {out}, true, {"input 0 of op", "holds 100 bytes, 768 needed"}},
        {"tensor output of 15 bytes", {in}, {E{15}}, true, {"output 0 of op", "holds 15 bytes, 16 needed"}},
        {"tensors that fit", {in}, {out}, true, {}},
    };
    // Every row runs through both the synchronous and the asynchronous call. A fresh CallerData
    // per row means no row reuses another's buffers.
    for (bool async : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (async ? " async" : " sync"));
            CallerData data(row.inputs, row.outputs, row.tensors);
            // The stream's live block count is taken before the call. A refused call must leave it
            // exactly as it was.
            const uint64_t blocks = nysim::liveBlocks().stream;
            // The journal and logs are cleared so that starts() and loggedWith see only this call.
            nysim::clearJournal();
            nysim::clearLogs();
            const nyrtErr ret =
                async ? nyrtRunStreamAsync(p.stream, data.input, data.output) : nyrtRunStream(p.stream, data.input, data.output, kPatienceMs);
            if (row.message.empty()) {
                EXPECT_EQ(ret, 0u) << ::testing::PrintToString(rtLogs());
                EXPECT_EQ(syncStream(p.stream), 0u);
                continue;
            }
            // Every refusing row expects this same code, whichever check failed. The message, not
            // the code, tells the rows apart.
            EXPECT_EQ(ret, 301034u);
            EXPECT_TRUE(loggedWith(row.message)) << ::testing::PrintToString(rtLogs());
            EXPECT_EQ(starts(), 0u);  // nothing reached the card
            EXPECT_EQ(nysim::liveBlocks().stream, blocks);
            // A zero time-out that still returns 0 shows the refused call left nothing pending on
            // the stream.
            EXPECT_EQ(nyrtSynchronizeStream(p.stream, 0), 0u);
        }
    }
    // The stream goes on.
    p.reports.clear();
    // After twenty refusals the stream must still accept and batch two inputs as batchPattern(2,
    // 1) expects, and report both.
    std::vector<Input*> ins = inputs(p, 2);
    EXPECT_EQ(submit(p, ins, true), batchPattern(2, 1));
    EXPECT_EQ(syncStream(p.stream), 0u);
    EXPECT_EQ(p.reports.of(p.runModel).size(), 2u);
}

TEST_F(StreamDatasets, ARefusedInputLeavesTheOpenBatchAsItWas) {
    Pipeline& p = pipeline(4);
    std::vector<Input*> ins = inputs(p, 4);
    // The 4-byte input falls far short of the 768 bytes needed, so every run of `small` is
    // refused.
    CallerData small({{4}}, {{kOutBytes}});
    // The same stream and inputs serve both rounds. The outputs are zeroed at the end of each
    // round, so the sync round cannot pass on the async round's data.
    for (bool async : {true, false}) {
        SCOPED_TRACE(async);
        p.reports.clear();
        nysim::clearJournal();
        // Three accepted inputs each get the same code, and the open batch now holds three of its
        // four places.
        EXPECT_EQ(submit(p, {ins[0], ins[1], ins[2]}, true), (std::vector<nyrtErr>(3, 301041u)));
        // The refused input arrives while the batch is open. It must not take the fourth place or
        // disturb the three already held.
        const nyrtErr refused = async ? nyrtRunStreamAsync(p.stream, small.input, small.output)
                                      : nyrtRunStream(p.stream, small.input, small.output, 5000);
        EXPECT_EQ(refused, 301034u);
        // The fourth accepted input completes the batch. With starts() equal to 1 and four correct
        // outputs, the refused input took no place in it.
        EXPECT_EQ(submit(p, {ins[3]}, async), std::vector<nyrtErr>{0u});
        EXPECT_EQ(syncStream(p.stream), 0u);
        // One batch of the four accepted inputs, each with its output; when
        // asynchronous, each reported once.
        EXPECT_EQ(starts(), 1u);
        // Each output must match its own input's expected bytes. A shifted slot would show up as a
        // mismatch.
        for (size_t i = 0; i < ins.size(); ++i) {
            EXPECT_EQ(datasetBytes(ins[i]->out), std::vector<std::vector<uint8_t>>{expectedOutput(ins[i]->bytes)}) << i;
        }
        const std::vector<Reports::Call> calls = p.reports.of(p.runModel);
        ASSERT_EQ(calls.size(), async ? 4u : 0u);  // a batch completed synchronously is not reported
        // Reports arrive in submission order of the accepted inputs.
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].input, ins[i]->in);
        // Clean outputs for the next round.
        for (Input* in : ins) {
            nybaseDataBuffer buffer = nullptr;
            nybaseDataHandle addr = nullptr;
            ASSERT_EQ(nybaseGetDatasetBuffer(in->out, 0, &buffer), 0u);
            ASSERT_EQ(nybaseGetDataBufferAddr(buffer, &addr), 0u);
            const std::vector<uint8_t> zeros(kOutBytes, 0);
            // The zeros are written straight into simulated device 0 at the buffer's address. The
            // buffer record itself is left unchanged.
            ASSERT_TRUE(nysim::writeDevice(0, reinterpret_cast<uintptr_t>(addr), zeros.data(), zeros.size()));
        }
    }
}

TEST_F(StreamDatasets, ConcurrentCallersKeepTheirAcceptedInputs) {
    // Four threads each submit eight distinct inputs, 32 in all. Only thread 0 also interleaves
    // refused submissions.
    constexpr uint32_t kThreads = 4, kEach = 8;
    Pipeline& p = pipeline(4);
    std::vector<Input*> ins = inputs(p, kThreads * kEach);
    CallerData small({{4}}, {{kOutBytes}});
    std::atomic<uint32_t> refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop variable changes after the thread starts.
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                // Each thread takes its own slice of `ins`; for example, thread 2 at i = 3 uses
                // index 2 * 8 + 3 = 19.
                const nyrtErr ret = nyrtRunStreamAsync(p.stream, ins[t * kEach + i]->in, ins[t * kEach + i]->out);
                // Any code other than these two counts as wrong. Refusals of `small` are tallied
                // separately below.
                if (ret != 0 && ret != 301041u) ++wrong;
                // Every other submission of the first thread is a careless one.
                if (t == 0 && nyrtRunStreamAsync(p.stream, small.input, small.output) == 301034u) ++refused;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    // Thread 0 makes one careless submission per iteration, kEach in all, and each one must be
    // refused.
    EXPECT_EQ(refused.load(), kEach);
    EXPECT_EQ(syncStream(p.stream), 0u);
    const std::vector<Reports::Call> calls = p.reports.of(p.runModel);
    // All 32 accepted inputs must be reported, each with no error. The concurrent refusals
    // therefore dropped none of them.
    EXPECT_EQ(calls.size(), kThreads * kEach);
    for (const Reports::Call& call : calls) EXPECT_EQ(call.errorCode, 0u);
}

TEST_F(StreamDatasets, SizesInForceFollowTheSettings) {
    // The fused op's kernel does nothing here: images of other sizes only
    // have to be admitted.
    nysim::setKernel(kFusedTypeId, [](const nysim::KernelCall&) -> uint32_t { return NYDEV_OK; });
    Pipeline& p = pipeline(1);
    // `old` is sized for the initial settings, 768 input bytes. `smaller` fits an image of width
    // 8.
    CallerData old({{kInBytes}}, {{kOutBytes}});
    CallerData smaller({{8 * kSide * 3}}, {{kOutBytes}});
    // A smaller image after the settings changed passes; the former size,
    // now too small for a larger image, does not.
    for (const auto& row : {std::make_pair(8.0, true), std::make_pair(32.0, false)}) {
        // Width and pitch are set together, so the input size in force follows the width.
        applyAll(p.fused, {{"iimage_width", row.first}, {"iimage_width_pitch", row.first}});
        // At width 8 the smaller input is used; at width 32 the old 768-byte input, which must now
        // hold 1536 bytes.
        const nybaseDataset in = row.second ? smaller.input : old.input;
        nysim::clearLogs();
        EXPECT_EQ(nyrtRunStream(p.stream, in, old.output, kPatienceMs), row.second ? 0u : 301034u)
            << ::testing::PrintToString(rtLogs());
        if (!row.second) {
            EXPECT_TRUE(loggedWith({"input 0 of op", "holds 768 bytes, 1536 needed"}));
        }
    }
    // A larger image of the right size is refused too: the fused op would
    // write 2048 bytes into the 1024-byte buffer the stream was built with.
    CallerData larger({{32 * kSide * 3}}, {{kOutBytes}});
    // The journal is cleared so starts() can show the larger input reached no card.
    nysim::clearJournal();
    nysim::clearLogs();
    // The input matches width 32, yet the refusal comes from the output side: the op's 2048-byte
    // write exceeds the stream's 1024-byte build.
    EXPECT_EQ(nyrtRunStream(p.stream, larger.input, larger.output, 5000), 301034u);
    EXPECT_TRUE(loggedWith({"output 0 of op", "needs 2048 bytes, more than the 1024 the stream was built with"}))
        << ::testing::PrintToString(rtLogs());
    EXPECT_EQ(starts(), 0u);
}

TEST_F(StreamDatasets, OutputsFollowADynamicModel) {
    nysim::setKernel(kFusedTypeId, [](const nysim::KernelCall&) -> uint32_t { return NYDEV_OK; });
    // Both settings are made before pipeline() so the model is created dynamic, with an output
    // shape that follows its input.
    dynamicModels = true;
    modelOutputs = {{"same", {-1, -1, -1, -1}, "uint8"}};  // the model's output follows its input shape
    Pipeline& p = pipeline(1);
    nybaseDataset requested = nullptr;
    // This dataset is requested under the initial settings, so it holds kFusedBytes.
    ASSERT_EQ(nyrtRequestOutputDataset(p.stream, &requested), 0u);
    // Reads the size of the dataset's first buffer. Both datasets checked here hold exactly one.
    auto sizeOf = [](nybaseDataset d) {
        nybaseDataBuffer b = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(nybaseGetDatasetBuffer(d, 0, &b), 0u);
        EXPECT_EQ(nybaseGetDataBufferSize(b, &size), 0u);
        return size;
    };
    EXPECT_EQ(sizeOf(requested), kFusedBytes);

    // A wider image grows the model's output past the requested buffer.
    applyAll(p.fused, {{"iimage_width", 32}, {"iimage_width_pitch", 32}});
    // The input is twice kInBytes to match width 32. The output list is empty because `requested`
    // serves as the output.
    CallerData wide({{kInBytes * 2}}, {});
    nysim::clearJournal();
    nysim::clearLogs();
    EXPECT_EQ(nyrtRunStreamAsync(p.stream, wide.input, requested), 301034u);
    EXPECT_TRUE(loggedWith({"output 0 of op", "holds 1024 bytes, 2048 needed"})) << ::testing::PrintToString(rtLogs());
    EXPECT_EQ(starts(), 0u);
    // A dataset requested now has the size in force.
    nybaseDataset grown = nullptr;
    // After the width change, a new request reflects the doubled size in force.
    ASSERT_EQ(nyrtRequestOutputDataset(p.stream, &grown), 0u);
    EXPECT_EQ(sizeOf(grown), 2 * kFusedBytes);
    // Both datasets came from the stream, so both go back through freeOutputDataset.
    for (nybaseDataset d : {requested, grown}) freeOutputDataset(d);
}

TEST_F(StreamDatasets, ModelSizesAStreamCannotCarry) {
    // This is one byte of 48 beyond 2^32, and so more than the 4294967295 bytes a stream carries:
    // 4294967296 + 48 = 4294967344, as the messages show.
    const int64_t big = (int64_t{1} << 32) + 48;  // 2^32 + 48 bytes of uint8
    const std::vector<TensorSpec> in{{"in", {1, 16, 3}, "uint8"}}, out{{"out", {1, 48}, "uint8"}};
    const std::vector<TensorSpec> openIn{{"in", {1, -1, -1}, "uint8"}}, follows{{"out", {-1, -1, -1}, "uint8"}};
    // 65536 * 65537 = 2^32 + 65536 = 4295032832 bytes, the size named in the dynamic row's
    // message.
    nybaseShape grown{3, {1, 65536, 65537}};  // 2^32 + 65536 bytes
    struct Row {
        const char* name;
        bool dynamic;
        std::vector<TensorSpec> inputs, outputs;
        // The arm step installs a graphrt fault or does nothing. Faults are cleared right after
        // the step they target.
        std::function<void()> arm;  // after the model is loaded
        bool atBuild;               // armed after the connect, before the build
        std::string message;
    };
    // Rows with atBuild false must fail at the connect. Those with atBuild true must connect, then
    // fail at the build.
    const Row rows[] = {
        {"output past 32 bits", false, in, {{"a", {1, 16}, "uint8"}, {"b", {1, big}, "uint8"}}, [] {}, false,
         "output 1 is 4294967344 bytes, more than a stream carries (4294967295).\n"},
        {"input past 32 bits", false, {{"in", {1, big}, "uint8"}}, out, [] {}, false,
         "input 0 is 4294967344 bytes, more than a stream carries (4294967295).\n"},
        {"output size not readable", false, in, out,
         [] { graphrt::failStatus("get_output_shape", graphrt::kIndexOutOfRange); }, false,
         "the size of output 0 cannot be read.\n"},
        {"input size not readable", false, in, out,
         [] { graphrt::failStatus("get_module_input_bytes", graphrt::kIndexOutOfRange); }, false,
         "the size of input 0 cannot be read.\n"},
        {"output size not readable at build", false, in, out,
         [] { graphrt::failStatus("get_output_shape", graphrt::kIndexOutOfRange); }, true,
         "the size of output 0 cannot be read.\n"},
        {"dynamic input grown past 32 bits", true, openIn, follows, [] {}, true,
         "input 0 is 4295032832 bytes, more than a stream carries (4294967295).\n"},
    };
    // `n` gives each model a distinct name, big0 to big5.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelSpec spec;
        spec.inputs = row.inputs;
        spec.outputs = row.outputs;
        nyrtModel* model = nullptr;
        if (row.dynamic) {
            model = dynamicModel(spec, "big" + std::to_string(n++));
            // A small shape is set first, so that the dynamic row's connect sees 48 bytes and
            // succeeds. The shape is grown only before the build.
            nybaseShape shape{3, {1, 16, 3}};
            ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &shape, 1), 0u);
        } else {
            model = staticModel(spec, "big" + std::to_string(n++));
        }
        uint32_t batch = 1;
        ASSERT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        nyrtOpGraph* g = graph();
        nyopOp* input = nullptr;
        nyopOp* runModel = nullptr;
        ASSERT_EQ(nyrtCreateGraphInputOp(g, 1, &input), 0u);
        keep(input);
        ASSERT_EQ(nyrtCreateRunModelOp(model, &runModel), 0u);
        keep(runModel);
        nysim::clearLogs();
        // For connect-time rows, the fault is armed just before nyrtConnectOps so that the connect
        // reads the failing size.
        if (!row.atBuild) row.arm();
        const nyrtErr connected = nyrtConnectOps(input, runModel);
        // Faults are cleared straight after the connect, so they cannot leak into later rows or
        // the build.
        graphrt::clearFaults();
        if (!row.atBuild) {
            EXPECT_EQ(connected, 301013u);
        } else {
            ASSERT_EQ(connected, 0u) << ::testing::PrintToString(rtLogs());
            nyrtStream* stream = nullptr;
            ASSERT_EQ(nyrtCreateOpStream(g, nyrtBM_ONCE, &stream), 0u);
            // For build-time rows the fault is armed only now, after the connect succeeded and the
            // stream was created.
            row.arm();
            if (row.dynamic) {
                ASSERT_EQ(nyrtSetDynamicModelInputShape(model, &grown, 1), 0u);
            }
            EXPECT_EQ(nyrtBuildStream(stream), 301031u);
            // Cleared before the destroy, so the destroy does not meet the armed fault.
            graphrt::clearFaults();
            EXPECT_EQ(nyrtDestroyOpStream(stream), 0u);
        }
        // Every expected message follows the "Run-model op " prefix in one entry, at connect or at
        // build.
        EXPECT_TRUE(loggedWith({"Run-model op ", row.message})) << ::testing::PrintToString(rtLogs());
    }
}

TEST_F(StreamDatasets, ADynamicModelGrownPast32BitsRefusesTheInput) {
    nysim::setKernel(kFusedTypeId, [](const nysim::KernelCall&) -> uint32_t { return NYDEV_OK; });
    dynamicModels = true;
    // 2^21 output bytes per input byte: 2 GiB for a 16 x 16 image, 4 GiB for 32 x 16.
    modelOutputs = {{"wide", {-1, -1, -1, -1, 1 << 21}, "uint8"}};
    Pipeline& p = pipeline(1);
    // Width 32 is set before the input is made. With 2^21 output bytes per input byte, the model's
    // output reaches exactly 2^32 bytes, one more than a stream carries.
    applyAll(p.fused, {{"iimage_width", 32}, {"iimage_width_pitch", 32}});
    CallerData wide({{kInBytes * 2}}, {{kOutBytes}});
    nysim::clearJournal();
    nysim::clearLogs();
    // The refusal happens at the input, although the dataset itself is correctly sized for width
    // 32.
    EXPECT_EQ(nyrtRunStreamAsync(p.stream, wide.input, wide.output), 301034u);
    EXPECT_TRUE(loggedWith({"Run-model op ", "output 0 is 4294967296 bytes, more than a stream carries"}))
        << ::testing::PrintToString(rtLogs());
    EXPECT_EQ(starts(), 0u);
    // A zero time-out returning 0 shows the refused input left nothing pending.
    EXPECT_EQ(nyrtSynchronizeStream(p.stream, 0), 0u);
}

TEST_F(StreamDatasets, ARefusedBatchSizeLeavesStreamsRunning) {
    Pipeline& p = pipeline(4);
    std::vector<Input*> ins = inputs(p, 4);
    uint32_t zero = 0;
    // The zero batch size is refused. The four submissions that follow must still batch as four.
    EXPECT_EQ(nyrtSetModelBatchSize(p.model, &zero), 301005u);
    EXPECT_EQ(submit(p, ins, true), batchPattern(4, 4)) << ::testing::PrintToString(rtLogs());
    EXPECT_EQ(syncStream(p.stream), 0u);
    const std::vector<Reports::Call> calls = p.reports.of(p.runModel);
    ASSERT_EQ(calls.size(), 4u);
    // All four reports are free of errors, so the refused setting changed nothing in the run.
    for (const Reports::Call& call : calls) EXPECT_EQ(call.errorCode, 0u);
}

TEST_F(StreamDatasets, SubByteOutputsGetWholeBytes) {
    // The bool output has 10 elements. The check below expects one byte per element, 10 bytes.
    modelOutputs = {{"flags", {1, 10}, "bool"}};
    Pipeline& p = pipeline(1);
    std::vector<Input*> ins = inputs(p, 1);  // the output dataset is requested from the stream
    std::vector<std::vector<uint8_t>> before = datasetBytes(ins[0]->out);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].size(), 10u);
    EXPECT_EQ(submit(p, ins, false), std::vector<nyrtErr>{0u});
    // The expected bytes are the model's output for the fused op's result, taking 10 bytes from
    // offset 0.
    EXPECT_EQ(datasetBytes(ins[0]->out),
              (std::vector<std::vector<uint8_t>>{nysim::modelOutput({fusedOutput(ins[0]->bytes)}, 0, 10)}));
}

}  // namespace
