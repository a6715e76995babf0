// nyop_op_oneshot.cpp - one-shot image calls. Each call checks its arguments,
// then runs one shared sequence driven by its own table: create the op, set
// its attributes in table order, bind it to the current device, execute it on
// the caller's buffers and destroy it.
#include "nyop_op_oneshot.h"

#include <cstdint>
#include <vector>

#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "nyop_log.h"
#include "nyop_op_operate.h"
#include "nyop_op_utils_format.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

namespace {

// One attribute setting of a call: INT or UINT_8 or DOUBLE, element or array.
struct AttrSetting {
    // Every setting built in this file points at a string literal, so the name stays valid for the
    // whole sequence without being copied.
    const char* name;
    nyopDataType type;
    nyopParamType shape;
    // Holds the value for both INT and UINT_8 settings; a UINT_8 byte is widened into it, and
    // setAttr passes it unchanged for either type.
    int32_t intValue;
    // Read only when type is DOUBLE; the int helpers leave it at 0.0.
    double doubleValue;
    // Element position, read only when shape is nyopPARAM_ARRAY; element settings leave it 0.
    int index;
};

AttrSetting intAttr(const char* name, int32_t value) {
    return {name, nyopDT_INT, nyopPARAM_ELEMENT, value, 0.0, 0};
}
AttrSetting u8Attr(const char* name, uint8_t value) {
    return {name, nyopDT_UINT_8, nyopPARAM_ELEMENT, value, 0.0, 0};
}
AttrSetting doubleAttr(const char* name, double value) {
    return {name, nyopDT_DOUBLE, nyopPARAM_ELEMENT, 0, value, 0};
}
// Used for per-element settings such as crop_x[i] or oimage_width[i]; the same name repeats once
// per index.
AttrSetting intArrayAttr(const char* name, int32_t value, int index) {
    return {name, nyopDT_INT, nyopPARAM_ARRAY, value, 0.0, index};
}

// The four size attributes of an image description, prefix "i" or "o".
void addImageSize(std::vector<AttrSetting>& attrs, bool input, const nyopImageDesc& d) {
    // The four entries are pushed in the fixed order width, height, width pitch, height pitch. For
    // example, an input 1920x1080 with pitches 1920 and 1088 adds iimage_width=1920,
    // iimage_height=1080, iimage_width_pitch=1920, iimage_height_pitch=1088.
    attrs.push_back(intAttr(input ? "iimage_width" : "oimage_width", d.imageWidth));
    attrs.push_back(intAttr(input ? "iimage_height" : "oimage_height", d.imageHeight));
    attrs.push_back(intAttr(input ? "iimage_width_pitch" : "oimage_width_pitch", d.imageWidthPitch));
    attrs.push_back(intAttr(input ? "iimage_height_pitch" : "oimage_height_pitch", d.imageHeightPitch));
}

// The same four as elements of an indexed attribute.
void addImageSizeAt(std::vector<AttrSetting>& attrs, const nyopImageDesc& d, int index) {
    // Always uses the "oimage" names, since only nyopScale calls this, with one group of four per
    // output index.
    attrs.push_back(intArrayAttr("oimage_width", d.imageWidth, index));
    attrs.push_back(intArrayAttr("oimage_height", d.imageHeight, index));
    attrs.push_back(intArrayAttr("oimage_width_pitch", d.imageWidthPitch, index));
    attrs.push_back(intArrayAttr("oimage_height_pitch", d.imageHeightPitch, index));
}

// Picks the argument list from the setting's type and shape. DOUBLE passes doubleValue whatever
// the shape. An INT array passes intValue followed by index. Any other setting passes intValue
// alone.
nyopErr setAttr(nyopOp* op, const AttrSetting& a) {
    if (a.type == nyopDT_DOUBLE) return ::nyopSetOpAttr(op, a.name, a.type, a.shape, a.doubleValue);
    if (a.shape == nyopPARAM_ARRAY) return ::nyopSetOpAttr(op, a.name, a.type, a.shape, a.intValue, a.index);
    return ::nyopSetOpAttr(op, a.name, a.type, a.shape, a.intValue);
}

// What differs between the calls in the shared sequence.
struct OneShotCall {
    const char* function;        // name logged with the sequence's messages
    // The op type handed to nyopCreateOp.
    nyopOpType key;
    const char* createFailed;    // with the creation result
    const char* executeFailed;   // with the execution result
    bool deviceBeforeCreate;     // nyopCrop queries the device before creating the op
    bool executeFailureIsOperationFailed;  // nyopWarpAffine answers 200012 for any execution failure
};

// The two texts differ only in wording; each call's table picks one for its execution failures.
const char* const kExecuteShort = "nyop: failed to executeOpInstruction. Error code is [%d].\n ";
const char* const kExecuteLong = "nyop: failed to execute Op Instruction. Error code is [%d].\n ";
const char* const kDeviceFailed = "nyop: failed to get device for op execute. Error code is [%d].\n ";

// Logs at ERROR level in the OP category under the caller's function name, so a failure in the
// shared sequence is reported as the public call that ran it.
#define ONESHOT_LOG_ERROR(function, ...) \
    ::nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, (function), __FILE__, static_cast<uint32_t>(__LINE__), __VA_ARGS__)

// Destroys the op exactly once, whichever way the sequence ends.
class OpGuard {
public:
    OpGuard() = default;
    // Runs on every return from runOneShot after the guard exists, including a failed creation and
    // a refused attribute. No exit path needs its own destroy call.
    ~OpGuard() { (void)::nyopDestroyOp(op_); }
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;
    // Hands nyopCreateOp the guard's own pointer slot, so the created op is owned by the guard as
    // soon as it is written.
    nyopOp** slot() { return &op_; }
    nyopOp* get() const { return op_; }

private:
    nyopOp* op_ = nullptr;
};

// outputs is taken by value and moved into the execution, so callers can pass a built list with
// std::move. The single input handle becomes a one-element address list.
nyopErr runOneShot(const OneShotCall& call, const std::vector<AttrSetting>& attrs, nybaseDataHandle input,
                   std::vector<uint64_t> outputs) {
    // Starts at 0 but is always overwritten by nybaseGetDevice before setDeviceId reads it, on
    // whichever of the two paths the table selects.
    uint32_t device = 0;
    if (call.deviceBeforeCreate) {
        nybaseErr err = nybaseGetDevice(&device);
        if (err != 0) {
            ONESHOT_LOG_ERROR(call.function, kDeviceFailed, static_cast<int>(err));
            return nyopER_OPERATION_FAILED;
        }
    }
    OpGuard op;
    nyopErr ret = ::nyopCreateOp(call.key, op.slot());
    // ptr_ is dereferenced by setDeviceId, the size check and the execution, so a created op
    // without ptr_ counts as a creation failure.
    if (ret != nyopER_SUCCESS || op.get() == nullptr || op.get()->ptr_ == nullptr) {
        ONESHOT_LOG_ERROR(call.function, call.createFailed, static_cast<int>(ret));
        return nyopER_OPERATION_FAILED;
    }
    // Settings are applied in the order the calling function pushed them. The first refusal stops
    // the sequence with nyopER_INVALID_PARAM and no log line from here, and the guard then
    // destroys the op.
    for (const AttrSetting& a : attrs) {
        if (setAttr(op.get(), a) != nyopER_SUCCESS) return nyopER_INVALID_PARAM;
    }
    // Either the earlier query has already filled device, or this one fills it after the
    // attributes are set; the table's flag ensures exactly one of the two runs.
    if (!call.deviceBeforeCreate) {
        nybaseErr err = nybaseGetDevice(&device);
        if (err != 0) {
            ONESHOT_LOG_ERROR(call.function, kDeviceFailed, static_cast<int>(err));
            return nyopER_OPERATION_FAILED;
        }
    }
    // Binding the device comes after every attribute and before the size check and execution.
    op.get()->ptr_->setDeviceId(device);
    // Sizes the op cannot compute are a refused geometry, like a refused
    // attribute; bare addresses tell no buffer size to hold them to.
    if (nyopCheckRunSizes(op.get()->ptr_, nullptr, nullptr) != nyopER_SUCCESS) return nyopER_INVALID_PARAM;
    // The input handle travels as its raw address, like each output.
    std::vector<uint64_t> inputs{reinterpret_cast<uint64_t>(input)};
    ret = nyopExecuteOpInstruction(op.get()->ptr_, std::move(inputs), std::move(outputs));
    // The error is logged for every call. Only a table with executeFailureIsOperationFailed
    // replaces it with nyopER_OPERATION_FAILED; the others return the execution's own code.
    if (ret != nyopER_SUCCESS) {
        ONESHOT_LOG_ERROR(call.function, call.executeFailed, static_cast<int>(ret));
        if (call.executeFailureIsOperationFailed) return nyopER_OPERATION_FAILED;
    }
    return ret;
}

// Turns a caller's handle into the 64-bit address form the instruction's lists carry.
uint64_t addressOf(nybaseDataHandle handle) { return reinterpret_cast<uint64_t>(handle); }

// x + width <= limit, in 64 bits.
bool fitsInside(int32_t start, int32_t length, int32_t limit) {
    // The sum is formed in 64 bits so a large start cannot wrap. For example, start 100 with
    // length 200 against limit 300 gives 300 <= 300, which fits. Start INT32_MAX with length 1
    // gives 2147483648, which is above any int32 limit.
    return static_cast<int64_t>(start) + length <= static_cast<int64_t>(limit);
}

}  // namespace

// Only the handles are checked here; sizes, formats and resizeType go to the op as eleven
// attributes for it to accept or refuse.
nyopErr nyopResize(nyopResizeType resizeType, nyopImageDesc in, nybaseDataHandle inputHandle, nyopImageDesc out,
                   nybaseDataHandle outputHandle) {
    if (inputHandle == nullptr || outputHandle == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty.");
        return nyopER_INVALID_PARAM;
    }
    // Built once on the first call and shared by later calls; __func__ makes the logged name
    // "nyopResize".
    static const OneShotCall call{__func__, nyopOP_RESIZE,
                                  "nyop: failed to create Resize op. Error code is [%d].\n ", kExecuteShort, false,
                                  false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    attrs.push_back(intAttr("iimage_format", in.imageFormat));
    addImageSize(attrs, false, out);
    attrs.push_back(intAttr("oimage_format", out.imageFormat));
    attrs.push_back(intAttr("resize_type", resizeType));
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

// The checks run in a fixed order: handles, rectangle pointer, matching formats, then bounds. Only
// after all of them pass is the op created.
nyopErr nyopCrop(nyopCropRect* cropRect, nyopImageDesc in, nybaseDataHandle inputHandle, nyopImageDesc out,
                 nybaseDataHandle outputHandle) {
    if (inputHandle == nullptr || outputHandle == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty.");
        return nyopER_INVALID_PARAM;
    }
    if (cropRect == nullptr) {
        NYOP_LOG_ERROR("cropRect param is empty.");
        return nyopER_INVALID_PARAM;
    }
    if (in.imageFormat != out.imageFormat) {
        NYOP_LOG_ERROR("input image format %d and output image format %d should be the same.",
                       static_cast<int>(in.imageFormat), static_cast<int>(out.imageFormat));
        return nyopER_INVALID_PARAM;
    }
    // A mismatch is only warned about. The rectangle's width and height are never sent to the op,
    // which takes the output size from out's attributes.
    if (cropRect->width != out.imageWidth || cropRect->height != out.imageHeight) {
        NYOP_LOG_WARN(
            "crop rect width/height is not the same with width/height in outputImageDesc. Use values in "
            "outputImageDesc.");
    }
    // The bounds use the rectangle's own width and height, not out's. For example, start_x 600
    // with width 100 on a 640-wide input gives 700 > 640 and is refused.
    if (!fitsInside(cropRect->start_x, cropRect->width, in.imageWidth) ||
        !fitsInside(cropRect->start_y, cropRect->height, in.imageHeight)) {
        NYOP_LOG_ERROR(
            "nyop: crop params error - (x + width) and (y + height) should not large than input image width and "
            "height.");
        return nyopER_INVALID_PARAM;
    }
    // Crop is the only table here with deviceBeforeCreate set, so a device failure returns before
    // any op exists.
    static const OneShotCall call{__func__, nyopOP_CROP, "nyop: failed to create crop op. Error code is [%d].\n ",
                                  kExecuteLong, true, false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    attrs.push_back(intAttr("iimage_format", in.imageFormat));
    // Only the origin is set; the cut size comes from the output description pushed after it.
    attrs.push_back(intAttr("crop_x", cropRect->start_x));
    attrs.push_back(intAttr("crop_y", cropRect->start_y));
    addImageSize(attrs, false, out);
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

nyopErr nyopYuvFlip(nyopFlipType flipType, nyopImageDesc in, nybaseDataHandle inputHandle, nyopImageDesc out,
                    nybaseDataHandle outputHandle) {
    if (inputHandle == nullptr || outputHandle == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty");
        return nyopER_INVALID_PARAM;
    }
    // Any flip type other than the two axes is refused before an op is created.
    if (flipType != nyopFLIP_X_AXIS && flipType != nyopFLIP_Y_AXIS) {
        NYOP_LOG_ERROR("this flipType is not currently supported");
        return nyopER_INVALID_PARAM;
    }
    static const OneShotCall call{__func__, nyopOP_FLIP,
                                  "nyop: failed to create YuvFlip op. Error code is [%d].\n ", kExecuteShort, false,
                                  false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    addImageSize(attrs, false, out);
    // The enum travels as a plain INT value.
    attrs.push_back(intAttr("direction", flipType));
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

nyopErr nyopWarpAffine(nyopAffineMatrix* affineMatrix, nyopWarpAffineMode warpAffineMode, nyopPaddingType borderMode,
                       nyopPaddingValues* borderValues, nyopImageDesc in, nybaseDataHandle inputHandle,
                       nyopImageDesc out, nybaseDataHandle outputHandle) {
    // The first log text names only the handles, but a null matrix is refused through the same
    // branch.
    if (inputHandle == nullptr || outputHandle == nullptr || affineMatrix == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty");
        return nyopER_INVALID_PARAM;
    }
    if (borderValues == nullptr) {
        NYOP_LOG_ERROR("borderValues param is empty.");
        return nyopER_INVALID_PARAM;
    }
    if (warpAffineMode < 0 || warpAffineMode > nyopWARP_AFFINE_MODE_BUTT) {
        NYOP_LOG_ERROR("warpAffineMode is invalid");
        return nyopER_INVALID_PARAM;
    }
    if (borderMode < 0 || borderMode > nyopEDGE_PADDING_TYPE_BUTT) {
        NYOP_LOG_ERROR("borderMode is invalid");
        return nyopER_INVALID_PARAM;
    }
    // The last flag is set, so any execution failure returns nyopER_OPERATION_FAILED instead of
    // the execution's code.
    static const OneShotCall call{__func__, nyopOP_WARP_AFFINE,
                                  "nyop: failed to create warpAffine op. Error code is [%d].\n ", kExecuteShort, false,
                                  true};
    static const char* const matrixNames[6] = {"M0", "M1", "M2", "M3", "M4", "M5"};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    addImageSize(attrs, false, out);
    // The six matrix entries go in index order, matrix[0] as M0 through matrix[5] as M5, each as a
    // DOUBLE element.
    for (int k = 0; k < 6; ++k) attrs.push_back(doubleAttr(matrixNames[k], affineMatrix->matrix[k]));
    attrs.push_back(intAttr("flags", warpAffineMode));
    attrs.push_back(intAttr("borderMode", borderMode));
    // Only the first three padding values are sent, each narrowed to UINT_8.
    attrs.push_back(u8Attr("borderValue0", borderValues->value[0]));
    attrs.push_back(u8Attr("borderValue1", borderValues->value[1]));
    attrs.push_back(u8Attr("borderValue2", borderValues->value[2]));
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

nyopErr nyopCvtColor(nyopColorCvtCode cvtType, nyopColorSpace cvtColorSpace, nyopImageDesc in,
                     nybaseDataHandle inputHandle, nyopImageDesc out, nybaseDataHandle outputHandle) {
    if (inputHandle == nullptr || outputHandle == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty.");
        return nyopER_INVALID_PARAM;
    }
    // The conversion code must agree with both formats, as judged by validateColorCvtType; a false
    // result refuses the call before an op is made.
    if (!validateColorCvtType(cvtType, in.imageFormat, out.imageFormat)) {
        NYOP_LOG_ERROR("color cvt type %d could not convert image from input format %d to output format %d.",
                       static_cast<int>(cvtType), static_cast<int>(in.imageFormat), static_cast<int>(out.imageFormat));
        return nyopER_INVALID_PARAM;
    }
    // All four sizes must match exactly. For example, equal 640x480 images whose width pitches are
    // 640 and 704 are refused.
    if (in.imageHeight != out.imageHeight || in.imageWidth != out.imageWidth ||
        in.imageHeightPitch != out.imageHeightPitch || in.imageWidthPitch != out.imageWidthPitch) {
        NYOP_LOG_ERROR("input image and output image should be of same size.");
        return nyopER_INVALID_PARAM;
    }
    static const OneShotCall call{__func__, nyopOP_CVT_COLOR,
                                  "nyop: failed to create cvt color op. Error code is [%d].\n ", kExecuteLong, false,
                                  false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    attrs.push_back(intAttr("color_cvt_code", cvtType));
    attrs.push_back(intAttr("color_space", cvtColorSpace));
    addImageSize(attrs, false, out);
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

nyopErr nyopResizeCopyMakeBorder(nyopResizeType resizeType, nyopPaddingType paddingType,
                                 nyopPaddingValues* paddingValues, nyopPaddingEdges* paddingEdges, nyopImageDesc in,
                                 nybaseDataHandle inputHandle, nyopImageDesc out, nybaseDataHandle outputHandle) {
    if (paddingValues == nullptr || paddingEdges == nullptr || inputHandle == nullptr || outputHandle == nullptr) {
        NYOP_LOG_ERROR("nyopResizeCopyMakeBorder: nullptr param(s) is not supported.");
        return nyopER_INVALID_PARAM;
    }
    // A pitch is accepted only when it is 0 or equals its dimension. For example, a width of 640
    // allows a width pitch of 0 or 640, while 704 is refused.
    if (!(out.imageHeightPitch == 0 || out.imageHeightPitch == out.imageHeight) ||
        !(out.imageWidthPitch == 0 || out.imageWidthPitch == out.imageWidth)) {
        NYOP_LOG_ERROR(
            "nyopResizeCopyMakeBorder: not support extra pitch align for output. recommend set same values as width "
            "and height.");
        return nyopER_INVALID_PARAM;
    }
    // Both sides must use the same format, and it must be NV12 or BGR888.
    const bool formatOk = (in.imageFormat == nyopIMG_YUV_NV12 || in.imageFormat == nyopIMG_BGR888) &&
                          in.imageFormat == out.imageFormat;
    if (!formatOk) {
        NYOP_LOG_ERROR(
            "nyopResizeCopyMakeBorder: only support YUV_NV12 and BGR888. Also input image format %d and output image "
            "format %d should be same.",
            static_cast<int>(in.imageFormat), static_cast<int>(out.imageFormat));
        return nyopER_INVALID_PARAM;
    }
    static const OneShotCall call{__func__, nyopOP_COPY_MAKE_BOARDER,
                                  "nyop: failed to create resize copy make border op. Error code is [%d].\n ",
                                  kExecuteLong, false, false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    attrs.push_back(intAttr("iimage_format", in.imageFormat));
    attrs.push_back(intAttr("resize_type", resizeType));
    attrs.push_back(intAttr("edge_padding_type", paddingType));
    attrs.push_back(u8Attr("padding0", paddingValues->value[0]));
    attrs.push_back(u8Attr("padding1", paddingValues->value[1]));
    attrs.push_back(u8Attr("padding2", paddingValues->value[2]));
    // The edges travel as ints: an edge above INT32_MAX arrives negative and is refused.
    attrs.push_back(intAttr("edge_top", static_cast<int32_t>(paddingEdges->edgeTop)));
    attrs.push_back(intAttr("edge_bottom", static_cast<int32_t>(paddingEdges->edgeBottom)));
    attrs.push_back(intAttr("edge_left", static_cast<int32_t>(paddingEdges->edgeLeft)));
    attrs.push_back(intAttr("edge_right", static_cast<int32_t>(paddingEdges->edgeRight)));
    // Output pitches and format are not sent; only the width and height go after the edges.
    attrs.push_back(intAttr("oimage_width", out.imageWidth));
    attrs.push_back(intAttr("oimage_height", out.imageHeight));
    return runOneShot(call, attrs, inputHandle, {addressOf(outputHandle)});
}

nyopErr nyopBatchCropResize(nyopCropRect* cropRects, int cropNum, nyopResizeType resizeType, nyopImageDesc in,
                            nybaseDataHandle inputHandle, nyopImageDesc out, nybaseDataHandle* outputHandles) {
    if (inputHandle == nullptr || outputHandles == nullptr) {
        NYOP_LOG_ERROR("inputHandle or outputHandle is empty.");
        return nyopER_INVALID_PARAM;
    }
    const char* const countRefused = "cropNum %d should be positive integer(>0) and not large than 256.";
    // A count above the limit is refused before the caller's arrays are read; a count
    // below 1 reads nothing and is refused in its place after the rectangle check.
    if (cropNum > BATCH_CROP_RESIZE_MAX_RECTS) {
        // A count over the limit stops the call here, before outputHandles or cropRects is
        // indexed.
        NYOP_LOG_ERROR(countRefused, cropNum);
        return nyopER_INVALID_PARAM;
    }
    std::vector<uint64_t> outputs;
    // Reserving only for a positive count avoids converting a negative int to a huge size_t.
    if (cropNum > 0) outputs.reserve(static_cast<size_t>(cropNum));
    // Every output handle is checked before cropRects is looked at, so a null handle is reported
    // even when cropRects is also null.
    for (int i = 0; i < cropNum; ++i) {
        if (outputHandles[i] == nullptr) {
            NYOP_LOG_ERROR("nyopBatchCropResize: some outputHandle param is nullptr.");
            return nyopER_INVALID_PARAM;
        }
        outputs.push_back(addressOf(outputHandles[i]));
    }
    if (cropRects == nullptr) {
        NYOP_LOG_ERROR("cropRect param is empty.");
        return nyopER_INVALID_PARAM;
    }
    // This is reached with a count of 0 or less only after the null checks, because the loops
    // above ran zero times.
    if (cropNum < 1) {
        NYOP_LOG_ERROR(countRefused, cropNum);
        return nyopER_INVALID_PARAM;
    }
    // Each rectangle must fit in the input. The first one that does not refuses the whole batch,
    // and no op is created.
    for (int i = 0; i < cropNum; ++i) {
        const nyopCropRect& r = cropRects[i];
        if (!fitsInside(r.start_x, r.width, in.imageWidth) || !fitsInside(r.start_y, r.height, in.imageHeight)) {
            NYOP_LOG_ERROR(
                "Crop Rect Params Error: (x + width) and (y + height) should not large than input image width and "
                "height.");
            return nyopER_INVALID_PARAM;
        }
    }
    if (out.imageFormat != in.imageFormat) {
        NYOP_LOG_ERROR(
            "output image format should be same as the input image format: [%d vs. %d]. Supported format: YUV NV12, "
            "RGB888, RGB Planar.",
            static_cast<int>(out.imageFormat), static_cast<int>(in.imageFormat));
        return nyopER_INVALID_PARAM;
    }
    static const OneShotCall call{__func__, nyopOP_BATCH_CROP_RESIZE,
                                  "nyop: failed to create batch crop resize op. Error code is [%d].\n ", kExecuteLong,
                                  false, false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    attrs.push_back(intAttr("iimage_format", in.imageFormat));
    attrs.push_back(intAttr("crop_num", cropNum));
    // Each rectangle adds four indexed settings. With cropNum 3, that is twelve entries, and 23
    // settings in all with the sizes, format, count and resize type.
    for (int i = 0; i < cropNum; ++i) {
        attrs.push_back(intArrayAttr("crop_x", cropRects[i].start_x, i));
        attrs.push_back(intArrayAttr("crop_y", cropRects[i].start_y, i));
        attrs.push_back(intArrayAttr("crop_width", cropRects[i].width, i));
        attrs.push_back(intArrayAttr("crop_height", cropRects[i].height, i));
    }
    attrs.push_back(intAttr("resize_type", resizeType));
    addImageSize(attrs, false, out);
    // The output list built during the handle check is handed over whole, in the same index order
    // as the rectangles.
    return runOneShot(call, attrs, inputHandle, std::move(outputs));
}

nyopErr nyopScale(nyopResizeType resizeType, int outputCount, nyopImageDesc in, nybaseDataHandle inputHandle,
                  nyopImageDesc* outputImageDesc, nybaseDataHandle* outputHandles) {
    // All three pointers are checked before the count, because the count check is followed by
    // indexing outputHandles.
    if (inputHandle == nullptr || outputHandles == nullptr || outputImageDesc == nullptr) {
        NYOP_LOG_ERROR("nyopScale: inputHandle or outputHandles or output image param is nullptr.");
        return nyopER_INVALID_PARAM;
    }
    // A count above the operator's limit is refused before the caller's arrays are read;
    // a count below 1 reads nothing and is refused by the operator's "oimage_cnt".
    if (outputCount > IMAGE_SCALE_MAX_OUTPUTS) {
        NYOP_LOG_ERROR("nyopScale: output count %d is out of range [1,16].", outputCount);
        return nyopER_INVALID_PARAM;
    }
    // Built in index order, so output i pairs with outputImageDesc[i] and the oimage settings at
    // index i.
    std::vector<uint64_t> outputs;
    for (int i = 0; i < outputCount; ++i) {
        if (outputHandles[i] == nullptr) {
            NYOP_LOG_ERROR("nyopScale: some outputHandle param is nullptr.");
            return nyopER_INVALID_PARAM;
        }
        outputs.push_back(addressOf(outputHandles[i]));
    }
    if (in.imageFormat != nyopIMG_YUV_NV12) {
        NYOP_LOG_ERROR("nyopScale: input format %d is not supported. only YUV_NV12 is supported at now.",
                       static_cast<int>(in.imageFormat));
        return nyopER_INVALID_PARAM;
    }
    // Every output description must be NV12; the first one that is not refuses the call.
    for (int i = 0; i < outputCount; ++i) {
        if (outputImageDesc[i].imageFormat != nyopIMG_YUV_NV12) {
            NYOP_LOG_ERROR("nyopScale: output format %d is not supported. only YUV_NV12 is supported at now.",
                           static_cast<int>(outputImageDesc[i].imageFormat));
            return nyopER_INVALID_PARAM;
        }
    }
    // The type is compared as an int against the highest accepted enum value.
    if (static_cast<int>(resizeType) > nyopRESIZE_BICUBIC_PILLOW) {
        NYOP_LOG_ERROR("nyopScale: resize Type %d is not supported.", static_cast<int>(resizeType));
        return nyopER_INVALID_PARAM;
    }
    static const OneShotCall call{__func__, nyopOP_SCALE, "nyop: failed to create scale op. Error code is [%d].\n ",
                                  kExecuteLong, false, false};
    std::vector<AttrSetting> attrs;
    addImageSize(attrs, true, in);
    // The count is sent before the per-index sizes, and the op uses it to judge them.
    attrs.push_back(intAttr("oimage_cnt", outputCount));
    attrs.push_back(intAttr("resize_type", resizeType));
    // Each output adds four indexed settings, so 16 outputs add 64 entries after the six that come
    // before them.
    for (int i = 0; i < outputCount; ++i) addImageSizeAt(attrs, outputImageDesc[i], i);
    return runOneShot(call, attrs, inputHandle, std::move(outputs));
}

}  // namespace nyop
}  // namespace nyvex
