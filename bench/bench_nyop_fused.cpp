// Host time of one execution of the fused RGB letterbox operator (key 111)
// on the simulated card: 1920 x 1080 planar RGB into a 640 x 640 fp16 tensor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nysim/nysim.h"

extern "C" nyopErr nyopExecuteOp(nyopOp* op, nybaseDataset input, nybaseDataset output);

namespace {

// Sets one int attribute as a single element and ignores the return value.
void setInt(nyopOp* op, const char* name, int value) {
    nyopSetOpAttr(op, name, nyopDT_INT, nyopPARAM_ELEMENT, value);
}

void BM_ExecuteRgbLetterbox(benchmark::State& state) {
    nysim::reset();
    nysim::setSnapshotsEnabled(false);
    // Only errors are logged, so log output stays out of the timed executions.
    nysim::setLogLevel(nybaseLL_ERROR);
    // Without device 0 the benchmark is skipped before any op is created.
    if (nybaseSetDevice(0) != 0) {
        state.SkipWithError("no device");
        return;
    }
    nyopOp* op = nullptr;
    if (nyopCreateOp(nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR, &op) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    setInt(op, "iimage_format", 5000);
    setInt(op, "iimage_width", 1920);
    setInt(op, "iimage_height", 1080);
    setInt(op, "iimage_width_pitch", 1920);
    setInt(op, "iimage_height_pitch", 1080);
    setInt(op, "resize_type", 1);
    setInt(op, "oimage_width", 640);
    setInt(op, "oimage_height", 640);
    // All three padding values are 114, each set as an 8-bit unsigned element.
    for (const char* p : {"padding0", "padding1", "padding2"}) {
        nyopSetOpAttr(op, p, nyopDT_UINT_8, nyopPARAM_ELEMENT, 114);
    }
    setInt(op, "edge_padding_type", 0);
    setInt(op, "color_cvt_code", 3);
    setInt(op, "color_space", 0);
    setInt(op, "tensor_type0", 3);
    setInt(op, "norma_type", 4);
    const double means[] = {0.485, 0.456, 0.406};
    const double stds[] = {0.229, 0.224, 0.225};
    const char* meanNames[] = {"mean0", "mean1", "mean2"};
    const char* stdNames[] = {"std0", "std1", "std2"};
    // The per-channel means and stds are set as float attributes from double values.
    for (int i = 0; i < 3; ++i) {
        nyopSetOpAttr(op, meanNames[i], nyopDT_FLOAT, nyopPARAM_ELEMENT, means[i]);
        nyopSetOpAttr(op, stdNames[i], nyopDT_FLOAT, nyopPARAM_ELEMENT, stds[i]);
    }

    // Input and output images on the card.
    const uint64_t sizes[2] = {1920ull * 1080 * 3, 640ull * 640 * 8};
    nybaseDataset sets[2] = {nullptr, nullptr};
    nybaseDataHandle mem[2] = {nullptr, nullptr};
    nybaseDataBuffer bufs[2] = {nullptr, nullptr};
    // Each dataset gets one device buffer of its size: 1920 * 1080 * 3 = 6,220,800 bytes for the
    // input and 640 * 640 * 8 = 3,276,800 bytes for the output.
    for (int i = 0; i < 2; ++i) {
        nybaseCreateDataset(nybaseDM_BUFFER, &sets[i]);
        nybaseMalloc(sizes[i], &mem[i]);
        nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, mem[i], sizes[i], &bufs[i]);
        nybaseAddDatasetBuffer(sets[i], bufs[i]);
    }

    // Only execution is timed; attribute setting and buffer allocation above run once per
    // benchmark.
    for (auto _ : state) {
        if (nyopExecuteOp(op, sets[0], sets[1]) != 0) {
            state.SkipWithError("execute failed");
            break;
        }
    }

    // For each dataset, its data buffer is destroyed before the memory under it is freed, and the
    // dataset itself last.
    for (int i = 0; i < 2; ++i) {
        nybaseDestroyDataBuffer(bufs[i]);
        nybaseFree(mem[i]);
        nybaseDestroyDataset(sets[i]);
    }
    nyopDestroyOp(op);
    // Later benchmarks in the binary find snapshots enabled and the card reset.
    nysim::setSnapshotsEnabled(true);
    nysim::reset();
}

}  // namespace

BENCHMARK(BM_ExecuteRgbLetterbox)->Unit(benchmark::kMicrosecond);
