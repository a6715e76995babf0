// op_fused_yuv_nv12_resize_cvtcolor_crop_norm_tensor.cpp - key 102: NV12 resize, colour conversion, crop of the resized image.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,        FusedRecord::CvtColor, FusedRecord::Crop,
                                FusedRecord::Normalization, FusedRecord::MeanStd,  FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12ResizeCropRows(kit, r, inRange(nyopRESIZE_NO_RESIZE, nyopRESIZE_BICUBIC_PILLOW)); }

// The crop window is tested against the resize output before any buffer is requested.
const FusedSpec kSpec = {
    "nyopYuvResizeCvtColorCropNormTensorOp",  // name: name()
    YUV_NV12_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_RESIZE_CVTCOLOR_CROP_NORM_TENSOR,  // opType: factory key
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

FusionYuvResizeCvtColorCropNormTensorOp::FusionYuvResizeCvtColorCropNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvResizeCvtColorCropNormTensorOp, 102);

}  // namespace nyop
}  // namespace nyvex
