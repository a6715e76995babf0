// model_preop.h - the pre-process configuration of a loaded model: what the
// runtime takes from the device runtime's pre-process DSP op records.
#pragma once

#include <cstdint>
#include <vector>

#include "nydevrt.h"

namespace nyvex {
namespace nyrt {

struct PreOpCfg {
    // Half-float bit pattern of each output's quantisation scale, in record
    // and output order.
    std::vector<uint16_t> preOpScaleFactors_;
    // One nyopTensorizationType per output, parallel to the scale factors;
    // one entry more (and no scale factor) when taken from input 0's data type.
    std::vector<uint16_t> preOpTensorTypes_;
    // Extra mean, std and scale values; no record fills them.
    std::vector<std::vector<uint16_t>> preOpExtraMeanStdScaleValues_;
};

// Operation codes of the pre-process DSP ops (dsp_op_common_t.opcode, or
// opcode_ext when opcode is 255).
enum dspOpMode : uint8_t {
    VDSP_OP_RESIZE_AND_SPACE_TO_DEPTH_2 = 195,
    ODSP_OP_PROPOSAL = 196,
    VDSP_OP_QUANT = 197,
    VDSP_OP_DSP_PREPROCESS = 198,
    ODSP_OP_BILINEAR_INTERPOLATE = 199,
    ODSP_OP_DETECTION = 200,
    VDSP_OP_SPACE_TO_DEPTH = 201,
    ODSP_OP_RESIZE_AND_SPACE_TO_DEPTH = 202,
    ODSP_OP_STORE = 203,
    VDSP_OP_EMBEDDINGS = 204,
    ODSP_OP_LAYERNORM = 205,
    ODSP_OP_LAYERNORM_TRANSPOSE = 206,
    DSP_OP_CODE_IN_EXT = 255
};

// Bytes a record must hold: its head, and for a handled code the quant head.
constexpr uint32_t kDspCommonBytes = 24;
constexpr uint32_t kDspQuantBytes = 28;

// A record handler: appends the scale factor and tensor type of every output
// of the record at `op` (read unaligned) to `preOpCfg`.
using DspOpHandler = void (*)(const dsp_op_common_t* op, PreOpCfg* preOpCfg);

// The handler of an operation code; null for a code without one.
DspOpHandler dspOpHandler(uint8_t opcode);
// The record's operation code (opcode, or opcode_ext when opcode is 255).
uint8_t dspOpCode(const dsp_op_common_t* op);
// True when the record at `op` is at least its head long (the quant head for
// a handled code) and, for a handled code, its output and quant arrays lie
// inside its length.
bool dspOpRecordValid(const dsp_op_common_t* op);

void oDspOpResizeAndSpaceToDepth_2(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void vdspOpQuant(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void oDspOpDetection(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void vDspOpSpaceToDepth(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void oDspOpResizeAndSpaceToDepth(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void vdspOpEmbeddings(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void oDspOpLayerNorm(const dsp_op_common_t* op, PreOpCfg* preOpCfg);
void oDspOpLayerNormTranspose(const dsp_op_common_t* op, PreOpCfg* preOpCfg);

// Scale factor (half) and tensor type of every output of a quant record.
void quantTensorHandler(const dsp_op_common_t* op, PreOpCfg* preOpCfg, uint16_t interleave);

// nyopTensorizationType of a DSP output precision (1: 8-bit unsigned, 0:
// 16-bit float) with or without interleave; NONE for any other pair.
uint16_t mapDspTensorType2NyrtTensorizationType(uint16_t precision, uint16_t interleave);

// Rounding float-to-half conversion; magnitudes of twice 65520 and above
// (infinity included) saturate to 0x7FFF with the sign bit.
uint16_t float_to_half(float value);

}  // namespace nyrt
}  // namespace nyvex
