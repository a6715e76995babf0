// op_fused_yuv_nv12_cvtcolor_resize_norm_tensor.cpp - key 101: NV12 colour conversion, then resize.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::Normalization,
                                FusedRecord::MeanStd, FusedRecord::ScaleFactor, FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedResizeCvtColorRows(kit, r); }

// The buffer holds the converted image at the resize output size.
const FusedSpec kSpec = {
    "nyopYuvCvtColorResizeNormTensor",  // name: name()
    YUV_NV12_CVTCOLOR_RESIZE_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedResizeOutputRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneAfterAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::ResizeOutput,  // output: output size from
    FusedInputBytes::Nv12Signed,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionYuvCvtColorResizeNormTensorOp::FusionYuvCvtColorResizeNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvCvtColorResizeNormTensorOp, 101);

}  // namespace nyop
}  // namespace nyvex
