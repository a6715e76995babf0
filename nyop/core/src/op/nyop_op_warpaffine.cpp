// nyop_op_warpaffine.cpp - WarpAffineOp: record, properties (int, double and
// uint8 stores), sizes.
#include "op/nyop_op_warpaffine.h"

#include "op/nyop_op_factory.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

WarpAffineOp::WarpAffineOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

void WarpAffineOp::initConfigSizeList() { opCfgSizeList_ = {OpCfg(&imageWarpaffine_, sizeof(imageWarpaffine_))}; }

void WarpAffineOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    image_warpaffine_para_t& w = imageWarpaffine_;
    // Each shape field is exposed under its own name; the width and pitch pairs let the pitch
    // differ from the visible size.
    kit.intField("iimage_width", w.iimage_shape.width);
    kit.intField("iimage_height", w.iimage_shape.height);
    kit.intField("iimage_width_pitch", w.iimage_shape.w_pitch);
    kit.intField("iimage_height_pitch", w.iimage_shape.h_pitch);
    kit.intField("oimage_width", w.oimage_shape.width);
    kit.intField("oimage_height", w.oimage_shape.height);
    kit.intField("oimage_width_pitch", w.oimage_shape.w_pitch);
    kit.intField("oimage_height_pitch", w.oimage_shape.h_pitch);
    const char* const matrixNames[6] = {"M0", "M1", "M2", "M3", "M4", "M5"};
    // Names M0 to M5 map in order onto M[0] to M[5] of the record, each held as a double.
    for (int k = 0; k < 6; ++k) kit.doubleField(matrixNames[k], w.M[k]);
    // flags and borderMode take any int value, with no range check.
    kit.intField("flags", w.flags, acceptAny());
    kit.intField("borderMode", w.borderMode, acceptAny());
    // Each border component is written as an 8-bit value but read back as an int.
    kit.u8SetIntGet("borderValue0", w.borderValue[0]);
    kit.u8SetIntGet("borderValue1", w.borderValue[1]);
    kit.u8SetIntGet("borderValue2", w.borderValue[2]);
}

std::vector<uint64_t> WarpAffineOp::getConfigAddressList() { return NYOP_CLASSIC_CONFIG_LIST(true); }

// The byte size comes from the pitches, not the visible width and height, laid out as YUV420. The
// index is not checked here.
uint32_t WarpAffineOp::inputSize(int) {
    return imageSize(pitchDims(imageWarpaffine_.iimage_shape.h_pitch, imageWarpaffine_.iimage_shape.w_pitch),
                     PixelLayout::YUV420);
}

uint32_t WarpAffineOp::outputSize(int) {
    return imageSize(pitchDims(imageWarpaffine_.oimage_shape.h_pitch, imageWarpaffine_.oimage_shape.w_pitch),
                     PixelLayout::YUV420);
}

// Unlike the byte sizes, the shape uses the visible height and width, as 3 x height x width.
nybaseShape* WarpAffineOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    const yuv_nv12_shape_t& s = imageWarpaffine_.iimage_shape;
    return rebuildShapes(inputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

nybaseShape* WarpAffineOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    const yuv_nv12_shape_t& s = imageWarpaffine_.oimage_shape;
    return rebuildShapes(outputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

NYOP_REGISTER_OP(WarpAffineOp, nyopOP_WARP_AFFINE);

}  // namespace nyop
}  // namespace nyvex
