// nyop_op_scale.cpp - ScaleOp: record, element and per-output properties, sizes.
#include "op/nyop_op_scale.h"

#include "op/nyop_op_factory.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
// Logged when any resize type other than BILINEAR is set.
const char* const kResizeTypeRefused = "resize type %d is not supported. only BILINEAR is supported for this op.";
// The refused count is printed in place of %d.
const char* const kCountRefused = "scale op's output count %d is out of range [1,16].";
}  // namespace

ScaleOp::ScaleOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

void ScaleOp::initConfigSizeList() { opCfgSizeList_ = {OpCfg(&imageScale_, sizeof(imageScale_))}; }

// Counts outside 1..IMAGE_SCALE_MAX_OUTPUTS are refused and logged. The record field and
// outputCount_ are updated together.
int ScaleOp::setOutputCount(int32_t count) {
    if (count < 1 || count > IMAGE_SCALE_MAX_OUTPUTS) return PropertyKit::refuse(kCountRefused, count);
    imageScale_.oimage_cnt = count;
    outputCount_ = static_cast<uint32_t>(count);
    return 0;
}

void ScaleOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    image_scale_t& s = imageScale_;
    kit.intField("iimage_width", s.iimage_shape.width);
    kit.intField("iimage_height", s.iimage_shape.height);
    kit.intField("iimage_width_pitch", s.iimage_shape.w_pitch);
    kit.intField("iimage_height_pitch", s.iimage_shape.h_pitch);
    // Each name is bound to the same member across every entry of the oimage_shape array, so each
    // output has its own value.
    kit.intArrayField("oimage_width", s.oimage_shape, &yuv_nv12_shape_t::width);
    kit.intArrayField("oimage_height", s.oimage_shape, &yuv_nv12_shape_t::height);
    kit.intArrayField("oimage_width_pitch", s.oimage_shape, &yuv_nv12_shape_t::w_pitch);
    kit.intArrayField("oimage_height_pitch", s.oimage_shape, &yuv_nv12_shape_t::h_pitch);
    // BILINEAR is the only resize type accepted.
    kit.intField("resize_type", s.resize_type, oneOf({BILINEAR}), kResizeTypeRefused);
    kit.intCustom(
        "oimage_cnt", [this](int32_t v) { return setOutputCount(v); }, [this] { return imageScale_.oimage_cnt; });
}

std::vector<uint64_t> ScaleOp::getConfigAddressList() { return NYOP_CLASSIC_CONFIG_LIST(true); }

uint32_t ScaleOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kInputSizeRangeMessage)) return kBadSize;
    const yuv_nv12_shape_t& s = imageScale_.iimage_shape;
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), PixelLayout::YUV420);
}

// The index is checked against outputCount() before it picks an oimage_shape entry. For example,
// with 2 outputs, index 2 returns kBadSize.
uint32_t ScaleOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kOutputSizeRangeMessage)) return kBadSize;
    const yuv_nv12_shape_t& s = imageScale_.oimage_shape[index];
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), PixelLayout::YUV420);
}

nybaseShape* ScaleOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    const yuv_nv12_shape_t& s = imageScale_.iimage_shape;
    return rebuildShapes(inputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

nybaseShape* ScaleOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    // The builder receives the output number and reads that entry's size. Outputs are given 4
    // channels, while the input shape uses 3.
    return rebuildShapes(outputShapes_, index, [this](int n) {
        const yuv_nv12_shape_t& s = imageScale_.oimage_shape[n];
        return makeShape(4, s.height, s.width);
    });
}

// Registers ScaleOp with the factory under nyopOP_SCALE.
NYOP_REGISTER_OP(ScaleOp, nyopOP_SCALE);

}  // namespace nyop
}  // namespace nyvex
