// exec_support.h - shared pieces of the one-op execution tests: a probe op
// with three parameter records, datasets on the simulated card, and C-API
// declarations.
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
#include "op/nyop_op.h"
#include "vdsp_process_info.h"


namespace nyexec_test {

// Factory key of the probe op (no class of the library uses it).
constexpr int kProbeKey = 199;
constexpr int kProbeTypeId = 4242;

// A probe op: three parameter records (a 10-byte blob, a quant_config_t and a
// mean_std_t), settable input/output counts and optional extra share buffers.
class ProbeOp : public nyvex::nyop::NyopOp {
public:
    ProbeOp();

    const char* name() override { return "ProbeOp"; }
    int typeId() override { return kProbeTypeId; }
    nyopOpType opType() override { return static_cast<nyopOpType>(kProbeKey); }
    uint32_t inputCount() override { return inputs_; }
    uint32_t outputCount() override { return outputs_; }
    std::vector<uint64_t> getConfigAddressList() override;
    uint32_t bufferCount() override { return static_cast<uint32_t>(extras_.size()); }
    uint64_t getBufferAddressByIndex(uint32_t index) override { return index < extras_.size() ? extras_[index] : 0; }
    void initConfigSizeList() override;
    uint32_t inputSize(int) override { return 0; }
    uint32_t outputSize(int) override { return 0; }
    nybaseShape* inputShape(int) override { return nullptr; }
    nybaseShape* outputShape(int) override { return nullptr; }
    uint8_t isRunModelInput() override { return 0; }

    // Test knobs.
    uint32_t inputs_ = 1;
    uint32_t outputs_ = 1;
    uint32_t extraBuffers_ = 0;  // share buffers allocated while the list is built
    bool nullSecondRecord_ = false;
    std::vector<uint64_t> extras_;

    uint8_t blob_[10];
    quant_config_t quant_;
    mean_std_t meanStd_;
};

ProbeOp* probeOf(nyopOp* handle);

// Device buffers and datasets on the current device.
class Datasets {
public:
    Datasets(uint32_t inputs, uint32_t outputs, uint64_t bytes = 256);
    ~Datasets();
    void release();  // frees the device memory now

    nybaseDataset input = nullptr;
    nybaseDataset output = nullptr;
    std::vector<uint64_t> inputAddrs, outputAddrs;

private:
    std::vector<nybaseDataHandle> memory_;
    std::vector<nybaseDataBuffer> buffers_;
};

// Journal names without the logger's calls.
std::vector<std::string> deviceCalls(const std::string& prefix);

class ExecTest : public ::testing::Test {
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
    // True when some ERROR record contains the text.
    static bool loggedError(const std::string& text);
};

}  // namespace nyexec_test
