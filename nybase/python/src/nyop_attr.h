// nyop_attr.h - the value argument that nyopSetOpAttr reads for each data
// type, built from the int or the float that Python passed, and the data
// types each typed getter reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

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

// The value of the setters' integer overload: a Python int, or an object
// with __index__ (numpy integers), whole; a bool (Python's or numpy's) as 0
// or 1. Its range is checked against the data type by the setter.
struct AttrInt {
    py::object number;  // a Python int
};

// The value for `dataType` from an int. An int reaches the library only when
// it fits the C argument of the data type: INT, UINT_8 and UINT_16 an int32
// (the library keeps the low 8 or 16 bits of the last two), UINT_32
// -2^31 .. 2^32 - 1 and UINT_64 -2^63 .. 2^64 - 1 (negative values as their
// two's-complement bits), FLOAT, FLOAT_16 and DOUBLE any int a finite double
// holds (rounded to the nearest double; FLOAT and FLOAT_16 then pass the
// double of its nearest float32). Any other int raises TypeError naming
// `function`, the value, the data type and its range. False for a data type
// outside 1..8, which is never passed to the library (whatever the value).
bool attrValue(const char* function, int32_t dataType, const AttrInt& v, AttrValue* out);

// The value for `dataType` from a float. DOUBLE passes x itself; the other
// data types take x as a float32 first. Float to integer: truncation toward
// zero; NaN gives 0 and values outside the range of the integer converted to
// saturate at its limits, except that negative values for UINT_64 wrap as
// an int's do (-1.0 gives 2^64 - 1). False for a data type outside 1..8.
bool attrValue(const char* function, int32_t dataType, double x, AttrValue* out);

// The library's variadic setter (benchmarks put a no-op of this type in its place).
using SetOpAttrFn = nyopErr (*)(nyopOp*, const char*, nyopDataType, nyopParamType, ...);

// `call` with the value, and for the array form the element index after it.
// The data type and shape travel as numbers up to the call.
nyopErr setAttr(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                const AttrValue& value);
nyopErr setAttrArray(SetOpAttrFn call, nyopOp* op, const char* name, int32_t dataType, int32_t paramType,
                     const AttrValue& value, int32_t index);

// nyop.setNyopOPAttr and nyop.setNyopOPAttrArray, V the int (AttrInt) or the
// float (double) overload's value. A data type outside 1..8, a null op and
// the array shape without an index give 200003 here; the library would use
// the null handle or read a missing argument. An int that does not fit the
// data type raises TypeError first.
template <class V, SetOpAttrFn Call = &nyopSetOpAttr>
uint32_t setNyopOPAttr(void* op, const char* name, In<NyopDataType> dataType, In<NyopParamType> paramType,
                       const V& v) {
    const int32_t type = asInt(dataType);
    const int32_t shape = asInt(paramType);
    AttrValue value;
    if (!attrValue("setNyopOPAttr", type, v, &value) || op == nullptr || shape == nyopPARAM_ARRAY) {
        return nyopER_INVALID_PARAM;
    }
    return setAttr(Call, asHandle<nyopOp*>(op), name, type, shape, value);
}

template <class V, SetOpAttrFn Call = &nyopSetOpAttr>
uint32_t setNyopOPAttrArray(void* op, const char* name, In<NyopDataType> dataType, In<NyopParamType> paramType,
                            const V& v, int32_t index) {
    const int32_t type = asInt(dataType);
    const int32_t shape = asInt(paramType);
    AttrValue value;
    if (!attrValue("setNyopOPAttrArray", type, v, &value) || op == nullptr) return nyopER_INVALID_PARAM;
    return setAttrArray(Call, asHandle<nyopOp*>(op), name, type, shape, value, index);
}

// The library's attribute getter (benchmarks put a no-op of this type in its place).
using GetOpAttrFn = nyopErr (*)(nyopOp*, const char*, nyopDataType, void*);

// Texts of a failed getter call.
constexpr const char* kGetAttrText = "get op attr error, ret: %d.";
constexpr const char* kGetArrayText = "get op attr array error, ret: %d.";

// Whether a getter whose variable is `width` bytes of the floating or the
// integer kind reads `dataType`: a data type of the same kind no wider than
// the variable (FLOAT_16 counts as a 2-byte floating type). Numbers outside
// 1..8 are left to the library, which refuses them.
bool getterReads(int32_t dataType, bool floating, size_t width);

// One typed getter: a null op, and a data type the getter does not read,
// raise `text` with 200003 before the library is called; otherwise
// `read(op, dataType, buffer)` fills a zeroed 8-byte buffer, wide enough
// for any data type the library writes. An integer getter answers T from the
// buffer's first bytes (a narrower unsigned type, or INT into Uint64, reads
// as its bits zero-extended); the Double getters widen a FLOAT.
template <class T, class Read>
T readAttr(const char* text, void* op, In<NyopDataType> dataType, Read&& read) {
    static_assert(sizeof(T) <= sizeof(uint64_t), "getter types are at most 8 bytes");
    const int32_t type = asInt(dataType);
    if (op == nullptr || !getterReads(type, std::is_floating_point_v<T>, sizeof(T))) {
        raiseStatus(text, nyopER_INVALID_PARAM);
    }
    const uint64_t buffer = value<uint64_t>(text, [&](uint64_t* out) {
        return read(asHandle<nyopOp*>(op), static_cast<nyopDataType>(type), out);
    });
    if constexpr (std::is_same_v<T, double>) {
        if (type == nyopDT_FLOAT) {
            float f;
            std::memcpy(&f, &buffer, sizeof f);
            return static_cast<double>(f);
        }
    }
    T v;
    std::memcpy(&v, &buffer, sizeof v);
    return v;
}

// nyop.getNyopOPAttr<type>.
template <class T, GetOpAttrFn Call = &nyopGetOpAttr>
T getNyopOPAttr(void* op, const char* name, In<NyopDataType> dataType) {
    return readAttr<T>(kGetAttrText, op, dataType,
                       [&](nyopOp* handle, nyopDataType type, uint64_t* out) { return Call(handle, name, type, out); });
}

// The float conversions above, one per target integer.
int32_t truncToInt32(double x);
int64_t truncToInt64(double x);
uint64_t truncToUInt64(double x);

}  // namespace nystream

namespace pybind11 {
namespace detail {

// The setters' integer overload: a Python int of any size, a numpy bool, or
// an object with __index__ that is not a float; nothing else, in either pass
// of the overload resolution, so that every other number reaches the float
// overload.
template <>
struct type_caster<nystream::AttrInt> {
    PYBIND11_TYPE_CASTER(nystream::AttrInt, const_name("int"));

    bool load(handle src, bool convert);
};

}  // namespace detail
}  // namespace pybind11
