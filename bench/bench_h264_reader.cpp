// H264Reader throughput on a 100 MB generated Annex-B file, against a plain
// memchr start-code scan of the same file (the floor of what any splitter
// reading the file has to do).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readers/h264_reader.h"

namespace {

constexpr size_t kFileSize = 100u << 20;

// Units of 1 to 64 KiB of pseudo-random payload with emulation prevention
// (no 00 00 0x with x <= 3 inside a unit), behind 3- and 4-byte start codes.
class StreamFile {
public:
    StreamFile() {
        path_ = "/tmp/nys_bench_h264_" + std::to_string(getpid()) + ".264";
        std::vector<uint8_t> data;
        data.reserve(kFileSize + (64 << 10));
        uint64_t x = 0x9E3779B97F4A7C15ull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        bool four = true;
        while (data.size() < kFileSize) {
            if (four) data.push_back(0);
            data.insert(data.end(), {0, 0, 1});
            four = !four;
            const size_t len = 1024 + next() % (63 << 10);
            unsigned zeros = 0;
            for (size_t i = 0; i < len; ++i) {
                uint8_t b = static_cast<uint8_t>(next() >> 56);
                if (i % 7 == 0) b = 0;  // more zeros than random data has
                if (zeros >= 2 && b <= 3) {
                    data.push_back(3);
                    zeros = 0;
                }
                data.push_back(b);
                zeros = b == 0 ? zeros + 1 : 0;
            }
            if (data.back() == 0) data.push_back(0x80);  // a unit's last byte is not zero
        }
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
        std::fclose(f);
        size_ = data.size();
    }
    ~StreamFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    size_t size() const { return size_; }

private:
    std::string path_;
    size_t size_ = 0;
};

const StreamFile& streamFile() {
    static const StreamFile file;
    return file;
}

void BM_H264Reader(benchmark::State& state) {
    const StreamFile& file = streamFile();
    size_t units = 0;
    for (auto _ : state) {
        nyvex::readers::H264Reader reader(file.path());
        reader.init();
        nyvex::readers::H264Unit unit;
        units = 0;
        while (reader.getStream(unit)) {
            benchmark::DoNotOptimize(unit.data[unit.size - 1]);
            ++units;
        }
        reader.release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    state.counters["units"] = static_cast<double>(units);
}
BENCHMARK(BM_H264Reader)->Unit(benchmark::kMillisecond);

// Counts start codes: memchr for 0x01, then a look at the two bytes before.
void BM_MemchrStartCodeScan(benchmark::State& state) {
    const StreamFile& file = streamFile();
    std::vector<uint8_t> buf(1 << 20);
    size_t codes = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(file.path().c_str(), "rb");
        codes = 0;
        uint8_t prev[2] = {1, 1};  // the last two bytes of the chunk before
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
            const uint8_t* p = buf.data();
            const uint8_t* end = p + n;
            while (const uint8_t* one = static_cast<const uint8_t*>(std::memchr(p, 1, end - p))) {
                const size_t at = one - buf.data();
                const uint8_t b1 = at >= 1 ? buf[at - 1] : prev[1];
                const uint8_t b2 = at >= 2 ? buf[at - 2] : (at == 1 ? prev[1] : prev[0]);
                codes += (b1 == 0 && b2 == 0);
                p = one + 1;
            }
            prev[0] = n >= 2 ? buf[n - 2] : prev[1];
            prev[1] = buf[n - 1];
        }
        std::fclose(f);
        benchmark::DoNotOptimize(codes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
    state.counters["units"] = static_cast<double>(codes);
}
BENCHMARK(BM_MemchrStartCodeScan)->Unit(benchmark::kMillisecond);

}  // namespace
