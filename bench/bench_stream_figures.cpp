// bench_stream_figures.cpp - the stream figures, each beside its floor, for
// the pipeline input op -> fused RGB pre-processing op (32 x 24) -> run-model
// op of the sample model. Run every benchmark of one figure in one process
// with repetitions interleaved, and compare medians:
//
//   bench_stream_figures --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (one command line)
//
// (bench/stream_figures.py does that and prints the ratios.)
//
// - BM_StreamPerInput/B vs BM_FloorPerInput/B: one batch of B inputs (B = 1,
//   4, 16) through nyrtRunStreamAsync and nyrtSynchronizeStream, against
//   the floor: the same instruction block started directly with
//   nydevrt_run_stream, waiting for its end report on the card's own output
//   callback. Both report time per input (items are inputs).
// - BM_StreamPipelined/B vs BM_FloorPipelined/B: eight batches submitted back
//   to back and waited for at the end; inputs per second.
// - BM_StreamScaling/S vs BM_FloorScaling/S: S = 1, 2, 4 streams (floors)
//   on S of 4 simulated devices, each op taking 200 us of device time, one
//   feeding thread per device (made once, before the timing) running 16
//   batches one after the other per iteration (the feeders meet once per
//   iteration: fewer meetings, less of the slowest feeder's jitter in the
//   figure); inputs per second.
// - BM_ReportToC/0 vs /1: time from the end of the run-model op's kernel to
//   the card's own output callback (0) and to a stream report callback
//   through the runtime (1); manual time, one report per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_impl.h"
#include "nysim/nysim.h"

#include "bench_stream_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using nys_bench::Feeders;
using nys_bench::Input;

constexpr uint32_t kRunModelKernel = 20000;
constexpr uint32_t kMaxBatch = 16;
constexpr uint32_t kPipelinedBatches = 8;
constexpr uint32_t kScalingDevices = 4;
constexpr uint32_t kScalingBatches = 16;
constexpr uint32_t kScalingBatch = 4;
constexpr uint64_t kOpLatencyUs = 200;

// The sample model with its batch limit raised to kMaxBatch, in a temporary
// directory removed at exit.
class ModelFiles {
public:
    ModelFiles() {
        char pattern[] = "/tmp/nys_bench_model_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string from = NYS_BENCH_MODEL_DIR;
        for (const char* name : {"model.so", "model.params", "model.json"}) {
            std::ifstream in(from + "/" + name, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            std::string text = bytes.str();
            if (std::string(name) == "model.json") {
                const std::string key = "\"max_batch\": 8";
                const size_t at = text.find(key);
                if (at == std::string::npos) return;
                text.replace(at, key.size(), "\"max_batch\": " + std::to_string(kMaxBatch));
            }
            std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        }
        ok_ = true;
    }
    ~ModelFiles() {
        if (dir_.empty()) return;
        for (const char* name : {"model.so", "model.params", "model.json"}) std::remove((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    std::string path(const char* name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool ok_ = false;
};

const ModelFiles& modelFiles() {
    static ModelFiles files;
    return files;
}

// Counts the reports of the stream and releases their datasets.
struct Counter {
    nyopOp* leaf = nullptr;
    std::atomic<uint64_t> reports{0};
    std::atomic<int64_t> lastLeafNs{0};
    static void callback(nyopOp* op, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* self = static_cast<Counter*>(user);
        if (op == self->leaf) {
            self->lastLeafNs = Clock::now().time_since_epoch().count();
            nybaseDestroyDataset(output);
        } else {
            nybaseDestroyDatasetAll(output);
        }
        ++self->reports;
    }
};

// The card for a benchmark: `devices` devices, a model of batch `batch` on
// each; journal and snapshots off.
struct World {
    std::vector<nyrtModel*> models;
    bool ok = false;
    World(uint32_t batch, uint32_t devices = 1, uint64_t latencyUs = 0) {
        nysim::reset();
        nysim::setDeviceCount(devices);
        nysim::setSnapshotsEnabled(false);
        nysim::setJournalEnabled(false);
        nysim::setLogLevel(nybaseLL_ERROR);
        if (!modelFiles().ok()) return;
        for (uint32_t dev = 0; dev < devices; ++dev) {
            nyrtModel* model = nullptr;
            if (nybaseSetDevice(dev) != 0 ||
                nyrtCreateModel(modelFiles().path("model.so").c_str(), modelFiles().path("model.json").c_str(),
                                modelFiles().path("model.params").c_str(), nullptr, &model) != 0) {
                return;
            }
            models.push_back(model);
            uint32_t b = batch;
            if (nyrtSetModelBatchSize(model, &b) != 0 || b != batch) return;
            nysim::setOpLatencyMicroseconds(dev, latencyUs);
        }
        ok = nybaseSetDevice(0) == 0;
    }
    ~World() {
        for (nyrtModel* model : models) nyrtDestroyModel(model);
        nysim::reset();
    }
};

// One stream of the pipeline on device `dev`, the calling thread's current
// device from then on.
struct Pipeline : nys_bench::StreamPipeline<Counter> {
    Pipeline() : StreamPipeline(30000) {}
    bool make(nyrtModel* model, uint32_t dev) {
        device = dev;
        if (nybaseSetDevice(dev) != 0) return false;
        if (!makeGraph(model) || !buildStream()) return false;
        uint32_t cache = 0;
        if (nyrtGetStreamCacheNumber(stream, &cache) != 0 || cache == 0) return false;
        return addInputs(cache);
    }
};

// The card's own output callback for floor runs: counts end reports.
struct EndReports {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t ended = 0;
    std::atomic<int64_t> lastNs{0};
    static int callback(uint32_t, get_desc_t* desc, void* arg) {
        auto* self = static_cast<EndReports*>(arg);
        if ((desc->context_id & NYDEVRT_END_MASK) != 0 || desc->error_code != 0) {
            self->lastNs = Clock::now().time_since_epoch().count();
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->ended;
            self->cv.notify_all();
        }
        return 0;
    }
    // Waits until `count` end reports came since the last wait.
    bool wait(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool done = cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= count; });
        ended = 0;
        return done;
    }
};

// A floor: a built batch of a pipeline taken over. Its reports are
// redirected to `end` before it is started, so the runtime never retires it
// and its instruction block, records and buffers stay on the card to be
// started again and again.
struct Floor {
    EndReports end;
    run_stream_t run{};
    bool take(Pipeline& p) {
        get_output_register reg{p.device, &end, &EndReports::callback};
        if (nydevrt_get_output_register(p.device, &reg) != 0) return false;
        nysim::setJournalEnabled(true);
        nysim::clearJournal();
        p.submitBatch();
        const bool started = end.wait(1);
        const std::vector<nysim::Call> calls = nysim::journal();
        nysim::setJournalEnabled(false);
        bool found = false;
        for (const nysim::Call& c : calls) {
            if (c.function == "nydevrt_run_stream" && c.result == 0 && c.args.size() >= 5) {
                run.dev = p.device;
                run.stream_id = static_cast<uint32_t>(c.args[2]);
                run.data_id = static_cast<uint32_t>(c.args[3]);
                run.stream_addr = static_cast<uint32_t>(c.args[4]);
                found = true;
            }
        }
        return started && found;
    }
    bool start() { return nydevrt_run_stream(run.dev, &run) == 0; }
};

// A pipeline on device 0 that ran one batch and, given `floor`, that floor
// taken over from it.
bool ready(const World& world, Pipeline& p, Floor* floor = nullptr) {
    return world.ok && p.make(world.models[0], 0) && p.runBatch() && (floor == nullptr || floor->take(p));
}

// ---- per input ----

void BM_StreamPerInput(benchmark::State& state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    World world(batch);
    Pipeline p;
    if (!ready(world, p)) {
        state.SkipWithError("pipeline failed");
        return;
    }
    for (auto _ : state) {
        if (!p.runBatch()) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_StreamPerInput)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorPerInput(benchmark::State& state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    World world(batch);
    Pipeline p;
    Floor floor;
    if (!ready(world, p, &floor)) {
        state.SkipWithError("floor failed");
        return;
    }
    for (auto _ : state) {
        if (!floor.start() || !floor.end.wait(1)) {
            state.SkipWithError("floor run failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_FloorPerInput)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- pipelined ----

void BM_StreamPipelined(benchmark::State& state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    World world(batch);
    Pipeline p;
    if (!ready(world, p)) {
        state.SkipWithError("pipeline failed");
        return;
    }
    for (auto _ : state) {
        bool ok = true;
        for (uint32_t b = 0; b < kPipelinedBatches; ++b) ok = ok && p.submitBatch();
        if (!p.sync() || !ok) {
            state.SkipWithError("batches failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch * kPipelinedBatches);
}
BENCHMARK(BM_StreamPipelined)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorPipelined(benchmark::State& state) {
    const auto batch = static_cast<uint32_t>(state.range(0));
    World world(batch);
    Pipeline p;
    Floor floor;
    if (!ready(world, p, &floor)) {
        state.SkipWithError("floor failed");
        return;
    }
    for (auto _ : state) {
        bool ok = true;
        for (uint32_t b = 0; b < kPipelinedBatches; ++b) ok = ok && floor.start();
        if (!floor.end.wait(kPipelinedBatches) || !ok) {
            state.SkipWithError("floor runs failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch * kPipelinedBatches);
}
BENCHMARK(BM_FloorPipelined)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- scaling over devices ----

void BM_StreamScaling(benchmark::State& state) {
    const auto streams = static_cast<uint32_t>(state.range(0));
    World world(kScalingBatch, kScalingDevices, kOpLatencyUs);
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    bool ok = world.ok;
    for (uint32_t dev = 0; dev < streams && ok; ++dev) {
        pipelines.push_back(std::make_unique<Pipeline>());
        ok = pipelines.back()->make(world.models[dev], dev) && pipelines.back()->runBatch();
    }
    if (!ok) {
        state.SkipWithError("pipelines failed");
        return;
    }
    std::atomic<bool> good{true};
    Feeders feeders(streams);
    feeders.run([](uint32_t dev) { nybaseSetDevice(dev); });
    const Feeders::Work batches = [&](uint32_t dev) {
        for (uint32_t b = 0; b < kScalingBatches; ++b) {
            if (!pipelines[dev]->runBatch()) good = false;
        }
    };
    for (auto _ : state) {
        feeders.run(batches);
        if (!good) {
            state.SkipWithError("batches failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * streams * kScalingBatches * kScalingBatch);
}
BENCHMARK(BM_StreamScaling)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorScaling(benchmark::State& state) {
    const auto floors = static_cast<uint32_t>(state.range(0));
    World world(kScalingBatch, kScalingDevices, kOpLatencyUs);
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    std::vector<std::unique_ptr<Floor>> taken;
    bool ok = world.ok;
    for (uint32_t dev = 0; dev < floors && ok; ++dev) {
        pipelines.push_back(std::make_unique<Pipeline>());
        taken.push_back(std::make_unique<Floor>());
        ok = pipelines.back()->make(world.models[dev], dev) && pipelines.back()->runBatch() &&
             taken.back()->take(*pipelines.back());
    }
    if (!ok) {
        state.SkipWithError("floors failed");
        return;
    }
    std::atomic<bool> good{true};
    Feeders feeders(floors);
    const Feeders::Work batches = [&](uint32_t dev) {
        for (uint32_t b = 0; b < kScalingBatches; ++b) {
            if (!taken[dev]->start() || !taken[dev]->end.wait(1)) good = false;
        }
    };
    for (auto _ : state) {
        feeders.run(batches);
        if (!good) {
            state.SkipWithError("floor runs failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * floors * kScalingBatches * kScalingBatch);
}
BENCHMARK(BM_FloorScaling)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- report latency ----

// The run-model kernel replaced by one that records when it ends.
std::atomic<int64_t> gKernelEndNs{0};
uint32_t stampingKernel(const nysim::KernelCall&) {
    gKernelEndNs = Clock::now().time_since_epoch().count();
    return NYDEV_OK;
}

void BM_ReportToC(benchmark::State& state) {
    const bool throughRuntime = state.range(0) != 0;
    World world(1);
    Pipeline p;
    Floor floor;
    if (!ready(world, p, throughRuntime ? nullptr : &floor)) {
        state.SkipWithError("setup failed");
        return;
    }
    nysim::setKernel(kRunModelKernel, &stampingKernel);
    for (auto _ : state) {
        int64_t arrived = 0;
        if (throughRuntime) {
            if (!p.runBatch()) {
                state.SkipWithError("batch failed");
                break;
            }
            arrived = p.counter.lastLeafNs;
        } else {
            if (!floor.start() || !floor.end.wait(1)) {
                state.SkipWithError("floor run failed");
                break;
            }
            arrived = floor.end.lastNs;
        }
        state.SetIterationTime(static_cast<double>(arrived - gKernelEndNs.load()) * 1e-9);
    }
    nysim::setKernel(kRunModelKernel, nysim::Kernel());
}
// Manual time is the report latency alone (about a microsecond), so the
// minimum time is set in it: a run then takes about a second of real time.
BENCHMARK(BM_ReportToC)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(0.005);

}  // namespace
