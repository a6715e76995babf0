// stream_test_support.h - a fixture that builds the pipeline input op ->
// fused pre-processing op -> run-model op into streams, makes input and
// output datasets and records what the report callbacks receive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "nys_wait_support.h"
#include "nyop_api.h"
#include "nysim/nysim.h"
#include "stream/op_stream_interface.h"

namespace nys_test {

// The fused op under test: RGB colour conversion of a 16x16 image (768
// bytes) into a uint8 tensor of four channels (1024 bytes); its test kernel
// copies the image bytes and zeroes the rest.
constexpr int kFusedKey = nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR;
constexpr uint32_t kFusedTypeId = 302;
constexpr uint64_t kSide = 16;
constexpr uint64_t kInBytes = kSide * kSide * 3;
constexpr uint64_t kFusedBytes = kSide * kSide * 4;
constexpr uint64_t kOutBytes = 16;  // the model's one output per sample

// Device bytes of a data buffer.
inline std::vector<uint8_t> bufferBytes(nybaseDataBuffer buffer) {
    nybaseDataHandle addr = nullptr;
    uint64_t size = 0;
    nybaseDeviceInfo info{};
    if (nybaseGetDataBufferAddr(buffer, &addr) != 0 || nybaseGetDataBufferSize(buffer, &size) != 0 ||
        nybaseGetDataBufferDeviceInfo(buffer, &info) != 0) {
        return {};
    }
    EXPECT_EQ(nybaseSetDevice(info.devIdx), 0u);  // copies go through the current device
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(nybaseMemcpy(addr, bytes.data(), size, nybaseCT_COPY_FROM_DEVICE), 0u);
    return bytes;
}

inline std::vector<std::vector<uint8_t>> datasetBytes(nybaseDataset dataset) {
    std::vector<std::vector<uint8_t>> out;
    uint32_t count = 0;
    if (dataset == nullptr || nybaseGetDatasetBufferCount(dataset, &count) != 0) return out;
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        EXPECT_EQ(nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer), 0u);
        out.push_back(bufferBytes(buffer));
    }
    return out;
}

// Frees an output dataset the runtime made (nyrtRequestOutputDataset): the
// memory of every buffer, then the dataset with its buffers.
inline void freeOutputDataset(nybaseDataset dataset) {
    uint32_t count = 0;
    EXPECT_EQ(nybaseGetDatasetBufferCount(dataset, &count), 0u);
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        nybaseDataHandle addr = nullptr;
        if (nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer) == 0 &&
            nybaseGetDataBufferAddr(buffer, &addr) == 0) {
            EXPECT_EQ(nybaseFree(addr), 0u);
        }
    }
    nybaseDestroyDatasetAll(dataset);
}

// What the fused op's kernel writes for one input of the pipeline.
inline std::vector<uint8_t> fusedOutput(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out(input);
    out.resize(kFusedBytes, 0);
    return out;
}

// What the model's kernel writes for one input of the pipeline.
inline std::vector<uint8_t> expectedOutput(const std::vector<uint8_t>& input) {
    return nysim::modelOutput({fusedOutput(input)}, 0, kOutBytes);
}

// A one-shot latch.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Until the latch is open (true) or kPatience passed.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds the first report delivered to it until release() (subscribe
// `callback` with the gate as user data); later reports pass.
struct DeliveryGate {
    Latch entered, release;
    std::atomic<int> calls{0};

    static void callback(nyopOp*, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* g = static_cast<DeliveryGate*>(user);
        nybaseDestroyDataset(output);
        if (g->calls++ == 0) {
            g->entered.open();
            if (!g->release.wait()) ADD_FAILURE() << "the held report was never released";
        }
    }
};

// The report callbacks' sink: one entry per call, the output bytes read and
// the dataset released as the runtime's rule says (leaf reports list the
// caller's buffers, other reports' buffers were made for the report).
struct Reports {
    struct Call {
        nyopOp* op;
        nybaseDataset input;
        std::vector<std::vector<uint8_t>> outputs;
        uint32_t errorCode, isStreamEnd;
        bool nullOutput;
    };
    nyopOp* leafOp = nullptr;
    // Whether the outputs' bytes are read (set before the first input): not
    // where a reset of the device may take them while a report is
    // delivered.
    bool readOutputs = true;
    std::mutex mutex;
    std::vector<Call> calls;

    static void callback(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                         void* user) {
        auto* self = static_cast<Reports*>(user);
        // A failed report's outputs hold nothing (after a reset of the
        // device they are not even there).
        const bool read = self->readOutputs && status->errorCode == 0;
        Call call{op, input, read ? datasetBytes(output) : std::vector<std::vector<uint8_t>>{}, status->errorCode,
                  status->isStreamEnd, output == nullptr};
        if (output != nullptr) {
            if (op == self->leafOp) {
                nybaseDestroyDataset(output);
            } else {
                nybaseDestroyDatasetAll(output);
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back(std::move(call));
    }
    std::vector<Call> of(nyopOp* op) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> found;
        for (const Call& c : calls) {
            if (c.op == op) found.push_back(c);
        }
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
};

// Input addresses the fused kernel saw, one entry per kernel call (batch).
struct KernelLog {
    struct Batch {
        uint32_t streamId, dataId;
        std::vector<uint64_t> inputs;  // per loop
    };
    std::mutex mutex;
    std::vector<Batch> batches;
};

class StreamTest : public ModelTest {
protected:
    struct Pipeline {
        nyrtOpGraph* graph = nullptr;
        nyopOp* input = nullptr;
        nyopOp* fused = nullptr;
        nyopOp* runModel = nullptr;
        nyrtModel* model = nullptr;  // the run-model op's (destroyed with the fixture)
        nyrtStream* stream = nullptr;
        Reports reports;
        uint32_t id() const { return stream->ptr_->id(); }
    };
    // One input of a pipeline: the input dataset (one buffer of kInBytes,
    // a pattern of `n`) and the output dataset the stream asked for.
    struct Input {
        nybaseDataset in = nullptr, out = nullptr;
        std::vector<uint8_t> bytes;
        uint64_t address = 0;
        nybaseDataHandle inMemory = nullptr;
        uint32_t device = 0;
        // Its device memory (the input buffer, the output dataset's buffers)
        // went with a reset of its device: not freed again.
        bool memoryReleased = false;
    };

    void SetUp() override {
        ModelTest::SetUp();
        installFusedKernel();
    }
    // The fused op's test kernel (SetUp installs it; a test that put
    // another one in its place puts it back).
    void installFusedKernel() {
        KernelLog* log = &kernelLog_;
        nysim::setKernel(kFusedTypeId, [log](const nysim::KernelCall& call) -> uint32_t {
            KernelLog::Batch batch{call.streamId, call.dataId, {}};
            for (uint32_t loop = 0; loop < call.loopCount; ++loop) {
                for (uint32_t b = 0; b < call.batchSize; ++b) {
                    const std::vector<uint64_t> in = call.inputs(loop, b), out = call.outputs(loop, b);
                    if (in.empty() || out.empty()) return NYDEV_ERR_BAD_ARGUMENT;
                    std::vector<uint8_t> bytes(kFusedBytes, 0);
                    if (!nysim::readDevice(call.device, in[0], bytes.data(), kInBytes) ||
                        !nysim::writeDevice(call.device, out[0], bytes.data(), bytes.size())) {
                        return NYDEV_ERR_BAD_ADDRESS;
                    }
                    if (b == 0) batch.inputs.push_back(in[0]);
                }
            }
            std::lock_guard<std::mutex> lock(log->mutex);
            log->batches.push_back(batch);
            return NYDEV_OK;
        });
    }
    void TearDown() override {
        releaseAll();
        ModelTest::TearDown();
    }
    // Destroys every stream, input, graph and op of the fixture (its models
    // go with ModelTest); a test may call it before its own final checks.
    // The stream and graph boxes stay: the runtime keeps every box it issued.
    // A destroy that missed its wake-up fails the test and the release goes on.
    void releaseAll() {
        for (auto& p : pipelines_) {
            if (p->stream != nullptr) {
                if (p->stream->ptr_ != nullptr) {
                    missedWakeUpFails([&p] { EXPECT_EQ(destroyStream(p->stream), 0u); });
                }
            }
        }
        for (Input& in : inputs_) release(in);
        for (auto& p : pipelines_) {
            EXPECT_EQ(nyrtDestroyOpGraph(p->graph), 0u);
            for (nyopOp* op : {p->input, p->fused, p->runModel}) {
                if (op != nullptr) nyopDestroyOp(op);
            }
        }
        pipelines_.clear();
        inputs_.clear();
    }

    // Graph, ops and a stream on the current device whose run-model op runs
    // the model at `batch` (the stream's cache number); every report reaches
    // `p.reports` when `subscribe`, and the fused op reports too when
    // `reportFused`.
    Pipeline& pipeline(uint32_t batch, bool subscribe = true, bool reportFused = true, bool build = true) {
        pipelines_.push_back(std::make_unique<Pipeline>());
        Pipeline& p = *pipelines_.back();
        EXPECT_EQ(nyrtCreateOpGraph(&p.graph), 0u);
        EXPECT_EQ(nyrtCreateGraphInputOp(p.graph, 1, &p.input), 0u);
        p.fused = fusedOp();
        EXPECT_EQ(nyrtConnectOps(p.input, p.fused), 0u);
        ModelSpec spec;
        spec.inputs = {{"data", {1, 4, static_cast<int64_t>(kSide), static_cast<int64_t>(kSide)}, "uint8"}};
        spec.outputs = {{"score", {1, static_cast<int64_t>(kOutBytes)}, "uint8"}};
        if (!modelOutputs.empty()) spec.outputs = modelOutputs;
        nyrtModel* model = nextModel;
        nextModel = nullptr;
        if (model == nullptr) {
            if (dynamicModels) {
                // Its height and width left open; loaded as a caller loads
                // one: its input shape, then its batch size.
                spec.inputs[0].shape = {1, 4, -1, -1};
                model = dynamicModel(spec, "d" + std::to_string(models_++));
                nybaseShape shape{4, {1, 4, static_cast<int64_t>(kSide), static_cast<int64_t>(kSide)}};
                EXPECT_EQ(nyrtSetDynamicModelInputShape(model, &shape, 1), 0u);
            } else {
                model = staticModel(spec, "m" + std::to_string(models_++));
            }
            EXPECT_EQ(nyrtSetModelBatchSize(model, &batch), 0u);
        }
        p.model = model;
        EXPECT_EQ(nyrtCreateRunModelOp(model, &p.runModel), 0u);
        EXPECT_EQ(nyrtConnectOps(p.fused, p.runModel), 0u) << ::testing::PrintToString(rtLogs());
        p.reports.leafOp = p.runModel;
        EXPECT_EQ(nyrtCreateOpStream(p.graph, nyrtBM_ONCE, &p.stream), 0u) << ::testing::PrintToString(rtLogs());
        if (p.stream == nullptr) return p;
        if (subscribe) {
            EXPECT_EQ(nyrtSubscribeStreamReport(p.stream, Reports::callback, &p.reports), 0u);
        }
        if (reportFused) {
            EXPECT_EQ(nyrtRegisterGetOutput(p.stream, p.fused), 0u);
        }
        if (build) {
            EXPECT_EQ(nyrtBuildStream(p.stream), 0u) << ::testing::PrintToString(rtLogs());
        }
        return p;
    }

    // A new fused op of the pipeline's kind and settings.
    static nyopOp* fusedOp() {
        nyopOp* op = nullptr;
        EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(kFusedKey), &op), 0u);
        const double side = kSide;
        applyAll(op, {{"iimage_width", side}, {"iimage_height", side}, {"iimage_width_pitch", side},
                      {"iimage_height_pitch", side}, {"color_cvt_code", 3}, {"color_space", 0},
                      {"norma_type", 3}, {"tensor_type0", 1}});
        return op;
    }

    // Every input reported once by the run-model op, with its output.
    static void expectEachReportedOnce(Pipeline& p, const std::vector<Input*>& ins) {
        expectEachReportedOnce(p.reports, p.runModel, ins);
    }
    static void expectEachReportedOnce(Reports& reports, nyopOp* runModel, const std::vector<Input*>& ins) {
        const std::vector<Reports::Call> calls = reports.of(runModel);
        ASSERT_EQ(calls.size(), ins.size());
        std::set<nybaseDataset> seen;
        for (const Reports::Call& call : calls) {
            const Input* in = nullptr;
            for (const Input* candidate : ins) {
                if (candidate->in == call.input) in = candidate;
            }
            ASSERT_NE(in, nullptr);
            EXPECT_TRUE(seen.insert(call.input).second);
            ASSERT_EQ(call.outputs.size(), 1u);
            EXPECT_EQ(call.outputs[0], expectedOutput(in->bytes));
        }
    }

    // One more stream on the pipeline's graph, on the current device; its
    // reports reach `reports` (when given; they list the run-model op as the
    // leaf). The test destroys it before the fixture destroys the graph.
    static nyrtStream* sharedStream(Pipeline& p, Reports* reports, bool build = true) {
        nyrtStream* stream = nullptr;
        EXPECT_EQ(nyrtCreateOpStream(p.graph, nyrtBM_ONCE, &stream), 0u);
        if (stream == nullptr) return nullptr;
        if (reports != nullptr) {
            reports->leafOp = p.runModel;
            EXPECT_EQ(nyrtSubscribeStreamReport(stream, Reports::callback, reports), 0u);
        }
        if (build) {
            EXPECT_EQ(nyrtBuildStream(stream), 0u) << ::testing::PrintToString(rtLogs());
        }
        return stream;
    }
    static void destroyShared(nyrtStream* stream) {
        EXPECT_EQ(destroyStream(stream), 0u);
    }

    // Destroys the graph of a pipeline whose stream is gone, then its fused
    // op: the records and the buffer the op's inputs handed back stay with
    // the op until the op goes. (The graph first: it names its ops by their
    // handles, and a new op may get the handle of a destroyed one.)
    static void releaseFusedOp(Pipeline& p) {
        EXPECT_EQ(nyrtDestroyOpGraph(p.graph), 0u);
        EXPECT_EQ(nyopDestroyOp(p.fused), 0u);
        p.fused = nullptr;
    }
    // Destroys the stream, then as releaseFusedOp().
    static void endStreamAndFusedOp(Pipeline& p) {
        EXPECT_EQ(destroyStream(p.stream), 0u);
        releaseFusedOp(p);
    }

    // `count` inputs of the (built) pipeline, patterns first, first + 1, ...
    std::vector<Input*> inputs(Pipeline& p, uint32_t count, uint32_t first = 0) {
        std::vector<Input*> made;
        for (uint32_t n = first; n < first + count; ++n) {
            inputs_.emplace_back();
            Input& in = inputs_.back();
            in.bytes.resize(kInBytes);
            for (size_t j = 0; j < in.bytes.size(); ++j) in.bytes[j] = static_cast<uint8_t>(n * 37 + j * 5 + 1);
            uint32_t device = 0;
            EXPECT_EQ(nybaseGetDevice(&device), 0u);
            in.device = device;
            EXPECT_EQ(nybaseMalloc(kInBytes, &in.inMemory), 0u);
            EXPECT_EQ(nybaseMemcpy(in.bytes.data(), in.inMemory, kInBytes, nybaseCT_COPY_TO_DEVICE), 0u);
            in.address = reinterpret_cast<uintptr_t>(in.inMemory);
            nybaseDataBuffer buffer = nullptr;
            EXPECT_EQ(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, device}, in.inMemory, kInBytes, &buffer),
                      0u);
            EXPECT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &in.in), 0u);
            EXPECT_EQ(nybaseAddDatasetBuffer(in.in, buffer), 0u);
            EXPECT_EQ(nyrtRequestOutputDataset(p.stream, &in.out), 0u);
        }
        for (auto it = inputs_.end() - count; it != inputs_.end(); ++it) made.push_back(&*it);
        return made;
    }

    // Submits every input in order; the codes returned.
    static std::vector<nyrtErr> submit(Pipeline& p, const std::vector<Input*>& ins, bool async,
                                       uint32_t timeout = kPatienceMs) {
        std::vector<nyrtErr> codes;
        for (Input* in : ins) {
            codes.push_back(async ? nyrtRunStreamAsync(p.stream, in->in, in->out)
                                  : nyrtRunStream(p.stream, in->in, in->out, timeout));
        }
        return codes;
    }
    // The codes a full run of `count` inputs in batches of `cache` gives.
    static std::vector<nyrtErr> batchPattern(uint32_t count, uint32_t cache) {
        std::vector<nyrtErr> codes;
        for (uint32_t i = 1; i <= count; ++i) codes.push_back(i % cache == 0 ? 0u : 301041u);
        return codes;
    }

    std::vector<KernelLog::Batch> kernelBatches() {
        std::lock_guard<std::mutex> lock(kernelLog_.mutex);
        return kernelLog_.batches;
    }
    void clearKernelBatches() {
        std::lock_guard<std::mutex> lock(kernelLog_.mutex);
        kernelLog_.batches.clear();
    }

    static uint32_t uidOf(nyopOp* op) {
        uint32_t uid = 0;
        EXPECT_EQ(nyopGetOpAttr(op, "uid", nyopDT_UINT_32, &uid), 0u);
        return uid;
    }
    static std::string nameOf(nyopOp* op) {
        uint64_t address = 0;
        EXPECT_EQ(nyopGetOpAttr(op, "name", nyopDT_UINT_64, &address), 0u);
        return reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    }
    // The runtime's ERROR for a stream refused because of a destroyed op.
    static std::string destroyedOpRefusal(const char* action, uint32_t stream, const std::string& name,
                                          uint32_t uid) {
        return "Failed to " + std::string(action) + " stream " + std::to_string(stream) + " because op " + name +
               " (uid " + std::to_string(uid) + ") is destroyed.\n";
    }

    static bool loggedAt(const std::string& text, int level) {
        for (const std::string& t : rtLogs(level)) {
            if (t == text) return true;
        }
        return false;
    }

    // Resets `device` (nybaseResetDevice): every block of it goes, the
    // inputs' memory made on it too, which the fixture then leaves alone.
    void resetDevice(uint32_t device) {
        EXPECT_EQ(nybaseResetDevice(device), 0u);
        for (Input& in : inputs_) {
            if (in.device == device) in.memoryReleased = true;
        }
    }

    KernelLog kernelLog_;
    // The pipelines made next run a dynamic model instead of a static one.
    bool dynamicModels = false;
    // The model of the next pipeline when set (a model of an earlier one, at
    // the same batch size): two graphs over one model.
    nyrtModel* nextModel = nullptr;
    // The outputs of the models made next, when not empty (instead of one
    // kOutBytes output).
    std::vector<TensorSpec> modelOutputs;

private:
    static void release(Input& in) {
        if (in.memoryReleased) {
            // The records only: their device memory is gone.
            if (in.out != nullptr) nybaseDestroyDatasetAll(in.out);
            if (in.in != nullptr) nybaseDestroyDatasetAll(in.in);
            return;
        }
        if (in.out != nullptr) freeOutputDataset(in.out);
        if (in.in != nullptr) nybaseDestroyDatasetAll(in.in);
        if (in.inMemory != nullptr) {
            EXPECT_EQ(nybaseFree(in.inMemory), 0u);
        }
    }

    std::vector<std::unique_ptr<Pipeline>> pipelines_;
    std::deque<Input> inputs_;
    int models_ = 0;
};

}  // namespace nys_test
