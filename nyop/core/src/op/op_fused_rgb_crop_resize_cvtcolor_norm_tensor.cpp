// op_fused_rgb_crop_resize_cvtcolor_norm_tensor.cpp - key 110: RGB crop of the input, resize, colour conversion.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Crop,          FusedRecord::Resize,  FusedRecord::CvtColor,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization, FusedRecord::Format};

// "oimage_width"/"oimage_height" are the resize output here.
void properties(PropertyKit& kit, FusedRecords& r) {
    image_crop_t& c = r.imageCrop_;
    fusedU32InputRows(kit, c.iimage_width, c.iimage_height, c.iimage_width_pitch, c.iimage_height_pitch);
    kit.intField("crop_x", c.x);
    kit.intField("crop_y", c.y);
    kit.intField("crop_width", c.oimage_width);
    kit.intField("crop_height", c.oimage_height);
    kit.intField("oimage_width", r.imageResize_.oimage_width);
    kit.intField("oimage_height", r.imageResize_.oimage_height);
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV}), kFusedResizeTypeRefusal);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_NO_CHANGE, nyopCOLOR_BGR2RGB}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
    fusedTensorRow(kit, r, true);
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, BGR_PLANAR, RGB888, BGR888}));
}

// The crop window must lie in the input; the crop record's output pitches
// are the window size.
bool bufferRule(FusedRecords& r, uint64_t* size) {
    if (!fusedCropOfInputRule(r, size)) {
        return false;
    }
    r.imageCrop_.oimage_width_pitch = r.imageCrop_.oimage_width;
    r.imageCrop_.oimage_height_pitch = r.imageCrop_.oimage_height;
    return true;
}

const FusedSpec kSpec = {
    "nyopRgbCropResizeCvtColorNormTensor",  // name: name()
    RGB_CROP_RESIZE_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_RGB_CROP_RESIZE_CVTCOLOR_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    bufferRule,  // bufferRule: derives fields, sizes the buffer
    true,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::CropInput,  // input: input size from
    FusedImage::ResizeOutput,  // output: output size from
    FusedInputBytes::Rgb,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionRgbCropResizeCvtColorNormTensorOp::FusionRgbCropResizeCvtColorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbCropResizeCvtColorNormTensorOp, 110);

}  // namespace nyop
}  // namespace nyvex
