// nyop_op_batch_crop_resize.cpp - BatchCropResizeOp: records, scalar and
// per-rectangle properties, checks, sizes.
#include "op/nyop_op_batch_crop_resize.h"

#include "op/nyop_op_factory.h"

#include "nyop_op_utils_format.h"
#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
// Pairs the public-to-kernel and kernel-to-public converters for the format property. img_type
// therefore holds kernel tile codes, which is what isYuvTile compares against.
const CodeMap kTileFormat{convertImageFormat2XIimgFormat, convertXIimgFormat2ImageFormat};
// The interpolation mapping is one to one, so resize_type reads back exactly as it was set.
const CodeMap kInterpolation{convertResizeType2ImgInterpolate, convertImgInterpolate2ResizeType};
const char* const kFormatRefused = "image format %d is not supported for this op.";
const char* const kResizeTypeRefused = "resize type %d is not supported for this op.";
const char* const kCountRefused = "Failed to set crop number rect_num. %d is out of range [0,256).";

// Compares kernel tile codes, so it takes the stored img_type, not a public format value.
bool isYuvTile(int32_t tile) { return tile == _XI_TILE_YUV_NV12_TYPE_ || tile == _XI_TILE_YUV_I420_TYPE_; }
PixelLayout layoutOfTile(int32_t tile) { return isYuvTile(tile) ? PixelLayout::YUV420 : PixelLayout::RGB3; }
bool odd(int32_t v) { return (v & 1) != 0; }
// True if any dimension or pitch is odd.
bool oddShape(const image_shape_layout_t& s) { return odd(s.height) || odd(s.width) || odd(s.h_pitch) || odd(s.w_pitch); }
}  // namespace

// The record list is built before the properties are registered.
BatchCropResizeOp::BatchCropResizeOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

// The list holds the header record followed by one record per active rectangle. For example,
// crop_num 3 gives 4 records. It is rebuilt before each upload because crop_num can change.
void BatchCropResizeOp::initConfigSizeList() {
    opCfgSizeList_.clear();
    opCfgSizeList_.emplace_back(&imageBatchCropResize_, sizeof(imageBatchCropResize_));
    for (uint32_t k = 0; k < rectCount_; ++k) opCfgSizeList_.emplace_back(&rects_[k], sizeof(rect_t));
}

// 0 is accepted, and so is BATCH_CROP_RESIZE_MAX_RECTS itself. The kernel header's rect_num and
// rectCount_ are updated together so that the header and the record list agree.
int BatchCropResizeOp::setRectCount(int32_t count) {
    if (count < 0 || count > BATCH_CROP_RESIZE_MAX_RECTS) return PropertyKit::refuse(kCountRefused, count);
    imageBatchCropResize_.rect_num = static_cast<uint32_t>(count);
    rectCount_ = static_cast<uint32_t>(count);
    return 0;
}

void BatchCropResizeOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    batch_crop_resize_para_t& b = imageBatchCropResize_;
    kit.intField("iimage_width", b.iimage_shape.width, atLeast(0),
                 "Failed to set iimage_width. It should be positive integer.");
    kit.intField("iimage_height", b.iimage_shape.height, atLeast(0),
                 "Failed to set iimage_height. It should be positive integer.");
    kit.intField("iimage_width_pitch", b.iimage_shape.w_pitch, atLeast(0),
                 "Failed to set iimage_width_pitch. It should be positive integer.");
    kit.intField("iimage_height_pitch", b.iimage_shape.h_pitch, atLeast(0),
                 "Failed to set iimage_height_pitch. It should be positive integer.");
    kit.intField("oimage_width", b.oimage_shape.width, atLeast(0),
                 "Failed to set oimage_width. It should be positive integer.");
    kit.intField("oimage_height", b.oimage_shape.height, atLeast(0),
                 "Failed to set oimage_height. It should be positive integer.");
    kit.intField("oimage_width_pitch", b.oimage_shape.w_pitch, atLeast(0),
                 "Failed to set oimage_width_pitch. It should be positive integer.");
    kit.intField("oimage_height_pitch", b.oimage_shape.h_pitch, atLeast(0),
                 "Failed to set oimage_height_pitch. It should be positive integer.");
    // I420 is refused here even though the format table maps it.
    kit.intCodeField("iimage_format", b.img_type, kTileFormat,
                     {noneOf({nyopIMG_YUV_I420}), kFormatRefused, kFormatRefused, nullptr});
    // Admits the enum values from BILINEAR_PILLOW through BICUBIC_PILLOW, excluding LANCZOS_CV.
    kit.intCodeField("resize_type", b.method, kInterpolation,
                     {allOf(inRange(nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BICUBIC_PILLOW), noneOf({nyopRESIZE_LANCZOS_CV})), kResizeTypeRefused, kResizeTypeRefused,
                      nullptr});
    // A custom setter is used so that a count change also moves rectCount_. Without it, a plain
    // field write would change only rect_num.
    kit.intCustom(
        "crop_num", [this](int32_t v) { return setRectCount(v); },
        [this] { return static_cast<int32_t>(imageBatchCropResize_.rect_num); });
    // crop_x and crop_y are unchecked at set time. They are checked against the input size in
    // paramsValidationCheck.
    kit.intArrayField("crop_x", rects_, &rect_t::x);
    kit.intArrayField("crop_y", rects_, &rect_t::y);
    kit.intArrayField("crop_width", rects_, &rect_t::width, atLeast(1));
    kit.intArrayField("crop_height", rects_, &rect_t::height, atLeast(1));
}

int BatchCropResizeOp::paramsValidationCheck() {
    const image_shape_layout_t& in = imageBatchCropResize_.iimage_shape;
    // Every rectangle must lie inside the input (64-bit sums), or the kernel would read outside it.
    for (uint32_t k = 0; k < rectCount_; ++k) {
        const rect_t& r = rects_[k];
        // Example: with an input width of 1920, x = 1800 and width = 200 sum to 2000, so the
        // rectangle is refused.
        if (static_cast<int64_t>(in.width) < static_cast<int64_t>(r.x) + r.width ||
            static_cast<int64_t>(in.height) < static_cast<int64_t>(r.y) + r.height) {
            NYOP_LOG_ERROR(
                "Crop Rect Params Error: (x + width) and (y + height) should not large than input image width and "
                "height.");
            return 1;
        }
    }
    // The evenness rules below apply only to the NV12 and I420 tile codes.
    if (!isYuvTile(imageBatchCropResize_.img_type)) return 0;
    if (oddShape(in) || oddShape(imageBatchCropResize_.oimage_shape)) {
        NYOP_LOG_ERROR("Op params check failed: YUV image size should be even.");
        return 1;
    }
    // Example: x = 3 on an NV12 input is refused, even when the rectangle fits inside the image.
    for (uint32_t k = 0; k < rectCount_; ++k) {
        const rect_t& r = rects_[k];
        if (odd(r.x) || odd(r.y) || odd(r.width) || odd(r.height)) {
            NYOP_LOG_ERROR("Op params check failed: YUV image, crop coordinates and size should be even.");
            return 1;
        }
    }
    return 0;
}

// An empty list signals failure to updateStreamRecords. The record list is rebuilt after
// validation so that it matches the current crop_num.
std::vector<uint64_t> BatchCropResizeOp::getConfigAddressList() {
    if (paramsValidationCheck() != 0) return {};
    initConfigSizeList();
    return NYOP_CLASSIC_CONFIG_LIST(true);
}

// Both sizes use the layout derived from the input's img_type, so the output is sized in the
// input's pixel layout.
uint32_t BatchCropResizeOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kInputSizeRangeMessage)) return kBadSize;
    const image_shape_layout_t& s = imageBatchCropResize_.iimage_shape;
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), layoutOfTile(imageBatchCropResize_.img_type));
}

uint32_t BatchCropResizeOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kOutputSizeRangeMessage)) return kBadSize;
    const image_shape_layout_t& s = imageBatchCropResize_.oimage_shape;
    return imageSize(pickDims(s.height, s.width, s.h_pitch, s.w_pitch), layoutOfTile(imageBatchCropResize_.img_type));
}

nybaseShape* BatchCropResizeOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    const image_shape_layout_t& s = imageBatchCropResize_.iimage_shape;
    // The shape is remade from the current dimensions on each call, so the returned pointer
    // reflects the latest values.
    return rebuildShapes(inputShapes_, index, [&s](int) { return makeShape(3, s.height, s.width); });
}

nybaseShape* BatchCropResizeOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    const image_shape_layout_t& s = imageBatchCropResize_.oimage_shape;
    return rebuildShapes(outputShapes_, index, [&s](int) { return makeShape(4, s.height, s.width); });
}

// Registers the op under nyopOP_BATCH_CROP_RESIZE.
NYOP_REGISTER_OP(BatchCropResizeOp, nyopOP_BATCH_CROP_RESIZE);

}  // namespace nyop
}  // namespace nyvex
