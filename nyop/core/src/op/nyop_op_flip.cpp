// nyop_op_flip.cpp - FlipOp: record, properties, sizes.
#include "op/nyop_op_flip.h"

#include "op/nyop_op_factory.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

FlipOp::FlipOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

// The single flip record is both the property target and the parameter block.
void FlipOp::initConfigSizeList() { opCfgSizeList_ = {OpCfg(&imageFlip_, sizeof(imageFlip_))}; }

void FlipOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    yuv_nv12_flip_t& f = imageFlip_;
    kit.intField("iimage_width", f.iimage_shape.width);
    kit.intField("iimage_height", f.iimage_shape.height);
    kit.intField("iimage_width_pitch", f.iimage_shape.w_pitch);
    kit.intField("iimage_height_pitch", f.iimage_shape.h_pitch);
    kit.intField("oimage_width", f.oimage_shape.width);
    kit.intField("oimage_height", f.oimage_shape.height);
    kit.intField("oimage_width_pitch", f.oimage_shape.w_pitch);
    kit.intField("oimage_height_pitch", f.oimage_shape.h_pitch);
    // Only direction values from the x-axis code to the both-axes code are accepted.
    kit.intField("direction", f.direction, inRange(nyopFLIP_X_AXIS, nyopFLIP_BOTH_AXES));
}

// No parameter check runs before the list is built.
std::vector<uint64_t> FlipOp::getConfigAddressList() { return NYOP_CLASSIC_CONFIG_LIST(true); }

// The index is ignored and not range-checked. The size is always 4:2:0 from the pitches; for
// example, 1280x720 pitches give 1382400 bytes.
uint32_t FlipOp::inputSize(int) {
    return imageSize(pitchDims(imageFlip_.iimage_shape.h_pitch, imageFlip_.iimage_shape.w_pitch),
                     PixelLayout::YUV420);
}

uint32_t FlipOp::outputSize(int) {
    return imageSize(pitchDims(imageFlip_.oimage_shape.h_pitch, imageFlip_.oimage_shape.w_pitch),
                     PixelLayout::YUV420);
}

// Unlike the sizes, the shapes check the index before building.
nybaseShape* FlipOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    const yuv_nv12_shape_t& s = imageFlip_.iimage_shape;
    return rebuildShapes(inputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

nybaseShape* FlipOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    const yuv_nv12_shape_t& s = imageFlip_.oimage_shape;
    return rebuildShapes(outputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

NYOP_REGISTER_OP(FlipOp, nyopOP_FLIP);

}  // namespace nyop
}  // namespace nyvex
