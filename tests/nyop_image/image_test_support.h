// image_test_support.h - helpers of the image operator tests: device image
// buffers, op handles and the records of the last run on the simulated card.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nys_test_support.h"
#include "nysim/nysim.h"
#include "op/nyop_op.h"

namespace imgtest {

using nys_test::apply;
using nys_test::applyAll;
using nys_test::Datasets;
using nys_test::kElement;
using nys_test::load32;
using nys_test::load64;
using nys_test::opLogged;
using nys_test::opLogs;
using nys_test::Setting;

// Size of every device buffer the image tests make.
constexpr uint64_t kBufferBytes = 4096;

class ImageTest : public nys_test::CardTest {
protected:
    void TearDown() override {
        for (void* m : memory_) nybaseFree(m);
        nys_test::CardTest::TearDown();
    }

    // A fresh device buffer (shared DDR) of `size` bytes.
    void* deviceBuffer(uint64_t size = kBufferBytes) {
        void* m = nullptr;
        EXPECT_EQ(nybaseMalloc(size, &m), 0u);
        memory_.push_back(m);
        return m;
    }

    std::vector<void*> memory_;
};

// Owns one op handle.
class Op {
public:
    explicit Op(int key) { EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &op_), 0u); }
    ~Op() { destroy(); }
    // The op keeps the stream blocks of its executions until it is destroyed.
    void destroy() {
        nyopDestroyOp(op_);
        op_ = nullptr;
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    nyopOp* get() const { return op_; }
    nyvex::nyop::NyopOp* impl() const { return dynamic_cast<nyvex::nyop::NyopOp*>(op_->ptr_); }
    // Bytes of a buffer that serves any input or output of the op as set now.
    uint64_t runBytes() const { return nys_test::runBytes(op_, kBufferBytes); }

private:
    nyopOp* op_ = nullptr;
};

// The argument array of the last run: header fields and the addresses.
struct LastRun {
    uint32_t opTypeId = 0;
    uint32_t configCount = 0, inputCount = 0, outputCount = 0;
    std::vector<uint64_t> configs, inputs, outputs;
    nysim::RunSnapshot snap;

    // Bytes of parameter record k, `size` of them.
    std::vector<uint8_t> record(size_t k, size_t size) const {
        auto it = snap.blocks.find(configs.at(k));
        if (it == snap.blocks.end() || it->second.size() < size) return {};
        return std::vector<uint8_t>(it->second.begin(), it->second.begin() + static_cast<long>(size));
    }
    template <typename T>
    T field(size_t k, size_t offset) const {
        std::vector<uint8_t> bytes = record(k, offset + sizeof(T));
        T v{};
        if (!bytes.empty()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
        return v;
    }
};

inline LastRun lastRun() {
    LastRun run;
    auto snaps = nysim::snapshots();
    if (snaps.empty() || snaps.back().arguments.empty() || snaps.back().instructions.size() < 64) return run;
    run.snap = snaps.back();
    run.opTypeId = load32(run.snap.instructions.data() + 16);
    const std::vector<uint8_t>& a = run.snap.arguments[0];
    if (a.size() < 24) return run;
    run.configCount = load32(a.data() + 12);
    run.inputCount = load32(a.data() + 16);
    run.outputCount = load32(a.data() + 20);
    size_t k = 24;
    for (uint32_t i = 0; i < run.configCount && k + 8 <= a.size(); ++i, k += 8) run.configs.push_back(load64(&a[k]));
    for (uint32_t i = 0; i < run.inputCount && k + 8 <= a.size(); ++i, k += 8) run.inputs.push_back(load64(&a[k]));
    for (uint32_t i = 0; i < run.outputCount && k + 8 <= a.size(); ++i, k += 8) run.outputs.push_back(load64(&a[k]));
    return run;
}

inline uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace imgtest
