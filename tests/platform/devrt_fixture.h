// devrt_fixture.h - the simulated-card fixture of the device runtime tests:
// a fresh card with two devices, memory helpers and record byte access.
#pragma once

#include <gtest/gtest.h>

#include <nydevrt.h>
#include <nysim/nysim.h>

#include <cstring>
#include <vector>

namespace devrt_test {

constexpr uint32_t kInsnMark = 0x26252423u;
constexpr uint32_t kArgMark = 0x2125242au;

template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);  // the host is little-endian like the card
}

class DevrtTest : public ::testing::Test {
protected:
    void SetUp() override {
        nysim::reset();
        ASSERT_TRUE(nysim::setDeviceCount(2));
    }
    void TearDown() override { nysim::reset(); }

    static uint64_t stream(uint64_t size, uint32_t dev = 0) {
        uint64_t a = 0;
        EXPECT_EQ(nydevrt_malloc_stream(dev, 0, size, &a), 0);
        return a;
    }
    static uint64_t share(uint64_t size, uint32_t dev = 0) {
        uint64_t a = 0;
        EXPECT_EQ(nydevrt_malloc_ddr_share(dev, 0, size, &a), 0);
        return a;
    }
    static uint64_t upload(const std::vector<uint8_t>& bytes, uint32_t dev = 0) {
        uint64_t a = stream(bytes.size(), dev);
        EXPECT_EQ(nydevrt_memcpy(dev, const_cast<uint8_t*>(bytes.data()), bytes.size(), a, kHost2Ddr), 0);
        return a;
    }
};

}  // namespace devrt_test
