// Half-precision conversion and data types.
#include "nybase_internal.h"

namespace nybase_impl {
namespace {

// IEEE 754 binary32 -> binary16, round to nearest, ties to even.
uint16_t floatToHalf(float value) {
    // Copying the bits through memcpy reads the float's representation without breaking strict
    // aliasing.
    uint32_t x = 0;
    std::memcpy(&x, &value, sizeof x);
    // Moves the sign from bit 31 of the float to bit 15 of the half.
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exp = (x >> 23) & 0xffu;
    uint32_t man = x & 0x7fffffu;

    // An all-ones exponent means infinity (mantissa zero) or NaN (mantissa nonzero).
    if (exp == 0xffu) {
        if (man != 0) {
            // NaN stays a (quiet) NaN; keep the top payload bits.
            return static_cast<uint16_t>(sign | 0x7e00u | (man >> 13));
        }
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    // Rebias from 127 to 15: 1.0f has exponent 127 and gives e = 15.
    const int e = static_cast<int>(exp) - 127 + 15;
    // The half exponent field holds at most 30 for finite values. For example, 65536.0f has
    // exponent 143, so e = 31 and the result is infinity.
    if (e >= 0x1f) {
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (e <= 0) {
        // Subnormal half (or zero): value = m * 2^-24.
        if (e < -10) {
            return static_cast<uint16_t>(sign);
        }
        // Restores the implicit leading one, which a subnormal half has to store explicitly.
        man |= 0x800000u;
        // For e = 0 the value is (man | 2^23) * 2^-38, and dividing by the subnormal unit 2^-24
        // gives man >> 14. Each step lower in e adds one to the shift.
        const uint32_t shift = static_cast<uint32_t>(14 - e);  // 14..24
        uint32_t h = man >> shift;
        const uint32_t rem = man & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        // At e = -10 the shift is 24 and h is 0. The value rounds up to 2^-24 unless it is exactly
        // 2^-25, which is a tie with even h and goes to zero.
        if (rem > halfway || (rem == halfway && (h & 1u) != 0)) {
            ++h;  // may carry into the smallest normal, which is right
        }
        return static_cast<uint16_t>(sign | h);
    }
    // Keeps the top 10 of the 23 mantissa bits. The 13 dropped bits are rounded below, with 0x1000
    // as the halfway point.
    uint32_t h = sign | (static_cast<uint32_t>(e) << 10) | (man >> 13);
    const uint32_t rem = man & 0x1fffu;
    // Example: 65520.0f gives e = 30, h = 0x7bff and rem = 0x1000. That is a tie with odd h, so
    // the increment produces 0x7c00, infinity.
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u) != 0)) {
        ++h;  // a carry out of the mantissa steps the exponent, up to infinity
    }
    return static_cast<uint16_t>(h);
}

float halfToFloat(uint16_t half) {
    // Moves the sign from bit 15 back to bit 31.
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exp = (half >> 10) & 0x1fu;
    uint32_t man = half & 0x3ffu;
    uint32_t bits = 0;
    if (exp == 0) {
        if (man == 0) {
            // Zero keeps only its sign, so -0 stays -0.
            bits = sign;
        } else {
            // Normalise: m * 2^-24 with m < 0x400; 113 is the binary32 exponent of 2^-14.
            uint32_t e = 113;
            // The loop ends because man is nonzero and below 0x400. Example: 0x0001 shifts ten
            // times, e reaches 103 and the result is 2^-24.
            while ((man & 0x400u) == 0) {
                man <<= 1;
                --e;
            }
            // Drops the leading bit, which binary32 leaves implicit.
            man &= 0x3ffu;
            bits = sign | (e << 23) | (man << 13);
        }
    } else if (exp == 0x1fu) {
        // Infinity stays infinity, and a NaN keeps its payload in the top mantissa bits, so it
        // stays a NaN.
        bits = sign | 0x7f800000u | (man << 13);
    } else {
        // 112 is 127 - 15. For example, 0x3c00 has exponent 15, which becomes 127, giving 1.0f.
        bits = sign | ((exp + 112u) << 23) | (man << 13);
    }
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// The 0 returned for every other value, including nybaseDT_ANY and out-of-range numbers, is what
// callers treat as an unsupported type.
uint32_t typeSize(int64_t type) {
    switch (type) {
        case nybaseDT_UINT8:
        case nybaseDT_INT8:
            return 1;
        case nybaseDT_UINT16:
        case nybaseDT_INT16:
        case nybaseDT_FLOAT16:
        case nybaseDT_BFLOAT:
            return 2;
        case nybaseDT_UINT32:
        case nybaseDT_INT32:
        case nybaseDT_FLOAT32:
            return 4;
        default:
            return 0;
    }
}

}  // namespace nybase_impl

using namespace nybase_impl;

extern "C" {

nybaseErr nybaseFloat16ToFloat32(uint16_t half, float* value) {
    return guarded(
        "nybaseFloat16ToFloat32",
        [&]() -> nybaseErr {
            if (value == nullptr) return nybaseER_INVALID_PARAM;
            *value = halfToFloat(half);
            return nybaseER_SUCCESS;
        },
        half, value);
}

nybaseErr nybaseFloat32ToFloat16(float value, uint16_t* half) {
    return guarded(
        "nybaseFloat32ToFloat16",
        [&]() -> nybaseErr {
            if (half == nullptr) return nybaseER_INVALID_PARAM;
            *half = floatToHalf(value);
            return nybaseER_SUCCESS;
        },
        value, half);
}

nybaseErr nybaseFloat16ToFloat32Array(const uint16_t* input, uint32_t count, float* output) {
    return guarded(
        "nybaseFloat16ToFloat32Array",
        [&]() -> nybaseErr {
            // A zero count succeeds before the pointer check, so null arrays are accepted when
            // nothing is converted. Otherwise both arrays must hold count elements.
            if (count == 0) return nybaseER_SUCCESS;
            if (input == nullptr || output == nullptr) return nybaseER_INVALID_PARAM;
            for (uint32_t i = 0; i < count; ++i) output[i] = halfToFloat(input[i]);
            return nybaseER_SUCCESS;
        },
        input, count, output);
}

nybaseErr nybaseFloat32ToFloat16Array(const float* input, uint32_t count, uint16_t* output) {
    return guarded(
        "nybaseFloat32ToFloat16Array",
        [&]() -> nybaseErr {
            // As in the opposite direction, an empty conversion succeeds even with null pointers.
            if (count == 0) return nybaseER_SUCCESS;
            if (input == nullptr || output == nullptr) return nybaseER_INVALID_PARAM;
            for (uint32_t i = 0; i < count; ++i) output[i] = floatToHalf(input[i]);
            return nybaseER_SUCCESS;
        },
        input, count, output);
}

nybaseErr nybaseGetDataTypeSize(nybaseDType type, uint32_t* size) {
    return guarded(
        "nybaseGetDataTypeSize",
        [&]() -> nybaseErr {
            if (size == nullptr) return nybaseER_INVALID_PARAM;
            // raw reads the enumeration's stored bytes, so a number outside the enumerators
            // reaches the default case and is refused. On failure *size is left as it was.
            uint32_t n = typeSize(raw(type));
            if (n == 0) return nybaseER_UNSUPPORTED_TYPE;
            *size = n;
            return nybaseER_SUCCESS;
        },
        type, size);
}

nybaseErr nybaseDLDataTypeToDataType(DLDataType dlType, nybaseDType* type) {
    // The out-value is written whatever happens, so callers that ignore the
    // status still read a defined type.
    if (type != nullptr) *type = nybaseDT_ANY;
    return guarded(
        "nybaseDLDataTypeToDataType",
        [&]() -> nybaseErr {
            if (type == nullptr) return nybaseER_INVALID_PARAM;
            nybaseDType t = nybaseDT_ANY;
            // A vector type, with lanes other than 1, falls through with t still nybaseDT_ANY.
            if (dlType.lanes == 1) {
                switch (dlType.code) {
                    case 0:  // signed integer
                        t = dlType.bits == 8    ? nybaseDT_INT8
                            : dlType.bits == 16 ? nybaseDT_INT16
                            : dlType.bits == 32 ? nybaseDT_INT32
                                                : nybaseDT_ANY;
                        break;
                    case 1:  // unsigned integer
                        t = dlType.bits == 8    ? nybaseDT_UINT8
                            : dlType.bits == 16 ? nybaseDT_UINT16
                            : dlType.bits == 32 ? nybaseDT_UINT32
                                                : nybaseDT_ANY;
                        break;
                    case 2:  // float
                        // Float widths other than 16 and 32, such as 64, map to nybaseDT_ANY.
                        t = dlType.bits == 16 ? nybaseDT_FLOAT16 : dlType.bits == 32 ? nybaseDT_FLOAT32 : nybaseDT_ANY;
                        break;
                    case 4:  // bfloat
                        t = dlType.bits == 16 ? nybaseDT_BFLOAT : nybaseDT_ANY;
                        break;
                    default:
                        break;
                }
            }
            *type = t;
            // nybaseDT_ANY doubles as "no match", so an unsupported type returns an error with
            // *type set to nybaseDT_ANY.
            return t == nybaseDT_ANY ? nybaseER_UNSUPPORTED_TYPE : nybaseER_SUCCESS;
        },
        dlType.code, dlType.bits, dlType.lanes, type);
}

}  // extern "C"
