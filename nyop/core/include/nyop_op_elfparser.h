// nyop_op_elfparser.h - loader and relocator of device-operator ELF files.
//
// A device-operator file is a 32-bit little-endian ELF image for the card's
// DSP, linked at 0x80000000. The loader sizes the image, names it by the MD5
// of its content, has the device runtime reserve (or find) it, relocates it
// to the reserved base, loads it and registers the entries of its op table
// ("_nyvex_register_op_obj") in a customized-operator registry.
//
// Every offset, size, index and count read from the file is checked against
// the file's length before it is used; a file that breaks a check is refused.
#pragma once

#include <cstddef>
#include <cstdint>

class nyopCustomizedOpInfo;

namespace nyvex {
namespace nyop {

// The standard ELF32 records, as the loader reads them (little endian).
#pragma pack(push, 1)
struct Elf32_Ehdr {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint32_t e_entry;
    uint32_t e_phoff;
    uint32_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
struct Elf32_Shdr {
    uint32_t sh_name;
    uint32_t sh_type;
    uint32_t sh_flags;
    uint32_t sh_addr;
    uint32_t sh_offset;
    uint32_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint32_t sh_addralign;
    uint32_t sh_entsize;
};
struct Elf32_Phdr {
    uint32_t p_type;
    uint32_t p_offset;
    uint32_t p_vaddr;
    uint32_t p_paddr;
    uint32_t p_filesz;
    uint32_t p_memsz;
    uint32_t p_flags;
    uint32_t p_align;
};
struct Elf32_Sym {
    uint32_t st_name;
    uint32_t st_value;
    uint32_t st_size;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
};
struct Elf32_Rel {
    uint32_t r_offset;
    uint32_t r_info;
};
struct Elf32_Rela {
    uint32_t r_offset;
    uint32_t r_info;
    int32_t r_addend;
};
// One entry of a file's op table.
struct nyvex_vdsp_op_t {
    uint32_t p_fun;  // device address of the entry point
    char name[32];   // NUL-terminated within the 32 bytes
};
#pragma pack(pop)

static_assert(sizeof(Elf32_Ehdr) == 52, "Elf32_Ehdr layout");
static_assert(offsetof(Elf32_Ehdr, e_phoff) == 28 && offsetof(Elf32_Ehdr, e_shoff) == 32, "Elf32_Ehdr layout");
static_assert(offsetof(Elf32_Ehdr, e_phnum) == 44 && offsetof(Elf32_Ehdr, e_shnum) == 48, "Elf32_Ehdr layout");
static_assert(sizeof(Elf32_Shdr) == 40, "Elf32_Shdr layout");
static_assert(offsetof(Elf32_Shdr, sh_type) == 4 && offsetof(Elf32_Shdr, sh_addr) == 12, "Elf32_Shdr layout");
static_assert(offsetof(Elf32_Shdr, sh_offset) == 16 && offsetof(Elf32_Shdr, sh_size) == 20, "Elf32_Shdr layout");
static_assert(offsetof(Elf32_Shdr, sh_link) == 24 && offsetof(Elf32_Shdr, sh_info) == 28, "Elf32_Shdr layout");
static_assert(offsetof(Elf32_Shdr, sh_entsize) == 36, "Elf32_Shdr layout");
static_assert(sizeof(Elf32_Phdr) == 32, "Elf32_Phdr layout");
static_assert(offsetof(Elf32_Phdr, p_offset) == 4 && offsetof(Elf32_Phdr, p_vaddr) == 8, "Elf32_Phdr layout");
static_assert(offsetof(Elf32_Phdr, p_paddr) == 12 && offsetof(Elf32_Phdr, p_filesz) == 16, "Elf32_Phdr layout");
static_assert(offsetof(Elf32_Phdr, p_memsz) == 20, "Elf32_Phdr layout");
static_assert(sizeof(Elf32_Sym) == 16, "Elf32_Sym layout");
static_assert(offsetof(Elf32_Sym, st_value) == 4 && offsetof(Elf32_Sym, st_size) == 8, "Elf32_Sym layout");
static_assert(offsetof(Elf32_Sym, st_shndx) == 14, "Elf32_Sym layout");
static_assert(sizeof(Elf32_Rel) == 8 && sizeof(Elf32_Rela) == 12, "relocation record layout");
static_assert(sizeof(nyvex_vdsp_op_t) == 36 && offsetof(nyvex_vdsp_op_t, name) == 4, "op table entry layout");

constexpr uint32_t SHT_SYMTAB_TYPE = 2;
constexpr uint32_t SHT_RELA_TYPE = 4;
constexpr uint32_t SHT_REL_TYPE = 9;
constexpr uint32_t ELF_LINK_BASE = 0x80000000u;
constexpr int32_t MAX_OP_NUM = 128;
constexpr const char* NYVEX_OP_TABLE_SYMBOL = "_nyvex_register_op_obj";

// Reads, relocates, loads and registers the operators of one file into the
// registry, on the registry's device. False (after a message) on any failure.
bool load_op_from_elf(const char* elf_path, nyopCustomizedOpInfo* opInfo);

// The whole file in a new buffer (release with free()); NULL on failure.
char* read_elf_file(const char* elf_path, size_t* length);

// The image span from the link base to the end of the highest image
// segment, rounded up to 64 KiB; -1 for a file without program headers or
// with tables outside the file or an image of 2 GiB and more.
int32_t elf_bin_size(const char* p_elf_ary, size_t length);

// Names, reserves, relocates (in place) and loads the image, then registers
// the op table. The buffer holds the whole file of `length` bytes.
bool upload_bin_file(char* p_elf_ary, size_t length, nyopCustomizedOpInfo* opInfo);

// Copies the op table into op_array: the number of entries; -1 when the
// table cannot be read (no symbol, wrong size, too many entries); -2 when the
// symbol table or the op table lies outside the file.
int32_t parse_num_of_op(uint32_t new_base, const char* p_elf_ary, size_t length, nyvex_vdsp_op_t* op_array,
                        int32_t max_hold);

// CONST16 immediates. `avail` is the number of bytes from addr to the end of
// the buffer; an instruction whose fields do not fit is refused.
// The immediate (0..0xFFFF), or -1 when addr holds no CONST16.
int32_t try_to_decode_imm16_of_const16(const void* addr, size_t avail);
bool try_to_encode_imm16_of_const16(void* addr, size_t avail, uint16_t imm16);

}  // namespace nyop
}  // namespace nyvex
