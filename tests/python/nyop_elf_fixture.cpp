// nyop_elf_fixture.cpp - writes the device-operator ELF file that the Python
// tests and the Python sample load: two operators, "op_add" and "op_mul".
//
//   nyop_elf_fixture <output path>
#include <cstdio>

#include "elf_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output path>\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> bytes = elfw::write(elfw::standardSpec());
    FILE* fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    if (std::fclose(fp) != 0 || !written) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
