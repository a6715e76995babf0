// op_fused_rgb_resize_cvtcolor_crop_norm_tensor.cpp - key 109: RGB resize, colour conversion, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization, FusedRecord::Format};

// "oimage_width"/"oimage_height" are the crop window here.
void properties(PropertyKit& kit, FusedRecords& r) {
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, BGR_PLANAR, RGB888, BGR888}),
                 "Image format %d is not supported. only support RGB Planar and RGB888 for this op.\n");
    fusedResizeInputRows(kit, r, atLeast(0));
    // A negative resize size would pass the crop test as a huge unsigned one.
    kit.intField("resize_width", r.imageResize_.oimage_width);
    kit.intField("resize_height", r.imageResize_.oimage_height);
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({1, 5, 6}));
    kit.intField("crop_x", r.imageCrop_.x);
    kit.intField("crop_y", r.imageCrop_.y);
    kit.intField("oimage_width", r.imageCrop_.oimage_width);
    kit.intField("oimage_height", r.imageCrop_.oimage_height);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({2, 3}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({0, 1}));
    fusedMeanStdRows(kit, r);
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
    fusedScaleRows(kit, r);
}

// The crop window must lie in the resize output; the crop stage then reads
// the resize output as its input.
bool bufferRule(FusedRecords& r, uint64_t* size) {
    if (!fusedCropOfResizeRule(r, size)) {
        return false;
    }
    r.imageCrop_.iimage_width = static_cast<uint32_t>(r.imageResize_.oimage_width);
    r.imageCrop_.iimage_height = static_cast<uint32_t>(r.imageResize_.oimage_height);
    r.imageCrop_.iimage_width_pitch = r.imageResize_.oimage_width_pitch;
    r.imageCrop_.iimage_height_pitch = r.imageResize_.oimage_height_pitch;
    return true;
}

const FusedSpec kSpec = {"nyopRgbResizeCvtColorCropNormTensorOp",
                         RGB_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8,
                         nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_CROP_NORM_TENSOR,
                         kRecords, fusedCount(kRecords), properties,
                         bufferRule,
                         true, FusedClear::AtUpload, FusedValidFlag::OneAfterAddressTest,
                         FusedImage::ResizeInput, FusedImage::CropOutput, FusedInputBytes::Rgb,
                         false, false};

}  // namespace

FusionRgbResizeCvtColorCropNormTensorOp::FusionRgbResizeCvtColorCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbResizeCvtColorCropNormTensorOp, 109);

}  // namespace nyop
}  // namespace nyvex
