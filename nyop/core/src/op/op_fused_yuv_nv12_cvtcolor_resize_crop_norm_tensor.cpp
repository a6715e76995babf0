// op_fused_yuv_nv12_cvtcolor_resize_crop_norm_tensor.cpp - key 104: NV12 colour conversion, resize, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12ResizeCropRows(kit, r, oneOf({1, 5, 6})); }

// The crop window is tested against the resize output before any buffer is requested.
const FusedSpec kSpec = {"nyopYuvCvtColorResizeCropNormTensorOp",
                         YUV_NV12_CVTCOLOR_RESIZE_CROP_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_CROP_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedCropOfResizeRule,
                         false, FusedClear::BeforeBuild, FusedValidFlag::OneBeforeAddressTest,
                         FusedImage::ResizeInput, FusedImage::CropOutput, FusedInputBytes::Nv12Signed,
                         false, false};

}  // namespace

FusionYuvCvtColorResizeCropNormTensorOp::FusionYuvCvtColorResizeCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCvtColorResizeCropNormTensorOp, 104);

}  // namespace nyop
}  // namespace nyvex
