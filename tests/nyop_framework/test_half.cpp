// Half-precision conversion: the edge table and a comparison of all 65536
// half patterns against the base runtime's IEEE conversion.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "nybase.h"
#include "utils.h"

namespace {

using nyvex::nyop::AsUint;
using nyvex::nyop::float2half;
using nyvex::nyop::half2float;

// Each row pairs a float with the half bit pattern float2half must give. 65519 lies below 65520,
// the midpoint between 65504 and 65536, so it rounds down to the largest finite pattern 0x7BFF.
// 65520 is an exact tie and goes to the even side, which is overflow to 0x7C00. Likewise 2^-25 is
// exactly half of the smallest subnormal 2^-24, so it ties to 0x0000.
TEST(HalfTest, Float2HalfEdges) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        uint16_t out;
    } table[] = {
        {1.0f, 0x3C00},          {-2.0f, 0xC000},         {65504.0f, 0x7BFF},      {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},      {inf, 0x7C00},           {-inf, 0xFC00},          {-0.0f, 0x8000},
        {0.0f, 0x0000},          {std::ldexp(1.0f, -14), 0x0400}, {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000}, {0.1f, 0x2E66},  {1.5f, 0x3E00},          {1e10f, 0x7C00},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.out, float2half(row.in)) << row.in;
    }
    // A NaN of either sign must come out as the same quiet pattern, with only its sign bit kept.
    EXPECT_EQ(0x7E00, float2half(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(0xFE00, float2half(-std::numeric_limits<float>::quiet_NaN()));
}

TEST(HalfTest, Half2FloatEdges) {
    EXPECT_EQ(1.0f, half2float(0x3C00));
    EXPECT_EQ(std::ldexp(1.0f, -24), half2float(0x0001));
    // 0x03FF is the largest subnormal: 1023 steps of 2^-24.
    EXPECT_EQ(1023 * std::ldexp(1.0f, -24), half2float(0x03FF));
    EXPECT_EQ(-std::ldexp(1.0f, -24), half2float(0x8001));
    EXPECT_EQ(65504.0f, half2float(0x7BFF));
    // Compared as bits because -0.0f == 0.0f would also accept a positive zero.
    EXPECT_EQ(0x80000000u, AsUint(half2float(0x8000)));
    // Exponent 31 is infinity or NaN.
    EXPECT_EQ(std::numeric_limits<float>::infinity(), half2float(0x7C00));
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), half2float(0xFC00));
    EXPECT_TRUE(std::isnan(half2float(0x7E00)));
    EXPECT_TRUE(std::isnan(half2float(0x7FFF)));
    EXPECT_TRUE(std::isnan(half2float(0xFC01)));
    // 0.1f encodes as 0x2E66, which reads back as 0.0999755859375, so a round trip changes an
    // inexact input.
    EXPECT_EQ(0.0999755859375f, half2float(float2half(0.1f)));
    EXPECT_EQ(std::numeric_limits<float>::infinity(), half2float(float2half(70000.0f)));
}

// The counter is uint32_t because a uint16_t would wrap after 0xFFFF and the loop would never end.
// Each decode must match nybaseFloat16ToFloat32 bit for bit.
TEST(HalfTest, AllPatternsMatchTheBaseRuntime) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const uint16_t half = static_cast<uint16_t>(h);
        const float mine = half2float(half);
        float ref = 0;
        ASSERT_EQ(0u, nybaseFloat16ToFloat32(half, &ref));
        if (std::isnan(ref)) {
            ASSERT_TRUE(std::isnan(mine)) << std::hex << h;
            // Re-encoding a NaN keeps only its sign: whatever payload bits it had, the result is
            // 0x7E00 or 0xFE00.
            ASSERT_EQ(static_cast<uint16_t>(0x7E00 | (half & 0x8000)), float2half(mine)) << std::hex << h;
            continue;
        }
        ASSERT_EQ(AsUint(ref), AsUint(mine)) << std::hex << h;
        // Exact values round-trip.
        ASSERT_EQ(half, float2half(mine)) << std::hex << h;
        // Rounding of the value halfway to the next half of larger magnitude
        // (ties to even) and just off it, as the base runtime does it.
        if ((h & 0x7FFF) < 0x7C00) {
            // Only finite magnitudes get here, so h + 1 is the next half of larger magnitude and
            // the same sign. For example, 0x3C00 (1.0) is followed by 0x3C01 (1 + 2^-10), and
            // their midpoint is 1 + 2^-11.
            const float next = half2float(static_cast<uint16_t>(h + 1));
            // The exact midpoint and the floats one step below and above it. Together they test
            // ties-to-even and ordinary nearest rounding against nybaseFloat32ToFloat16.
            const float probes[] = {mine + (next - mine) / 2, std::nextafter(mine + (next - mine) / 2, mine),
                                    std::nextafter(mine + (next - mine) / 2, next)};
            for (float f : probes) {
                uint16_t expect = 0;
                ASSERT_EQ(0u, nybaseFloat32ToFloat16(f, &expect));
                ASSERT_EQ(expect, float2half(f)) << std::hex << h << " " << f;
            }
        }
    }
}

}  // namespace
