// op_fused_yuv_nv12_cvtcolor_resize_crop_norm_tensor.cpp - key 104: NV12 colour conversion, resize, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

// "oimage_width"/"oimage_height" are the crop window here.
void properties(PropertyKit& kit, FusedRecords& r) {
    fusedResizeInputRows(kit, r, atLeast(1));
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({1, 5, 6}));
    kit.intField("resize_width", r.imageResize_.oimage_width, atLeast(1));
    kit.intField("resize_height", r.imageResize_.oimage_height, atLeast(1));
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({0, 1}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({0, 1}));
    kit.intField("crop_x", r.imageCrop_.x);
    kit.intField("crop_y", r.imageCrop_.y);
    kit.intField("oimage_width", r.imageCrop_.oimage_width);
    kit.intField("oimage_height", r.imageCrop_.oimage_height);
    fusedMeanStdRows(kit, r);
    fusedNormaRow(kit, r);
    fusedScaleRows(kit, r);
    fusedTensorRow(kit, r, false);
}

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
