// op_fused_rgb_resize_cvtcolor_norm_tensor.cpp - key 108: RGB resize, then colour conversion.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor,   FusedRecord::Normalization,
                                FusedRecord::MeanStd,       FusedRecord::ScaleFactor, FusedRecord::Tensorization,
                                FusedRecord::Format};

void properties(PropertyKit& kit, FusedRecords& r) {
    fusedResizeCvtColorRows(kit, r);
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, RGB888}),
                 "Image format %d is not supported. only RGB Planar and RGB 888 is supported now for this op.\n");
}

// No format gate: interleaved input takes every accepted resize type.
const FusedSpec kSpec = {
    "nyopRgbResizeCvtColorNormTensorOp",  // name: name()
    RGB_RESIZE_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedResizeOutputRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneAfterAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::ResizeOutput,  // output: output size from
    FusedInputBytes::Rgb,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionRgbResizeCvtColorNormTensorOp::FusionRgbResizeCvtColorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbResizeCvtColorNormTensorOp, 108);

}  // namespace nyop
}  // namespace nyvex
