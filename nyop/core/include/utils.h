// utils.h - IEEE 754 half-precision conversion of the op library.
#pragma once

#include <cstdint>

namespace nyvex {
namespace nyop {

// The bits of a float.
union IUF {
    int i;
    uint32_t u;
    float f;
};

uint32_t AsUint(float x);
float AsFloat(uint32_t x);
// Nearest half (ties to even); magnitudes from 65520 up give infinity, NaN gives 0x7E00.
uint16_t float2half(float x);
// Exact value of a half; exponent 31 is infinity or NaN.
float half2float(uint16_t x);

}  // namespace nyop
}  // namespace nyvex
