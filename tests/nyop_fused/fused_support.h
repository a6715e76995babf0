// fused_support.h - shared pieces of the fused-operator tests: ops made
// through the C API and configured from per-key tables of runnable settings,
// datasets on the simulated card, snapshot and journal readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nysim/nysim.h"
#include "op/op_fused_ops.h"
#include "vdsp_process_info.h"


namespace fused_test {

// One attribute setting: int, uint8 or float, by the store it goes to.
struct Setting {
    enum Kind { Int, U8, Float } kind;
    const char* name;
    double value;
};

inline Setting I(const char* name, int value) { return Setting{Setting::Int, name, static_cast<double>(value)}; }
inline Setting U8(const char* name, int value) { return Setting{Setting::U8, name, static_cast<double>(value)}; }
inline Setting F(const char* name, double value) { return Setting{Setting::Float, name, value}; }

nyopErr apply(nyopOp* op, const Setting& s);

// Every required property of the key with values that run: a 64 x 48 input,
// crops inside it, 32 x 32 outputs, the usual means and deviations.
std::vector<Setting> runnableSettings(int key);

// An op of the key with its runnable settings applied, then `overrides`.
class FusedHandle {
public:
    explicit FusedHandle(int key, const std::vector<Setting>& overrides = {}, bool configure = true);
    ~FusedHandle();
    nyopOp* get() const { return op_; }
    nyvex::nyop::FusedOp* op() const;
    int setInt(const char* name, int value);
    int getInt(const char* name);
    // "buffer_address"[0] read through the C API; 0 when the attribute fails.
    uint64_t bufferAddress();

private:
    nyopOp* op_ = nullptr;
};

// One input and one output device buffer on the current device (shared
// DDR); the journal is cleared once they are made.
class Datasets {
public:
    explicit Datasets(uint64_t bytes = 4096);
    ~Datasets();
    nybaseDataset input = nullptr;
    nybaseDataset output = nullptr;
    uint64_t inputAddr = 0, outputAddr = 0;
    // Shared blocks held by the Datasets objects alive now.
    static uint64_t liveSharedBlocks;

private:
    std::vector<nybaseDataHandle> memory_;
    std::vector<nybaseDataBuffer> buffers_;
};

// Parameter records named by the argument array of the last run, in upload
// order, each cut to `sizes[i]` bytes; empty when there was no run.
std::vector<std::vector<uint8_t>> lastRunRecords(const std::vector<size_t>& sizes, uint64_t* inputAddr = nullptr,
                                                 uint64_t* outputAddr = nullptr);

// Journal entries of one function.
std::vector<nysim::Call> calls(const std::string& function);

template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

class FusedTest : public ::testing::Test {
protected:
    void SetUp() override {
        nysim::reset();
        nysim::captureLogs(true);
        nysim::clearLogs();
        ASSERT_EQ(0u, nybaseSetDevice(0));
    }
    void TearDown() override {
        nysim::captureLogs(false);
        nysim::reset();
    }
    // ERROR records of the op library's channel.
    static std::vector<std::string> errors();
    static bool loggedError(const std::string& text);
    // Nothing of a run or a failed build stays on the card.
    static void expectCardClean() {
        EXPECT_EQ(Datasets::liveSharedBlocks, nysim::liveBlocks().share);
        EXPECT_EQ(0u, nysim::badFrees());
    }
};

}  // namespace fused_test
