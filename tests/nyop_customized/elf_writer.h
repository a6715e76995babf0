// A small writer of device-operator ELF32 files for the tests and the fuzz
// seeds: one loadable segment at the link base 0x80000000 holding a text
// section of CONST16 instructions and a data section with the op table, a
// RELA section for the text, a REL section for the op table's entry words,
// a symbol table with the op-table symbol and its string table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elfw {

constexpr uint32_t kBase = 0x80000000u;
constexpr uint32_t kDataAddr = kBase + 0x100;  // op table address
constexpr uint32_t kBssSize = 0x40;           // zero bytes after the file part

// Relocation types of the DSP.
constexpr uint32_t R_NONE = 0, R_32 = 1, R_SLOT0_OP = 20, R_CONST16_11 = 11, R_CONST16_35 = 35;

struct OpEntry {
    uint32_t entryOffset;  // from the link base
    std::string name;
};

struct Reloc {
    uint32_t offset;  // from the start of its section
    uint32_t type;
};

struct Spec {
    std::vector<uint8_t> text;  // at the link base
    std::vector<Reloc> textRelocs;  // RELA
    std::vector<OpEntry> ops;
    bool relocateOpTable = true;  // REL R_32 on every entry word
    // A symbol size other than the table's (0: the table's size).
    uint32_t opTableSymbolSize = 0;
    std::string opTableSymbol = "_nyvex_register_op_obj";
};

// Where the writer put each record, for corrupt variants.
struct Layout {
    uint32_t phoff = 0;        // the one program header
    uint32_t textOff = 0;      // segment / text data
    uint32_t dataOff = 0;      // op table data
    uint32_t shoff = 0;        // section headers
    uint32_t relaOff = 0, relOff = 0, symOff = 0, strOff = 0;
    uint32_t size = 0;
    // Section indexes.
    enum { kNull, kText, kData, kRela, kSymtab, kStrtab, kRel, kCount };
    uint32_t shdr(int index) const { return shoff + uint32_t(index) * 40; }
};

inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[off + size_t(i)]) << (8 * i);
    return v;
}
inline uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The fields of a section header at file offset `at` that the loader reads.
struct Section {
    uint32_t type, addr, off, size, link, info, entsize;
};
inline void putSection(std::vector<uint8_t>& b, size_t at, const Section& s) {
    put32(b, at + 4, s.type);
    put32(b, at + 12, s.addr);
    put32(b, at + 16, s.off);
    put32(b, at + 20, s.size);
    put32(b, at + 24, s.link);
    put32(b, at + 28, s.info);
    put32(b, at + 36, s.entsize);
}

inline std::vector<uint8_t> write(const Spec& s, Layout* layoutOut = nullptr) {
    Layout L;
    L.phoff = 52;
    L.textOff = 0x60;
    const uint32_t textSize = uint32_t(s.text.size());
    if (textSize > 0x100) return {};
    L.dataOff = L.textOff + 0x100;
    const uint32_t tableSize = uint32_t(s.ops.size() * 36);
    uint32_t end = align(L.dataOff + tableSize, 4);

    L.relaOff = end;
    end += uint32_t(s.textRelocs.size() * 12);
    L.relOff = end;
    const uint32_t relCount = s.relocateOpTable ? uint32_t(s.ops.size()) : 0;
    end += relCount * 8;
    L.symOff = end;
    end += 2 * 16;
    L.strOff = end;
    std::string strtab = std::string(1, '\0') + s.opTableSymbol + '\0';
    end += uint32_t(strtab.size());
    L.shoff = align(end, 4);
    L.size = L.shoff + Layout::kCount * 40;

    std::vector<uint8_t> b(L.size, 0);
    // ELF header.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, 16, 2);     // ET_EXEC
    put16(b, 18, 94);    // the DSP's machine number
    put32(b, 20, 1);
    put32(b, 24, kBase);
    put32(b, 28, L.phoff);
    put32(b, 32, L.shoff);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    put16(b, 46, 40);
    put16(b, 48, Layout::kCount);
    put16(b, 50, 0);

    // The segment: text, then the op table 0x100 further, then zero bytes.
    const uint32_t fileSize = 0x100 + tableSize;
    put32(b, L.phoff + 0, 1);  // PT_LOAD
    put32(b, L.phoff + 4, L.textOff);
    put32(b, L.phoff + 8, kBase);
    put32(b, L.phoff + 12, kBase);
    put32(b, L.phoff + 16, fileSize);
    put32(b, L.phoff + 20, fileSize + kBssSize);
    put32(b, L.phoff + 24, 7);
    put32(b, L.phoff + 28, 0x10000);

    std::memcpy(&b[L.textOff], s.text.data(), s.text.size());
    for (size_t i = 0; i < s.ops.size(); ++i) {
        size_t at = L.dataOff + i * 36;
        put32(b, at, kBase + s.ops[i].entryOffset);
        std::memcpy(&b[at + 4], s.ops[i].name.data(), s.ops[i].name.size() < 32 ? s.ops[i].name.size() : 32);
    }
    for (size_t i = 0; i < s.textRelocs.size(); ++i) {
        put32(b, L.relaOff + i * 12, kBase + s.textRelocs[i].offset);
        put32(b, L.relaOff + i * 12 + 4, s.textRelocs[i].type);
    }
    for (uint32_t i = 0; i < relCount; ++i) {
        put32(b, L.relOff + i * 8, kDataAddr + i * 36);
        put32(b, L.relOff + i * 8 + 4, R_32);
    }
    // Symbol 1: the op table.
    put32(b, L.symOff + 16 + 0, 1);
    put32(b, L.symOff + 16 + 4, kDataAddr);
    put32(b, L.symOff + 16 + 8, s.opTableSymbolSize ? s.opTableSymbolSize : tableSize);
    b[L.symOff + 16 + 12] = 0x11;  // global object
    put16(b, L.symOff + 16 + 14, Layout::kData);
    std::memcpy(&b[L.strOff], strtab.data(), strtab.size());

    auto section = [&](int index, uint32_t type, uint32_t addr, uint32_t off, uint32_t size, uint32_t link,
                       uint32_t info, uint32_t entsize) {
        putSection(b, L.shdr(index), Section{type, addr, off, size, link, info, entsize});
    };
    section(Layout::kText, 1, kBase, L.textOff, textSize, 0, 0, 0);
    section(Layout::kData, 1, kDataAddr, L.dataOff, tableSize, 0, 0, 0);
    section(Layout::kRela, 4, 0, L.relaOff, uint32_t(s.textRelocs.size() * 12), Layout::kSymtab, Layout::kText, 12);
    section(Layout::kSymtab, 2, 0, L.symOff, 32, Layout::kStrtab, 1, 16);
    section(Layout::kStrtab, 3, 0, L.strOff, uint32_t(strtab.size()), 0, 0, 0);
    section(Layout::kRel, 9, 0, L.relOff, relCount * 8, Layout::kSymtab, Layout::kData, 8);

    if (layoutOut) *layoutOut = L;
    return b;
}

// An X24 CONST16 instruction with the immediate.
inline std::vector<uint8_t> x24Const16(uint16_t imm) { return {0x04, uint8_t(imm), uint8_t(imm >> 8)}; }

// The file every test starts from: two X24 CONST16 pairs building entry
// addresses (high halves relocated with type 35, low halves with 11), and
// an op table of two entries.
inline Spec standardSpec() {
    Spec s;
    auto add = [&](std::vector<uint8_t> ins) { s.text.insert(s.text.end(), ins.begin(), ins.end()); };
    add(x24Const16(0x8000));  // 0: high half of the link base
    add(x24Const16(0x0040));  // 3: low half
    add(x24Const16(0x8000));  // 6
    add(x24Const16(0x0048));  // 9
    s.text.resize(0x50, 0);
    s.textRelocs = {{0, R_CONST16_35}, {3, R_CONST16_11}, {6, R_CONST16_35}, {9, R_CONST16_11}, {12, R_SLOT0_OP},
                    {12, R_NONE}};
    s.ops = {{0x40, "op_add"}, {0x48, "op_mul"}};
    return s;
}

// A file of the shape that once kept the loader busy for a minute: one 4 MB
// segment at the link base and `sections` REL sections (at most 65533)
// targeting it. With `shareRecords` every section names the same records,
// the segment's 4 MB of zero bytes read as R_NONE entries; otherwise the
// segment is cut into one record range per section. No op table.
inline std::vector<uint8_t> relocationBomb(uint32_t sections, bool shareRecords, uint32_t region = 4u << 20) {
    const uint32_t dataOff = 0x1000;
    const uint32_t shnum = sections + 2;
    const uint32_t shoff = dataOff + region;
    std::vector<uint8_t> b(size_t(shoff) + size_t(shnum) * 40, 0);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put32(b, 28, 52);
    put32(b, 32, shoff);
    put16(b, 44, 1);
    put16(b, 48, uint16_t(shnum));
    put32(b, 52 + 0, 1);
    put32(b, 52 + 4, dataOff);
    put32(b, 52 + 8, kBase);
    put32(b, 52 + 12, kBase);
    put32(b, 52 + 16, region);
    put32(b, 52 + 20, region);
    auto at = [shoff](uint32_t index) { return size_t(shoff) + size_t(index) * 40; };
    putSection(b, at(1), Section{1, kBase, dataOff, region, 0, 0, 0});
    const uint32_t share = region / sections / 8 * 8;
    for (uint32_t i = 0; i < sections; ++i) {
        if (shareRecords)
            putSection(b, at(2 + i), Section{9, 0, dataOff, region, 0, 1, 8});
        else
            putSection(b, at(2 + i), Section{9, 0, dataOff + i * share, share, 0, 1, 8});
    }
    return b;
}

}  // namespace elfw
