// op_fused_yuv_nv12_crop_cvtcolor_resize_norm_tensor.cpp - key 103: NV12 crop of the input, colour conversion, resize.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Crop,          FusedRecord::Resize,  FusedRecord::CvtColor,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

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
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV}));
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_YUV2BGR_NV12}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
}

const FusedSpec kSpec = {
    "nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR",  // name: name()
    YUV_NV12_CROP_CVTCOLOR_RESIZE_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedCropOfInputRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::BeforeBuild,  // clear: when the address list is emptied
    FusedValidFlag::OneBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::CropInput,  // input: input size from
    FusedImage::ResizeOutput,  // output: output size from
    FusedInputBytes::Nv12Unsigned,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionYuvCropCvtColorResizeNormTensorOp::FusionYuvCropCvtColorResizeNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCropCvtColorResizeNormTensorOp, 103);

}  // namespace nyop
}  // namespace nyvex
