// op_fused_yuv_nv12_cvtcolor_resize_crop_norm_tensor.cpp - key 104: NV12 colour conversion, resize, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12ResizeCropRows(kit, r, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV})); }

// The crop window is tested against the resize output before any buffer is requested.
const FusedSpec kSpec = {
    "nyopYuvCvtColorResizeCropNormTensorOp",  // name: name()
    YUV_NV12_CVTCOLOR_RESIZE_CROP_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_CROP_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedCropOfResizeRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::BeforeBuild,  // clear: when the address list is emptied
    FusedValidFlag::OneBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::CropOutput,  // output: output size from
    FusedInputBytes::Nv12Signed,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionYuvCvtColorResizeCropNormTensorOp::FusionYuvCvtColorResizeCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCvtColorResizeCropNormTensorOp, 104);

}  // namespace nyop
}  // namespace nyvex
