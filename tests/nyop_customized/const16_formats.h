// The DSP's CONST16 instruction formats, as the tests build them: selection
// mask and value of the first word, the opcode fields and the immediate
// fields (start bit, width), and the permutation of the immediate's high
// byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace const16 {

// Start is an absolute bit number counted the way setField counts them: bit k is bit k%8 of byte
// k/8. For opcode fields, val is the constant written there. Immediate fields carry 0 in val.
struct Field {
    int start, bits;
    uint32_t val;
};

// The mask and value select bits among the first 32 bits. The immediate fields take the stored
// immediate from its lowest bits upward, in list order. perm[b] gives the position that bit b of
// the high byte takes.
struct Format {
    const char* name;
    size_t length;  // instruction bytes
    uint32_t mask, value;
    std::vector<Field> opcode;
    std::vector<Field> imm;
    uint8_t perm[8];
};

// The table is built on the first call and then returned by reference. In every format, the
// immediate widths add up to 16 and the first immediate field puts the low byte at bits 8 to 15.
inline const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {"X24", 3, 0x00000008, 0x00000000, {{0, 4, 4}}, {{8, 16, 0}}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"N0", 8, 0x0900000F, 0x0000000F, {{55, 3, 0}, {62, 1, 0}}, {{8, 8, 0}, {21, 1, 0}, {33, 2, 0}, {50, 5, 0}},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"N1", 8, 0x1900000F, 0x0800000F, {{50, 4, 0}, {58, 2, 0}},
         {{8, 8, 0}, {21, 1, 0}, {33, 2, 0}, {38, 2, 0}, {47, 3, 0}}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"N2", 8, 0x1900000F, 0x1800000F, {{42, 9, 256}, {58, 3, 0}},
         {{8, 8, 0}, {25, 1, 0}, {33, 2, 0}, {36, 4, 0}, {41, 1, 0}}, {0, 3, 4, 1, 2, 5, 6, 7}},
        {"F0", 16, 0x0B00000F, 0x0100000F, {{59, 1, 0}, {80, 1, 0}, {84, 3, 0}, {88, 3, 0}, {104, 1, 1}, {116, 3, 0}},
         {{8, 8, 0}, {26, 1, 0}, {30, 2, 0}, {33, 2, 0}, {57, 1, 0}, {74, 1, 0}, {78, 1, 0}}, {7, 1, 4, 5, 6, 0, 2, 3}},
        {"F1", 16, 0x3700000F, 0x0300000F, {{84, 3, 0}, {101, 6, 33}, {117, 3, 0}},
         {{8, 8, 0}, {27, 1, 0}, {30, 1, 0}, {57, 1, 0}, {59, 1, 0}, {80, 4, 0}}, {0, 1, 3, 2, 4, 5, 6, 7}},
        {"F2", 16, 0x3700000F, 0x3300000F, {{84, 3, 0}, {97, 6, 32}, {115, 4, 0}},
         {{8, 8, 0}, {30, 1, 0}, {57, 1, 0}, {59, 1, 0}, {72, 1, 0}, {74, 1, 0}, {80, 3, 0}}, {0, 1, 5, 6, 7, 2, 3, 4}},
        {"F3", 16, 0x0800000F, 0x0000000E, {{92, 2, 0}, {100, 7, 64}},
         {{8, 8, 0}, {25, 1, 0}, {34, 1, 0}, {73, 2, 0}, {78, 1, 0}, {89, 3, 0}}, {4, 0, 1, 2, 3, 5, 6, 7}},
        {"F4", 16, 0x0B00000F, 0x0900000F, {{93, 1, 0}, {104, 8, 128}, {122, 2, 0}},
         {{8, 8, 0}, {33, 2, 0}, {60, 1, 0}, {88, 5, 0}}, {2, 0, 1, 3, 4, 5, 6, 7}},
        {"F6", 16, 0x3700000F, 0x2300000F,
         {{34, 1, 0}, {59, 1, 0}, {72, 2, 0}, {78, 1, 0}, {84, 1, 0}, {86, 1, 0}, {88, 2, 2}, {113, 4, 0}},
         {{8, 8, 0}, {27, 1, 0}, {30, 2, 0}, {33, 1, 0}, {57, 1, 0}, {74, 1, 0}, {80, 1, 0}, {85, 1, 0}},
         {1, 4, 6, 7, 5, 0, 2, 3}},
        {"F7", 16, 0x3700000F, 0x1300000F, {{84, 3, 0}, {101, 6, 32}, {116, 3, 0}},
         {{8, 8, 0}, {27, 1, 0}, {30, 1, 0}, {57, 1, 0}, {59, 1, 0}, {72, 1, 0}, {78, 1, 0}, {81, 2, 0}},
         {5, 1, 2, 6, 7, 0, 3, 4}},
        {"F11", 16, 0x0800000F, 0x0800000E, {{78, 1, 0}, {86, 1, 0}, {89, 2, 0}, {93, 1, 0}, {99, 2, 0}, {102, 2, 2},
                                            {126, 1, 0}},
         {{8, 8, 0}, {28, 2, 0}, {40, 1, 0}, {52, 2, 0}, {75, 3, 0}}, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    return all;
}

// Clears bits as well as setting them, so it overwrites whatever was there. The caller must keep
// start+bits within the buffer.
inline void setField(uint8_t* p, int start, int bits, uint32_t val) {
    for (int b = 0; b < bits; ++b) {
        int k = start + b;
        if (val & (1u << b))
            p[k / 8] = uint8_t(p[k / 8] | (1u << (k % 8)));
        else
            p[k / 8] = uint8_t(p[k / 8] & ~(1u << (k % 8)));
    }
}

// The inverse of setField: bit start+b of the buffer becomes bit b of the result.
inline uint32_t getField(const uint8_t* p, int start, int bits) {
    uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
        int k = start + b;
        if (p[k / 8] & (1u << (k % 8))) v |= 1u << b;
    }
    return v;
}

// The immediate as the format stores it: low byte as is, high byte permuted.
inline uint32_t storedImmediate(const Format& f, uint16_t imm) {
    // With N2's perm {0,3,4,1,2,5,6,7}, an immediate of 0x0200 has bit 1 of its high byte set.
    // perm[1] is 3, so hi is 0x08 and the stored value is 0x0800. An identity perm returns the
    // immediate unchanged.
    uint32_t hi = 0;
    for (int b = 0; b < 8; ++b)
        if (imm & (1u << (8 + b))) hi |= 1u << f.perm[b];
    return (imm & 0xFFu) | (hi << 8);
}

// A CONST16 instruction of the format with random other bits and the given
// immediate, in `length` bytes.
inline std::vector<uint8_t> makeInstruction(const Format& f, uint16_t imm, uint32_t seed) {
    // A fixed seed gives the same filler bytes on every run. Each byte keeps only the low 8 bits
    // of a draw.
    std::mt19937 rng(seed);
    std::vector<uint8_t> ins(f.length);
    for (auto& b : ins) b = uint8_t(rng());
    // Selection bits of the first word.
    for (int bit = 0; bit < 32 && size_t(bit / 8) < ins.size(); ++bit)
        if (f.mask & (1u << bit)) setField(ins.data(), bit, 1, (f.value >> bit) & 1u);
    // The opcode fields are written after the selection bits, so wherever the two overlap, the
    // opcode value stands.
    for (const auto& o : f.opcode) setField(ins.data(), o.start, o.bits, o.val);
    uint32_t stored = storedImmediate(f, imm);
    for (const auto& field : f.imm) {
        // For N0, stored bits 0 to 7 go to 8 to 15, bit 8 goes to 21, bits 9 and 10 go to 33 and
        // 34, and bits 11 to 15 go to 50 to 54.
        setField(ins.data(), field.start, field.bits, stored & ((1u << field.bits) - 1u));
        stored >>= field.bits;
    }
    return ins;
}

}  // namespace const16
