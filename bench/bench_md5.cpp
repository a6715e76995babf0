// MD5 throughput of the kit's md5 class beside OpenSSL's MD5 on the same
// buffers (64 KiB and 16 MiB).

#include <benchmark/benchmark.h>
#if NYS_BENCH_WITH_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstdint>
#include <vector>

#include "md5.h"

namespace {

// Each byte is the top byte of one step of a 32-bit linear congruential generator with a fixed
// seed, so both benchmarks hash the same deterministic data for a given size.
std::vector<unsigned char> buffer(size_t size) {
    std::vector<unsigned char> b(size);
    uint32_t x = 0x12345678;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

void BM_Md5Kit(benchmark::State& state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        md5::MD5 m;
        // The length parameter is an unsigned int, and both registered sizes (65,536 and
        // 16,777,216 bytes) fit in it.
        m.update(data.data(), static_cast<unsigned int>(data.size()));
        m.finalize();
        // Passing the hasher object keeps the update and finalize work from being dropped as
        // unused.
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

#if NYS_BENCH_WITH_OPENSSL
void BM_Md5OpenSSL(benchmark::State& state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    const EVP_MD* md = EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    for (auto _ : state) {
        // EVP_Digest returns 1 on success; any other result marks the run as skipped and leaves
        // the loop.
        if (EVP_Digest(data.data(), data.size(), out, &outLen, md, nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
#endif

// Each Arg is a separate run, and throughput is iterations times that size; for example, 16 << 20
// gives 16,777,216 bytes per iteration.
BENCHMARK(BM_Md5Kit)->Arg(64 << 10)->Arg(16 << 20);
#if NYS_BENCH_WITH_OPENSSL
BENCHMARK(BM_Md5OpenSSL)->Arg(64 << 10)->Arg(16 << 20);
#endif

}  // namespace
