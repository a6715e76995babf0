// copymem_test_support.h - a model double whose output answers a test sets
// directly, and hand-written copy configuration records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model.h"
#include "nys_test_support.h"
#include "stream_op/tensor_copy_cfg.h"

namespace nys_test {

// DLPack float code, 32 bits, one lane. OutputAnswer uses it as the default output type.
constexpr DLDataType kFloat32{kDLFloat, 32, 1};
constexpr DLDataType kBfloat16{4, 16, 1};

// One model output as FakeModel reports it: its type (getOutPutDtype), its real shape
// (getOutputShapeByIndex), the shape held by each core (getOutputCoreShapes) and its byte size
// (getOutPutSizeByIndex).
struct OutputAnswer {
    DLDataType type = kFloat32;
    std::vector<int64_t> real;
    std::vector<std::vector<int64_t>> cores;
    int64_t size = 0;
};

// Answers only what a copy-memory op asks of its model; every other query fails.
class FakeModel : public nyvex::nyrt::IModel {
public:
    // Entry i answers the queries for output i, and the output count is outputs.size(). Setting
    // failOutputCount makes getOutputCount fail; outputCountQueries counts its calls whether they
    // fail or not.
    std::vector<OutputAnswer> outputs;
    uint32_t batch = 1;
    bool dynamic = false;
    bool failOutputCount = false;
    // Mutable so that the const getOutputCount can count its calls.
    mutable uint32_t outputCountQueries = 0;

    bool setBatchSize(uint32_t&) override { return false; }
    // Always reports one input, whatever outputs holds.
    bool getInputCount(uint32_t& count) const override {
        count = 1;
        return true;
    }
    bool getOutputCount(uint32_t& count) const override {
        ++outputCountQueries;
        if (failOutputCount) return false;
        count = static_cast<uint32_t>(outputs.size());
        return true;
    }
    bool getBatchSize(uint32_t& b) const override {
        b = batch;
        return true;
    }
    bool getMaxBatchSize(uint32_t&) const override { return false; }
    bool getMaxBatchSize(const std::vector<nyvex::nyrt::nyrtShape>&, uint32_t&) const override { return false; }
    bool getModelAddress(uint64_t&) const override { return false; }
    bool setInputShape(const std::vector<nyvex::nyrt::nyrtShape>&) override { return false; }
    bool getInputShapeByIndex(int32_t, nybaseShape&) const override { return false; }
    bool getInputSizeByIndex(int32_t, int64_t&) const override { return false; }
    bool getOutputShapeByIndex(int32_t index, nybaseShape& shape) const override {
        if (!has(index)) return false;
        const std::vector<int64_t>& real = outputs[index].real;
        shape = nybaseShape{};
        shape.ndims = static_cast<uint32_t>(real.size());
        // Dimensions are copied only into the six slots of shapes. The shape is reset first so no
        // earlier value stays.
        for (size_t d = 0; d < real.size() && d < 6; ++d) shape.shapes[d] = real[d];
        return true;
    }
    bool getOutputCoreShapes(int32_t index, std::vector<std::vector<int64_t>>& coreShapes) const override {
        if (!has(index)) return false;
        // Appends to coreShapes instead of replacing it, so entries already there stay in front of
        // this output's core shapes.
        coreShapes.insert(coreShapes.end(), outputs[index].cores.begin(), outputs[index].cores.end());
        return true;
    }
    bool getOutPutSizeByIndex(int32_t index, int64_t& size) const override {
        if (!has(index)) return false;
        size = outputs[index].size;
        return true;
    }
    bool getAlignOutPutSizeByIndex(int32_t, int64_t&) const override { return false; }
    bool getOutPutDtype(int32_t index, DLDataType& type) const override {
        if (!has(index)) return false;
        type = outputs[index].type;
        return true;
    }
    bool getPreOpCfgScaleFactorByIndex(int32_t, uint16_t&) const override { return false; }
    bool getPreOpCfgTensorTypeByIndex(int32_t, uint16_t&) const override { return false; }
    bool getPreOpCfgExtraMeanStdValues(std::vector<std::vector<uint16_t>>&) const override { return false; }
    bool getPreOpCfgAddrList(std::vector<uint64_t>&) const override { return false; }
    bool isDynamic() const override { return dynamic; }
    bool batchSizeSet() const override { return true; }

private:
    // Every indexed query checks its index here first. A negative index or one at or past
    // outputs.size() returns false and leaves the out argument unchanged.
    bool has(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < outputs.size(); }
};

// ---- hand-written records ----

inline tensor_info_t piece(std::vector<int32_t> real, std::vector<int32_t> align, uint64_t offset) {
    // Each memcpy takes 16 bytes, i.e. four int32 dimensions, so real and align must hold at least
    // four elements each.
    tensor_info_t t{};
    std::memcpy(t.shape_real, real.data(), 16);
    std::memcpy(t.shape_align, align.data(), 16);
    t.tensor_core_addr_offset = offset;
    return t;
}

// A configuration entry with the given fields and pieces (the rest zero).
inline tensor_copy_cfg_info_t entry(uint8_t type, uint8_t concat, uint8_t mask, uint8_t elementByte,
                                    std::vector<tensor_info_t> pieces, tensor_info_t out) {
    // The memset also clears padding bytes, which cfgBytes copies and the tests compare byte for
    // byte. Pieces fill tensor_core_in from slot 0 in order, and unused slots stay zero.
    tensor_copy_cfg_info_t info{};
    std::memset(&info, 0, sizeof(info));
    for (size_t i = 0; i < pieces.size(); ++i) info.tensor_core_in[i] = pieces[i];
    info.tensor_core_out = out;
    info.concat_dim_index = concat;
    info.core_in_mask = mask;
    info.element_byte = elementByte;
    info.tensor_copy_type = type;
    return info;
}

// The whole parameter record of `infos`, byte for byte.
inline std::vector<uint8_t> cfgBytes(const std::vector<tensor_copy_cfg_info_t>& infos) {
    // Layout: an 8-byte header whose first four bytes hold the entry count as int32 and whose last
    // four stay zero, then each entry's bytes back to back. Two entries give 8 + 2 ×
    // sizeof(tensor_copy_cfg_info_t) bytes.
    std::vector<uint8_t> out(8, 0);
    const auto count = static_cast<int32_t>(infos.size());
    std::memcpy(out.data(), &count, 4);
    for (const tensor_copy_cfg_info_t& info : infos) {
        const std::vector<uint8_t> b = bytesOf(info);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace nys_test
