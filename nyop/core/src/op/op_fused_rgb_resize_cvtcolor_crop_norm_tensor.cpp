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
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV}));
    kit.intField("crop_x", r.imageCrop_.x);
    kit.intField("crop_y", r.imageCrop_.y);
    kit.intField("oimage_width", r.imageCrop_.oimage_width);
    kit.intField("oimage_height", r.imageCrop_.oimage_height);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_NO_CHANGE, nyopCOLOR_BGR2RGB}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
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

const FusedSpec kSpec = {
    "nyopRgbResizeCvtColorCropNormTensorOp",  // name: name()
    RGB_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_CROP_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    bufferRule,  // bufferRule: derives fields, sizes the buffer
    true,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneAfterAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::CropOutput,  // output: output size from
    FusedInputBytes::Rgb,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionRgbResizeCvtColorCropNormTensorOp::FusionRgbResizeCvtColorCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbResizeCvtColorCropNormTensorOp, 109);

}  // namespace nyop
}  // namespace nyvex
