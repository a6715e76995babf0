// nys_test_support.h - pieces the op library test programs share: a fixture
// with a fresh simulated card, readers of the captured op library log,
// datasets on the current device, attribute settings as tables and byte
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nysim/nysim.h"

namespace nys_test {

// Each test starts on a fresh simulated card with the logs captured and
// device 0 current, and leaves nothing behind.
class CardTest : public ::testing::Test {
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
};

// ---- captured log ----

// Texts logged on the op library's channel at `level` or above since the last clear.
inline std::vector<std::string> opLogs(int level = nybaseLL_ERROR) {
    std::vector<std::string> texts;
    for (const nysim::LogRecord& rec : nysim::logRecords()) {
        if (rec.channel == nybaseLC_OP && rec.level >= level) texts.push_back(rec.text);
    }
    return texts;
}

// True when one of those texts contains `text`.
inline bool opLogged(const std::string& text, int level = nybaseLL_ERROR) {
    for (const std::string& t : opLogs(level)) {
        if (t.find(text) != std::string::npos) return true;
    }
    return false;
}

// ---- device data ----

// An input and an output dataset on the current device, with `inputs` and
// `outputs` device buffers (shared DDR) of `bytes` each, or with one buffer
// of each of the given sizes.
class Datasets {
public:
    Datasets(uint32_t inputs, uint32_t outputs, uint64_t bytes = 256)
        : Datasets(std::vector<uint64_t>(inputs, bytes), std::vector<uint64_t>(outputs, bytes)) {}
    Datasets(const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes) {
        EXPECT_EQ(0u, nybaseCreateDataset(nybaseDM_BUFFER, &input));
        EXPECT_EQ(0u, nybaseCreateDataset(nybaseDM_BUFFER, &output));
        uint32_t device = 0;
        EXPECT_EQ(0u, nybaseGetDevice(&device));
        const size_t inputs = inputBytes.size();
        for (size_t i = 0; i < inputs + outputBytes.size(); ++i) {
            const uint64_t bytes = i < inputs ? inputBytes[i] : outputBytes[i - inputs];
            nybaseDataHandle mem = nullptr;
            EXPECT_EQ(0u, nybaseMalloc(bytes, &mem));
            nybaseDataBuffer buffer = nullptr;
            EXPECT_EQ(0u, nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, device}, mem, bytes, &buffer));
            memory_.push_back(mem);
            buffers_.push_back(buffer);
            const uint64_t addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem));
            if (i < inputs) {
                EXPECT_EQ(0u, nybaseAddDatasetBuffer(input, buffer));
                inputAddrs.push_back(addr);
            } else {
                EXPECT_EQ(0u, nybaseAddDatasetBuffer(output, buffer));
                outputAddrs.push_back(addr);
            }
        }
    }
    ~Datasets() {
        release();
        for (nybaseDataBuffer buffer : buffers_) nybaseDestroyDataBuffer(buffer);
        if (input != nullptr) nybaseDestroyDataset(input);
        if (output != nullptr) nybaseDestroyDataset(output);
    }
    Datasets(const Datasets&) = delete;
    Datasets& operator=(const Datasets&) = delete;

    // Frees the device memory now.
    void release() {
        for (nybaseDataHandle mem : memory_) EXPECT_EQ(0u, nybaseFree(mem));
        memory_.clear();
    }
    // The device memory went with a reset of its device: it is not freed.
    void forget() { memory_.clear(); }
    nybaseDataset input = nullptr;
    nybaseDataset output = nullptr;
    std::vector<uint64_t> inputAddrs, outputAddrs;

private:
    std::vector<nybaseDataHandle> memory_;
    std::vector<nybaseDataBuffer> buffers_;
};

// The bytes one buffer needs to serve any input or output of the op: the
// largest size the op answers ("input_size", "output_size"), and at least
// `floor`. Chained floors size one buffer for several ops.
inline uint64_t runBytes(nyopOp* op, uint64_t floor = 0) {
    uint64_t bytes = floor;
    const char* const sides[2][2] = {{"input_count", "input_size"}, {"output_count", "output_size"}};
    for (const auto& side : sides) {
        uint32_t count = 0;
        if (nyopGetOpAttr(op, side[0], nyopDT_UINT_32, &count) != 0) continue;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t size = 0;
            if (nyopGetOpAttrArray(op, side[1], nyopDT_UINT_32, static_cast<int>(i), &size) == 0 && size > bytes) {
                bytes = size;
            }
        }
    }
    return bytes;
}

// ---- attribute settings as tables ----

constexpr int kElement = -1000000;

// One attribute setting: int-like (INT, UINT_8) or floating (FLOAT, DOUBLE);
// an element, or an array element with an index.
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

// ---- bytes (the host is little-endian like the card) ----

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

template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

}  // namespace nys_test
