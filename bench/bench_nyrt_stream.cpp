// Host cost of streams on the simulated card, for the pipeline input op ->
// fused RGB pre-processing op (32 x 24) -> run-model op (the sample model,
// batch size 4):
// - BM_StreamAsync: one batch of four inputs through nyrtRunStreamAsync and
//   nyrtSynchronizeStream, reports delivered to a subscribed callback;
// - BM_BareCardCalls: the device calls that batch makes, made directly (the
//   same allocations, copies and frees, nydevrt_run_stream of a built block,
//   waiting for its end report), the floor the stream is measured against;
// - BM_StreamThroughput: inputs per second with 1, 2 and 4 streams, each fed
//   by its own thread;
// - BM_StreamCreateBuildDestroy: a stream's life on a prepared graph;
// - BM_RequestOutputDataset: nyrtRequestOutputDataset with 1 and 1,000
//   streams alive, from one thread and from four threads on four devices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_impl.h"
#include "nysim/nysim.h"

#include "bench_stream_pipeline.h"

namespace {

using nys_bench::Input;

constexpr uint32_t kCache = 4;

// Counts the reports of the run-model op and releases their datasets.
struct Counter {
    nyopOp* leaf = nullptr;
    std::atomic<uint64_t> reports{0};
    static void callback(nyopOp* op, nybaseDataset, nybaseDataset output, nyrtCallbackStatus*, void* user) {
        auto* self = static_cast<Counter*>(user);
        if (op == self->leaf) {
            nybaseDestroyDataset(output);
        } else {
            nybaseDestroyDatasetAll(output);
        }
        ++self->reports;
    }
};

// One model on each of `devices` devices (`model` is device 0's) for every
// pipeline of a benchmark; device 0 current.
struct World {
    nyrtModel* model = nullptr;
    std::vector<nyrtModel*> models;
    bool ok = false;
    explicit World(uint32_t devices = 1) {
        nysim::reset();
        nysim::setSnapshotsEnabled(false);
        nysim::setJournalEnabled(false);
        nysim::setLogLevel(nybaseLL_ERROR);
        if (!nysim::setDeviceCount(devices)) return;
        const std::string dir = NYS_BENCH_MODEL_DIR;
        for (uint32_t dev = 0; dev < devices; ++dev) {
            nyrtModel* made = nullptr;
            if (nybaseSetDevice(dev) != 0 ||
                nyrtCreateModel((dir + "/model.so").c_str(), (dir + "/model.json").c_str(),
                                (dir + "/model.params").c_str(), nullptr, &made) != 0) {
                return;
            }
            models.push_back(made);
            uint32_t batch = kCache;
            if (nyrtSetModelBatchSize(made, &batch) != 0 || batch != kCache) return;
        }
        model = models.front();
        ok = nybaseSetDevice(0) == 0;
    }
    ~World() {
        for (nyrtModel* made : models) nyrtDestroyModel(made);
        nysim::reset();
    }
};

struct Pipeline : nys_bench::StreamPipeline<Counter> {
    Pipeline() : StreamPipeline(10000) {}
    // Graph and ops; the stream and its kCache inputs too when `withStream`.
    bool make(nyrtModel* model, bool withStream = true) {
        return makeGraph(model) && (!withStream || (buildStream() && addInputs(kCache)));
    }
};

// Device calls of one asynchronous batch (submission and delivery).
uint64_t deviceCallsPerBatch(Pipeline& p) {
    nysim::setJournalEnabled(true);
    nysim::clearJournal();
    p.runBatch();
    nysim::waitIdle(0, 10000);
    uint64_t calls = 0;
    for (const nysim::Call& c : nysim::journal()) calls += c.function.compare(0, 8, "nydevrt_") == 0 ? 1 : 0;
    nysim::setJournalEnabled(false);
    return calls;
}

void BM_StreamAsync(benchmark::State& state) {
    World world;
    Pipeline p;
    if (!world.ok || !p.make(world.model) || !p.runBatch()) {
        state.SkipWithError("pipeline failed");
        return;
    }
    state.counters["device_calls_per_batch"] = static_cast<double>(deviceCallsPerBatch(p));
    for (auto _ : state) {
        if (!p.runBatch()) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCache);
}
BENCHMARK(BM_StreamAsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The card's reports of the bare batch.
struct EndReport {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    static int callback(uint32_t, get_desc_t* desc, void* arg) {
        auto* self = static_cast<EndReport*>(arg);
        if ((desc->context_id & NYDEVRT_END_MASK) != 0 || desc->error_code != 0) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->ended = true;
            self->cv.notify_all();
        }
        return 0;
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        const bool done = cv.wait_for(lock, std::chrono::seconds(10), [this] { return ended; });
        ended = false;
        return done;
    }
};

void BM_BareCardCalls(benchmark::State& state) {
    World world;
    Pipeline p;
    if (!world.ok || !p.make(world.model) || !p.runBatch()) {
        state.SkipWithError("pipeline failed");
        return;
    }
    // The stream starts one more batch whose reports come here instead: its
    // built block stays on the card to be started again and again.
    EndReport end;
    get_output_register reg{0, &end, &EndReport::callback};
    if (nydevrt_get_output_register(0, &reg) != 0) {
        state.SkipWithError("registration failed");
        return;
    }
    nysim::setJournalEnabled(true);
    nysim::clearJournal();
    for (Input& in : p.inputs) nyrtRunStreamAsync(p.stream, in.in, in.out);
    const bool started = end.wait();
    const std::vector<nysim::Call> calls = nysim::journal();
    nysim::setJournalEnabled(false);
    if (!started) {
        state.SkipWithError("no end report");
        return;
    }

    // What the batch did: allocations (kind, size, address), copies (size,
    // destination, kind) and its start.
    struct Alloc {
        int kind;  // 0 stream, 1 share, 2 inout
        uint64_t size, address;
    };
    struct Copy {
        uint64_t size, address;
        uint32_t kind;
    };
    std::vector<Alloc> allocs;
    std::vector<Copy> copies;
    run_stream_t run{};
    for (const nysim::Call& c : calls) {
        if (c.result != 0) continue;
        const int kind = c.function == "nydevrt_malloc_stream"      ? 0
                         : c.function == "nydevrt_malloc_ddr_share" ? 1
                         : c.function == "nydevrt_malloc_inout"     ? 2
                                                                    : -1;
        if (kind >= 0 && c.args.size() >= 5) allocs.push_back({kind, c.args[2], c.args[4]});
        if (c.function == "nydevrt_memcpy" && c.args.size() >= 5) {
            copies.push_back({c.args[2], c.args[3], static_cast<uint32_t>(c.args[4])});
        }
        if (c.function == "nydevrt_run_stream" && c.args.size() >= 5) {
            run.dev = 0;
            run.stream_id = static_cast<uint32_t>(c.args[2]);
            run.data_id = static_cast<uint32_t>(c.args[3]);
            run.stream_addr = static_cast<uint32_t>(c.args[4]);
        }
    }
    // A copy into a block of the batch goes to the same offset of the
    // replayed block; any other copy goes where it went.
    std::vector<std::pair<int, uint64_t>> targets;  // allocation index (-1: none), offset
    uint64_t largest = 0;
    for (const Copy& c : copies) {
        std::pair<int, uint64_t> target{-1, c.address};
        for (size_t i = 0; i < allocs.size(); ++i) {
            if (c.address >= allocs[i].address && c.address + c.size <= allocs[i].address + allocs[i].size) {
                target = {static_cast<int>(i), c.address - allocs[i].address};
            }
        }
        targets.push_back(target);
        largest = std::max(largest, c.size);
    }
    std::vector<uint8_t> host(largest);
    std::vector<uint64_t> addresses(allocs.size());
    bool ok = true;
    for (auto _ : state) {
        for (size_t i = 0; i < allocs.size(); ++i) {
            const Alloc& a = allocs[i];
            const rtError_t rc = a.kind == 0   ? nydevrt_malloc_stream(0, 0, a.size, &addresses[i])
                                 : a.kind == 1 ? nydevrt_malloc_ddr_share(0, 0, a.size, &addresses[i])
                                               : nydevrt_malloc_inout(0, 0, a.size, &addresses[i]);
            ok = ok && rc == 0;
        }
        for (size_t i = 0; i < copies.size(); ++i) {
            const uint64_t to =
                targets[i].first < 0 ? targets[i].second : addresses[targets[i].first] + targets[i].second;
            if (copies[i].kind == kHost2Ddr) nydevrt_memcpy(0, host.data(), copies[i].size, to, kHost2Ddr);
        }
        ok = ok && nydevrt_run_stream(0, &run) == 0 && end.wait();
        for (size_t i = 0; i < allocs.size(); ++i) {
            if (allocs[i].kind == 0) nydevrt_free_stream(0, addresses[i]);
            if (allocs[i].kind == 1) nydevrt_free_ddr_share(0, addresses[i]);
            if (allocs[i].kind == 2) nydevrt_free_inout(0, addresses[i]);
        }
        if (!ok) {
            state.SkipWithError("bare batch failed");
            break;
        }
    }
    state.counters["device_calls_per_batch"] = static_cast<double>(2 * allocs.size() + copies.size() + 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCache);
}
BENCHMARK(BM_BareCardCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StreamThroughput(benchmark::State& state) {
    const auto streams = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kBatchesPerThread = 8;
    World world;
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    for (uint32_t s = 0; s < streams && world.ok; ++s) {
        pipelines.push_back(std::make_unique<Pipeline>());
        if (!pipelines.back()->make(world.model)) {
            state.SkipWithError("pipeline failed");
            return;
        }
    }
    if (!world.ok) {
        state.SkipWithError("no model");
        return;
    }
    std::atomic<bool> ok{true};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto& p : pipelines) {
            Pipeline* pipeline = p.get();
            threads.emplace_back([pipeline, &ok] {
                nybaseSetDevice(0);
                for (uint32_t b = 0; b < kBatchesPerThread; ++b) {
                    if (!pipeline->runBatch()) ok = false;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        if (!ok) {
            state.SkipWithError("batch failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * streams * kBatchesPerThread * kCache);
}
BENCHMARK(BM_StreamThroughput)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamCreateBuildDestroy(benchmark::State& state) {
    World world;
    Pipeline p;
    if (!world.ok || !p.make(world.model, false)) {
        state.SkipWithError("pipeline failed");
        return;
    }
    // Each stream leaves its emptied box with the runtime, which keeps every
    // box it issued (a pointer each, and its registry entry).
    for (auto _ : state) {
        nyrtStream* stream = nullptr;
        const bool built = nyrtCreateOpStream(p.graph, nyrtBM_ONCE, &stream) == 0 && nyrtBuildStream(stream) == 0;
        const bool destroyed = stream == nullptr || nyrtDestroyOpStream(stream) == 0;
        if (!built || !destroyed) {
            state.SkipWithError("stream failed");
            break;
        }
    }
}
BENCHMARK(BM_StreamCreateBuildDestroy)->Unit(benchmark::kMicrosecond);

}  // namespace

// nyrtRequestOutputDataset, the call a pipeline makes once per input for the
// input's output buffers, with `streams` streams alive and `threads` threads
// asking at once, each on its own device for its own stream (built, on
// graph and model of its device). The streams asked are made last, after
// the others (made on the devices in turn and never built). Time per call,
// the slowest thread's, of kRequestsPerRound calls that the threads start
// together; the datasets are freed untimed after each round.
constexpr uint32_t kRequestsPerRound = 64;

void BM_RequestOutputDataset(benchmark::State& state) {
    const auto streams = static_cast<uint32_t>(state.range(0));
    const auto threads = static_cast<uint32_t>(state.range(1));
    World world(threads);
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    std::vector<nyrtStream*> others;
    bool ok = world.ok && streams >= threads;
    for (uint32_t dev = 0; dev < threads && ok; ++dev) {
        pipelines.push_back(std::make_unique<Pipeline>());
        pipelines.back()->device = dev;
        ok = nybaseSetDevice(dev) == 0 && pipelines.back()->make(world.models[dev], false);
    }
    for (uint32_t s = threads; s < streams && ok; ++s) {
        const uint32_t dev = s % threads;
        nyrtStream* stream = nullptr;
        ok = nybaseSetDevice(dev) == 0 && nyrtCreateOpStream(pipelines[dev]->graph, nyrtBM_ONCE, &stream) == 0;
        if (ok) others.push_back(stream);
    }
    for (uint32_t dev = 0; dev < threads && ok; ++dev) {
        ok = nybaseSetDevice(dev) == 0 && pipelines[dev]->buildStream();
    }
    if (!ok) {
        state.SkipWithError("streams failed");
    } else {
        nys_bench::Feeders feeders(threads);
        feeders.run([](uint32_t dev) { nybaseSetDevice(dev); });
        std::vector<std::vector<nybaseDataset>> taken(threads, std::vector<nybaseDataset>(kRequestsPerRound));
        std::vector<double> seconds(threads);
        std::atomic<uint32_t> arrived{0};
        std::atomic<bool> good{true};
        const nys_bench::Feeders::Work requests = [&](uint32_t t) {
            // Every thread starts its calls once all have arrived.
            ++arrived;
            while (arrived.load() < threads) std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            for (nybaseDataset& dataset : taken[t]) {
                if (nyrtRequestOutputDataset(pipelines[t]->stream, &dataset) != 0) good = false;
            }
            seconds[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        const nys_bench::Feeders::Work frees = [&](uint32_t t) {
            for (nybaseDataset& dataset : taken[t]) {
                if (dataset == nullptr) continue;
                uint32_t count = 0;
                nybaseGetDatasetBufferCount(dataset, &count);
                for (uint32_t b = 0; b < count; ++b) {
                    nybaseDataBuffer buffer = nullptr;
                    nybaseDataHandle address = nullptr;
                    if (nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(b), &buffer) == 0 &&
                        nybaseGetDataBufferAddr(buffer, &address) == 0 && nybaseFree(address) != 0) {
                        good = false;
                    }
                }
                nybaseDestroyDatasetAll(dataset);
                dataset = nullptr;
            }
        };
        for (auto _ : state) {
            arrived = 0;
            feeders.run(requests);
            feeders.run(frees);
            if (!good) {
                state.SkipWithError("request failed");
                break;
            }
            state.SetIterationTime(*std::max_element(seconds.begin(), seconds.end()) / kRequestsPerRound);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * threads);
    }
    nybaseSetDevice(0);
    for (nyrtStream* stream : others) nyrtDestroyOpStream(stream);
}
// Manual time is one call's (a round's time over its calls), so the minimum
// time is set in it: a run takes about kRequestsPerRound times as long.
BENCHMARK(BM_RequestOutputDataset)
    ->ArgNames({"streams", "threads"})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({4, 4})
    ->Args({1000, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(0.01);
