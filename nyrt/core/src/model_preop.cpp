// model_preop.cpp - a model's pre-process configuration: the load of its
// model address and DSP op records, the record handlers and the half-float
// conversion of the scale factors.
#include "model_preop.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device_block_pool.h"
#include "model.h"
#include "nyop_def.h"
#include "nyrt_log.h"
#include "tvm_model_runtime/tvm_model_runtime_api.h"

namespace nyvex {
namespace nyrt {

// The layouts read below (the device runtime keeps them little-endian and
// packed; records are read with memcpy, as `ops` and the records behind it
// need not be aligned).
static_assert(sizeof(multi_dsp_ops_t) == 12 && offsetof(multi_dsp_ops_t, num) == 0 &&
                  offsetof(multi_dsp_ops_t, ops) == 4,
              "multi_dsp_ops_t layout");
// The offsets that readAt uses are fixed here, so a header whose layout differs fails to compile.
// quant_offset is read from the start of the same record as the common fields.
static_assert(sizeof(dsp_op_common_t) == kDspCommonBytes && offsetof(dsp_op_common_t, len) == 4 &&
                  offsetof(dsp_op_common_t, output_num) == 16 && offsetof(dsp_op_common_t, output_offset) == 20,
              "dsp_op_common_t layout");
static_assert(sizeof(dsp_quant_t) == kDspQuantBytes && offsetof(dsp_quant_t, quant_offset) == 24,
              "dsp_quant_t layout");
// Each output has a 64-byte dsp_addr entry with its precision at byte 10, and a 16-byte quant_addr
// entry.
static_assert(sizeof(dsp_addr) == 64 && offsetof(dsp_addr, precision) == 10, "dsp_addr layout");
static_assert(sizeof(quant_addr) == 16 && offsetof(quant_addr, is_quant) == 0 &&
                  offsetof(quant_addr, quant_scale) == 4,
              "quant_addr layout");

namespace {

// readAt copies sizeof(T) bytes at a byte offset from the record start and checks no bounds.
// Callers keep the offset inside the record's len, which dspOpRecordValid establishes.
template <typename T>
T readAt(const dsp_op_common_t* op, uint64_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(op) + offset, sizeof(T));
    return value;
}

// memcpy gives the float's bit pattern without reading a float through an integer pointer.
uint32_t as_uint(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

// ---- records ----

uint8_t dspOpCode(const dsp_op_common_t* op) {
    // DSP_OP_CODE_IN_EXT marks a record whose real opcode sits in opcode_ext.
    const auto opcode = readAt<uint8_t>(op, offsetof(dsp_op_common_t, opcode));
    return opcode == DSP_OP_CODE_IN_EXT ? readAt<uint8_t>(op, offsetof(dsp_op_common_t, opcode_ext)) : opcode;
}

// A record without a handler is only copied to the device, so it only needs to cover the common
// header. A handled record must also cover the quant header, and both per-output arrays must fit
// inside len. For example, with 2 outputs, output_offset 40 needs 40 + 128 = 168 bytes and
// quant_offset 168 needs 168 + 32 = 200 bytes, so len must be at least 200.
bool dspOpRecordValid(const dsp_op_common_t* op) {
    const auto len = readAt<uint32_t>(op, offsetof(dsp_op_common_t, len));
    if (len < kDspCommonBytes) return false;
    if (dspOpHandler(dspOpCode(op)) == nullptr) return true;
    if (len < kDspQuantBytes) return false;
    const uint64_t outputs = readAt<uint32_t>(op, offsetof(dsp_op_common_t, output_num));
    const uint64_t outputOffset = readAt<uint32_t>(op, offsetof(dsp_op_common_t, output_offset));
    const uint64_t quantOffset = readAt<uint32_t>(op, offsetof(dsp_quant_t, quant_offset));
    // 32-bit counts and offsets: none of these sums can overflow 64 bits.
    return outputOffset + outputs * sizeof(dsp_addr) <= len && quantOffset + outputs * sizeof(quant_addr) <= len;
}

// For output i, this reads the i-th quant_addr and dsp_addr entries and appends one scale factor
// and one tensor type. The two lists therefore grow in step and accumulate across all records in
// walk order. When is_quant is 0, the scale is 0.0f, which converts to half 0.
void quantTensorHandler(const dsp_op_common_t* op, PreOpCfg* preOpCfg, uint16_t interleave) {
    const uint32_t n = readAt<uint32_t>(op, offsetof(dsp_op_common_t, output_num));
    const uint64_t addrs = readAt<uint32_t>(op, offsetof(dsp_op_common_t, output_offset));
    const uint64_t quants = readAt<uint32_t>(op, offsetof(dsp_quant_t, quant_offset));
    NYRT_LOG_TRACE("--Op output num = %d ------", n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t quant = quants + uint64_t{i} * sizeof(quant_addr);
        const float scale = readAt<uint32_t>(op, quant + offsetof(quant_addr, is_quant)) != 0
                                ? readAt<float>(op, quant + offsetof(quant_addr, quant_scale))
                                : 0.0f;
        const uint16_t half = float_to_half(scale);
        const uint16_t precision = readAt<uint16_t>(op, addrs + uint64_t{i} * sizeof(dsp_addr) + offsetof(dsp_addr, precision));
        const uint16_t tensorType = mapDspTensorType2NyrtTensorizationType(precision, interleave);
        preOpCfg->preOpScaleFactors_.push_back(half);
        preOpCfg->preOpTensorTypes_.push_back(tensorType);
        NYRT_LOG_TRACE("--- %d -- float: %f = uint16: %d tensor type: %d", i, static_cast<double>(scale), half,
                       tensorType);
    }
}

// The three space-to-depth handlers pass interleave 1 and the other five pass 0. The value only
// selects the interleaved tensor types.
void oDspOpResizeAndSpaceToDepth_2(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 1); }
void vdspOpQuant(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 0); }
void oDspOpDetection(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 0); }
void vDspOpSpaceToDepth(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 1); }
void oDspOpResizeAndSpaceToDepth(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 1); }
void vdspOpEmbeddings(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 0); }
void oDspOpLayerNorm(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 0); }
void oDspOpLayerNormTranspose(const dsp_op_common_t* op, PreOpCfg* cfg) { quantTensorHandler(op, cfg, 0); }

// nullptr tells both dspOpRecordValid and the load that the record needs no configuration.
DspOpHandler dspOpHandler(uint8_t opcode) {
    switch (opcode) {
        case VDSP_OP_RESIZE_AND_SPACE_TO_DEPTH_2: return oDspOpResizeAndSpaceToDepth_2;
        case VDSP_OP_QUANT: return vdspOpQuant;
        case ODSP_OP_DETECTION: return oDspOpDetection;
        case VDSP_OP_SPACE_TO_DEPTH: return vDspOpSpaceToDepth;
        case ODSP_OP_RESIZE_AND_SPACE_TO_DEPTH: return oDspOpResizeAndSpaceToDepth;
        case VDSP_OP_EMBEDDINGS: return vdspOpEmbeddings;
        case ODSP_OP_LAYERNORM: return oDspOpLayerNorm;
        case ODSP_OP_LAYERNORM_TRANSPOSE: return oDspOpLayerNormTranspose;
        default: return nullptr;  // copied to the device, nothing to configure
    }
}

// Precision 1 maps to uint8 and precision 0 to fp16, and interleave 1 picks the interleaved form.
// Any other pair, such as precision 2, gives NONE.
uint16_t mapDspTensorType2NyrtTensorizationType(uint16_t precision, uint16_t interleave) {
    if (precision == 1 && interleave == 0) return nyopTENSORIZATION_UINT8;
    if (precision == 1 && interleave == 1) return nyopTENSORIZATION_UINT8_INTERLEAVE;
    if (precision == 0 && interleave == 0) return nyopTENSORIZATION_FP16;
    if (precision == 0 && interleave == 1) return nyopTENSORIZATION_FP16_INTERLEAVE;
    return nyopTENSORIZATION_NONE;
}

// Adding 0x1000 rounds at the highest of the 13 mantissa bits that are dropped. Subtracting 112
// rebases the float exponent (bias 127) to the half exponent (bias 15). For 1.0f, 0x3F800000 +
// 0x1000 gives e = 127 and m = 0x1000, so normal = (15 << 10) | 0 = 0x3C00. Exponents 102 to 112
// give subnormals, exponents up to 101 give zero, and exponents above 143 give 0x7FFF with the
// sign kept.
uint16_t float_to_half(float value) {
    const uint32_t b = as_uint(value) + 0x1000u;
    const uint32_t e = (b >> 23) & 0xFFu;
    const uint32_t m = b & 0x7FFFFFu;
    const uint32_t sign = (b >> 16) & 0x8000u;
    const uint32_t normal = e > 112 ? ((((e - 112) << 10) & 0x7C00u) | (m >> 13)) : 0u;
    const uint32_t subnormal = (e > 101 && e <= 112) ? ((((m + 0x7FF000u) >> (125 - e)) + 1) >> 1) : 0u;
    const uint32_t saturated = e > 143 ? 0x7FFFu : 0u;
    return static_cast<uint16_t>(sign | normal | subnormal | saturated);
}

// ---- the model's load ----

bool Model::loadModelAndPreOpInfo(const std::string& realModelName) {
    // This frees the previous load's blocks and empties the configuration lists, so a reload does
    // not append to old scale factors or types. On any failure below, the lists stay partly filled
    // and commitLoad takes over.
    clearPreOpInfo();
    if (nydevrt_model_addr(devId_, realModelName.c_str(), &modelAddr_) != 0) {
        NYRT_LOG_ERROR("Failed to get model address for model %s on device %d\n", modelMd5_.c_str(), devId_);
        return false;
    }
    NYRT_LOG_TRACE("Succeed to get model address 0x%x for model %s on device %d\n",
                   static_cast<unsigned>(modelAddr_), modelMd5_.c_str(), devId_);

    multi_dsp_ops_t list;
    std::memset(&list, 0, sizeof(list));
    if (nydevrt_get_vdsp_ops(devId_, realModelName.c_str(), &list) != 0) {
        NYRT_LOG_ERROR("Failed to get the config of pre-process Ops of model: %s device %d\n", modelMd5_.c_str(),
                       devId_);
        return false;
    }
    uint32_t num = 0;
    void* ops = nullptr;
    // num and ops are read through memcpy at the asserted offsets, because ops sits at offset 4
    // and need not be aligned for a pointer.
    std::memcpy(&num, reinterpret_cast<const uint8_t*>(&list) + offsetof(multi_dsp_ops_t, num), sizeof(num));
    std::memcpy(&ops, reinterpret_cast<const uint8_t*>(&list) + offsetof(multi_dsp_ops_t, ops), sizeof(ops));
    // The buffer is released with std::free on every return, early errors included. A null ops
    // does nothing here and ends the walk at once.
    const std::unique_ptr<void, void (*)(void*)> block(ops, std::free);

    // The device runtime gives no size of the block: the walk trusts num and
    // each record's len, and checks every record against its own len.
    const auto* cursor = static_cast<const uint8_t*>(ops);
    for (uint32_t i = 0; i < num && cursor != nullptr; ++i) {
        const auto* op = reinterpret_cast<const dsp_op_common_t*>(cursor);
        if (!dspOpRecordValid(op)) {
            NYRT_LOG_ERROR("Invalid DSP op record %u of model %s.\n", i, modelMd5_.c_str());
            return false;
        }
        // The epoch is read before the allocation. epochSince then ties the block to the device
        // epoch in which it was made, so clearPreOpInfo can skip blocks that a reset already took.
        const auto len = readAt<uint32_t>(op, offsetof(dsp_op_common_t, len));
        uint64_t address = 0;
        const uint64_t before = deviceEpoch(devId_);
        int ret = nydevrt_malloc_stream(devId_, 0, len, &address);
        if (ret != 0) {
            NYRT_LOG_ERROR("Failed to malloc stream memory for the config of pre-process Op of model. Error code is %d\n",
                           ret);
            return false;
        }
        NYRT_LOG_DEBUG("Malloc stream memory for dsp Ops, address=%p, size=%d.\n",
                       reinterpret_cast<void*>(static_cast<uintptr_t>(address)), len);
        // Recorded before the copy: a block whose copy fails is freed with
        // the others by the next load or the model's destruction.
        preOpCfgAddrArray_.push_back(address);
        // The epochs are pushed in step with the addresses, so index i pairs the two.
        preOpCfgEpochs_.push_back(epochSince(devId_, before));
        // Exactly len bytes of the host record go to the new block. The const_cast only fits the
        // call's non-const parameter.
        ret = nydevrt_memcpy(devId_, const_cast<uint8_t*>(cursor), len, address, kHost2Ddr);
        if (ret != 0) {
            NYRT_LOG_ERROR("Failed to copy the config of pre-process Op of model from host to device. Error code is %d\n",
                           ret);
            return false;
        }
        // dspOpCode is looked up as in dspOpRecordValid, so any handler that runs sees a record
        // that passed the stronger checks.
        const DspOpHandler handler = dspOpHandler(dspOpCode(op));
        if (handler != nullptr) handler(op, &preOpCfg_);
        // Records lie back to back. Because len is at least kDspCommonBytes, the cursor always
        // moves forward.
        cursor += len;
    }
    // When no handled record gave a type, a single type comes from input 0's data type. It starts
    // zeroed.
    if (!preOpCfg_.preOpTensorTypes_.empty()) return true;

    DLDataType type{};
    TvmModelRuntimeApi::getInputDataType(module_, realModelName_, 0, type);
    const uint16_t tensorType = mapDLDataType2NyrtTensorizationType(type);
    NYRT_LOG_WARN("Model Input Op: tensor type = %d\n", tensorType);
    preOpCfg_.preOpTensorTypes_.push_back(tensorType);
    return true;
}

// A block whose recorded epoch is no longer held went with a reset and is not freed. A block with
// no epoch entry is freed. A failed free is logged and the loop goes on. Every list is emptied
// afterwards. This runs at each load and in the destructor.
void Model::clearPreOpInfo() {
    for (size_t i = 0; i < preOpCfgAddrArray_.size(); ++i) {
        if (i < preOpCfgEpochs_.size() && !heldSince(devId_, preOpCfgEpochs_[i])) continue;  // went with a reset
        if (nydevrt_free_stream(devId_, preOpCfgAddrArray_[i]) != 0) {
            NYRT_LOG_ERROR("Fail to release Model dsp config on device.\n");
        }
    }
    preOpCfgAddrArray_.clear();
    preOpCfgEpochs_.clear();
    preOpCfg_.preOpTensorTypes_.clear();
    preOpCfg_.preOpScaleFactors_.clear();
    preOpCfg_.preOpExtraMeanStdScaleValues_.clear();
}

// ---- getters ----

namespace {

// A negative or too-large index gives false and leaves value unchanged.
bool entryAt(const std::vector<uint16_t>& list, int32_t index, uint16_t& value) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    value = list[static_cast<size_t>(index)];
    return true;
}

}  // namespace

// Before a successful load, these getters give false rather than stale or empty data.
bool Model::getPreOpCfgScaleFactorByIndex(int32_t index, uint16_t& value) const {
    return state_ == LOADED && entryAt(preOpCfg_.preOpScaleFactors_, index, value);
}

bool Model::getPreOpCfgTensorTypeByIndex(int32_t index, uint16_t& value) const {
    return state_ == LOADED && entryAt(preOpCfg_.preOpTensorTypes_, index, value);
}

bool Model::getPreOpCfgExtraMeanStdValues(std::vector<std::vector<uint16_t>>& values) const {
    if (state_ != LOADED) return false;
    // The lists are copied out, so the caller's copy does not change with a later reload.
    values = preOpCfg_.preOpExtraMeanStdScaleValues_;
    return true;
}

bool Model::getPreOpCfgAddrList(std::vector<uint64_t>& addresses) const {
    if (state_ != LOADED) return false;
    addresses = preOpCfgAddrArray_;
    return true;
}

}  // namespace nyrt
}  // namespace nyvex
