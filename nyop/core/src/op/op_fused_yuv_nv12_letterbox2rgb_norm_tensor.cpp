// op_fused_yuv_nv12_letterbox2rgb_norm_tensor.cpp - key 106: NV12 letterbox, then conversion to RGB.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization};

void properties(PropertyKit& kit, FusedRecords& r) { fusedNv12LetterboxRows(kit, r); }

const FusedSpec kSpec = {
    "nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR",  // name: name()
    YUV_NV12_LETTERBOX_2RGB_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedLetterboxRule,  // bufferRule: derives fields, sizes the buffer
    false,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::Letterbox,  // output: output size from
    FusedInputBytes::Nv12Signed,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionYuvLetterbox2RgbNormTensorOp::FusionYuvLetterbox2RgbNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionYuvLetterbox2RgbNormTensorOp, 106);

}  // namespace nyop
}  // namespace nyvex
