// nyop_op_resize_copy_make_border.cpp - ResizeCopyMakeBorderOp: records,
// properties, inner-size derivation and check, sizes.
#include "op/nyop_op_resize_copy_make_border.h"

#include "op/nyop_op_factory.h"

#include <limits>

#include "op/nyop_op_props.h"

namespace nyvex {
namespace nyop {

namespace {
const char* const kResizeTypeRefused = "resize type %d is not supported.";
const char* const kFormatRefused =
    "iimage format %d is not supported. only support YUV_NV12 and BGR888 for this op.\n";
const char* const kPaddingTypeRefused = "Edge padding type %d is not supported.";

bool odd(int64_t v) { return (v & 1) != 0; }
// Keeps the inner sizes written to the int32 record fields in range, for example -5000000000
// becomes INT32_MIN.
int32_t clampToInt32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}
}  // namespace

ResizeCopyMakeBorderOp::ResizeCopyMakeBorderOp() {
    initConfigSizeList();
    propertiesSetterGetter();
}

// The outer output size is not a block; imageResize_ carries the inner resize size that
// paramsValidationCheck derives.
void ResizeCopyMakeBorderOp::initConfigSizeList() {
    opCfgSizeList_ = {OpCfg(&imageResize_, sizeof(imageResize_)), OpCfg(&edgePadding_, sizeof(edgePadding_)),
                      OpCfg(&iimageFormat_, sizeof(iimageFormat_))};
}

void ResizeCopyMakeBorderOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    image_resize_t& r = imageResize_;
    image_edge_padding_t& p = edgePadding_;
    kit.intField("iimage_width", r.iimage_width);
    kit.intField("iimage_height", r.iimage_height);
    kit.intField("iimage_width_pitch", r.iimage_width_pitch);
    kit.intField("iimage_height_pitch", r.iimage_height_pitch);
    // The outer output size goes to separate members, not to the record's oimage fields, which
    // paramsValidationCheck overwrites.
    kit.intField("oimage_width", oimageWidth_);
    kit.intField("oimage_height", oimageHeight_);
    // Resize types outside NO_RESIZE..BILINEAR_CV are refused with the type logged.
    kit.intField("resize_type", r.resize_type, inRange(NO_RESIZE, BILINEAR_CV), kResizeTypeRefused);
    // Only NV12 and BGR888 inputs pass.
    kit.intField("iimage_format", iimageFormat_, oneOf({YUV_NV12, BGR888}), kFormatRefused);
    // One byte per border channel value.
    kit.u8Field("padding0", p.padding_value_r);
    kit.u8Field("padding1", p.padding_value_g);
    kit.u8Field("padding2", p.padding_value_b);
    // Only padding types in the constant..reflect range pass.
    kit.intField("edge_padding_type", p.edge_padding_type, inRange(EDGE_PADDING_TYPE_CONSTANT, EDGE_PADDING_TYPE_REFLECT),
                 kPaddingTypeRefused);
    // A negative edge would make the inner area larger than the output: refused like any negative size.
    kit.intField("edge_top", p.edge_top);
    kit.intField("edge_bottom", p.edge_bottom);
    kit.intField("edge_left", p.edge_left);
    kit.intField("edge_right", p.edge_right);
}

// Derives the inner resize size from the outer size minus the edges, stores it in the record, then
// checks it. For example, 640x640 with top 80 and bottom 80 gives an inner size of 640 wide and
// 480 high.
int ResizeCopyMakeBorderOp::paramsValidationCheck() {
    image_resize_t& r = imageResize_;
    image_edge_padding_t& p = edgePadding_;
    // 64-bit: the edges cannot wrap the inner size back to a positive value.
    const int64_t innerWidth = static_cast<int64_t>(oimageWidth_) - p.edge_left - p.edge_right;
    const int64_t innerHeight = static_cast<int64_t>(oimageHeight_) - p.edge_top - p.edge_bottom;
    // Written before the check, so the log prints them and the record holds the clamped values
    // even when the call fails.
    r.oimage_width = clampToInt32(innerWidth);
    r.oimage_height = clampToInt32(innerHeight);
    if (innerHeight <= 0 || innerWidth <= 0) {
        NYOP_LOG_ERROR(
            "resizeCopyMakeBorderOp: the resize height %d, width %d is not supported. (output size - padding edges) "
            "should be positive.",
            r.oimage_height, r.oimage_width);
        return 1;
    }
    // Pitches equal the inner size, so the resized area is treated as tightly packed.
    r.oimage_height_pitch = static_cast<uint32_t>(innerHeight);
    r.oimage_width_pitch = static_cast<uint32_t>(innerWidth);
    // Both the input and the inner area must be even for YUV. For example, outer width 642 with
    // left 1 and right 0 gives 641 and is refused.
    if (isYuvFormat(iimageFormat_)) {
        if (odd(r.iimage_height) || odd(r.iimage_width) || odd(r.iimage_height_pitch) || odd(r.iimage_width_pitch)) {
            NYOP_LOG_ERROR("resizeCopyMakeBorderOp: input YUV image size should be even number.");
            return 1;
        }
        if (odd(innerHeight) || odd(innerWidth)) {
            NYOP_LOG_ERROR("resizeCopyMakeBorderOp: YUV image should resize to even height and width.");
            return 1;
        }
    }
    // The flag is derived rather than set, so it is 1 only when at least one edge is non-zero.
    p.edge_padding_flag = (p.edge_top != 0 || p.edge_bottom != 0 || p.edge_left != 0 || p.edge_right != 0) ? 1 : 0;
    return 0;
}

// Validation must run before the list is used, because it is what fills the inner size and the
// padding flag.
std::vector<uint64_t> ResizeCopyMakeBorderOp::getConfigAddressList() {
    return NYOP_CLASSIC_CONFIG_LIST(paramsValidationCheck() == 0);
}

uint32_t ResizeCopyMakeBorderOp::inputSize(int index) {
    if (!checkIndex(index, inputCount(), kInputSizeRangeMessage)) return kBadSize;
    const image_resize_t& r = imageResize_;
    return imageSize(pickDims(r.iimage_height, r.iimage_width, r.iimage_height_pitch, r.iimage_width_pitch),
                     layoutOfFormat(iimageFormat_));
}

// Output bytes come from the outer size with the input format's layout, with no pitch fallback.
uint32_t ResizeCopyMakeBorderOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kOutputSizeRangeMessage)) return kBadSize;
    return imageSize(pitchDims(oimageHeight_, oimageWidth_), layoutOfFormat(iimageFormat_));
}

nybaseShape* ResizeCopyMakeBorderOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) return nullptr;
    return rebuildShapes(inputShapes_, index,
                         [this](int) { return makeShape(3, imageResize_.iimage_height, imageResize_.iimage_width); });
}

nybaseShape* ResizeCopyMakeBorderOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) return nullptr;
    // The output shape uses the outer size including the border, not the inner resize size.
    return rebuildShapes(outputShapes_, index, [this](int) { return makeShape(3, oimageHeight_, oimageWidth_); });
}

// Registers the op with the factory under nyopOP_COPY_MAKE_BOARDER.
NYOP_REGISTER_OP(ResizeCopyMakeBorderOp, nyopOP_COPY_MAKE_BOARDER);

}  // namespace nyop
}  // namespace nyvex
