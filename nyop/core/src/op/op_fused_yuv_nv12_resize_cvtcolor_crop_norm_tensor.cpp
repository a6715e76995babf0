// op_fused_yuv_nv12_resize_cvtcolor_crop_norm_tensor.cpp - key 102: NV12 resize, colour conversion, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12ResizeCropRows(kit, r, inRange(0, 11)); }

// The crop window is tested against the resize output before any buffer is requested.
const FusedSpec kSpec = {"nyopYuvResizeCvtColorCropNormTensorOp",
                         YUV_NV12_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_YUV_NV12_RESIZE_CVTCOLOR_CROP_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         fusedCropOfResizeRule,
                         false, FusedClear::BeforeBuild, FusedValidFlag::OneBeforeAddressTest,
                         FusedImage::ResizeInput, FusedImage::CropOutput, FusedInputBytes::Nv12Signed,
                         false, false};

}  // namespace

FusionYuvResizeCvtColorCropNormTensorOp::FusionYuvResizeCvtColorCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvResizeCvtColorCropNormTensorOp, 102);

}  // namespace nyop
}  // namespace nyvex
