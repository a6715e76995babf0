// Host time of one one-shot nyopResize (NV12 1920x1080 -> planar RGB 640x640)
// on the simulated card: op creation, 11 attribute settings, parameter upload,
// argument array and instruction, the simulated run and the frees.
#include <benchmark/benchmark.h>

#include "nybase.h"
#include "nyop_api.h"
#include "nysim/nysim.h"

namespace {

void BM_nyopResizeOneShot(benchmark::State& state) {
    nysim::reset();
    nysim::setSnapshotsEnabled(false);
    nybaseSetDevice(0);
    void* in = nullptr;
    void* out = nullptr;
    nybaseMalloc(1920 * 1080 * 3 / 2, &in);
    nybaseMalloc(640 * 640 * 3, &out);
    const nyopImageDesc inDesc{1920, 1080, 1920, 1080, nyopIMG_YUV_NV12};
    const nyopImageDesc outDesc{640, 640, 640, 640, nyopIMG_RGB_PLANAR};
    for (auto _ : state) {
        nyopErr err = nyopResize(nyopRESIZE_BILINEAR_CV, inDesc, in, outDesc, out);
        if (err != 0) {
            state.SkipWithError("nyopResize failed");
            break;
        }
    }
    nybaseFree(in);
    nybaseFree(out);
    nysim::setSnapshotsEnabled(true);
}
BENCHMARK(BM_nyopResizeOneShot);

}  // namespace
