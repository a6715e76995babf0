// nyop_types.h - Python-side types of the nyop submodule that more than one
// of its binding units uses: the enumerations, the two list-holding records
// and their conversion to the op library's C records.
#pragma once

#include <cstdint>
#include <vector>

#include "conventions.h"
#include "nyop_api.h"

namespace nystream {

// The Python enumerations of nyop. Each is its own 32-bit type, so that any
// int builds an instance and its value reaches the op library unchanged,
// including values the library's own enumeration has no member for (the op
// library refuses those itself).
enum class NyopImageType : int32_t {};
enum class NyopOpType : int32_t {};
enum class NyopResizeType : int32_t {};
enum class NyopColorCvtCode : int32_t {};
enum class NyopColorSpace : int32_t {};
enum class NyopFlipType : int32_t {};
enum class NyopPaddingType : int32_t {};
enum class NyopWarpAffineMode : int32_t {};
enum class NyopDataType : int32_t {};
enum class NyopParamType : int32_t {};
enum class NyopNormType : int32_t {};
enum class NyopTensorizationType : int32_t {};

// The library enumeration L carrying the value of the Python member e
// (None for e raises RuntimeError with an empty text). Use the result as a
// call argument only: the library's enumerations may have no member for it.
template <class L, class E>
L toLibrary(const In<E>& e) {
    static_assert(sizeof(L) == sizeof(int32_t), "the op library's enumerations are 32 bits wide");
    return static_cast<L>(static_cast<int32_t>(e.get()));
}

// The number a Python member carries (None raises RuntimeError('')).
template <class E>
int32_t asInt(const In<E>& e) {
    return static_cast<int32_t>(e.get());
}

// nyop.paddingValuesPy: the three per-channel border values as a list.
struct nyopPaddingValuesPy : nyopPaddingValues {
    nyopPaddingValuesPy() : nyopPaddingValues{} {}
    std::vector<uint8_t> value;  // hides nyopPaddingValues::value on purpose
};

// nyop.affineMatrixPy: the six affine coefficients as a list.
struct nyopAffineMatrixPy : nyopAffineMatrix {
    nyopAffineMatrixPy() : nyopAffineMatrix{} {}
    std::vector<double> matrix;  // hides nyopAffineMatrix::matrix on purpose
};

// The C records the library reads, built from the lists right before a call.
// A list of another length than the record's raises TypeError.
nyopPaddingValues toRecord(const nyopPaddingValuesPy& values);
nyopAffineMatrix toRecord(const nyopAffineMatrixPy& matrix);

}  // namespace nystream
