// fused_support.h - pieces of the fused-operator tests: ops made through the
// C API and configured from per-key tables of runnable settings, counted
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
#include "nys_test_support.h"
#include "nysim/nysim.h"
#include "op/op_fused_ops.h"
#include "vdsp_process_info.h"


namespace fused_test {

using nys_test::apply;
using nys_test::bytesOf;
using nys_test::Setting;

inline Setting I(const char* name, int value) { return Setting{name, static_cast<double>(value), nyopDT_INT}; }
inline Setting U8(const char* name, int value) { return Setting{name, static_cast<double>(value), nyopDT_UINT_8}; }
inline Setting F(const char* name, double value) { return Setting{name, value, nyopDT_FLOAT}; }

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
    // The op keeps the stream blocks of its executions until it is destroyed.
    void destroy();

private:
    nyopOp* op_ = nullptr;
};

// One input and one output device buffer of `bytes` on the current device;
// the journal is cleared once they are made.
class Datasets : public nys_test::Datasets {
public:
    explicit Datasets(uint64_t bytes = kBytes) : nys_test::Datasets(1, 1, bytes) {
        liveSharedBlocks += 2;
        nysim::clearJournal();
    }
    // Buffers large enough for the op's input and output.
    explicit Datasets(const FusedHandle& h) : Datasets(nys_test::runBytes(h.get(), kBytes)) {}
    static constexpr uint64_t kBytes = 4096;
    ~Datasets() { liveSharedBlocks -= 2; }
    // Shared blocks held by the Datasets objects alive now.
    static inline uint64_t liveSharedBlocks = 0;
};

// Parameter records named by the argument array of the last run, in upload
// order, each cut to `sizes[i]` bytes; empty when there was no run.
std::vector<std::vector<uint8_t>> lastRunRecords(const std::vector<size_t>& sizes, uint64_t* inputAddr = nullptr,
                                                 uint64_t* outputAddr = nullptr);

// Journal entries of one function.
std::vector<nysim::Call> calls(const std::string& function);

using nys_test::opLogged;
using nys_test::opLogs;

class FusedTest : public nys_test::CardTest {
protected:
    // Nothing of a run or a failed build stays on the card.
    static void expectCardClean() {
        EXPECT_EQ(Datasets::liveSharedBlocks, nysim::liveBlocks().share);
        EXPECT_EQ(0u, nysim::badFrees());
    }
};

}  // namespace fused_test
