// image_test_support.h - helpers of the image operator tests: log capture,
// device image buffers and datasets, attribute settings as tables, and the
// records of the last run on the simulated card.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nysim/nysim.h"
#include "op/nyop_op.h"

// The exported one-op execution (declared here in case the public header
// does not carry it).

namespace imgtest {

// Texts logged on the op library's channel at `level` or above since the last clear.
inline std::vector<std::string> opLogs(int level = nybaseLL_ERROR) {
    std::vector<std::string> texts;
    for (const auto& rec : nysim::logRecords()) {
        if (rec.channel == nybaseLC_OP && rec.level >= level) texts.push_back(rec.text);
    }
    return texts;
}

inline bool logged(const std::string& text, int level = nybaseLL_WARN) {
    for (const auto& t : opLogs(level)) {
        if (t.find(text) != std::string::npos) return true;
    }
    return false;
}

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        nysim::reset();
        ASSERT_EQ(nybaseSetDevice(0), 0u);
        nysim::captureLogs(true);
        nysim::clearLogs();
    }
    void TearDown() override {
        for (nybaseDataset d : datasets_) nybaseDestroyDatasetAll(d);
        for (void* m : memory_) nybaseFree(m);
        nysim::captureLogs(false);
        nysim::clearLogs();
    }

    // A fresh device buffer (shared DDR) of `size` bytes.
    void* deviceBuffer(uint64_t size = 4096) {
        void* m = nullptr;
        EXPECT_EQ(nybaseMalloc(size, &m), 0u);
        memory_.push_back(m);
        return m;
    }

    // A dataset of `count` fresh device buffers; their handles go to `handles`.
    nybaseDataset dataset(uint32_t count, std::vector<void*>* handles = nullptr) {
        nybaseDataset ds = nullptr;
        EXPECT_EQ(nybaseCreateDataset(nybaseDM_BUFFER, &ds), 0u);
        for (uint32_t i = 0; i < count; ++i) {
            void* m = deviceBuffer();
            nybaseDataBuffer buf = nullptr;
            EXPECT_EQ(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, m, 4096, &buf), 0u);
            EXPECT_EQ(nybaseAddDatasetBuffer(ds, buf), 0u);
            if (handles != nullptr) handles->push_back(m);
        }
        datasets_.push_back(ds);
        return ds;
    }

    std::vector<void*> memory_;
    std::vector<nybaseDataset> datasets_;
};

constexpr int kElement = -1000000;

// One attribute setting: INT, UINT_8 or DOUBLE; element, or array with an index.
struct Setting {
    const char* name;
    double value;
    nyopDataType type = nyopDT_INT;
    int index = kElement;  // otherwise nyopPARAM_ARRAY with this element index
};

inline nyopErr apply(nyopOp* op, const Setting& s) {
    if (s.type == nyopDT_DOUBLE || s.type == nyopDT_FLOAT) return nyopSetOpAttr(op, s.name, s.type, nyopPARAM_ELEMENT, s.value);
    if (s.index != kElement) return nyopSetOpAttr(op, s.name, s.type, nyopPARAM_ARRAY, static_cast<int>(s.value), s.index);
    return nyopSetOpAttr(op, s.name, s.type, nyopPARAM_ELEMENT, static_cast<int>(s.value));
}

inline void applyAll(nyopOp* op, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) ASSERT_EQ(apply(op, s), 0u) << s.name << " = " << s.value;
}

// Owns one op handle.
class Op {
public:
    explicit Op(int key) { EXPECT_EQ(nyopCreateOp(static_cast<nyopOpType>(key), &op_), 0u); }
    ~Op() { nyopDestroyOp(op_); }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    nyopOp* get() const { return op_; }
    nyvex::nyop::NyopOp* impl() const { return dynamic_cast<nyvex::nyop::NyopOp*>(op_->ptr_); }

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

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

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
