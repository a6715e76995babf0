// nyop_attr.cpp - variadic values of nyopSetOpAttr built from Python ints
// and floats.
#include "nyop_attr.h"

#include <cmath>
#include <limits>

namespace nystream {

int32_t truncToInt32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

int64_t truncToInt64(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(x)) return 0;
    if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

uint64_t truncToUInt64(double x) {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (std::isnan(x)) return 0;
    if (x < 0) return static_cast<uint64_t>(truncToInt64(x));  // wraps as an int would
    if (x < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(x));
    if (x < kTwo64) return static_cast<uint64_t>(static_cast<int64_t>(x - kTwo63)) | (uint64_t{1} << 63);
    return std::numeric_limits<uint64_t>::max();
}

namespace {

// One Python value in every form a data type can ask for.
struct Forms {
    int32_t i;     // INT; its low 8 or 16 bits for UINT_8 and UINT_16
    uint32_t u;    // UINT_32
    uint64_t u64;  // UINT_64
    double f;      // FLOAT, FLOAT_16
    double d;      // DOUBLE
};

bool pick(int32_t dataType, const Forms& forms, AttrValue* out) {
    AttrValue a;
    switch (dataType) {
        case nyopDT_INT:
            a.i = forms.i;
            break;
        case nyopDT_UINT_8:
            a.i = forms.i & 0xFF;
            break;
        case nyopDT_UINT_16:
            a.i = forms.i & 0xFFFF;
            break;
        case nyopDT_UINT_32:
            a.kind = AttrValue::Kind::Unsigned;
            a.u = forms.u;
            break;
        case nyopDT_UINT_64:
            a.kind = AttrValue::Kind::UInt64;
            a.u64 = forms.u64;
            break;
        case nyopDT_FLOAT:
        case nyopDT_FLOAT_16:
            a.kind = AttrValue::Kind::Double;
            a.d = forms.f;
            break;
        case nyopDT_DOUBLE:
            a.kind = AttrValue::Kind::Double;
            a.d = forms.d;
            break;
        default:
            return false;
    }
    *out = a;
    return true;
}

// The library's setter with the value of its kind, then the index if any.
template <class... Index>
nyopErr callSetter(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                   const AttrValue& value, Index... index) {
    // Enumeration values are made at the call only: the library's types may
    // have no member for a shape the caller passed.
    const auto type = [dataType] { return static_cast<nyopDataType>(dataType); };
    const auto shape = [paramType] { return static_cast<nyopParamType>(paramType); };
    switch (value.kind) {
        case AttrValue::Kind::Int:
            return call(op, name, type(), shape(), value.i, index...);
        case AttrValue::Kind::Unsigned:
            return call(op, name, type(), shape(), value.u, index...);
        case AttrValue::Kind::UInt64:
            return call(op, name, type(), shape(), value.u64, index...);
        case AttrValue::Kind::Double:
            break;
    }
    return call(op, name, type(), shape(), value.d, index...);
}

}  // namespace

bool attrValue(int32_t dataType, int32_t v, AttrValue* out) {
    const Forms forms{v, static_cast<uint32_t>(v), static_cast<uint64_t>(static_cast<int64_t>(v)),
                      static_cast<double>(static_cast<float>(v)), static_cast<double>(v)};
    return pick(dataType, forms, out);
}

bool attrValue(int32_t dataType, float x, AttrValue* out) {
    const Forms forms{truncToInt32(x), static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(x))),
                      truncToUInt64(x), static_cast<double>(x), static_cast<double>(x)};
    return pick(dataType, forms, out);
}

nyopErr setAttr(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                const AttrValue& value) {
    return callSetter(call, op, name, dataType, paramType, value);
}

nyopErr setAttrArray(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                     const AttrValue& value, int32_t index) {
    return callSetter(call, op, name, dataType, paramType, value, index);
}

}  // namespace nystream
