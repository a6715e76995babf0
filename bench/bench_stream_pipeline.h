// bench_stream_pipeline.h - the pipeline the stream benchmarks measure: input
// op -> fused RGB pre-processing op (32 x 24) -> run-model op, with one input
// and output dataset per cached input; and the feeding threads of the
// benchmarks that run one thread per device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_impl.h"

namespace nys_bench {

// A 32x24 RGB image becomes a 4-channel tensor of the model's input bytes.
constexpr uint32_t kWidth = 32, kHeight = 24;
constexpr uint64_t kInBytes = kWidth * kHeight * 3;

// One input of a batch: its input and output datasets and the device memory
// behind them.
struct Input {
    nybaseDataset in = nullptr, out = nullptr;
    std::vector<nybaseDataHandle> memory;
};

// Graph, ops, stream and inputs of one pipeline on `device`. `Counter` has a
// `leaf` op and a static stream report `callback`; the stream reports to
// `counter`.
template <class Counter>
struct StreamPipeline {
    explicit StreamPipeline(uint32_t timeout) : syncTimeout(timeout) {}
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    const uint32_t syncTimeout;
    uint32_t device = 0;
    nyrtOpGraph* graph = nullptr;
    nyopOp *input = nullptr, *fused = nullptr, *runModel = nullptr;
    nyrtStream* stream = nullptr;
    Counter counter;
    std::vector<Input> inputs;

    // Graph and ops.
    bool makeGraph(nyrtModel* model) {
        if (nyrtCreateOpGraph(&graph) != 0 || nyrtCreateGraphInputOp(graph, 1, &input) != 0) return false;
        if (nyopCreateOp(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR, &fused) != 0) return false;
        const std::pair<const char*, int> ints[] = {{"iimage_width", kWidth}, {"iimage_height", kHeight},
                                                    {"iimage_width_pitch", kWidth}, {"iimage_height_pitch", kHeight},
                                                    {"color_cvt_code", 3}, {"color_space", 0},
                                                    {"norma_type", 3}, {"tensor_type0", 1}};
        for (const auto& s : ints) nyopSetOpAttr(fused, s.first, nyopDT_INT, nyopPARAM_ELEMENT, s.second);
        if (nyrtConnectOps(input, fused) != 0 || nyrtCreateRunModelOp(model, &runModel) != 0 ||
            nyrtConnectOps(fused, runModel) != 0) {
            return false;
        }
        counter.leaf = runModel;
        return true;
    }
    // The stream, subscribed to and built.
    bool buildStream() {
        if (nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream) != 0) return false;
        if (nyrtSubscribeStreamReport(stream, Counter::callback, &counter) != 0) return false;
        return nyrtBuildStream(stream) == 0;
    }
    // `n` inputs, input i filled with bytes i + 1.
    bool addInputs(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Input in;
            nybaseDataHandle mem = nullptr;
            nybaseDataBuffer buffer = nullptr;
            if (nybaseMalloc(kInBytes, &mem) != 0) return false;
            in.memory.push_back(mem);
            std::vector<uint8_t> bytes(kInBytes, static_cast<uint8_t>(i + 1));
            nybaseMemcpy(bytes.data(), mem, kInBytes, nybaseCT_COPY_TO_DEVICE);
            nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, device}, mem, kInBytes, &buffer);
            nybaseCreateDataset(nybaseDM_BUFFER, &in.in);
            nybaseAddDatasetBuffer(in.in, buffer);
            if (nyrtRequestOutputDataset(stream, &in.out) != 0) return false;
            uint32_t count = 0;
            nybaseGetDatasetBufferCount(in.out, &count);
            for (uint32_t b = 0; b < count; ++b) {
                nybaseDataBuffer out = nullptr;
                nybaseDataHandle addr = nullptr;
                nybaseGetDatasetBuffer(in.out, static_cast<int32_t>(b), &out);
                nybaseGetDataBufferAddr(out, &addr);
                in.memory.push_back(addr);
            }
            inputs.push_back(in);
        }
        return true;
    }
    // One batch started (every input submitted).
    bool submitBatch() {
        for (Input& in : inputs) {
            const nyrtErr ret = nyrtRunStreamAsync(stream, in.in, in.out);
            if (ret != 0 && ret != nyrtER_WAIT_MORE_INPUT) return false;
        }
        return true;
    }
    bool sync() { return nyrtSynchronizeStream(stream, syncTimeout) == 0; }
    // One batch, asynchronously, waited for.
    bool runBatch() { return submitBatch() && sync(); }

    // The runtime keeps the boxes of the stream and the graph: destroyed,
    // never freed.
    ~StreamPipeline() {
        if (stream != nullptr) nyrtDestroyOpStream(stream);
        for (Input& in : inputs) {
            for (nybaseDataHandle mem : in.memory) nybaseFree(mem);
            nybaseDestroyDatasetAll(in.in);
            nybaseDestroyDatasetAll(in.out);
        }
        if (graph != nullptr) nyrtDestroyOpGraph(graph);
        for (nyopOp* op : {input, fused, runModel}) {
            if (op != nullptr) nyopDestroyOp(op);
        }
    }
};

// One feeding thread per device, made before the timing starts and kept for
// the whole benchmark: `run(work)` has thread i call `work(i)` and returns
// when every thread is done. (A thread made per iteration would add its
// creation and first scheduling to every iteration: on a loaded machine a new
// thread waits milliseconds for its first slice, far more than a wake-up.)
class Feeders {
public:
    using Work = std::function<void(uint32_t)>;
    explicit Feeders(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
    }
    ~Feeders() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void run(const Work& work) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ = &work;
        left_ = static_cast<uint32_t>(threads_.size());
        ++round_;
        start_.notify_all();
        done_.wait(lock, [this] { return left_ == 0; });
        work_ = nullptr;
    }

private:
    void loop(uint32_t i) {
        uint64_t seen = 0;
        for (;;) {
            const Work* work = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return stop_ || round_ != seen; });
                if (stop_) return;
                seen = round_;
                work = work_;
            }
            (*work)(i);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--left_ == 0) done_.notify_one();
        }
    }
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const Work* work_ = nullptr;
    uint64_t round_ = 0;
    uint32_t left_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace nys_bench
