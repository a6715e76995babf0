// nyop_op_cvt_color.cpp - CvtColorOp: record, properties, format classes, sizes.
#include "op/nyop_op_cvt_color.h"

#include "op/nyop_op_factory.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
// Input and output format class of one conversion code, used to pick the pixel layout for sizing.
struct CodeClasses {
    uint16_t input;
    uint16_t output;
};

// Format classes of each conversion code 0..14 (2, COLOR_NO_CHANGE, is refused).
constexpr CodeClasses kCodeClasses[] = {
    {CvtColorOp::YUV, CvtColorOp::RGB},  {CvtColorOp::YUV, CvtColorOp::RGB},   {CvtColorOp::NONE, CvtColorOp::NONE},
    {CvtColorOp::RGB, CvtColorOp::RGB},  {CvtColorOp::RGB, CvtColorOp::RGB},   {CvtColorOp::RGB, CvtColorOp::RGB},
    {CvtColorOp::RGB, CvtColorOp::RGB},  {CvtColorOp::RGB, CvtColorOp::RGB},   {CvtColorOp::YUV, CvtColorOp::GRAY},
    {CvtColorOp::RGB, CvtColorOp::GRAY}, {CvtColorOp::RGB, CvtColorOp::GRAY},  {CvtColorOp::RGB, CvtColorOp::GRAY},
    {CvtColorOp::RGB, CvtColorOp::GRAY}, {CvtColorOp::RGB, CvtColorOp::YUV},   {CvtColorOp::RGB, CvtColorOp::YUV},
};
// Fails the build if a conversion code is added without a row, which would otherwise let
// setColorCvtCode read past the table.
static_assert(sizeof(kCodeClasses) / sizeof(kCodeClasses[0]) == COLOR_CVT_CODE_BUTT, "one entry per code");

// NONE only remains when no code has been set yet; it is sized like RGB at 3 bytes per pixel.
PixelLayout layoutOfClass(uint16_t type) {
    switch (type) {
        case CvtColorOp::YUV: return PixelLayout::YUV420;
        case CvtColorOp::GRAY: return PixelLayout::GRAY;
        default: return PixelLayout::RGB3;  // RGB and NONE
    }
}
}  // namespace

CvtColorOp::CvtColorOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

void CvtColorOp::initConfigSizeList() { opCfgSizeList_ = {OpCfg(&cvtColor_, sizeof(cvtColor_))}; }

// A refused code returns 1 and leaves all three fields unchanged. On success they move together;
// for example, code 8 gives a YUV input and a GRAY output.
int CvtColorOp::setColorCvtCode(int32_t code) {
    if (code < 0 || code >= COLOR_CVT_CODE_BUTT || code == COLOR_NO_CHANGE) return 1;
    cvtColor_.cvt_type = static_cast<ColorCvtCode_enum>(code);
    inputFormatType_ = kCodeClasses[code].input;
    outputFormatType_ = kCodeClasses[code].output;
    return 0;
}

void CvtColorOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    cvt_color_t& c = cvtColor_;
    kit.intField("iimage_width", c.iimage_width);
    kit.intField("iimage_height", c.iimage_height);
    kit.intField("iimage_width_pitch", c.iimage_width_pitch);
    kit.intField("iimage_height_pitch", c.iimage_height_pitch);
    // Set through setColorCvtCode rather than a plain field binding, so the format classes that
    // drive the sizes never go out of step with cvt_type.
    kit.intCustom(
        "color_cvt_code", [this](int32_t v) { return setColorCvtCode(v); },
        [this] { return static_cast<int32_t>(cvtColor_.cvt_type); });
    // Only color-space values between the two named bounds are accepted.
    kit.intField("color_space", c.color_space, inRange(COLOR_SPACE_BT709, COLOR_SPACE_BT601));
    kit.intField("oimage_width", c.oimage_width);
    kit.intField("oimage_height", c.oimage_height);
    kit.intField("oimage_width_pitch", c.oimage_width_pitch);
    kit.intField("oimage_height_pitch", c.oimage_height_pitch);
}

// No parameter check here; any accepted property values go straight into the list.
std::vector<uint64_t> CvtColorOp::getConfigAddressList() { return NYOP_CLASSIC_CONFIG_LIST(true); }

// Only the pitches count here, with no fallback to width and height. For example, a YUV input with
// pitches 1088x1920 needs 1920*1088*3/2 = 3133440 bytes, and a zero pitch gives 0.
uint32_t CvtColorOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return kBadSize;
    return imageSize(pitchDims(cvtColor_.iimage_height_pitch, cvtColor_.iimage_width_pitch),
                     layoutOfClass(inputFormatType_));
}

uint32_t CvtColorOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return kBadSize;
    return imageSize(pitchDims(cvtColor_.oimage_height_pitch, cvtColor_.oimage_width_pitch),
                     layoutOfClass(outputFormatType_));
}

// The shape uses width and height, not pitch, and always gives 3 channels whatever the format
// class.
nybaseShape* CvtColorOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    return rebuildShapes(inputShapes_, index,
                         [this](int) { return makeShape(3, cvtColor_.iimage_height, cvtColor_.iimage_width); });
}

nybaseShape* CvtColorOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    return rebuildShapes(outputShapes_, index,
                         [this](int) { return makeShape(3, cvtColor_.oimage_height, cvtColor_.oimage_width); });
}

NYOP_REGISTER_OP(CvtColorOp, nyopOP_CVT_COLOR);

}  // namespace nyop
}  // namespace nyvex
