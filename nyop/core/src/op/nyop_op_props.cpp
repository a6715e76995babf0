// nyop_op_props.cpp - property helper kit and size/shape helpers of the image operators.
#include "op/nyop_op_props.h"

#include "utils.h"

namespace nyvex {
namespace nyop {

const char* const kIndexRangeMessage = "nyop: index=%d is out of range [0,%d).\n";
const char* const kInputSizeRangeMessage = "nyop: inputSize() index=%d is out of range [0,%d).\n";
const char* const kOutputSizeRangeMessage = "nyop: outputSize() index=%d is out of range [0,%d).\n";

// A null refusal text means refuse without logging; the result is always the refusal code 1.
int PropertyKit::refuse(const char* refusal, int value) {
    if (refusal != nullptr) NYOP_LOG_ERROR(refusal, value);
    return 1;
}

// The accessors keep a reference to target, so the bound field must live as long as the property
// tables, as an op member does.
void PropertyKit::doubleField(const std::string& name, double& target) {
    f64_->configAccessor(setter, name, OpProperty<double>::Accessor([&target](double& v) -> int {
                             target = v;
                             return 0;
                         }),
                         required_);
    f64_->configAccessor(getter, name, OpProperty<double>::Accessor([&target](double& v) -> int {
                             v = target;
                             return 0;
                         }),
                         required_);
}

// Stored as 16-bit half and exposed as float, so a value read back can differ from the one set by
// half-precision rounding.
void PropertyKit::halfField(const std::string& name, uint16_t& target) {
    f32_->configAccessor(setter, name, OpProperty<float>::Accessor([&target](float& v) -> int {
                             target = float2half(v);
                             return 0;
                         }),
                         required_);
    f32_->configAccessor(getter, name, OpProperty<float>::Accessor([&target](float& v) -> int {
                             v = half2float(target);
                             return 0;
                         }),
                         required_);
}

// The setter accepts a uint8_t while the getter reports int32_t, so the stored field only ever
// holds 0 to 255 through this property.
void PropertyKit::u8SetIntGet(const std::string& name, int32_t& target) {
    u8_->configAccessor(setter, name, OpProperty<uint8_t>::Accessor([&target](uint8_t& v) -> int {
                            target = static_cast<int32_t>(v);
                            return 0;
                        }),
                        required_);
    i32_->configAccessor(getter, name, OpProperty<int32_t>::Accessor([&target](int32_t& v) -> int {
                             v = target;
                             return 0;
                         }),
                         required_);
}

// The custom setter's result is passed back unchanged, so its refusal code reaches the caller.
void PropertyKit::intCustom(const std::string& name, std::function<int(int32_t)> set,
                            std::function<int32_t()> get) {
    i32_->configAccessor(setter, name,
                         OpProperty<int32_t>::Accessor([set](int32_t& v) -> int { return set(v); }), required_);
    i32_->configAccessor(getter, name, OpProperty<int32_t>::Accessor([get](int32_t& v) -> int {
                             v = get();
                             return 0;
                         }),
                         required_);
}

// The negative test comes before the unsigned cast, so -1 is refused instead of becoming
// 4294967295.
bool checkIndex(int index, uint32_t count, const char* message) {
    if (index < 0 || static_cast<uint32_t>(index) >= count) {
        NYOP_LOG_ERROR(message, index, static_cast<int>(count));
        return false;
    }
    return true;
}

namespace {
// Zero and negative values both become 0.
uint64_t nonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }
}  // namespace

// The pitches win only when both are positive. For example, h_pitch 1088 with w_pitch 0 falls back
// to height and width.
ImageDims pickDims(int64_t height, int64_t width, int64_t heightPitch, int64_t widthPitch) {
    if (heightPitch > 0 && widthPitch > 0) return {nonNegative(heightPitch), nonNegative(widthPitch)};
    return {nonNegative(height), nonNegative(width)};
}

// No fallback here, so a zero or negative pitch gives a zero dimension and a size of 0.
ImageDims pitchDims(int64_t heightPitch, int64_t widthPitch) {
    return {nonNegative(heightPitch), nonNegative(widthPitch)};
}

// YUV420 is 1.5 bytes per pixel and truncates, for example 3x3 gives 27/2 = 13; RGB3 is 3 bytes
// per pixel and GRAY is 1.
uint64_t imageBytes(ImageDims dims, PixelLayout layout) {
    // Each dimension is below 2^32, so the products stay within 64 bits.
    const uint64_t pixels = dims.height * dims.width;
    switch (layout) {
        case PixelLayout::YUV420:
            return pixels * 3 / 2;
        case PixelLayout::RGB3:
            return pixels * 3;
        case PixelLayout::GRAY:
            break;
    }
    return pixels;
}

// Using >= means kBadSize itself is refused, so a real size can never be mistaken for the error
// value.
uint32_t sizeToU32(uint64_t bytes) {
    if (bytes >= kBadSize) {
        NYOP_LOG_ERROR("nyop: image size of %llu bytes does not fit in 32 bits.\n",
                       static_cast<unsigned long long>(bytes));
        return kBadSize;
    }
    return static_cast<uint32_t>(bytes);
}

// Batch 1, NCHW order; zero-initialised so any dimensions past the fourth stay 0.
nybaseShape makeShape(int64_t channels, int64_t height, int64_t width) {
    nybaseShape shape{};
    shape.ndims = 4;
    shape.shapes[0] = 1;
    shape.shapes[1] = channels;
    shape.shapes[2] = height;
    shape.shapes[3] = width;
    return shape;
}

}  // namespace nyop
}  // namespace nyvex
