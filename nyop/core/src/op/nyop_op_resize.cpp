// nyop_op_resize.cpp - ResizeOp: records, properties, format-pair check, sizes.
#include "op/nyop_op_resize.h"

#include "op/nyop_op_factory.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
// The refused resize type is printed in place of %d.
const char* const kResizeTypeRefused = "resize type %d is not supported for this op.";

// Format pairs the resize kernel runs.
bool formatPairSupported(int in, int out) {
    // Allowed pairs per input format. For example, NV12 to RGB_PLANAR passes, but RGB_PLANAR to
    // NV12 and any unknown input format are refused.
    switch (in) {
        case YUV_NV12: return out == YUV_NV12 || out == RGB_PLANAR;
        case YUV_I420: return out == YUV_I420;
        case RGB_PLANAR: return out == RGB_PLANAR;
        case RGB888: return out == RGB888 || out == RGB_PLANAR;
        default: return false;
    }
}
}  // namespace

ResizeOp::ResizeOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

void ResizeOp::initConfigSizeList() {
    // Three blocks: the resize record, then the input format, then the output format; the two
    // formats are kept outside image_resize_t.
    opCfgSizeList_ = {OpCfg(&imageResize_, sizeof(imageResize_)), OpCfg(&iimageFormat_, sizeof(iimageFormat_)),
                      OpCfg(&oimageFormat_, sizeof(oimageFormat_))};
}

void ResizeOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    kit.intField("iimage_width", imageResize_.iimage_width);
    kit.intField("iimage_height", imageResize_.iimage_height);
    kit.intField("iimage_width_pitch", imageResize_.iimage_width_pitch);
    kit.intField("iimage_height_pitch", imageResize_.iimage_height_pitch);
    kit.intField("oimage_width", imageResize_.oimage_width);
    kit.intField("oimage_height", imageResize_.oimage_height);
    kit.intField("oimage_width_pitch", imageResize_.oimage_width_pitch);
    kit.intField("oimage_height_pitch", imageResize_.oimage_height_pitch);
    // Only the six listed resize types are accepted; others are refused with the type logged.
    kit.intField("resize_type", imageResize_.resize_type,
                 oneOf({nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV, nyopRESIZE_LANCZOS_PILLOW,
                        nyopRESIZE_BOX_PILLOW, nyopRESIZE_HAMMING_PILLOW, nyopRESIZE_BICUBIC_PILLOW}),
                 kResizeTypeRefused);
    // Each format is range-checked on its own here; whether the pair is allowed is checked only
    // when the config list is built.
    kit.intField("iimage_format", iimageFormat_, inRange(nyopIMG_YUV_NV12, nyopIMG_BGR888));
    kit.intField("oimage_format", oimageFormat_, inRange(nyopIMG_YUV_NV12, nyopIMG_BGR888));
}

// Checks only the format pair; sizes and pitches are not checked.
int ResizeOp::paramsValidationCheck() {
    if (!formatPairSupported(iimageFormat_, oimageFormat_)) {
        NYOP_LOG_ERROR("nyopResize op: input format %d -> output format %d is not supported.",
                       static_cast<int>(iimageFormat_), static_cast<int>(oimageFormat_));
        return 1;
    }
    return 0;
}

std::vector<uint64_t> ResizeOp::getConfigAddressList() {
    return NYOP_CLASSIC_CONFIG_LIST(paramsValidationCheck() == 0);
}

// Pitches are used when both are positive, else width and height, with the layout taken from the
// input format.
uint32_t ResizeOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kInputSizeRangeMessage)) return kBadSize;
    const image_resize_t& r = imageResize_;
    return imageSize(pickDims(r.iimage_height, r.iimage_width, r.iimage_height_pitch, r.iimage_width_pitch),
                     layoutOfFormat(iimageFormat_));
}

uint32_t ResizeOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kOutputSizeRangeMessage)) return kBadSize;
    const image_resize_t& r = imageResize_;
    return imageSize(pickDims(r.oimage_height, r.oimage_width, r.oimage_height_pitch, r.oimage_width_pitch),
                     layoutOfFormat(oimageFormat_));
}

// The shape comes from width and height with a fixed 3 channels.
nybaseShape* ResizeOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    return rebuildShapes(inputShapes_, index,
                         [this](int) { return makeShape(3, imageResize_.iimage_height, imageResize_.iimage_width); });
}

nybaseShape* ResizeOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    return rebuildShapes(outputShapes_, index,
                         [this](int) { return makeShape(3, imageResize_.oimage_height, imageResize_.oimage_width); });
}

// Registers ResizeOp with the factory under nyopOP_RESIZE.
NYOP_REGISTER_OP(ResizeOp, nyopOP_RESIZE);

}  // namespace nyop
}  // namespace nyvex
