/*
 * ProbeOp fills its three parameter records with fixed values, and registers with the op factory
 * under kProbeKey so that creating an op of that key builds one. Each getConfigAddressList call
 * rebuilds the record list and the extra share buffers, so knob changes made between runs take
 * effect on the next run. probeOf gets the ProbeOp back from a handle, and deviceCalls filters the
 * simulator journal by name prefix.
 */
#include "exec_support.h"

#include "op/nyop_op_factory.h"

namespace nyexec_test {

ProbeOp::ProbeOp() {
    // The blob bytes run from 0xa0 up to 0xa9.
    for (size_t i = 0; i < sizeof(blob_); ++i) blob_[i] = static_cast<uint8_t>(0xa0 + i);
    quant_ = quant_config_t{1, ROUND_MODE_UPWARD, 0, 0.5f, -128, 127};
    meanStd_ = mean_std_t{0x37C3, 0x374C, 0x367F, 0x3354, 0x332B, 0x3333};
    initConfigSizeList();
}

void ProbeOp::initConfigSizeList() {
    opCfgSizeList_.clear();
    opCfgSizeList_.emplace_back(blob_, sizeof(blob_));
    // nullSecondRecord_ keeps the record's size in the list but passes a null address for it.
    opCfgSizeList_.emplace_back(nullSecondRecord_ ? nullptr : static_cast<void*>(&quant_), sizeof(quant_));
    opCfgSizeList_.emplace_back(&meanStd_, sizeof(meanStd_));
}

std::vector<uint64_t> ProbeOp::getConfigAddressList() {
    initConfigSizeList();
    extras_.clear();
    // extras_ is cleared first, so bufferCount reports only this call's buffers. If an allocation
    // fails, an empty list comes back and the buffers taken so far stay in extras_.
    for (uint32_t i = 0; i < extraBuffers_; ++i) {
        uint64_t address = 0;
        if (nydevrt_malloc_ddr_share(deviceId(), 0, 64, &address) != 0) return {};
        extras_.push_back(address);
    }
    opConfigArray_.clear();
    if (!uploadConfigToDevice(opCfgSizeList_)) return {};
    return opConfigArray_;
}

NYOP_REGISTER_OP(ProbeOp, kProbeKey);

// dynamic_cast gives null when the handle's op is not a ProbeOp.
ProbeOp* probeOf(nyopOp* handle) { return dynamic_cast<ProbeOp*>(handle->ptr_); }

std::vector<std::string> deviceCalls(const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string& name : nysim::journalNames()) {
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace nyexec_test
