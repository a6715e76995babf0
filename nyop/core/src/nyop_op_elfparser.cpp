// nyop_op_elfparser.cpp - device-operator ELF loader and relocator, and the
// codec of the immediates of the DSP's CONST16 instructions.

#include "nyop_op_elfparser.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device_epoch.h"
#include "file_io.h"
#include "md5.h"
#include "nydevrt.h"
#include "nyop_log.h"
#include "nyop_op_customized_info.h"

namespace nyvex {
namespace nyop {

// ---------------------------------------------------------------------------
// CONST16 immediate codec
// ---------------------------------------------------------------------------

// A bit field of an instruction: bit k is bit (k mod 8) of byte (k div 8).
struct bits_entry_t {
    int32_t start_bits;
    int32_t num_bits;
    uint32_t val;  // expected value (opcode fields only)
};
static_assert(sizeof(bits_entry_t) == 12, "bits_entry_t layout");

// Opcode fields that make an instruction a CONST16, and the fields holding
// its immediate (least significant part first), per instruction format.
bits_entry_t X24_const16_idex[] = {{0, 4, 4}};
bits_entry_t X24_const16_imm16_idex[] = {{8, 16, 0}};
bits_entry_t N0_const16_idex[] = {{55, 3, 0}, {62, 1, 0}};
bits_entry_t N0_const16_imm16_idex[] = {{8, 8, 0}, {21, 1, 0}, {33, 2, 0}, {50, 5, 0}};
bits_entry_t N1_const16_idex[] = {{50, 4, 0}, {58, 2, 0}};
bits_entry_t N1_const16_imm16_idex[] = {{8, 8, 0}, {21, 1, 0}, {33, 2, 0}, {38, 2, 0}, {47, 3, 0}};
bits_entry_t N2_const16_idex[] = {{42, 9, 256}, {58, 3, 0}};
bits_entry_t N2_const16_imm16_idex[] = {{8, 8, 0}, {25, 1, 0}, {33, 2, 0}, {36, 4, 0}, {41, 1, 0}};
bits_entry_t F0_const16_idex[] = {{59, 1, 0}, {80, 1, 0}, {84, 3, 0}, {88, 3, 0}, {104, 1, 1}, {116, 3, 0}};
bits_entry_t F0_const16_imm16_idex[] = {{8, 8, 0},  {26, 1, 0}, {30, 2, 0}, {33, 2, 0},
                                        {57, 1, 0}, {74, 1, 0}, {78, 1, 0}};
bits_entry_t F1_const16_idex[] = {{84, 3, 0}, {101, 6, 33}, {117, 3, 0}};
bits_entry_t F1_const16_imm16_idex[] = {{8, 8, 0}, {27, 1, 0}, {30, 1, 0}, {57, 1, 0}, {59, 1, 0}, {80, 4, 0}};
bits_entry_t F2_const16_idex[] = {{84, 3, 0}, {97, 6, 32}, {115, 4, 0}};
bits_entry_t F2_const16_imm16_idex[] = {{8, 8, 0},  {30, 1, 0}, {57, 1, 0}, {59, 1, 0},
                                        {72, 1, 0}, {74, 1, 0}, {80, 3, 0}};
bits_entry_t F3_const16_idex[] = {{92, 2, 0}, {100, 7, 64}};
bits_entry_t F3_const16_imm16_idex[] = {{8, 8, 0}, {25, 1, 0}, {34, 1, 0}, {73, 2, 0}, {78, 1, 0}, {89, 3, 0}};
bits_entry_t F4_const16_idex[] = {{93, 1, 0}, {104, 8, 128}, {122, 2, 0}};
bits_entry_t F4_const16_imm16_idex[] = {{8, 8, 0}, {33, 2, 0}, {60, 1, 0}, {88, 5, 0}};
bits_entry_t F6_const16_idex[] = {{34, 1, 0}, {59, 1, 0}, {72, 2, 0}, {78, 1, 0},
                                  {84, 1, 0}, {86, 1, 0}, {88, 2, 2}, {113, 4, 0}};
bits_entry_t F6_const16_imm16_idex[] = {{8, 8, 0},  {27, 1, 0}, {30, 2, 0}, {33, 1, 0},
                                        {57, 1, 0}, {74, 1, 0}, {80, 1, 0}, {85, 1, 0}};
bits_entry_t F7_const16_idex[] = {{84, 3, 0}, {101, 6, 32}, {116, 3, 0}};
bits_entry_t F7_const16_imm16_idex[] = {{8, 8, 0},  {27, 1, 0}, {30, 1, 0}, {57, 1, 0},
                                        {59, 1, 0}, {72, 1, 0}, {78, 1, 0}, {81, 2, 0}};
bits_entry_t F11_const16_idex[] = {{78, 1, 0}, {86, 1, 0}, {89, 2, 0}, {93, 1, 0},
                                   {99, 2, 0}, {102, 2, 2}, {126, 1, 0}};
bits_entry_t F11_const16_imm16_idex[] = {{8, 8, 0}, {28, 2, 0}, {40, 1, 0}, {52, 2, 0}, {75, 3, 0}};

namespace {

using ByteTable = std::array<uint8_t, 256>;
using Perm = std::array<uint8_t, 8>;

// enc[x] has bit p[b] set exactly when x has bit b set; dec is its inverse.
constexpr ByteTable makeEncTable(const Perm& p) {
    ByteTable t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b)
            if (x & (1 << b)) v = uint8_t(v | (1 << p[b]));
        t[x] = v;
    }
    return t;
}
constexpr ByteTable makeDecTable(const Perm& p) {
    ByteTable t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b)
            if (x & (1 << p[b])) v = uint8_t(v | (1 << b));
        t[x] = v;
    }
    return t;
}

constexpr Perm kIdentity = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr Perm kN2Perm = {0, 3, 4, 1, 2, 5, 6, 7};
constexpr Perm kF0Perm = {7, 1, 4, 5, 6, 0, 2, 3};
constexpr Perm kF1Perm = {0, 1, 3, 2, 4, 5, 6, 7};
constexpr Perm kF2Perm = {0, 1, 5, 6, 7, 2, 3, 4};
constexpr Perm kF3Perm = {4, 0, 1, 2, 3, 5, 6, 7};
constexpr Perm kF4Perm = {2, 0, 1, 3, 4, 5, 6, 7};
constexpr Perm kF6Perm = {1, 4, 6, 7, 5, 0, 2, 3};
constexpr Perm kF7Perm = {5, 1, 2, 6, 7, 0, 3, 4};

constexpr ByteTable X24_enc_table = makeEncTable(kIdentity), X24_dec_table = makeDecTable(kIdentity);
constexpr ByteTable N0_enc_table = makeEncTable(kIdentity), N0_dec_table = makeDecTable(kIdentity);
constexpr ByteTable N1_enc_table = makeEncTable(kIdentity), N1_dec_table = makeDecTable(kIdentity);
constexpr ByteTable N2_enc_table = makeEncTable(kN2Perm), N2_dec_table = makeDecTable(kN2Perm);
constexpr ByteTable F0_enc_table = makeEncTable(kF0Perm), F0_dec_table = makeDecTable(kF0Perm);
constexpr ByteTable F1_enc_table = makeEncTable(kF1Perm), F1_dec_table = makeDecTable(kF1Perm);
constexpr ByteTable F2_enc_table = makeEncTable(kF2Perm), F2_dec_table = makeDecTable(kF2Perm);
constexpr ByteTable F3_enc_table = makeEncTable(kF3Perm), F3_dec_table = makeDecTable(kF3Perm);
constexpr ByteTable F4_enc_table = makeEncTable(kF4Perm), F4_dec_table = makeDecTable(kF4Perm);
constexpr ByteTable F6_enc_table = makeEncTable(kF6Perm), F6_dec_table = makeDecTable(kF6Perm);
constexpr ByteTable F7_enc_table = makeEncTable(kF7Perm), F7_dec_table = makeDecTable(kF7Perm);
constexpr ByteTable F11_enc_table = makeEncTable(kIdentity), F11_dec_table = makeDecTable(kIdentity);

static_assert(F4_enc_table[0x01] == 0x04 && F4_enc_table[0x02] == 0x01 && F4_enc_table[0x04] == 0x02,
              "F4 high-byte permutation");

struct Const16Format {
    uint32_t mask;
    uint32_t value;
    const bits_entry_t* opcode;
    int32_t numOpcode;
    const bits_entry_t* imm;
    int32_t numImm;
    const ByteTable* enc;
    const ByteTable* dec;
};

#define NYOP_CONST16_FORMAT(fmt, mask, value)                                          \
    Const16Format {                                                                  \
        mask, value, fmt##_const16_idex, int32_t(sizeof fmt##_const16_idex / sizeof(bits_entry_t)), \
            fmt##_const16_imm16_idex, int32_t(sizeof fmt##_const16_imm16_idex / sizeof(bits_entry_t)), \
            &fmt##_enc_table, &fmt##_dec_table                                       \
    }

// The selection conditions are mutually exclusive.
const Const16Format kFormats[] = {
    NYOP_CONST16_FORMAT(X24, 0x00000008u, 0x00000000u), NYOP_CONST16_FORMAT(N0, 0x0900000Fu, 0x0000000Fu),
    NYOP_CONST16_FORMAT(N1, 0x1900000Fu, 0x0800000Fu),  NYOP_CONST16_FORMAT(N2, 0x1900000Fu, 0x1800000Fu),
    NYOP_CONST16_FORMAT(F0, 0x0B00000Fu, 0x0100000Fu),  NYOP_CONST16_FORMAT(F1, 0x3700000Fu, 0x0300000Fu),
    NYOP_CONST16_FORMAT(F2, 0x3700000Fu, 0x3300000Fu),  NYOP_CONST16_FORMAT(F3, 0x0800000Fu, 0x0000000Eu),
    NYOP_CONST16_FORMAT(F4, 0x0B00000Fu, 0x0900000Fu),  NYOP_CONST16_FORMAT(F6, 0x3700000Fu, 0x2300000Fu),
    NYOP_CONST16_FORMAT(F7, 0x3700000Fu, 0x1300000Fu),  NYOP_CONST16_FORMAT(F11, 0x0800000Fu, 0x0800000Eu),
};
#undef NYOP_CONST16_FORMAT

// Field access reads (and writes back) a 4-byte window from the byte holding
// the field's lowest bit, clipped to the `avail` bytes of the buffer.
int32_t extract_bits(const void* src, size_t avail, int32_t bit_pos, int32_t num_bits) {
    if (num_bits > 24) {
        NYOP_LOG_ERROR("Num_bits must be <=24.");
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(src);
    size_t first = size_t(bit_pos >> 3);
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k)
        if (first + k < avail) w |= uint32_t(p[first + k]) << (8 * k);
    return int32_t((w >> (bit_pos & 7)) & ((1u << num_bits) - 1u));
}

bool set_bits(void* src, size_t avail, int32_t bit_pos, int32_t num_bits, uint32_t val) {
    if (num_bits > 24) {
        NYOP_LOG_ERROR("Num_bits must be <=24.");
        return false;
    }
    uint8_t* p = static_cast<uint8_t*>(src);
    size_t first = size_t(bit_pos >> 3);
    uint32_t m = (1u << num_bits) - 1u;
    uint32_t v = (val & m) << (bit_pos & 7);
    m <<= (bit_pos & 7);
    for (size_t k = 0; k < 4; ++k) {
        if (first + k >= avail) break;  // nothing of the field lies there
        uint8_t mk = uint8_t(m >> (8 * k));
        p[first + k] = uint8_t((p[first + k] & ~mk) | (uint8_t(v >> (8 * k)) & mk));
    }
    return true;
}

bool is_grp_bits_same(const void* addr, size_t avail, const bits_entry_t* p_entry, int32_t num_entry) {
    for (int32_t i = 0; i < num_entry; ++i) {
        if (p_entry[i].num_bits > 24) {
            NYOP_LOG_ERROR("Num_bits must be <=24.");
            return false;
        }
        uint32_t mask = (1u << p_entry[i].num_bits) - 1u;
        int32_t v = extract_bits(addr, avail, p_entry[i].start_bits, p_entry[i].num_bits);
        if ((uint32_t(v) & mask) != (p_entry[i].val & mask)) return false;
    }
    return true;
}

int32_t gather_bits(const void* addr, size_t avail, const bits_entry_t* p_entry, int32_t num_entry) {
    uint32_t result = 0;
    int32_t shift = 0;
    for (int32_t i = 0; i < num_entry; ++i) {
        int32_t v = extract_bits(addr, avail, p_entry[i].start_bits, p_entry[i].num_bits);
        if (v == -1) return -1;
        result |= uint32_t(v) << shift;
        shift += p_entry[i].num_bits;
        if (shift > 31) {
            NYOP_LOG_ERROR(" total number of 32bit supported!");
            return -1;
        }
    }
    return int32_t(result);
}

bool scatter_bits(void* addr, size_t avail, const bits_entry_t* p_entry, int32_t num_entry, uint32_t val) {
    int32_t total = 0;
    for (int32_t i = 0; i < num_entry; ++i) {
        if (!set_bits(addr, avail, p_entry[i].start_bits, p_entry[i].num_bits,
                      val & ((1u << p_entry[i].num_bits) - 1u)))
            return false;
        val >>= p_entry[i].num_bits;
        total += p_entry[i].num_bits;
        if (total > 31) {
            NYOP_LOG_ERROR("total number of 32bit supported!");
            return false;
        }
    }
    return true;
}

const Const16Format* select_format(const void* addr, size_t avail) {
    const uint8_t* p = static_cast<const uint8_t*>(addr);
    uint32_t w = 0;
    for (size_t k = 0; k < 4 && k < avail; ++k) w |= uint32_t(p[k]) << (8 * k);
    for (const auto& f : kFormats)
        if ((w & f.mask) == f.value) return &f;
    return nullptr;
}

// True when every field of the format lies inside the buffer.
bool fields_fit(const Const16Format& f, size_t avail) {
    auto fits = [avail](const bits_entry_t* e, int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (size_t((e[i].start_bits + e[i].num_bits - 1) >> 3) >= avail) return false;
        return true;
    };
    return fits(f.opcode, f.numOpcode) && fits(f.imm, f.numImm);
}

// Bytes from the instruction's start that its format selection and its
// fields read or write.
size_t instruction_span(const Const16Format& f) {
    size_t span = &f == &kFormats[0] ? 1 : 4;  // X24 is selected by byte 0 alone
    auto extend = [&span](const bits_entry_t* e, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            size_t last = size_t((e[i].start_bits + e[i].num_bits - 1) >> 3) + 1;
            if (last > span) span = last;
        }
    };
    extend(f.opcode, f.numOpcode);
    extend(f.imm, f.numImm);
    return span;
}

// Bytes of the CONST16 instruction at addr that relocating it reads or
// writes; 0 when addr holds none (nothing is logged).
size_t const16_instruction_span(const void* addr, size_t avail) {
    const Const16Format* f = avail > 0 ? select_format(addr, avail) : nullptr;
    if (f == nullptr || !fields_fit(*f, avail) || !is_grp_bits_same(addr, avail, f->opcode, f->numOpcode)) return 0;
    size_t span = instruction_span(*f);
    return span < avail ? span : avail;
}

}  // namespace

int32_t try_to_decode_imm16_of_const16(const void* addr, size_t avail) {
    const Const16Format* f = avail > 0 ? select_format(addr, avail) : nullptr;
    if (f == nullptr) {
        NYOP_LOG_ERROR("Unknown instruction format!");
        return -1;
    }
    if (!fields_fit(*f, avail)) {
        NYOP_LOG_ERROR("Const16 instruction runs past the end of the file!");
        return -1;
    }
    if (!is_grp_bits_same(addr, avail, f->opcode, f->numOpcode)) {
        NYOP_LOG_ERROR("Not a Const16 Instruction!");
        return -1;
    }
    int32_t g = gather_bits(addr, avail, f->imm, f->numImm);
    if (g == -1) return -1;
    return int32_t((uint32_t((*f->dec)[(uint32_t(g) >> 8) & 0xFF]) << 8) | (uint32_t(g) & 0xFF));
}

bool try_to_encode_imm16_of_const16(void* addr, size_t avail, uint16_t imm16) {
    const Const16Format* f = avail > 0 ? select_format(addr, avail) : nullptr;
    if (f == nullptr) {
        NYOP_LOG_ERROR(": Unknown instruction format!");
        return false;
    }
    if (!fields_fit(*f, avail)) {
        NYOP_LOG_ERROR("Const16 instruction runs past the end of the file!");
        return false;
    }
    if (!is_grp_bits_same(addr, avail, f->opcode, f->numOpcode)) {
        NYOP_LOG_ERROR(" Not a Const16 Instruction!");
        return false;
    }
    uint32_t stored = (uint32_t(imm16) & 0xFF) | (uint32_t((*f->enc)[imm16 >> 8]) << 8);
    return scatter_bits(addr, avail, f->imm, f->numImm, stored);
}

// ---------------------------------------------------------------------------
// ELF loader
// ---------------------------------------------------------------------------

namespace {

constexpr uint64_t kImageAlign = 0x10000;
constexpr uint64_t kMaxImageSize = 0x80000000ull;  // images of 2 GiB and more are refused
constexpr uint32_t kOpEntrySize = sizeof(nyvex_vdsp_op_t);

// Bounds-checked view of a file buffer. Every record is copied out, so no
// unaligned access is made.
class ElfView {
public:
    ElfView(const char* data, size_t length) : data_(reinterpret_cast<const uint8_t*>(data)), length_(length) {}

    size_t length() const { return length_; }
    // Only for offsets checked with inFile.
    const uint8_t* at(uint64_t offset) const { return data_ + offset; }
    bool inFile(uint64_t offset, uint64_t size) const { return offset <= length_ && size <= length_ - offset; }

    template <typename T>
    bool read(uint64_t offset, T& out) const {
        if (!inFile(offset, sizeof(T))) return false;
        std::memcpy(&out, data_ + offset, sizeof(T));
        return true;
    }

    bool header(Elf32_Ehdr& eh) const {
        if (read(0, eh)) return true;
        NYOP_LOG_ERROR("Elf header is out of the file! File size is %zu.", length_);
        return false;
    }
    bool programHeader(const Elf32_Ehdr& eh, uint32_t index, Elf32_Phdr& ph) const {
        if (index < eh.e_phnum && read(uint64_t(eh.e_phoff) + uint64_t(index) * sizeof(Elf32_Phdr), ph)) return true;
        NYOP_LOG_ERROR("Program header %u is out of the file!", index);
        return false;
    }
    bool sectionHeader(const Elf32_Ehdr& eh, uint32_t index, Elf32_Shdr& sh) const {
        if (index < eh.e_shnum && read(uint64_t(eh.e_shoff) + uint64_t(index) * sizeof(Elf32_Shdr), sh)) return true;
        NYOP_LOG_ERROR("Section header %u is out of the file!", index);
        return false;
    }

private:
    const uint8_t* data_;
    size_t length_;
};

// A segment belongs to the image when it is loaded where it is linked, at
// or above the link base; a section when its address is at or above it.
bool segmentInImage(const Elf32_Phdr& ph) { return ph.p_vaddr == ph.p_paddr && int32_t(ph.p_paddr) < 0; }
bool sectionInImage(const Elf32_Shdr& sh) { return int32_t(sh.sh_addr) < 0; }

// Every segment of the image lies inside the image span, and its file
// bytes inside the file.
bool checkSegments(const ElfView& v, const Elf32_Ehdr& eh, uint64_t size) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        if (!v.programHeader(eh, i, ph)) return false;
        if (!segmentInImage(ph)) continue;
        uint64_t start = uint64_t(ph.p_paddr) - ELF_LINK_BASE;
        uint64_t span = ph.p_filesz > ph.p_memsz ? ph.p_filesz : ph.p_memsz;
        if (start + span > size) {
            NYOP_LOG_ERROR("Segment %u [0x%x, +0x%llx) is outside the image of 0x%llx bytes!", i, ph.p_paddr,
                           static_cast<unsigned long long>(span), static_cast<unsigned long long>(size));
            return false;
        }
        if (ph.p_filesz != 0 && !v.inFile(ph.p_offset, ph.p_filesz)) {
            NYOP_LOG_ERROR("Segment %u data [%u, +%u) is out of the file!", i, ph.p_offset, ph.p_filesz);
            return false;
        }
    }
    return true;
}

// Copies the image segments in table order (checked by checkSegments).
void copySegments(const char* file, const ElfView& v, const Elf32_Ehdr& eh, uint8_t* image) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        if (!v.programHeader(eh, i, ph) || !segmentInImage(ph)) continue;
        uint8_t* dst = image + (ph.p_paddr - ELF_LINK_BASE);
        if (ph.p_filesz == 0) {
            std::memset(dst, 0, ph.p_memsz);
            continue;
        }
        std::memcpy(dst, file + ph.p_offset, ph.p_filesz);
        if (ph.p_memsz > ph.p_filesz) std::memset(dst + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
    }
}

// A relocation section of the image: its header, its target's header, its
// record size and its number of records.
struct RelocSection {
    Elf32_Shdr rel;
    Elf32_Shdr target;
    uint32_t recordSize;
    uint32_t count;
};

// 1: a relocation section of the image, filled in; 0: a section to skip;
// -1: refused.
int relocationSection(const ElfView& v, const Elf32_Ehdr& eh, uint32_t index, RelocSection& out) {
    if (!v.sectionHeader(eh, index, out.rel)) return -1;
    if (out.rel.sh_type != SHT_RELA_TYPE && out.rel.sh_type != SHT_REL_TYPE) return 0;
    if (!v.sectionHeader(eh, out.rel.sh_info, out.target)) return -1;
    if (!sectionInImage(out.target)) return 0;
    out.recordSize = out.rel.sh_type == SHT_RELA_TYPE ? uint32_t(sizeof(Elf32_Rela)) : uint32_t(sizeof(Elf32_Rel));
    if (out.rel.sh_entsize < out.recordSize) {
        NYOP_LOG_ERROR("Relocation section %u has a wrong entry size %u!", index, out.rel.sh_entsize);
        return -1;
    }
    out.count = out.rel.sh_size / out.rel.sh_entsize;
    if (!v.inFile(out.rel.sh_offset, uint64_t(out.count) * out.recordSize)) {
        NYOP_LOG_ERROR("Relocation section %u is out of the file!", index);
        return -1;
    }
    return 1;
}

uint32_t loadLe32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void storeLe32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Bytes [begin, end) of the file buffer.
struct FileRange {
    uint64_t begin;
    uint64_t end;
};

// The first two ranges that share a byte (sorted by start), or false.
bool findOverlap(std::vector<FileRange>& ranges, FileRange& first, FileRange& second) {
    std::sort(ranges.begin(), ranges.end(), [](const FileRange& a, const FileRange& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            first = ranges[i - 1];
            second = ranges[i];
            return true;
        }
    }
    return false;
}

// The headers and tables the loader reads to find the image, the
// relocations and the op table: the ELF header, the program and section
// header tables, and the last symbol table with its string table.
std::vector<FileRange> structureRanges(const ElfView& v, const Elf32_Ehdr& eh) {
    std::vector<FileRange> out;
    out.push_back({0, sizeof(Elf32_Ehdr)});
    out.push_back({eh.e_phoff, uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr)});
    out.push_back({eh.e_shoff, uint64_t(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Elf32_Shdr)});
    Elf32_Shdr symtab{};
    bool haveSymtab = false;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        if (v.read(uint64_t(eh.e_shoff) + uint64_t(i) * sizeof(Elf32_Shdr), sh) && sh.sh_type == SHT_SYMTAB_TYPE) {
            symtab = sh;
            haveSymtab = true;
        }
    }
    if (haveSymtab) {
        out.push_back({symtab.sh_offset, uint64_t(symtab.sh_offset) + symtab.sh_size});
        Elf32_Shdr strtab;
        if (symtab.sh_link < eh.e_shnum &&
            v.read(uint64_t(eh.e_shoff) + uint64_t(symtab.sh_link) * sizeof(Elf32_Shdr), strtab))
            out.push_back({strtab.sh_offset, uint64_t(strtab.sh_offset) + strtab.sh_size});
    }
    return out;
}

// What relocating the file does, checked before anything is reserved.
struct RelocPlan {
    std::vector<RelocSection> sections;
    std::vector<uint64_t> wordPlaces;  // file offsets of the 32-bit word places, sorted
};

// First pass over the relocations: checks every entry (its type, the
// CONST16 instruction it names, its place inside the file) without patching
// anything, since the patch needs the base that only the reservation gives.
// The bytes the second pass writes (patched words and instructions, and the
// records' own r_offset words) may overlap neither one another nor the
// headers and tables the loader reads; so a file that passes here cannot
// fail in the second pass, whatever the base, and each record is visited
// once (sections sharing records would be replayed once per section).
bool planRelocation(const char* file, const ElfView& v, const Elf32_Ehdr& eh, RelocPlan& plan) {
    std::vector<FileRange> written;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        RelocSection rs;
        int kind = relocationSection(v, eh, i, rs);
        if (kind < 0) return false;
        if (kind == 0 || rs.count == 0) continue;
        plan.sections.push_back(rs);
        written.push_back({rs.rel.sh_offset, uint64_t(rs.rel.sh_offset) + uint64_t(rs.count) * rs.recordSize});
    }
    FileRange first{}, second{};
    if (findOverlap(written, first, second)) {
        NYOP_LOG_ERROR("Relocation sections share their records at file offset %llu!",
                       static_cast<unsigned long long>(second.begin));
        return false;
    }

    for (const RelocSection& rs : plan.sections) {
        for (uint32_t j = 0; j < rs.count; ++j) {
            Elf32_Rel e{};
            if (!v.read(uint64_t(rs.rel.sh_offset) + uint64_t(j) * rs.recordSize, e)) return false;
            // The place to patch, in the 32-bit arithmetic of the DSP's addresses.
            const uint32_t off = rs.target.sh_offset + e.r_offset - rs.target.sh_addr;
            switch (e.r_info & 0xFF) {
                case 35:
                case 11: {
                    if (off >= v.length()) {
                        NYOP_LOG_ERROR("Relocation target %u is out of the file!", off);
                        return false;
                    }
                    const size_t avail = v.length() - size_t(off);
                    if (try_to_decode_imm16_of_const16(file + off, avail) == -1) return false;
                    written.push_back({off, off + const16_instruction_span(file + off, avail)});
                    break;
                }
                case 1:
                    if (!v.inFile(off, 4)) {
                        NYOP_LOG_ERROR("Relocation target %u is out of the file!", off);
                        return false;
                    }
                    written.push_back({off, uint64_t(off) + 4});
                    plan.wordPlaces.push_back(off);
                    break;
                case 20:
                case 0:
                    break;
                default:
                    NYOP_LOG_ERROR("Error:unknown f_info! offset is %d", int32_t(e.r_offset - rs.target.sh_addr));
                    return false;
            }
        }
    }
    if (findOverlap(written, first, second)) {
        NYOP_LOG_ERROR("Relocation places overlap at file offset %llu!", static_cast<unsigned long long>(second.begin));
        return false;
    }
    for (const FileRange& s : structureRanges(v, eh)) {
        // `written` is sorted by start and its ranges are disjoint.
        auto it = std::lower_bound(written.begin(), written.end(), s.end,
                                   [](const FileRange& r, uint64_t end) { return r.begin < end; });
        if (it != written.begin() && std::prev(it)->end > s.begin) {
            NYOP_LOG_ERROR("Relocation place at file offset %llu patches the headers or tables of the file!",
                           static_cast<unsigned long long>(std::prev(it)->begin));
            return false;
        }
    }
    std::sort(plan.wordPlaces.begin(), plan.wordPlaces.end());
    return true;
}

// Second pass: moves the file's code and data from the link base by delta,
// in place, as planned.
bool relocate(char* file, const ElfView& v, const RelocPlan& plan, uint32_t delta) {
    for (const RelocSection& rs : plan.sections) {
        for (uint32_t j = 0; j < rs.count; ++j) {
            const uint64_t entry = uint64_t(rs.rel.sh_offset) + uint64_t(j) * rs.recordSize;
            Elf32_Rel e{};
            if (!v.read(entry, e)) return false;
            const uint32_t off = rs.target.sh_offset + e.r_offset - rs.target.sh_addr;
            switch (e.r_info & 0xFF) {
                case 35:
                case 11: {
                    const size_t avail = v.length() - size_t(off);
                    const int32_t imm = try_to_decode_imm16_of_const16(file + off, avail);
                    if (imm == -1) return false;
                    if (imm > 0x7FFF &&
                        !try_to_encode_imm16_of_const16(file + off, avail,
                                                        uint16_t((uint32_t(imm) + (delta >> 16)) & 0xFFFF)))
                        return false;
                    break;
                }
                case 1:
                    storeLe32(file + off, loadLe32(file + off) + delta);
                    break;
                default:
                    break;
            }
            storeLe32(file + entry, e.r_offset + delta);
        }
    }
    return true;
}

enum class OpTable { kFound, kUnreadable, kCorrupt };

// Locates the op table: its file offset and byte size. Logs refusals
// always, and the cases the load tolerates only when `logTolerated`.
OpTable findOpTable(const ElfView& v, bool logTolerated, int32_t max_hold, uint64_t& offset, uint32_t& size) {
    Elf32_Ehdr eh;
    if (!v.header(eh)) return OpTable::kCorrupt;

    // The last symbol table of the section table.
    Elf32_Shdr symtab{};
    bool haveSymtab = false;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        if (!v.sectionHeader(eh, i, sh)) return OpTable::kCorrupt;
        if (sh.sh_type == SHT_SYMTAB_TYPE) {
            symtab = sh;
            haveSymtab = true;
        }
    }
    if (haveSymtab) {
        if (symtab.sh_entsize < sizeof(Elf32_Sym)) {
            NYOP_LOG_ERROR("Symbol table has a wrong entry size %u!", symtab.sh_entsize);
            return OpTable::kCorrupt;
        }
        if (!v.inFile(symtab.sh_offset, symtab.sh_size)) {
            NYOP_LOG_ERROR("Symbol table is out of the file!");
            return OpTable::kCorrupt;
        }
        Elf32_Shdr strtab;
        if (!v.sectionHeader(eh, symtab.sh_link, strtab)) return OpTable::kCorrupt;
        if (!v.inFile(strtab.sh_offset, strtab.sh_size)) {
            NYOP_LOG_ERROR("String table of the symbol table is out of the file!");
            return OpTable::kCorrupt;
        }
        const char* wanted = NYVEX_OP_TABLE_SYMBOL;
        const uint32_t wantedSize = uint32_t(std::strlen(wanted)) + 1;  // with its NUL
        uint32_t count = symtab.sh_size / symtab.sh_entsize;
        for (uint32_t k = 0; k < count; ++k) {
            Elf32_Sym sym{};
            if (!v.read(uint64_t(symtab.sh_offset) + uint64_t(k) * sizeof(Elf32_Sym), sym)) return OpTable::kCorrupt;
            if (sym.st_name == 0 || sym.st_size == 0) continue;
            if (sym.st_name >= strtab.sh_size) {
                NYOP_LOG_ERROR("Symbol %u has its name outside the string table!", k);
                return OpTable::kCorrupt;
            }
            uint32_t left = strtab.sh_size - sym.st_name;
            if (left < wantedSize) continue;
            if (std::memcmp(v.at(uint64_t(strtab.sh_offset) + sym.st_name), wanted, wantedSize) != 0) continue;

            if (sym.st_size % kOpEntrySize != 0) {
                if (logTolerated) NYOP_LOG_ERROR("Op struct number in elf file is wrong!");
                return OpTable::kUnreadable;
            }
            if (sym.st_size / kOpEntrySize > uint32_t(max_hold < 0 ? 0 : max_hold)) {
                if (logTolerated) NYOP_LOG_ERROR("Input op buffer is not enough!");
                return OpTable::kUnreadable;
            }
            Elf32_Shdr holder;
            if (!v.sectionHeader(eh, sym.st_shndx, holder)) return OpTable::kCorrupt;
            int64_t off = int64_t(holder.sh_offset) + int64_t(sym.st_value) - int64_t(holder.sh_addr);
            if (off < 0 || !v.inFile(uint64_t(off), sym.st_size)) {
                NYOP_LOG_ERROR("Op table of %u bytes at %lld is out of the file!", sym.st_size, static_cast<long long>(off));
                return OpTable::kCorrupt;
            }
            offset = uint64_t(off);
            size = sym.st_size;
            return OpTable::kFound;
        }
    }
    if (logTolerated) NYOP_LOG_ERROR("Can not find registerd op info!");
    return OpTable::kUnreadable;
}

// The op table's entry points, before anything is reserved: each must be
// relocated with the image (a word relocation on its p_fun) and lie inside
// it, and no two entries may share one. A table the load tolerates as
// unreadable passes (no operator is then registered).
bool checkOpTable(const ElfView& v, const RelocPlan& plan, uint32_t imageSize) {
    uint64_t offset = 0;
    uint32_t size = 0;
    switch (findOpTable(v, false, MAX_OP_NUM, offset, size)) {
        case OpTable::kCorrupt:
            return false;
        case OpTable::kUnreadable:
            return true;
        case OpTable::kFound:
            break;
    }
    std::map<uint32_t, uint32_t> seen;  // link address -> first entry
    for (uint32_t i = 0; i < size / kOpEntrySize; ++i) {
        nyvex_vdsp_op_t entry;
        const uint64_t at = offset + uint64_t(i) * kOpEntrySize;
        std::memcpy(&entry, v.at(at), sizeof entry);
        const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
        if (!std::binary_search(plan.wordPlaces.begin(), plan.wordPlaces.end(), at)) {
            NYOP_LOG_ERROR("Op table entry %u \"%s\" names the device address 0x%x with no relocation!", i,
                           name.c_str(), entry.p_fun);
            return false;
        }
        if (entry.p_fun < ELF_LINK_BASE || entry.p_fun - ELF_LINK_BASE >= imageSize) {
            NYOP_LOG_ERROR("Op table entry %u \"%s\" points at 0x%x, outside the image [0x%x, 0x%x)!", i,
                           name.c_str(), entry.p_fun, ELF_LINK_BASE, ELF_LINK_BASE + imageSize);
            return false;
        }
        auto known = seen.emplace(entry.p_fun, i);
        if (!known.second) {
            NYOP_LOG_ERROR("Op table entry %u \"%s\" repeats the entry point 0x%x of entry %u!", i, name.c_str(),
                           entry.p_fun, known.first->second);
            return false;
        }
    }
    return true;
}

// The operator images this process reserved on the card, and whether their
// load succeeded. The card answers "already there" for an image that is
// only reserved (its load failed, or another thread has not finished it);
// such an image is loaded again. Reservation and load run under one lock.
class ImageLedger {
public:
    std::mutex mutex;

    // Whether the image must be loaded after the reservation answered r.
    bool needsLoad(uint32_t dev, const std::string& name, rtError_t r) {
        auto key = std::make_pair(dev, name);
        if (r == 0) {
            images_[key] = false;
            return true;
        }
        auto it = images_.find(key);
        return it != images_.end() && !it->second;
    }
    void loaded(uint32_t dev, const std::string& name) { images_[std::make_pair(dev, name)] = true; }

private:
    std::map<std::pair<uint32_t, std::string>, bool> images_;
};

ImageLedger& imageLedger() {
    static ImageLedger ledger;
    return ledger;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

char* read_elf_file(const char* elf_path, size_t* length) {
    if (elf_path == nullptr || length == nullptr) {
        NYOP_LOG_ERROR("Can not open elf file: no path given!");
        return nullptr;
    }
    // A regular file only: a FIFO that nobody writes would block the open
    // for ever, a device or a directory has no size to read.
    uint64_t fileSize = 0;
    nyvex::fileio::Fd file = nyvex::fileio::openRegular(elf_path, &fileSize);
    if (!file) {
        if (errno == EINVAL || errno == EISDIR) {
            NYOP_LOG_ERROR("Elf file %s is not a regular file!", elf_path);
        } else {
            NYOP_LOG_ERROR("Can not open elf file %s!", elf_path);
        }
        return nullptr;
    }
    if (fileSize == 0 || fileSize > 0x7FFFFFFFu) {
        NYOP_LOG_ERROR(" File size error!");
        return nullptr;
    }
    const int size = int(fileSize);
    char* buffer = static_cast<char*>(std::malloc(size_t(size)));
    if (buffer == nullptr) {
        NYOP_LOG_ERROR("Error malloc %d bytes failed!", size);
        return nullptr;
    }
    const nyvex::fileio::Moved got = nyvex::fileio::readFull(file.get(), buffer, size_t(size));
    if (got.count != size_t(size)) {
        std::free(buffer);
        NYOP_LOG_ERROR("Elf file %s gave %zu bytes, fewer than its size %d!", elf_path, got.count, size);
        return nullptr;
    }
    *length = size_t(size);
    return buffer;
}

bool load_op_from_elf(const char* elf_path, nyopCustomizedOpInfo* opInfo) {
    size_t length = 0;
    std::unique_ptr<char, FreeDeleter> buffer(read_elf_file(elf_path, &length));
    if (!buffer) return false;
    return upload_bin_file(buffer.get(), length, opInfo);
}

int32_t elf_bin_size(const char* p_elf_ary, size_t length) {
    ElfView v(p_elf_ary, length);
    Elf32_Ehdr eh;
    if (!v.header(eh)) return -1;
    if (eh.e_phoff == 0) {
        NYOP_LOG_ERROR("Can not find segment info in this elf!");
        return -1;
    }
    uint64_t top = ELF_LINK_BASE;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        if (!v.programHeader(eh, i, ph)) return -1;
        if (!segmentInImage(ph)) continue;
        uint64_t end = uint64_t(ph.p_paddr) + ph.p_memsz;
        if (end > top) top = end;
    }
    uint64_t size = (top - ELF_LINK_BASE + (kImageAlign - 1)) & ~(kImageAlign - 1);
    if (size >= kMaxImageSize) {
        NYOP_LOG_ERROR("Elf bin size 0x%llx is too large!", static_cast<unsigned long long>(size));
        return -1;
    }
    return int32_t(size);
}

int32_t parse_num_of_op(uint32_t new_base, const char* p_elf_ary, size_t length, nyvex_vdsp_op_t* op_array,
                        int32_t max_hold) {
    if (new_base % kImageAlign != 0) {
        NYOP_LOG_ERROR("new base must align to 64KB!");
        return -1;
    }
    ElfView v(p_elf_ary, length);
    uint64_t offset = 0;
    uint32_t size = 0;
    switch (findOpTable(v, true, max_hold, offset, size)) {
        case OpTable::kCorrupt:
            return -2;
        case OpTable::kUnreadable:
            return -1;
        case OpTable::kFound:
            break;
    }
    if (op_array == nullptr) return -1;
    std::memcpy(op_array, p_elf_ary + offset, size);
    return int32_t(size / kOpEntrySize);
}

bool upload_bin_file(char* p_elf_ary, size_t length, nyopCustomizedOpInfo* opInfo) {
    if (p_elf_ary == nullptr || opInfo == nullptr) return false;
    ElfView v(p_elf_ary, length);
    int32_t size = elf_bin_size(p_elf_ary, length);
    uint32_t dev = opInfo->getOpDevice();
    if (size <= 0 || size % int32_t(kImageAlign) != 0) {
        NYOP_LOG_ERROR("Elf bin size error!");
        return false;
    }

    // Refuse a malformed file before anything is reserved on the device:
    // the card offers no call to release a reservation.
    Elf32_Ehdr eh;
    RelocPlan plan;
    if (!v.header(eh) || !checkSegments(v, eh, uint64_t(size)) || !planRelocation(p_elf_ary, v, eh, plan) ||
        !checkOpTable(v, plan, uint32_t(size)))
        return false;

    // The name is the digest of the file's bytes zero-padded to the image
    // size, so it depends on the file's content alone.
    std::string name;
    {
        md5::MD5 hash;
        size_t fromFile = length < size_t(size) ? length : size_t(size);
        hash.update(p_elf_ary, uint32_t(fromFile));
        static const char zeros[4096] = {};
        for (size_t left = size_t(size) - fromFile; left > 0;) {
            size_t n = left < sizeof zeros ? left : sizeof zeros;
            hash.update(zeros, uint32_t(n));
            left -= n;
        }
        name = hash.finalize().hexdigest();
    }

    std::unique_ptr<uint8_t, FreeDeleter> image(static_cast<uint8_t*>(std::calloc(size_t(size), 1)));
    if (!image) {
        NYOP_LOG_ERROR("failed to malloc for elf bin!");
        return false;
    }

    uint32_t base = 0;
    // The device's epoch the image (and so every entry of it) is had in.
    const uint64_t before = deviceEpoch(dev);
    {
        ImageLedger& ledger = imageLedger();
        std::lock_guard<std::mutex> guard(ledger.mutex);
        rtError_t r = nydevrt_create_operator(dev, name.c_str(), uint32_t(size), &base);
        if (r != 0 && r != 1) {
            NYOP_LOG_ERROR("Failed to malloc for the customized op. Error code is %d", r);
            return false;
        }
        const bool load = ledger.needsLoad(dev, name, r);
        if (r == 1 && !load) {
            NYOP_LOG_INFO("Customized op has been load to device %d", static_cast<int>(dev));
        } else if (r == 1) {
            NYOP_LOG_WARN("Customized op image %s was reserved on device %d but never loaded; loading it.",
                          name.c_str(), static_cast<int>(dev));
        }
        if (base % kImageAlign != 0) {
            NYOP_LOG_ERROR("new base must align to 64KB!");
            return false;
        }
        if (!relocate(p_elf_ary, v, plan, base - ELF_LINK_BASE)) return false;
        copySegments(p_elf_ary, v, eh, image.get());

        if (load) {
            rtError_t e = nydevrt_load_operator(dev, name.c_str(), image.get(), uint32_t(size));
            if (e != 0) {
                NYOP_LOG_ERROR("Failed to copy customized op from host to device. Error code is %d", e);
                return false;
            }
            ledger.loaded(dev, name);
        }
    }

    nyvex_vdsp_op_t table[MAX_OP_NUM];
    int32_t n = parse_num_of_op(base, p_elf_ary, length, table, MAX_OP_NUM);
    if (n == -2) return false;
    for (int32_t i = 0; i < n; ++i) {
        // Checked before the reservation; the relocation moved every entry
        // point with the image.
        if (table[i].p_fun < base || table[i].p_fun - base >= uint32_t(size)) {
            NYOP_LOG_ERROR("Op table entry %d points at 0x%x, outside the image at 0x%x!", i, table[i].p_fun, base);
            return false;
        }
    }
    const uint64_t epoch = epochSince(dev, before);
    for (int32_t i = 0; i < n; ++i) {
        size_t len = strnlen(table[i].name, sizeof table[i].name);
        (void)opInfo->registerOp(std::string(table[i].name, len), uint64_t(table[i].p_fun), epoch);
    }
    return true;
}

}  // namespace nyop
}  // namespace nyvex
