// op_fused_base.h - shared machinery of the twelve fused pre-processing
// operators (keys 100 to 111).
//
// A fused op turns one NV12 or three-channel image into one model-input
// tensor with a single kernel run: a geometry stage (crop, resize, letterbox
// or none), a colour conversion into an intermediate device buffer,
// normalisation and tensorisation. The twelve differ only in data, which each
// operator gives as one FusedSpec: its records in upload order, its property
// table, its buffer-size rule (which also derives the dependent record
// fields) and a few switches for where the build steps fall. FusedOp runs
// every operation of NyopOp from that description; it adds no virtual
// operation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "op/nyop_op.h"
#include "op/nyop_op_props.h"
#include "vdsp_process_info.h"

namespace nyvex {
namespace nyop {

// Host copies of every record a fused op may upload. An op uses the subset
// its record list names; all fields start at zero and scaleup_ at true.
struct FusedRecords {
    image_crop_t imageCrop_;
    image_resize_t imageResize_;
    image_layout_t image_layout_;
    image_cvt_color_t cvtColor_;
    image_edge_padding_t edgePadding_;
    normalization_t normalization_;
    mean_std_t meanStd_;
    scalefactor_f16_u8_t scalefactor_;
    tensorization_t tensorization_;
    ImageFormat_enum imageFormat_;  // input format record of the RGB ops 108-111
    int32_t oimageWidth_;           // letterbox output size, borders included
    int32_t oimageHeight_;
    bool scaleup_;  // letterbox may enlarge the image; never changed
};

// The records an op uploads, in its upload order.
enum class FusedRecord : uint8_t {
    Crop,
    Resize,
    Layout,
    CvtColor,
    EdgePadding,
    Normalization,
    MeanStd,
    ScaleFactor,
    Tensorization,
    Format
};

// Which width/height pair describes an op's input or its final output.
enum class FusedImage : uint8_t {
    ResizeInput,   // imageResize_.iimage_width/height
    ResizeOutput,  // imageResize_.oimage_width/height
    CropInput,     // imageCrop_.iimage_width/height
    CropOutput,    // imageCrop_.oimage_width/height
    Layout,        // image_layout_.image_width/height
    Letterbox      // oimageWidth_/oimageHeight_
};

// How the input byte size is formed.
enum class FusedInputBytes : uint8_t {
    Nv12Signed,    // w x h x 3 as int32, halved toward zero
    Nv12Unsigned,  // w x h x 3 as uint32, shifted right by one
    Rgb            // w x h x 3 as uint32
};

// When a build empties the address list of the previous upload.
enum class FusedClear : uint8_t {
    BeforeBuild,  // before the buffer is sized (keys 102-104)
    AtUpload      // just before the upload
};

// When and how the intermediate buffer's valid flag is written.
enum class FusedValidFlag : uint8_t {
    OneBeforeAddressTest,  // 1, also when the allocation failed
    OneAfterAddressTest,   // 1, only once a buffer was obtained
    ZeroBeforeAddressTest  // 0 (key 107)
};

// Buffer-size rule: derives the record fields that depend on the settings
// and returns the intermediate buffer's byte size in *size (64 bits). Returns
// false, after logging why, when the settings cannot run; no buffer is then
// requested.
using FusedBufferRule = bool (*)(FusedRecords& records, uint64_t* size);

// Property table: registers the op's properties, in its order, through the
// property kit on the fields of its records.
using FusedPropertyTable = void (*)(PropertyKit& kit, FusedRecords& r);

// Rows that most tables share.
// "iimage_width", "iimage_height" (int32) and the two pitches (uint32) of the resize record.
void fusedResizeInputRows(PropertyKit& kit, FusedRecords& r, const Accept& accept);
// The same four names on a record whose fields are all uint32 (>= 0).
void fusedU32InputRows(PropertyKit& kit, uint32_t& width, uint32_t& height, uint32_t& widthPitch,
                       uint32_t& heightPitch);
// "mean0".."mean2", "std0".."std2": required, stored as half values.
void fusedMeanStdRows(PropertyKit& kit, FusedRecords& r);
// "scale0".."scale2": optional, stored as half values.
void fusedScaleRows(PropertyKit& kit, FusedRecords& r);
// "norma_type" 0..6.
void fusedNormaRow(PropertyKit& kit, FusedRecords& r);
// "tensor_type0" 0..5.
void fusedTensorRow(PropertyKit& kit, FusedRecords& r, bool required);
// "padding0".."padding2" (uint8 store), then "edge_padding_type" 0..2.
void fusedPaddingRows(PropertyKit& kit, FusedRecords& r);
// The whole table of the NV12 resize-then-crop operators (keys 102, 104),
// which differ only in the resize types they take. "oimage_width" and
// "oimage_height" are the crop window there.
void fusedNv12ResizeCropRows(PropertyKit& kit, FusedRecords& r, const Accept& resizeType);
// The whole table of the NV12 letterbox operators (keys 105, 106).
// "oimage_width" and "oimage_height" are the letterbox output, borders included.
void fusedNv12LetterboxRows(PropertyKit& kit, FusedRecords& r);
// The table of the resize-and-convert operators (keys 101, 108) but for the
// input format of key 108.
void fusedResizeCvtColorRows(PropertyKit& kit, FusedRecords& r);

// Texts of the setters that log a refusal.
extern const char kFusedResizeTypeRefusal[];  // "resize type %d is not supported for this op."

// ---- buffer-size rules shared by several operators ----

// Letterbox (keys 105, 106, 111): resize output and pitches, edges and
// padding flag from the letterbox geometry; the padded image's buffer. A zero
// input or output size is refused.
bool fusedLetterboxRule(FusedRecords& r, uint64_t* size);
// Three-channel buffer of the resize output (keys 101, 108).
bool fusedResizeOutputRule(FusedRecords& r, uint64_t* size);
// Crop window against the resize output (keys 102, 104, 109); on failure
// logs, zeroes the buffer size and answers false.
bool fusedCropOfResizeRule(FusedRecords& r, uint64_t* size);
// Crop window against the input, then the resize stage derived from the
// crop (keys 103, 110); on failure logs, zeroes the buffer size and answers
// false.
bool fusedCropOfInputRule(FusedRecords& r, uint64_t* size);

// Everything that tells one fused operator from another.
struct FusedSpec {
    const char* name;
    int typeId;
    nyopOpType opType;
    const FusedRecord* records;  // upload order
    size_t recordCount;
    FusedPropertyTable properties;
    FusedBufferRule bufferRule;  // null: no intermediate buffer (key 100)
    bool formatGate;             // interleaved input only with bilinear resize (keys 109-111)
    FusedClear clear;
    FusedValidFlag validFlag;
    FusedImage input;
    FusedImage output;
    FusedInputBytes inputBytes;
    bool plainInputIndexText;  // inputSize logs "nyop: index=..." (keys 100, 107)
    bool layoutBufferTexts;    // the buffer request logs key 107's own texts
};

template <size_t N>
constexpr size_t fusedCount(const FusedRecord (&)[N]) {
    return N;
}

class FusedOp : public NyopOp {
public:
    explicit FusedOp(const FusedSpec& spec);
    ~FusedOp() override;

    const char* name() override;
    int typeId() override;
    nyopOpType opType() override;
    uint32_t inputCount() override;
    uint32_t outputCount() override;
    std::vector<uint64_t> getConfigAddressList() override;
    uint32_t bufferCount() override;
    uint64_t getBufferAddressByIndex(uint32_t index) override;
    void initConfigSizeList() override;
    uint32_t inputSize(int index) override;
    uint32_t outputSize(int index) override;
    nybaseShape* inputShape(int index) override;
    nybaseShape* outputShape(int index) override;
    uint8_t isRunModelInput() override;

    // The host records as they stand (tests and derived-field checks).
    const FusedRecords& records() const { return records_; }
    // Runs the buffer-size rule: derives the dependent fields and sizes the
    // intermediate buffer; false when the settings cannot run (logged).
    bool calculateBufferSize(uint64_t* size);

private:
    void propertiesSetterGetter();
    // New shared DDR block of the op's device, or 0 (logged).
    uint64_t getBuffer(uint64_t size);
    // Forgets the intermediate buffer; frees it first when `release` (where
    // no reset of the device released it since it was had).
    void dropBuffer(bool release);
    void imageSize(FusedImage which, uint32_t* width, uint32_t* height) const;
    // Input bytes; UINT64_MAX when the 32-bit arithmetic of the size would wrap.
    uint64_t inputBytes() const;
    // False, after an ERROR, when the input's byte size would wrap 32 bits.
    bool inputFits();
    // False, after an ERROR, when the tensor layout's 16-bit masks would cut
    // the output's width or height or its byte size would wrap 32 bits.
    bool outputFits();

    const FusedSpec& spec_;
    FusedRecords records_;
    uint64_t bufferEpoch_ = ~0ull;  // the device's epoch the intermediate buffer was had in
};

}  // namespace nyop
}  // namespace nyvex
