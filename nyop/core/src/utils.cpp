// utils.cpp - IEEE 754 half-precision conversion.
#include "utils.h"

#include <cstring>

namespace nyvex {
namespace nyop {

uint32_t AsUint(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

float AsFloat(uint32_t x) {
    float f;
    std::memcpy(&f, &x, sizeof f);
    return f;
}

uint16_t float2half(float x) {
    IUF in;
    in.f = x;
    const uint32_t sign = in.u & 0x80000000u;
    const uint32_t a = in.u ^ sign;
    uint32_t result;
    if (a > 0x477FFFFFu) {
        // 65536 or more, infinity, NaN (payload dropped).
        result = (a > 0x7F800000u) ? 0x7E00u : 0x7C00u;
    } else if (a > 0x387FFFFFu) {
        // Normal half: rebias the exponent and round the 13 dropped bits to
        // nearest, ties to even (65520 and up round to infinity).
        result = (a - 0x37FFF001u + ((a >> 13) & 1u)) >> 13;
    } else {
        // Below 2^-14: adding 0.5 leaves the subnormal mantissa, rounded to
        // nearest even, in the low bits of the sum.
        result = AsUint(AsFloat(a) + 0.5f) & 0xFFFFu;
    }
    return static_cast<uint16_t>(result | (sign >> 16));
}

float half2float(uint16_t x) {
    const uint32_t e = (x & 0x7C00u) >> 10;
    const uint32_t m = static_cast<uint32_t>(x & 0x03FFu) << 13;
    const uint32_t sign = static_cast<uint32_t>(x & 0x8000u) << 16;
    if (e == 31) {
        // Infinity (zero mantissa) or NaN.
        return AsFloat(sign | 0x7F800000u | m);
    }
    if (e != 0) {
        return AsFloat(sign | ((e + 112) << 23) | m);
    }
    if (m != 0) {
        // Subnormal half: normalise through the float conversion of m.
        const uint32_t v = AsUint(static_cast<float>(m)) >> 23;
        return AsFloat(sign | ((v - 37) << 23) | ((m << (150 - v)) & 0x7FE000u));
    }
    return AsFloat(sign);
}

}  // namespace nyop
}  // namespace nyvex
