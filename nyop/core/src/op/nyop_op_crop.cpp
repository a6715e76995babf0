// nyop_op_crop.cpp - CropOp: record, properties, bounds and evenness check, sizes.
#include "op/nyop_op_crop.h"

#include "op/nyop_op_factory.h"

#include "nyop_op_utils_format.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
const CodeMap kTileFormat{convertImageFormat2XIimgFormat, convertXIimgFormat2ImageFormat};
// I420 is refused silently; formats without a tile format are refused with the crop text.
const char* const kFormatUnsupported = "nyopCrop: image format %d is not supported for this op.";
const char* const kFormatUnreadable = "nyop: failed to get the image format %d.";

bool isYuvTile(int32_t tile) { return tile == _XI_TILE_YUV_NV12_TYPE_ || tile == _XI_TILE_YUV_I420_TYPE_; }
PixelLayout layoutOfTile(int32_t tile) { return isYuvTile(tile) ? PixelLayout::YUV420 : PixelLayout::RGB3; }
// Bitwise test, so negative odd values count as odd too: (-3 & 1) is 1.
bool odd(int32_t v) { return (v & 1) != 0; }
}  // namespace

// Binds the parameter record first and then the named properties that write into it.
CropOp::CropOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

// The one parameter block is imageCrop_ itself, so property writes land directly in the bytes that
// the config address list is built from.
void CropOp::initConfigSizeList() { opCfgSizeList_ = {OpCfg(&imageCrop_, sizeof(imageCrop_))}; }

// Each property name is bound by reference to one field of imageCrop_, so a successful set changes
// the record at once and a get reads the current field.
void CropOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    crop_para_t& c = imageCrop_;
    // The converter pair turns the caller's format value into the tile code kept in img_type,
    // which isYuvTile and layoutOfTile then test.
    kit.intCodeField("iimage_format", c.img_type, kTileFormat,
                     {noneOf({nyopIMG_YUV_I420}), nullptr, kFormatUnsupported, kFormatUnreadable});
    kit.intField("iimage_width", c.iimage_shape.width);
    kit.intField("iimage_height", c.iimage_shape.height);
    kit.intField("iimage_width_pitch", c.iimage_shape.w_pitch);
    kit.intField("iimage_height_pitch", c.iimage_shape.h_pitch);
    kit.intField("oimage_width", c.oimage_shape.width);
    kit.intField("oimage_height", c.oimage_shape.height);
    kit.intField("oimage_width_pitch", c.oimage_shape.w_pitch);
    kit.intField("oimage_height_pitch", c.oimage_shape.h_pitch);
    // crop_x and crop_y take any int here; whether the window fits is checked only in
    // paramsValidationCheck.
    kit.intField("crop_x", c.x);
    kit.intField("crop_y", c.y);
}

// Stops at the first broken rule and returns 1, else 0. For example, input width 1920 with x 1000
// and output width 1000 needs 2000 columns, so it is refused.
int CropOp::paramsValidationCheck() {
    const crop_para_t& c = imageCrop_;
    // 64-bit sums: x + width cannot wrap past the test.
    if (static_cast<int64_t>(c.iimage_shape.width) < static_cast<int64_t>(c.x) + c.oimage_shape.width ||
        static_cast<int64_t>(c.iimage_shape.height) < static_cast<int64_t>(c.y) + c.oimage_shape.height) {
        NYOP_LOG_ERROR(
            "nyop: crop params error - (x + width) and (y + height) should not larger than input image width and "
            "height.");
        return 1;
    }
    // 4:2:0 chroma covers 2x2 pixel blocks, so every size, pitch and offset must be even. For
    // example, x = 3 on an NV12 image returns 1.
    if (isYuvTile(c.img_type)) {
        const image_shape_layout_t& i = c.iimage_shape;
        const image_shape_layout_t& o = c.oimage_shape;
        if (odd(i.width) || odd(i.height) || odd(i.w_pitch) || odd(i.h_pitch) || odd(o.width) || odd(o.height) ||
            odd(o.w_pitch) || odd(o.h_pitch) || odd(c.x) || odd(c.y)) {
            NYOP_LOG_ERROR("nyop: yuv image size and crop size should be even number.");
            return 1;
        }
    }
    return 0;
}

// The check runs each time the list is requested, so a property changed after an earlier
// successful call is checked again.
std::vector<uint64_t> CropOp::getConfigAddressList() { return NYOP_CLASSIC_CONFIG_LIST(paramsValidationCheck() == 0); }

// Pitches are used only when both are positive, else width and height. For example, NV12 1920x1080
// with zero pitches gives 1920*1080*3/2 = 3110400 bytes.
uint32_t CropOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kInputSizeRangeMessage)) return kBadSize;
    const image_shape_layout_t& s = imageCrop_.iimage_shape;
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), layoutOfTile(imageCrop_.img_type));
}

uint32_t CropOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kOutputSizeRangeMessage)) return kBadSize;
    const image_shape_layout_t& s = imageCrop_.oimage_shape;
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), layoutOfTile(imageCrop_.img_type));
}

// Shapes always come out as 1x3xHxW from width and height, never from the pitches, whatever the
// format.
nybaseShape* CropOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    const image_shape_layout_t& s = imageCrop_.iimage_shape;
    return rebuildShapes(inputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

nybaseShape* CropOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    const image_shape_layout_t& s = imageCrop_.oimage_shape;
    return rebuildShapes(outputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

// Makes CropOp constructible through the op factory under nyopOP_CROP.
NYOP_REGISTER_OP(CropOp, nyopOP_CROP);

}  // namespace nyop
}  // namespace nyvex
