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

AttrValue intValue(int32_t v) {
    AttrValue a;
    a.kind = AttrValue::Kind::Int;
    a.i = v;
    return a;
}

AttrValue unsignedValue(uint32_t v) {
    AttrValue a;
    a.kind = AttrValue::Kind::Unsigned;
    a.u = v;
    return a;
}

AttrValue uint64Value(uint64_t v) {
    AttrValue a;
    a.kind = AttrValue::Kind::UInt64;
    a.u64 = v;
    return a;
}

AttrValue doubleValue(double v) {
    AttrValue a;
    a.kind = AttrValue::Kind::Double;
    a.d = v;
    return a;
}

}  // namespace

bool attrValue(int32_t dataType, int32_t v, AttrValue* out) {
    switch (dataType) {
        case nyopDT_INT:
            *out = intValue(v);
            return true;
        case nyopDT_UINT_8:
            *out = intValue(v & 0xFF);
            return true;
        case nyopDT_UINT_16:
            *out = intValue(v & 0xFFFF);
            return true;
        case nyopDT_UINT_32:
            *out = unsignedValue(static_cast<uint32_t>(v));
            return true;
        case nyopDT_UINT_64:
            *out = uint64Value(static_cast<uint64_t>(static_cast<int64_t>(v)));
            return true;
        case nyopDT_FLOAT:
        case nyopDT_FLOAT_16:
            *out = doubleValue(static_cast<double>(static_cast<float>(v)));
            return true;
        case nyopDT_DOUBLE:
            *out = doubleValue(static_cast<double>(v));
            return true;
        default:
            return false;
    }
}

bool attrValue(int32_t dataType, float x, AttrValue* out) {
    switch (dataType) {
        case nyopDT_INT:
            *out = intValue(truncToInt32(x));
            return true;
        case nyopDT_UINT_8:
            *out = intValue(truncToInt32(x) & 0xFF);
            return true;
        case nyopDT_UINT_16:
            *out = intValue(truncToInt32(x) & 0xFFFF);
            return true;
        case nyopDT_UINT_32:
            *out = unsignedValue(static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(x))));
            return true;
        case nyopDT_UINT_64:
            *out = uint64Value(truncToUInt64(x));
            return true;
        case nyopDT_FLOAT:
        case nyopDT_FLOAT_16:
        case nyopDT_DOUBLE:
            *out = doubleValue(static_cast<double>(x));
            return true;
        default:
            return false;
    }
}

nyopErr setAttr(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                const AttrValue& value) {
    const auto type = [dataType] { return static_cast<nyopDataType>(dataType); };
    const auto shape = [paramType] { return static_cast<nyopParamType>(paramType); };
    switch (value.kind) {
        case AttrValue::Kind::Int:
            return call(op, name, type(), shape(), value.i);
        case AttrValue::Kind::Unsigned:
            return call(op, name, type(), shape(), value.u);
        case AttrValue::Kind::UInt64:
            return call(op, name, type(), shape(), value.u64);
        case AttrValue::Kind::Double:
            break;
    }
    return call(op, name, type(), shape(), value.d);
}

nyopErr setAttrArray(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                     const AttrValue& value, int32_t index) {
    const auto type = [dataType] { return static_cast<nyopDataType>(dataType); };
    const auto shape = [paramType] { return static_cast<nyopParamType>(paramType); };
    switch (value.kind) {
        case AttrValue::Kind::Int:
            return call(op, name, type(), shape(), value.i, index);
        case AttrValue::Kind::Unsigned:
            return call(op, name, type(), shape(), value.u, index);
        case AttrValue::Kind::UInt64:
            return call(op, name, type(), shape(), value.u64, index);
        case AttrValue::Kind::Double:
            break;
    }
    return call(op, name, type(), shape(), value.d, index);
}

}  // namespace nystream
