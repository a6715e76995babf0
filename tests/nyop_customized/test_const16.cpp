// CONST16 immediate codec: every format, every immediate.

#include <gtest/gtest.h>

#include <vector>

#include "const16_formats.h"
#include "customized_fixture.h"
#include "nyop_op_elfparser.h"
#include "nysim/nysim.h"

namespace {

using nyvex::nyop::try_to_decode_imm16_of_const16;
using nyvex::nyop::try_to_encode_imm16_of_const16;

class Const16 : public CustomizedTest {};

TEST_F(Const16, RoundTripEveryFormatEveryValue) {
    for (const auto& f : const16::formats()) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            std::vector<uint8_t> ins = const16::makeInstruction(f, 0x1234, seed);
            ASSERT_EQ(try_to_decode_imm16_of_const16(ins.data(), ins.size()), 0x1234) << f.name;
            // Bits outside the immediate fields.
            std::vector<uint8_t> keep(ins.size(), 0xFF);
            for (const auto& field : f.imm) const16::setField(keep.data(), field.start, field.bits, 0);
            // (One buffer for every value, read through plain pointers, and an
            // assertion per byte only where the bytes differ: this runs 65536
            // times a format and seed, unoptimized under the sanitizers too.)
            std::vector<uint8_t> work;
            const uint8_t* original = ins.data();
            const uint8_t* kept = keep.data();
            for (uint32_t v = 0; v <= 0xFFFF; ++v) {
                work = ins;
                const uint8_t* bytes = work.data();
                ASSERT_TRUE(try_to_encode_imm16_of_const16(work.data(), work.size(), uint16_t(v))) << f.name;
                ASSERT_EQ(try_to_decode_imm16_of_const16(work.data(), work.size()), int32_t(v)) << f.name << " " << v;
                for (size_t k = 0; k < ins.size(); ++k) {
                    if ((bytes[k] & kept[k]) != (original[k] & kept[k])) {
                        ASSERT_EQ(bytes[k] & kept[k], original[k] & kept[k]) << f.name << " value " << v << " byte " << k;
                    }
                }
                // The stored form is the permuted one, field by field.
                if ((v & 0x0F0F) == 0x0101) {
                    ASSERT_EQ(work, const16::makeInstruction(f, uint16_t(v), seed)) << f.name << " " << v;
                }
            }
        }
    }
}

TEST_F(Const16, X24Example) {
    uint8_t ins[3] = {0x04, 0x34, 0x12};
    EXPECT_EQ(try_to_decode_imm16_of_const16(ins, sizeof ins), 0x1234);
    ASSERT_TRUE(try_to_encode_imm16_of_const16(ins, sizeof ins, 0x9003));
    EXPECT_EQ(ins[0], 0x04);
    EXPECT_EQ(ins[1], 0x03);
    EXPECT_EQ(ins[2], 0x90);
}

TEST_F(Const16, RefusalsWriteNothing) {
    // Low nibble 0x9: no format.
    uint8_t unknown[16] = {0x09, 0x11, 0x22, 0x33};
    uint8_t copy[16];
    std::memcpy(copy, unknown, sizeof unknown);
    EXPECT_EQ(try_to_decode_imm16_of_const16(unknown, sizeof unknown), -1);
    EXPECT_TRUE(logged(kError, "Unknown instruction format!"));
    EXPECT_FALSE(try_to_encode_imm16_of_const16(unknown, sizeof unknown, 0x1234));
    EXPECT_TRUE(logged(kError, ": Unknown instruction format!"));
    EXPECT_EQ(std::memcmp(unknown, copy, sizeof copy), 0);

    // X24 with bits 0-3 other than 4.
    uint8_t notConst16[3] = {0x05, 0x34, 0x12};
    EXPECT_EQ(try_to_decode_imm16_of_const16(notConst16, sizeof notConst16), -1);
    EXPECT_TRUE(logged(kError, "Not a Const16 Instruction!"));
    EXPECT_FALSE(try_to_encode_imm16_of_const16(notConst16, sizeof notConst16, 0x1));
    EXPECT_TRUE(logged(kError, " Not a Const16 Instruction!"));
    EXPECT_EQ(notConst16[1], 0x34);
}

TEST_F(Const16, InstructionCutByTheBufferEndIsRefused) {
    for (const auto& f : const16::formats()) {
        std::vector<uint8_t> ins = const16::makeInstruction(f, 0xBEEF, 7);
        // Exactly the instruction's bytes are enough: the access window is
        // clipped to the buffer.
        EXPECT_EQ(try_to_decode_imm16_of_const16(ins.data(), ins.size()), 0xBEEF) << f.name;
        std::vector<uint8_t> cut(ins.begin(), ins.end() - 1);
        std::vector<uint8_t> before = cut;
        // The last byte of every format holds a field, so one byte less fails.
        bool lastByteUsed = false;
        for (const auto& fl : f.opcode) lastByteUsed |= size_t((fl.start + fl.bits - 1) / 8) == ins.size() - 1;
        for (const auto& fl : f.imm) lastByteUsed |= size_t((fl.start + fl.bits - 1) / 8) == ins.size() - 1;
        if (!lastByteUsed) continue;
        EXPECT_EQ(try_to_decode_imm16_of_const16(cut.data(), cut.size()), -1) << f.name;
        EXPECT_FALSE(try_to_encode_imm16_of_const16(cut.data(), cut.size(), 0x1111)) << f.name;
        EXPECT_EQ(cut, before) << f.name;
    }
    EXPECT_EQ(try_to_decode_imm16_of_const16(nullptr, 0), -1);
}

}  // namespace
