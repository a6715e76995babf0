// Writes seed files for fuzz_elf_loader: well-formed device-operator files
// made by the tests' ELF writer, and a few near variants.

#include <cstdio>
#include <string>
#include <vector>

#include "const16_formats.h"
#include "elf_writer.h"

namespace {

// Returns false if the file cannot be opened, the write is short, or fclose fails; the fclose
// result counts because buffered write errors can first appear there.
bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return std::fclose(fp) == 0 && ok;
}

}  // namespace

// Needs exactly one argument, the seed folder. Each seed is attempted even after an earlier one
// fails; exit 2 means bad usage and exit 1 means a failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = save(dir, "standard.elf", elfw::write(elfw::standardSpec()));

    // One CONST16 of every format in the text, each relocated.
    elfw::Spec wide = elfw::standardSpec();
    wide.text.clear();
    wide.textRelocs.clear();
    uint32_t seed = 1;
    for (const auto& f : const16::formats()) {
        // The text is capped at 0x100 bytes; the loop stops at the first format that would cross
        // the cap, skipping it and all later ones.
        if (wide.text.size() + f.length > 0x100) break;
        // Seed 1 gives immediate 0x8001, seed 2 gives 0x8002, and so on.
        auto ins = const16::makeInstruction(f, uint16_t(0x8000 + seed), seed);
        // The offset is taken before insertion, so it points at this instruction; odd seeds use
        // R_CONST16_35, even ones R_CONST16_11.
        wide.textRelocs.push_back({uint32_t(wide.text.size()), seed % 2 ? elfw::R_CONST16_35 : elfw::R_CONST16_11});
        wide.text.insert(wide.text.end(), ins.begin(), ins.end());
        ++seed;
    }
    ok &= save(dir, "formats.elf", elfw::write(wide));

    elfw::Spec many = elfw::standardSpec();
    // Adds twenty ops at offsets 0, 4, ..., 76.
    for (int i = 0; i < 20; ++i) many.ops.push_back({uint32_t(4 * i), "op" + std::to_string(i)});
    ok &= save(dir, "many_ops.elf", elfw::write(many));

    elfw::Spec odd = elfw::standardSpec();
    odd.opTableSymbolSize = 40;
    ok &= save(dir, "odd_table.elf", elfw::write(odd));

    elfw::Spec plain = elfw::standardSpec();
    plain.relocateOpTable = false;
    plain.textRelocs.clear();
    ok &= save(dir, "no_relocations.elf", elfw::write(plain));

    if (!ok) {
        std::fprintf(stderr, "could not write the seeds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
