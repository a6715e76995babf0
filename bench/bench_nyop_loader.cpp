// bench_nyop_loader.cpp - host time of nyopLoadCustomizedOps on large and
// crafted device-operator files: 65,533 relocation sections that all name
// one 4 MB region of records (refused at once), the same region cut into
// one record range per section (loaded, every record visited once), and
// the tests' small standard file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../tests/nyop_customized/elf_writer.h"
#include "nybase.h"
#include "nyop_api.h"
#include "nysim/nysim.h"

namespace {

std::string writeTemp(const std::vector<uint8_t>& bytes, const char* tag) {
    const std::string path = "/tmp/bench_nyop_loader_" + std::to_string(getpid()) + "_" + tag + ".elf";
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
    }
    return path;
}

void load(benchmark::State& state, const std::vector<uint8_t>& file, const char* tag, nyopErr expect) {
    nysim::reset();
    nysim::setJournalEnabled(false);
    nysim::setLogLevel(99);  // a refusal logs every time
    nybaseSetDevice(0);
    const std::string path = writeTemp(file, tag);
    for (auto _ : state) {
        nyopCustomizedOpInfo* info = nullptr;
        if (nyopLoadCustomizedOps(path.c_str(), &info) != expect) {
            state.SkipWithError("unexpected load result");
            break;
        }
        if (info != nullptr) nyopDestroyCustomizedOpInfo(info);
    }
    state.counters["file_bytes"] = static_cast<double>(file.size());
    std::remove(path.c_str());
    nysim::reset();
}

void BM_LoadSharedRecordsBomb(benchmark::State& state) {
    load(state, elfw::relocationBomb(65533, true), "shared", nyopER_LOAD_ELF);
}
BENCHMARK(BM_LoadSharedRecordsBomb)->Unit(benchmark::kMillisecond);

void BM_LoadManySectionsOneRegion(benchmark::State& state) {
    load(state, elfw::relocationBomb(65533, false), "split", nyopER_SUCCESS);
}
BENCHMARK(BM_LoadManySectionsOneRegion)->Unit(benchmark::kMillisecond);

void BM_LoadStandardFile(benchmark::State& state) {
    load(state, elfw::write(elfw::standardSpec()), "standard", nyopER_SUCCESS);
}
BENCHMARK(BM_LoadStandardFile)->Unit(benchmark::kMicrosecond);

}  // namespace
