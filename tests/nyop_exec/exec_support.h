// exec_support.h - pieces of the one-op execution tests: a probe op with
// three parameter records and a journal reader.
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

// Journal names without the logger's calls.
std::vector<std::string> deviceCalls(const std::string& prefix);

using nys_test::bytesOf;
using nys_test::Datasets;
using nys_test::load64;
using nys_test::opLogged;

class ExecTest : public nys_test::CardTest {};

}  // namespace nyexec_test
