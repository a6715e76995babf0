// op_fused_yuv_nv12_resize_2rgb_norm_tensor.cpp - key 100: NV12 resized straight to an RGB tensor.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize, FusedRecord::Normalization, FusedRecord::MeanStd,
                                FusedRecord::ScaleFactor, FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) {
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("oimage_width", r.imageResize_.oimage_width);
    kit.intField("oimage_height", r.imageResize_.oimage_height);
    kit.intField("resize_type", r.imageResize_.resize_type);  // any value >= 0
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

const FusedSpec kSpec = {
    "nyopYuvNv12Resize2RgbNormalTensor",  // name: name()
    YUV_NV12_RESIZE_2RGB_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_RESIZE_2RGB_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    nullptr,  // bufferRule: none (no intermediate buffer)
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneAfterAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::ResizeOutput,  // output: output size from
    FusedInputBytes::Nv12Signed,  // inputBytes: input byte rule
    true,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionYuvResize2RgbNormTensorOp::FusionYuvResize2RgbNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvResize2RgbNormTensorOp, 100);

}  // namespace nyop
}  // namespace nyvex
