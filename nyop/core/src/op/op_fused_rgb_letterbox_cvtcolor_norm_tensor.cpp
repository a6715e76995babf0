// op_fused_rgb_letterbox_cvtcolor_norm_tensor.cpp - key 111: RGB letterbox, then colour conversion.
#include "op/op_fused_ops.h"

#include "op/nyop_op_factory.h"

namespace nyvex {
namespace nyop {
namespace {

const FusedRecord kRecords[] = {FusedRecord::Resize,  FusedRecord::CvtColor,    FusedRecord::EdgePadding,
                                FusedRecord::Normalization, FusedRecord::MeanStd, FusedRecord::ScaleFactor,
                                FusedRecord::Tensorization, FusedRecord::Format};

// "oimage_width"/"oimage_height" are the letterbox output, borders included.
void properties(PropertyKit& kit, FusedRecords& r) {
    kit.intField("iimage_format", r.imageFormat_, oneOf({RGB_PLANAR, BGR_PLANAR, RGB888, BGR888}));
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV}));
    kit.intField("oimage_width", r.oimageWidth_);
    kit.intField("oimage_height", r.oimageHeight_);
    fusedPaddingRows(kit, r);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_NO_CHANGE, nyopCOLOR_BGR2RGB}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
    fusedTensorRow(kit, r, true);
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

const FusedSpec kSpec = {
    "nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR",  // name: name()
    RGB_LETTERBOX_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8,  // typeId: device kernel id
    nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR,  // opType: factory key
    kRecords,  // records: upload order
    fusedCount(kRecords),  // recordCount
    properties,  // properties: property table
    fusedLetterboxRule,  // bufferRule: derives fields, sizes the buffer
    true,  // formatGate: interleaved input only with bilinear resize
    FusedClear::AtUpload,  // clear: when the address list is emptied
    FusedValidFlag::OneBeforeAddressTest,  // validFlag: buffer valid flag
    FusedImage::ResizeInput,  // input: input size from
    FusedImage::Letterbox,  // output: output size from
    FusedInputBytes::Rgb,  // inputBytes: input byte rule
    false,  // plainInputIndexText: inputSize logs "nyop: index=..."
    false  // layoutBufferTexts: key 107's buffer texts
};

}  // namespace

FusionRgbLetterbox2CvtcolorNormTensorOp::FusionRgbLetterbox2CvtcolorNormTensorOp() : FusedOp(kSpec) {}

NYOP_REGISTER_OP(FusionRgbLetterbox2CvtcolorNormTensorOp, 111);

}  // namespace nyop
}  // namespace nyvex
