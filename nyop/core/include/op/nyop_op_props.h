// nyop_op_props.h - property helper kit of the image operators.
//
// Every named property of an image operator is a setter/getter pair over one
// member field, registered in one of the op's seven typed stores. The kit
// writes those pairs once; an operator only says which field, which store,
// which values are accepted and what is logged on refusal.
//
// Usage, inside a member function of a NyopOp subclass (the kit needs the
// op's protected stores, which the macro names):
//
//   PropertyKit kit = NYOP_PROPERTY_KIT();
//   kit.intField("iimage_width", rec_.iimage_width);                  // int store, >= 0, silent refusal
//   kit.intField("resize_type", rec_.resize_type, oneOf({5, 6, 7}), kResizeRefusal);
//   kit.intField("edge_top", pad_.edge_top, acceptAny());             // int stored as uint32 bits
//   kit.intField("color_space", cvt_.color_space, inRange(0, 1));     // int stored as its low 16 bits
//   kit.u8Field("padding0", pad_.padding_value_r);                    // uint8 store
//   kit.halfField("mean0", meanStd_.meanr);                           // float store, kept as half bits
//   kit.doubleField("M0", warp_.M[0]);                                // double store
//   kit.u8SetIntGet("borderValue0", warp_.borderValue[0]);            // set as uint8, read as int
//   kit.intArrayField("crop_x", rects_, &rect_t::x);                  // indexed, index 0..extent-1
//   kit.intCodeField("iimage_format", crop_.img_type, kImageFormatCodec, rule);  // translated code
//   kit.intCustom("oimage_cnt", setFn, getFn);                        // anything else
//   kit.optional().halfField("scale0", scale_.scaler);                // setter not required
//
// Every call registers one setter and one getter under the same name; the
// setter is required unless the kit came from optional(). A setter answers 0
// when it takes the value and 1 when it refuses it; a refused value leaves the
// field unchanged and logs the refusal text (a printf format taking the value
// as an int) when one is given, nothing otherwise. Getters answer 0.
//
// Also here: the index check of the size/shape queries with its message
// variants, the pitch rule, 64-bit image byte counts, shape vectors and the
// classic upload sequence of getConfigAddressList().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nybase.h"
#include "nyop_log.h"
#include "nyop_op_property.h"

namespace nyvex {
namespace nyop {

// ---------------------------------------------------------------------------
// Acceptance rules of a setter (the value as the store received it).
// ---------------------------------------------------------------------------
using Accept = std::function<bool(int64_t)>;

inline Accept acceptAny() {
    return [](int64_t) { return true; };
}
inline Accept atLeast(int64_t min) {
    return [min](int64_t v) { return v >= min; };
}
// Inclusive bounds.
inline Accept inRange(int64_t min, int64_t max) {
    return [min, max](int64_t v) { return v >= min && v <= max; };
}
inline Accept oneOf(std::initializer_list<int64_t> values) {
    std::vector<int64_t> list(values);
    return [list](int64_t v) {
        for (int64_t x : list) {
            if (x == v) return true;
        }
        return false;
    };
}
inline Accept noneOf(std::initializer_list<int64_t> values) {
    Accept in = oneOf(values);
    return [in](int64_t v) { return !in(v); };
}
// Both rules must accept.
inline Accept allOf(Accept a, Accept b) {
    return [a, b](int64_t v) { return a(v) && b(v); };
}

// ---------------------------------------------------------------------------
// Code translation of a property (public value <-> device code).
// ---------------------------------------------------------------------------
struct CodeMap {
    int (*toDevice)(int publicValue);  // -1 when the value has no code
    int (*toPublic)(int deviceCode);   // -1 when the code has no value
};

struct CodeRule {
    Accept accept;            // tested before the translation
    const char* refused;      // logged (with the value) when accept refuses; may be null
    const char* unmapped;     // logged (with the value) when toDevice answers -1; may be null
    const char* unreadable;   // getter: logged (with the result) and result 1 when toPublic answers
                              // -1; null: the getter hands back -1 with result 0
};

// ---------------------------------------------------------------------------
// The kit.
// ---------------------------------------------------------------------------
class PropertyKit {
public:
    PropertyKit(OpProperty<uint8_t>& u8, OpProperty<int32_t>& i32, OpProperty<uint16_t>& u16,
                OpProperty<uint32_t>& u32, OpProperty<float>& f32, OpProperty<uint64_t>& u64,
                OpProperty<double>& f64)
        : u8_(&u8), i32_(&i32), u16_(&u16), u32_(&u32), f32_(&f32), u64_(&u64), f64_(&f64) {}

    // The same kit, registering setters that need not be set before a run.
    PropertyKit optional() const {
        PropertyKit k = *this;
        k.required_ = false;
        return k;
    }

    template <typename T>
    OpProperty<T>& store();

    // A field of any integral (or enumeration) type F in the store of S: the
    // setter tests the value, then stores static_cast<F>(value) (an int into
    // a uint32 field keeps its bits, into a uint16 field its low 16 bits);
    // the getter answers the field converted back to S.
    template <typename S, typename F>
    void field(const std::string& name, F& target, Accept accept = atLeast(0), const char* refusal = nullptr) {
        store<S>().configAccessor(
            setter, name,
            typename OpProperty<S>::Accessor([&target, accept, refusal](S& v) -> int {
                if (!accept(static_cast<int64_t>(v))) return refuse(refusal, static_cast<int>(v));
                target = static_cast<F>(v);
                return 0;
            }),
            required_);
        store<S>().configAccessor(getter, name, typename OpProperty<S>::Accessor([&target](S& v) -> int {
                                      v = static_cast<S>(target);
                                      return 0;
                                  }),
                                  required_);
    }

    // int store (nyopDT_INT); the field may be int32, uint32, uint16 or an enumeration.
    template <typename F>
    void intField(const std::string& name, F& target, Accept accept = atLeast(0), const char* refusal = nullptr) {
        field<int32_t>(name, target, std::move(accept), refusal);
    }

    // uint8 store (nyopDT_UINT_8); every value is taken.
    void u8Field(const std::string& name, uint8_t& target) { field<uint8_t>(name, target, acceptAny()); }

    // double store (nyopDT_DOUBLE); every value is taken.
    void doubleField(const std::string& name, double& target);

    // float store (nyopDT_FLOAT) over a half-precision field: the setter keeps
    // float2half(value), the getter answers half2float(field).
    void halfField(const std::string& name, uint16_t& target);

    // Setter in the uint8 store, getter in the int store: a value set with
    // nyopDT_UINT_8 is stored zero-extended and read back with nyopDT_INT.
    void u8SetIntGet(const std::string& name, int32_t& target);

    // Indexed int property over one member of an array of records: element k
    // is array[k].*member. An index outside 0..N-1 is refused (result 1, no
    // message) by setter and getter alike.
    template <typename Rec, size_t N, typename F>
    void intArrayField(const std::string& name, Rec (&array)[N], F Rec::*member, Accept accept = atLeast(0),
                       const char* refusal = nullptr) {
        Rec* base = array;
        i32_->configAccessor(
            setter, name,
            OpProperty<int32_t>::ArrayAccessor([base, member, accept, refusal](int index, int32_t& v) -> int {
                if (!indexInTable(index, N)) return 1;
                if (!accept(v)) return refuse(refusal, v);
                base[index].*member = static_cast<F>(v);
                return 0;
            }),
            required_);
        i32_->configAccessor(getter, name,
                             OpProperty<int32_t>::ArrayAccessor([base, member](int index, int32_t& v) -> int {
                                 if (!indexInTable(index, N)) return 1;
                                 v = static_cast<int32_t>(base[index].*member);
                                 return 0;
                             }),
                             required_);
    }

    // int property whose field holds a device code: the setter tests the
    // value, translates it with map.toDevice and stores the code; the getter
    // translates the field back (see CodeRule).
    template <typename F>
    void intCodeField(const std::string& name, F& target, CodeMap map, CodeRule rule) {
        i32_->configAccessor(setter, name, OpProperty<int32_t>::Accessor([&target, map, rule](int32_t& v) -> int {
                                 if (!rule.accept(v)) return refuse(rule.refused, v);
                                 int code = map.toDevice(v);
                                 if (code < 0) return refuse(rule.unmapped, v);
                                 target = static_cast<F>(code);
                                 return 0;
                             }),
                             required_);
        i32_->configAccessor(getter, name, OpProperty<int32_t>::Accessor([&target, map, rule](int32_t& v) -> int {
                                 int value = map.toPublic(static_cast<int>(target));
                                 if (value < 0 && rule.unreadable != nullptr) return refuse(rule.unreadable, value);
                                 v = value;
                                 return 0;
                             }),
                             required_);
    }

    // Any other int property: the op supplies both functions.
    void intCustom(const std::string& name, std::function<int(int32_t)> set, std::function<int32_t()> get);

    // Logs the refusal text (if any) with the value; always answers 1.
    static int refuse(const char* refusal, int value);
    static bool indexInTable(int index, size_t extent) {
        return index >= 0 && static_cast<size_t>(index) < extent;
    }

private:
    OpProperty<uint8_t>* u8_;
    OpProperty<int32_t>* i32_;
    OpProperty<uint16_t>* u16_;
    OpProperty<uint32_t>* u32_;
    OpProperty<float>* f32_;
    OpProperty<uint64_t>* u64_;
    OpProperty<double>* f64_;
    bool required_ = true;
};

template <>
inline OpProperty<uint8_t>& PropertyKit::store<uint8_t>() { return *u8_; }
template <>
inline OpProperty<int32_t>& PropertyKit::store<int32_t>() { return *i32_; }
template <>
inline OpProperty<uint16_t>& PropertyKit::store<uint16_t>() { return *u16_; }
template <>
inline OpProperty<uint32_t>& PropertyKit::store<uint32_t>() { return *u32_; }
template <>
inline OpProperty<float>& PropertyKit::store<float>() { return *f32_; }
template <>
inline OpProperty<uint64_t>& PropertyKit::store<uint64_t>() { return *u64_; }
template <>
inline OpProperty<double>& PropertyKit::store<double>() { return *f64_; }

// Binds a kit to the op whose member function uses it.
#define NYOP_PROPERTY_KIT()                                                                          \
    ::nyvex::nyop::PropertyKit(uint8Properties_, intProperties_, uint16Properties_, uint32Properties_, \
                               floatProperties_, uint64Properties_, doubleProperties_)

// ---------------------------------------------------------------------------
// Size and shape queries.
// ---------------------------------------------------------------------------

// Messages of the index check (arguments: index, count).
extern const char* const kIndexRangeMessage;        // "nyop: index=%d is out of range [0,%d).\n"
extern const char* const kInputSizeRangeMessage;    // "nyop: inputSize() index=%d ..."
extern const char* const kOutputSizeRangeMessage;   // "nyop: outputSize() index=%d ..."

// True when 0 <= index < count; otherwise logs the message (index, count) at ERROR.
bool checkIndex(int index, uint32_t count, const char* message);

// Size answered for a bad index, and for a size that does not fit in 32 bits.
constexpr uint32_t kBadSize = 0xFFFFFFFFu;

// Image dimensions in rows and pixels.
struct ImageDims {
    uint64_t height;
    uint64_t width;
};

// The pitch rule: (height pitch, width pitch) when both are positive,
// otherwise (height, width). Negative values count as 0.
ImageDims pickDims(int64_t height, int64_t width, int64_t heightPitch, int64_t widthPitch);
// The pitches alone.
ImageDims pitchDims(int64_t heightPitch, int64_t widthPitch);

// Byte layout class of an image.
enum class PixelLayout {
    YUV420,  // NV12, I420: H x W x 3 / 2
    RGB3,    // RGB/BGR, planar or interleaved: H x W x 3
    GRAY     // H x W
};
// True for the public formats NV12 and I420.
inline bool isYuvFormat(int imageFormat) { return imageFormat == 0 || imageFormat == 1; }
inline PixelLayout layoutOfFormat(int imageFormat) {
    return isYuvFormat(imageFormat) ? PixelLayout::YUV420 : PixelLayout::RGB3;
}

// Byte count in 64 bits (the halving truncates).
uint64_t imageBytes(ImageDims dims, PixelLayout layout);
// The byte count as the 32-bit size of a size query; a count that does not
// fit (>= 0xFFFFFFFF) is logged and answered with kBadSize instead of wrapping.
uint32_t sizeToU32(uint64_t bytes);
inline uint32_t imageSize(ImageDims dims, PixelLayout layout) { return sizeToU32(imageBytes(dims, layout)); }

// A 4-dimension shape {1, channels, height, width}.
nybaseShape makeShape(int64_t channels, int64_t height, int64_t width);

// Clears `shapes`, appends shapeOf(n) for n = 0..index and returns &shapes[index].
template <typename ShapeOf>
nybaseShape* rebuildShapes(std::vector<nybaseShape>& shapes, int index, ShapeOf shapeOf) {
    shapes.clear();
    for (int n = 0; n <= index; ++n) shapes.push_back(shapeOf(n));
    return &shapes[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// getConfigAddressList() of the classic operators: validate, clear the
// address list, upload the records, answer a copy of the addresses (an empty
// list when the settings may not run or the upload failed).
//
//   return classicConfigAddressList(paramsValidationCheck() == 0, opConfigArray_,
//                                   [this] { return uploadConfigToDevice(opCfgSizeList_); });
// ---------------------------------------------------------------------------
template <typename Upload>
std::vector<uint64_t> classicConfigAddressList(bool mayRun, std::vector<uint64_t>& configArray, Upload upload) {
    if (!mayRun) return {};
    configArray.clear();
    if (!upload()) return {};
    return configArray;
}

#define NYOP_CLASSIC_CONFIG_LIST(mayRun) \
    ::nyvex::nyop::classicConfigAddressList((mayRun), opConfigArray_, [this] { return uploadConfigToDevice(opCfgSizeList_); })

}  // namespace nyop
}  // namespace nyvex
