// op_fused_base.cpp - the one build routine, buffer handling, sizes, shapes
// and property registration shared by the fused operators.
#include "op/op_fused_base.h"

#include <cinttypes>
#include <cstring>

#include "device_epoch.h"
#include "nydevrt.h"
#include "nyop_log.h"
#include "op/op_fused_geometry.h"
#include "utils.h"

namespace nyvex {
namespace nyop {

namespace {

// Only RGB888 and BGR888 count as interleaved here. getConfigAddressList uses this for its format
// gate.
bool isInterleaved(ImageFormat_enum format) { return format == RGB888 || format == BGR888; }

}  // namespace

// A printf-style refusal text with one int, passed for resize_type rows that fall outside their
// range.
const char kFusedResizeTypeRefusal[] = "resize type %d is not supported for this op.";

// The letterbox fits the resize input into oimageWidth_ x oimageHeight_. The resize stage then
// writes the unpadded size, with pitches equal to that size. The edge padding takes the margins,
// and the buffer covers the padded image. Any width or height at or below zero fails here and is
// logged.
bool fusedLetterboxRule(FusedRecords& r, uint64_t* size) {
    fused::LetterboxGeometry g;
    if (!fused::letterboxGeometry(r.imageResize_.iimage_width, r.imageResize_.iimage_height, r.oimageWidth_,
                                  r.oimageHeight_, r.scaleup_, &g)) {
        NYOP_LOG_ERROR("letterbox size is invalid, input size=[%d,%d], output size=[%d,%d]",
                       r.imageResize_.iimage_width, r.imageResize_.iimage_height, r.oimageWidth_, r.oimageHeight_);
        return false;
    }
    r.imageResize_.oimage_width = g.unpadWidth;
    r.imageResize_.oimage_height = g.unpadHeight;
    r.imageResize_.oimage_width_pitch = static_cast<uint32_t>(g.unpadWidth);
    r.imageResize_.oimage_height_pitch = static_cast<uint32_t>(g.unpadHeight);
    r.edgePadding_.edge_padding_flag = g.paddingFlag;
    r.edgePadding_.edge_top = g.edgeTop;
    r.edgePadding_.edge_bottom = g.edgeBottom;
    r.edgePadding_.edge_left = g.edgeLeft;
    r.edgePadding_.edge_right = g.edgeRight;
    *size = g.bufferSize;
    return true;
}

// The buffer covers the whole resize output at three channels. This rule never fails.
bool fusedResizeOutputRule(FusedRecords& r, uint64_t* size) {
    *size = fused::threeChannelBufferBytes(static_cast<uint32_t>(r.imageResize_.oimage_width),
                                           static_cast<uint32_t>(r.imageResize_.oimage_height));
    return true;
}

// The crop window is taken from the resize output.
bool fusedCropOfResizeRule(FusedRecords& r, uint64_t* size) {
    const image_crop_t& c = r.imageCrop_;
    const uint32_t resizeW = static_cast<uint32_t>(r.imageResize_.oimage_width);
    const uint32_t resizeH = static_cast<uint32_t>(r.imageResize_.oimage_height);
    // The sums are formed in 64 bits so a large x plus width cannot wrap past the check. For
    // example, with a resize output of 640 wide, x=600 and width 64 give 664 and are refused.
    if (static_cast<uint64_t>(c.x) + c.oimage_width > resizeW ||
        static_cast<uint64_t>(c.y) + c.oimage_height > resizeH) {
        NYOP_LOG_ERROR("crop rect is out of bound, resize output=[%d,%d], crop_rect=[%d,%d,%d,%d]",
                       r.imageResize_.oimage_width, r.imageResize_.oimage_height, static_cast<int>(c.x),
                       static_cast<int>(c.y), static_cast<int>(c.oimage_width), static_cast<int>(c.oimage_height));
        // The zeroed buffer size stays in the CvtColor record after the refusal.
        r.cvtColor_.dst_image_buf_size = 0;
        return false;
    }
    *size = fused::threeChannelBufferBytes(resizeW, resizeH);
    return true;
}

// The crop window is taken from the input, and the resize stage is then pointed at that window.
bool fusedCropOfInputRule(FusedRecords& r, uint64_t* size) {
    image_crop_t& c = r.imageCrop_;
    if (static_cast<uint64_t>(c.x) + c.oimage_width > c.iimage_width ||
        static_cast<uint64_t>(c.y) + c.oimage_height > c.iimage_height) {
        NYOP_LOG_ERROR("crop rect is out of bound, input size=[%d,%d], crop_rect=[%d,%d,%d,%d]",
                       static_cast<int>(c.iimage_width), static_cast<int>(c.iimage_height), static_cast<int>(c.x),
                       static_cast<int>(c.y), static_cast<int>(c.oimage_width), static_cast<int>(c.oimage_height));
        r.cvtColor_.dst_image_buf_size = 0;
        return false;
    }
    // The resize stage reads the window with the rows of the full input.
    image_resize_t& z = r.imageResize_;
    // The resize input becomes the window size but keeps the pitches of the full input. The resize
    // output pitches are set equal to the output size.
    z.iimage_width = static_cast<int32_t>(c.oimage_width);
    z.iimage_height = static_cast<int32_t>(c.oimage_height);
    z.iimage_width_pitch = c.iimage_width_pitch;
    z.iimage_height_pitch = c.iimage_height_pitch;
    z.oimage_width_pitch = static_cast<uint32_t>(z.oimage_width);
    z.oimage_height_pitch = static_cast<uint32_t>(z.oimage_height);
    *size = fused::threeChannelBufferBytes(static_cast<uint32_t>(z.oimage_width),
                                           static_cast<uint32_t>(z.oimage_height));
    return true;
}

// ---- shared table rows ----

void fusedResizeInputRows(PropertyKit& kit, FusedRecords& r, const Accept& accept) {
    kit.intField("iimage_width", r.imageResize_.iimage_width, accept);
    kit.intField("iimage_height", r.imageResize_.iimage_height, accept);
    kit.intField("iimage_width_pitch", r.imageResize_.iimage_width_pitch, accept);
    kit.intField("iimage_height_pitch", r.imageResize_.iimage_height_pitch, accept);
}

// The same four names are bound to plain uint32 fields, with no accept rule.
void fusedU32InputRows(PropertyKit& kit, uint32_t& width, uint32_t& height, uint32_t& widthPitch,
                       uint32_t& heightPitch) {
    kit.intField("iimage_width", width);
    kit.intField("iimage_height", height);
    kit.intField("iimage_width_pitch", widthPitch);
    kit.intField("iimage_height_pitch", heightPitch);
}

// These six registrations store their values as half-precision fields.
void fusedMeanStdRows(PropertyKit& kit, FusedRecords& r) {
    kit.halfField("mean0", r.meanStd_.meanr);
    kit.halfField("mean1", r.meanStd_.meang);
    kit.halfField("mean2", r.meanStd_.meanb);
    kit.halfField("std0", r.meanStd_.stdr);
    kit.halfField("std1", r.meanStd_.stdg);
    kit.halfField("std2", r.meanStd_.stdb);
}

void fusedScaleRows(PropertyKit& kit, FusedRecords& r) {
    // The scale factors are registered through the optional kit, so they are not required.
    PropertyKit optional = kit.optional();
    optional.halfField("scale0", r.scalefactor_.scaler);
    optional.halfField("scale1", r.scalefactor_.scaleg);
    optional.halfField("scale2", r.scalefactor_.scaleb);
}

void fusedNormaRow(PropertyKit& kit, FusedRecords& r) {
    // norma_type is accepted only from 0 to 6.
    kit.intField("norma_type", r.normalization_.norma_type, inRange(0, 6));
}

void fusedTensorRow(PropertyKit& kit, FusedRecords& r, bool required) {
    // The tensor type is required only when the caller asks for it. Otherwise it is registered as
    // optional.
    PropertyKit k = required ? kit : kit.optional();
    k.intField("tensor_type0", r.tensorization_.tensor_type,
               inRange(nyopTENSORIZATION_NONE, nyopTENSORIZATION_FP16_INTERLEAVE_RGB));
}

void fusedPaddingRows(PropertyKit& kit, FusedRecords& r) {
    kit.u8Field("padding0", r.edgePadding_.padding_value_r);
    kit.u8Field("padding1", r.edgePadding_.padding_value_g);
    kit.u8Field("padding2", r.edgePadding_.padding_value_b);
    kit.intField("edge_padding_type", r.edgePadding_.edge_padding_type,
                 inRange(nyopEDGE_PADDING_TYPE_CONSTANT, nyopEDGE_PADDING_TYPE_REFLECT));
}

void fusedNv12ResizeCropRows(PropertyKit& kit, FusedRecords& r, const Accept& resizeType) {
    fusedResizeInputRows(kit, r, atLeast(1));
    kit.intField("resize_type", r.imageResize_.resize_type, resizeType);
    // The resize output must be at least 1 on each side. The crop rows below have no accept rule,
    // and the crop rules check them against the image at build time.
    kit.intField("resize_width", r.imageResize_.oimage_width, atLeast(1));
    kit.intField("resize_height", r.imageResize_.oimage_height, atLeast(1));
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_YUV2BGR_NV12}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
    kit.intField("crop_x", r.imageCrop_.x);
    kit.intField("crop_y", r.imageCrop_.y);
    kit.intField("oimage_width", r.imageCrop_.oimage_width);
    kit.intField("oimage_height", r.imageCrop_.oimage_height);
    fusedMeanStdRows(kit, r);
    fusedNormaRow(kit, r);
    fusedScaleRows(kit, r);
    fusedTensorRow(kit, r, false);
}

void fusedNv12LetterboxRows(PropertyKit& kit, FusedRecords& r) {
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("resize_type", r.imageResize_.resize_type, oneOf({nyopRESIZE_BILINEAR, nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV}));
    // The requested letterbox size goes to oimageWidth_ and oimageHeight_, not to the resize
    // record. fusedLetterboxRule later derives the resize output from it.
    kit.intField("oimage_width", r.oimageWidth_);
    kit.intField("oimage_height", r.oimageHeight_);
    fusedPaddingRows(kit, r);
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code, oneOf({nyopCOLOR_YUV2RGB_NV12, nyopCOLOR_YUV2BGR_NV12}));
    kit.intField("color_space", r.cvtColor_.color_space, oneOf({nyopCOLOR_SPACE_BT709, nyopCOLOR_SPACE_BT601}));
    fusedTensorRow(kit, r, true);
    fusedNormaRow(kit, r);
    fusedMeanStdRows(kit, r);
    fusedScaleRows(kit, r);
}

void fusedResizeCvtColorRows(PropertyKit& kit, FusedRecords& r) {
    fusedResizeInputRows(kit, r, atLeast(0));
    kit.intField("oimage_width", r.imageResize_.oimage_width);
    kit.intField("oimage_height", r.imageResize_.oimage_height);
    kit.intField("resize_type", r.imageResize_.resize_type, inRange(nyopRESIZE_NO_RESIZE, nyopRESIZE_BILINEAR_CV), kFusedResizeTypeRefusal);
    // color_cvt_code and color_space have no accept rule in this table.
    kit.intField("color_cvt_code", r.cvtColor_.color_cvt_code);  // any value >= 0, low 16 bits
    kit.intField("color_space", r.cvtColor_.color_space);
    fusedMeanStdRows(kit, r);
    fusedNormaRow(kit, r);
    fusedTensorRow(kit, r, true);
    fusedScaleRows(kit, r);
}

// ---- the op ----

FusedOp::FusedOp(const FusedSpec& spec) : spec_(spec) {
    // Records are zero-filled so that fields no property or derivation
    // writes go to the device as zeros.
    std::memset(static_cast<void*>(&records_), 0, sizeof(records_));
    // Scaling up is allowed by default, so the letterbox may enlarge a small input. This is set
    // after the memset and before the properties are registered.
    records_.scaleup_ = true;
    // The config list holds addresses inside records_, so it is built only after the records are
    // in place.
    initConfigSizeList();
    propertiesSetterGetter();
}

FusedOp::~FusedOp() {}

const char* FusedOp::name() { return spec_.name; }

int FusedOp::typeId() { return spec_.typeId; }

nyopOpType FusedOp::opType() { return spec_.opType; }

uint32_t FusedOp::inputCount() { return 1; }

uint32_t FusedOp::outputCount() { return 1; }

uint8_t FusedOp::isRunModelInput() { return 1; }

// An op whose spec has no buffer rule reports no buffer at all.
uint32_t FusedOp::bufferCount() { return spec_.bufferRule != nullptr ? 1 : 0; }

uint64_t FusedOp::getBufferAddressByIndex(uint32_t index) {
    (void)index;  // one buffer, answered for every index
    // The same address is returned for any index. It is zero when there is no rule or no buffer
    // yet.
    return spec_.bufferRule != nullptr ? records_.cvtColor_.dst_image_buf_addr : 0;
}

void FusedOp::initConfigSizeList() {
    // The upload order follows spec_.records. A record listed twice is uploaded twice.
    opCfgSizeList_.clear();
    for (size_t i = 0; i < spec_.recordCount; ++i) {
        switch (spec_.records[i]) {
            case FusedRecord::Crop:
                opCfgSizeList_.emplace_back(&records_.imageCrop_, sizeof(records_.imageCrop_));
                break;
            case FusedRecord::Resize:
                opCfgSizeList_.emplace_back(&records_.imageResize_, sizeof(records_.imageResize_));
                break;
            case FusedRecord::Layout:
                opCfgSizeList_.emplace_back(&records_.image_layout_, sizeof(records_.image_layout_));
                break;
            case FusedRecord::CvtColor:
                opCfgSizeList_.emplace_back(&records_.cvtColor_, sizeof(records_.cvtColor_));
                break;
            case FusedRecord::EdgePadding:
                opCfgSizeList_.emplace_back(&records_.edgePadding_, sizeof(records_.edgePadding_));
                break;
            case FusedRecord::Normalization:
                opCfgSizeList_.emplace_back(&records_.normalization_, sizeof(records_.normalization_));
                break;
            case FusedRecord::MeanStd:
                opCfgSizeList_.emplace_back(&records_.meanStd_, sizeof(records_.meanStd_));
                break;
            case FusedRecord::ScaleFactor:
                opCfgSizeList_.emplace_back(&records_.scalefactor_, sizeof(records_.scalefactor_));
                break;
            case FusedRecord::Tensorization:
                opCfgSizeList_.emplace_back(&records_.tensorization_, sizeof(records_.tensorization_));
                break;
            case FusedRecord::Format:
                opCfgSizeList_.emplace_back(&records_.imageFormat_, sizeof(records_.imageFormat_));
                break;
        }
    }
}

bool FusedOp::calculateBufferSize(uint64_t* size) {
    // Without a rule, or with a null size pointer, no size is computed and false is returned.
    if (spec_.bufferRule == nullptr || size == nullptr) {
        return false;
    }
    return spec_.bufferRule(records_, size);
}

std::vector<uint64_t> FusedOp::getConfigAddressList() {
    // Only the size checks and the upload run here. The result is whatever upload filled into
    // opConfigArray_, or empty on failure.
    if (spec_.bufferRule == nullptr) {
        // No intermediate buffer: the build only uploads.
        opConfigArray_.clear();
        if (!inputFits() || !outputFits()) {
            return {};
        }
        if (!uploadConfigToDevice(opCfgSizeList_)) {
            return {};
        }
        return opConfigArray_;
    }

    image_cvt_color_t& cvt = records_.cvtColor_;
    // Interleaved input is resized only bilinearly; refused silently.
    if (spec_.formatGate && isInterleaved(records_.imageFormat_) && records_.imageResize_.resize_type != BILINEAR) {
        dropBuffer(false);
        return {};
    }
    // With BeforeBuild the array is emptied before any sizing. With AtUpload it is emptied just
    // before the upload. Under any other mode it is not cleared here.
    if (spec_.clear == FusedClear::BeforeBuild) {
        opConfigArray_.clear();
    }

    uint64_t size = 0;
    if (!calculateBufferSize(&size)) {
        dropBuffer(false);
        return {};
    }
    // The CvtColor record holds the size as uint32, so larger sizes are refused before any
    // allocation.
    if (size > UINT32_MAX) {
        NYOP_LOG_ERROR("nyop: intermediate buffer of %" PRIu64 " bytes for op %s does not fit in 32 bits.\n", size,
                       name());
        dropBuffer(false);
        return {};
    }
    // The input and output checks come before the allocation, so a refused size never takes a
    // buffer.
    if (!inputFits() || !outputFits()) {
        dropBuffer(false);
        return {};
    }
    cvt.dst_image_buf_size = static_cast<uint32_t>(size);
    cvt.dst_image_buf_addr = getBuffer(size);
    // The valid flag is written either before or after the address test, as the spec chooses. So
    // on a failed allocation it may already be set to 1 or 0.
    if (spec_.validFlag == FusedValidFlag::OneBeforeAddressTest) {
        cvt.dst_image_buf_valid_flag = 1;
    } else if (spec_.validFlag == FusedValidFlag::ZeroBeforeAddressTest) {
        cvt.dst_image_buf_valid_flag = 0;
    }
    // A zero address means getBuffer failed and has already logged. There is nothing to drop.
    if (cvt.dst_image_buf_addr == 0) {
        return {};
    }
    if (spec_.validFlag == FusedValidFlag::OneAfterAddressTest) {
        cvt.dst_image_buf_valid_flag = 1;
    }

    if (spec_.clear == FusedClear::AtUpload) {
        opConfigArray_.clear();
    }
    // A failed upload frees the new buffer, or returns it to the stream blocks, and clears its
    // address.
    if (!uploadConfigToDevice(opCfgSizeList_)) {
        // Nobody learns of this buffer: take it back here.
        dropBuffer(true);
        return {};
    }
    return opConfigArray_;
}

uint64_t FusedOp::getBuffer(uint64_t size) {
    // Outside its own execution the buffer is lent to the caller, like the
    // records: a block kept from an earlier input serves first.
    OpBlockPool& blocks = uploadBlocks();
    // Lending is used only when the upload pool is the stream pool itself. It is compared by
    // address.
    OpBlockPool* const lender = &blocks == &streamBlocks() ? &blocks : nullptr;
    if (lender != nullptr) {
        // A kept block for the same memory kind, device and size is reused before any new
        // allocation.
        const uint64_t kept = lender->take(BlockMemory::ddrShare, deviceId(), size, &bufferEpoch_);
        if (kept != 0) return kept;
    }
    uint64_t address = 0;
    // The device epoch is read before the malloc. The buffer's epoch then dates from before it
    // existed, which dropBuffer relies on through heldSince.
    const uint64_t before = deviceEpoch(deviceId());
    const rtError_t status = nydevrt_malloc_ddr_share(deviceId(), 0, size, &address);
    if (status != 0) {
        if (spec_.layoutBufferTexts) {
            NYOP_LOG_ERROR("Failed to malloc for FusionRgbCvtColorNormTensorOp buffer in DDR. Error code: [%d] \n",
                           status);
        } else {
            NYOP_LOG_ERROR("Failed to malloc DDR buffer for op %s . Error code: [%d] \n", name(), status);
        }
        return 0;
    }
    // A lent buffer gets its epoch from the pool. An unlent one gets epochSince for the device
    // from the earlier reading.
    bufferEpoch_ = lender != nullptr ? lender->lend(BlockMemory::ddrShare, deviceId(), size, address, before)
                                     : epochSince(deviceId(), before);
    // The address is shown only for logging. The trace prints the size truncated to int.
    void* const shown = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (spec_.layoutBufferTexts) {
        NYOP_LOG_TRACE(
            "Call NydevMallocDdr to malloc for FusionRgbCvtColorNormTensorOp buffer in DDR. Address: [%p] , size: "
            "[%d].\n",
            shown, static_cast<int>(size));
    } else {
        NYOP_LOG_TRACE("Malloc DDR buffer for op %s. Address: %p, size: %d.\n", name(), shown,
                       static_cast<int>(size));
    }
    return address;
}

void FusedOp::dropBuffer(bool release) {
    uint64_t& address = records_.cvtColor_.dst_image_buf_addr;
    // A buffer lent from the stream blocks goes back there, not to the card;
    // one a reset of the device released (what fails an upload then) goes
    // nowhere: its address may be another owner's by now.
    if (release && address != 0 && !streamBlocks().giveBack(address) && heldSince(deviceId(), bufferEpoch_)) {
        const rtError_t status = nydevrt_free_ddr_share(deviceId(), address);
        if (status != 0) {
            NYOP_LOG_ERROR("nyop: error happens when free buffer ddr 0x%" PRIx64 "\n", address);
        } else {
            NYOP_LOG_TRACE("nyop: successfully free buffer ddr 0x%" PRIx64 "\n", address);
        }
    }
    // The address is cleared in every case, so a later getBufferAddressByIndex returns 0.
    address = 0;
}

// ---- sizes and shapes ----

void FusedOp::imageSize(FusedImage which, uint32_t* width, uint32_t* height) const {
    const FusedRecords& r = records_;
    // Each FusedImage value picks the width and height fields of one record. The letterbox case
    // reads the requested letterbox size, not the resize output.
    switch (which) {
        case FusedImage::ResizeInput:
            *width = static_cast<uint32_t>(r.imageResize_.iimage_width);
            *height = static_cast<uint32_t>(r.imageResize_.iimage_height);
            return;
        case FusedImage::ResizeOutput:
            *width = static_cast<uint32_t>(r.imageResize_.oimage_width);
            *height = static_cast<uint32_t>(r.imageResize_.oimage_height);
            return;
        case FusedImage::CropInput:
            *width = r.imageCrop_.iimage_width;
            *height = r.imageCrop_.iimage_height;
            return;
        case FusedImage::CropOutput:
            *width = r.imageCrop_.oimage_width;
            *height = r.imageCrop_.oimage_height;
            return;
        case FusedImage::Layout:
            *width = r.image_layout_.image_width;
            *height = r.image_layout_.image_height;
            return;
        case FusedImage::Letterbox:
            *width = static_cast<uint32_t>(r.oimageWidth_);
            *height = static_cast<uint32_t>(r.oimageHeight_);
            return;
    }
    *width = 0;
    *height = 0;
}

uint64_t FusedOp::inputBytes() const {
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.input, &w, &h);
    // The three-channel product is checked in 64 bits before the 32-bit formulas run. UINT64_MAX
    // marks the input as too large.
    const uint64_t product = static_cast<uint64_t>(w) * h * 3u;
    switch (spec_.inputBytes) {
        case FusedInputBytes::Nv12Signed:
            // Formed as an int32: beyond INT32_MAX it would turn negative.
            if (product > static_cast<uint64_t>(INT32_MAX)) return UINT64_MAX;
            return fused::nv12InputBytesSigned(static_cast<int32_t>(w), static_cast<int32_t>(h));
        case FusedInputBytes::Nv12Unsigned:
            if (product > UINT32_MAX) return UINT64_MAX;
            return fused::nv12InputBytesUnsigned(w, h);
        case FusedInputBytes::Rgb:
            if (product > UINT32_MAX) return UINT64_MAX;
            return fused::rgbInputBytes(w, h);
    }
    return UINT64_MAX;
}

bool FusedOp::inputFits() {
    // inputBytes returns UINT64_MAX for both too-large and unknown cases, so both fail here.
    if (inputBytes() <= UINT32_MAX) return true;
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.input, &w, &h);
    NYOP_LOG_ERROR("nyop: input of %ux%u of op %s is too large: its byte size does not fit in 32 bits.\n", w, h,
                   name());
    return false;
}

bool FusedOp::outputFits() {
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.output, &w, &h);
    const int32_t tensorType = records_.tensorization_.tensor_type;
    // The per-side limit comes first, because the alignment in tensorDims is only checked within
    // that limit.
    if (!fused::tensorDimsFit(tensorType, w, h)) {
        NYOP_LOG_ERROR("nyop: output of %ux%u of op %s is too large for tensor type %d (at most %u per side).\n", w,
                       h, name(), static_cast<int>(tensorType),
                       (tensorType == 2 || tensorType == 4) ? fused::kMaxAlign16Side : fused::kMaxAlign8Side);
        return false;
    }
    if (fused::tensorOutputBytes(tensorType, w, h) > UINT32_MAX) {
        NYOP_LOG_ERROR("nyop: output of %ux%u of op %s is too large: its byte size does not fit in 32 bits.\n", w, h,
                       name());
        return false;
    }
    return true;
}

uint32_t FusedOp::inputSize(int index) {
    // The spec chooses which range message is shown for a bad input index.
    if (!checkIndex(index, inputCount(), spec_.plainInputIndexText ? kIndexRangeMessage : kInputSizeRangeMessage)) {
        return kBadSize;
    }
    if (!inputFits()) return kBadSize;
    return static_cast<uint32_t>(inputBytes());
}

uint32_t FusedOp::outputSize(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) {
        return kBadSize;
    }
    // The cast below is safe from truncation only because outputFits has just bounded the byte
    // count to 32 bits.
    if (!outputFits()) return kBadSize;
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.output, &w, &h);
    return static_cast<uint32_t>(fused::tensorOutputBytes(records_.tensorization_.tensor_type, w, h));
}

nybaseShape* FusedOp::inputShape(int index) {
    if (!checkIndex(index, inputCount(), kIndexRangeMessage)) {
        return nullptr;
    }
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.input, &w, &h);
    // The vector is refilled on each call, so the returned pointer is valid only until the next
    // call.
    inputShapes_.clear();
    inputShapes_.push_back(makeShape(3, h, w));
    return &inputShapes_.back();
}

nybaseShape* FusedOp::outputShape(int index) {
    if (!checkIndex(index, outputCount(), kIndexRangeMessage)) {
        return nullptr;
    }
    uint32_t w = 0;
    uint32_t h = 0;
    imageSize(spec_.output, &w, &h);
    // The output shape checks only the per-side limit, not the 32-bit byte size.
    if (!fused::tensorDimsFit(records_.tensorization_.tensor_type, w, h)) {
        NYOP_LOG_ERROR("nyop: output of %ux%u of op %s is too large for its tensor layout.\n", w, h, name());
        return nullptr;
    }
    uint32_t tw = 0;
    uint32_t th = 0;
    // The output shape uses the aligned tensor dimensions, as 4 x height x width.
    fused::tensorDims(records_.tensorization_.tensor_type, w, h, &tw, &th);
    outputShapes_.clear();
    outputShapes_.push_back(makeShape(4, th, tw));
    return &outputShapes_.back();
}

// ---- properties ----

void FusedOp::propertiesSetterGetter() {
    PropertyKit kit = NYOP_PROPERTY_KIT();
    // The spec's table binds its rows into records_. It runs after the memset, and its defaults
    // land in the zeroed records.
    spec_.properties(kit, records_);
}

}  // namespace nyop
}  // namespace nyvex
