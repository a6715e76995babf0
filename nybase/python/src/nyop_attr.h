// nyop_attr.h - the value argument that nyopSetOpAttr reads for each data
// type, built from the int or the float that Python passed.
#pragma once

#include <cstdint>
#include <cstring>

#include "nyop_api.h"
#include "nyop_types.h"

namespace nystream {

// One variadic value, of exactly the type nyopSetOpAttr reads for its data
// type: an int (INT, UINT_8, UINT_16), an unsigned int (UINT_32), a 64-bit
// unsigned integer (UINT_64) or a double (FLOAT, FLOAT_16, DOUBLE).
struct AttrValue {
    enum class Kind { Int, Unsigned, UInt64, Double };
    Kind kind = Kind::Int;
    int32_t i = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    double d = 0.0;
};

// The value for `dataType` from an int (the integer overload) or a float32
// (the floating-point overload). False for a data type outside 1..8, which is
// never passed to the library.
//
// Float to integer: truncation toward zero; NaN gives 0 and values outside
// the range of the integer converted to saturate at its limits, except that
// negative values for UINT_64 wrap as the integer overload's do
// (-1.0 gives 2^64 - 1).
bool attrValue(int32_t dataType, int32_t v, AttrValue* out);
bool attrValue(int32_t dataType, float x, AttrValue* out);

// The library's variadic setter (benchmarks put a no-op of this type in its place).
using SetOpAttrFn = nyopErr (*)(nyopOp*, const char*, nyopDataType, nyopParamType, ...);

// `call` with the value, and for the array form the element index after it.
// The data type and shape travel as numbers up to the call.
nyopErr setAttr(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                const AttrValue& value);
nyopErr setAttrArray(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                     const AttrValue& value, int32_t index);

// nyop.setNyopOPAttr and nyop.setNyopOPAttrArray, V the int32 or the float
// overload's value. A null op, a data type outside 1..8 and the array shape
// without an index give 200003 here; the library would use the null handle or
// read a missing argument.
template <class V, SetOpAttrFn Call = &nyopSetOpAttr>
uint32_t setNyopOPAttr(void* op, const char* name, In<NyopDataType> dataType, In<NyopParamType> paramType, V v) {
    const int32_t type = asInt(dataType);
    const int32_t shape = asInt(paramType);
    AttrValue value;
    if (op == nullptr || !attrValue(type, v, &value) || shape == nyopPARAM_ARRAY) return nyopER_INVALID_PARAM;
    return setAttr(Call, asHandle<nyopOp*>(op), name, type, shape, value);
}

template <class V, SetOpAttrFn Call = &nyopSetOpAttr>
uint32_t setNyopOPAttrArray(void* op, const char* name, In<NyopDataType> dataType, In<NyopParamType> paramType, V v,
                            int32_t index) {
    const int32_t type = asInt(dataType);
    const int32_t shape = asInt(paramType);
    AttrValue value;
    if (op == nullptr || !attrValue(type, v, &value)) return nyopER_INVALID_PARAM;
    return setAttrArray(Call, asHandle<nyopOp*>(op), name, type, shape, value, index);
}

// The library's attribute getter (benchmarks put a no-op of this type in its place).
using GetOpAttrFn = nyopErr (*)(nyopOp*, const char*, nyopDataType, void*);

// Text of a failed getter call.
constexpr const char* kGetAttrText = "get op attr error, ret: %d.";

// nyop.getNyopOPAttr<type>: reads into a zeroed 8-byte buffer, wide enough
// for any data type the library writes, and answers T from its first bytes.
// A null op raises with 200003 before the library is called.
template <class T, GetOpAttrFn Call = &nyopGetOpAttr>
T getNyopOPAttr(void* op, const char* name, In<NyopDataType> dataType) {
    static_assert(sizeof(T) <= sizeof(uint64_t), "getter types are at most 8 bytes");
    const int32_t type = asInt(dataType);
    if (op == nullptr) raiseStatus(kGetAttrText, nyopER_INVALID_PARAM);
    const uint64_t buffer = value<uint64_t>(kGetAttrText, [&](uint64_t* out) {
        return Call(asHandle<nyopOp*>(op), name, static_cast<nyopDataType>(type), out);
    });
    T v;
    std::memcpy(&v, &buffer, sizeof v);
    return v;
}

// The float conversions above, one per target integer.
int32_t truncToInt32(double x);
int64_t truncToInt64(double x);
uint64_t truncToUInt64(double x);

}  // namespace nystream
