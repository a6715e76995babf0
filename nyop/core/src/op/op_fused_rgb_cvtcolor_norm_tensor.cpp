// op_fused_rgb_cvtcolor_norm_tensor.cpp - key 107: RGB colour conversion without a geometry stage.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"
#include "op/op_fused_geometry.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Layout,  FusedRecord::CvtColor,    FusedRecord::Normalization,
                                FusedRecord::MeanStd, FusedRecord::ScaleFactor, FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) {
    image_layout_t& l = r.image_layout_;
    fusedU32InputRows(kit, l.image_width, l.image_height, l.image_width_pitch, l.image_height_pitch);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code);  // any value >= 0, low 16 bits
    kit.intField("color_space", r.cvtColor_.color_space);
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

// The buffer holds the image with both sides rounded up to a multiple of 8.
bool layoutBufferRule(FusedRecords& r, uint64_t* size) {
    *size = static_cast<uint64_t>(fused::align8(r.image_layout_.image_width)) *
            fused::align8(r.image_layout_.image_height) * 3u;
    return true;
}

// The kernel gets the buffer with its valid flag at 0.
const FusedSpec kSpec = {
    "nyopRgbCvtColorNormalizationTensor",  // name: name()
    RGB_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    layoutBufferRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::ZeroBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::Layout,  // input: input size from
    FusedImage::Layout,  // output: output size from
    FusedInputBytes::Rgb,  // inputBytes: input byte rule
    true,  // plainInputIndexText: inputSize logs "nyop: index=..."
    true  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionRgbCvtColorNormTensorOp::FusionRgbCvtColorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbCvtColorNormTensorOp, 107);

}  // namespace nyop
}  // namespace nyvex
