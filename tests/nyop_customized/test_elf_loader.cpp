// Device-operator ELF loader: sizing, naming, relocation, loading, op table,
// and the refusal of malformed files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <set>

#include "const16_formats.h"
#include "customized_fixture.h"
#include "nyop_customized.h"
#include "nyop_op_customized_info.h"
#include "nyop_op_elfparser.h"
#include "nys_open_watch.h"
#include "nys_wait_support.h"

namespace {

using elfw::Layout;
using elfw::put16;
using elfw::put32;

// Fixture for the ELF loader tests; files are built with the elfw writer and loaded through the C
// API.
class ElfLoader : public CustomizedTest {
protected:
    // Loads through the C API; the registry or NULL.
    nyopCustomizedOpInfo* load(const std::vector<uint8_t>& file, nyopErr expect = nyopER_SUCCESS) {
        nyopCustomizedOpInfo* info = nullptr;
        // The out-pointer starts as null and stays null on a refusal, so failing loads return
        // null.
        EXPECT_EQ(nyopLoadCustomizedOps(writeFile(file).c_str(), &info), expect);
        return info;
    }
};

// Loads the standard two-operator file and checks the result. The entries, the CONST16 halves of
// the code and the op table's words must be moved to the reserved base. The names must be
// readable, and the image must be zero outside its data.
TEST_F(ElfLoader, LoadsRelocatesAndRegisters) {
    Layout L;
    std::vector<uint8_t> file = elfw::write(elfw::standardSpec(), &L);
    nyopCustomizedOpInfo* info = load(file);
    ASSERT_NE(info, nullptr);

    int count = -1;
    ASSERT_EQ(nyopGetCustomizedOpCount(info, &count), 0u);
    EXPECT_EQ(count, 2);
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[OPNAME_MAX_LEN];
        ASSERT_EQ(nyopGetCustomizedOpName(info, i, name), 0u);
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"op_add", "op_mul"}));

    // The entries are relocated to the reserved base.
    uint64_t add = info->getOpAddress("op_add");
    // Clearing the low 16 bits of an entry gives the reserved base, because entries sit at 0x40
    // and 0x48 inside it. The base must differ from the link base kBase, or no relocation was
    // shown.
    uint32_t base = uint32_t(add & ~0xFFFFull);
    ASSERT_NE(base, 0u);
    ASSERT_NE(base, elfw::kBase);
    EXPECT_EQ(add, base + 0x40ull);
    EXPECT_EQ(info->getOpAddress("op_mul"), base + 0x48ull);

    // The simulator stores the image under a name derived from the file and the image size; the
    // size 0x10000 is the standard spec's.
    std::vector<uint8_t> image = nysim::operatorImage(0, imageName(file, 0x10000));
    ASSERT_EQ(image.size(), 0x10000u);
    // High halves (type 35, immediate 0x8000) now build the base; low halves
    // (type 11, 0x7FFF or less) are untouched.
    const uint8_t hi[3] = {0x04, uint8_t(base >> 16), uint8_t(base >> 24)};
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 3), std::vector<uint8_t>(hi, hi + 3));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 3, image.begin() + 6), (std::vector<uint8_t>{0x04, 0x40, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 6, image.begin() + 9), std::vector<uint8_t>(hi, hi + 3));
    // The op table's entry words (R_32) and names.
    EXPECT_EQ(elfw::get32(image, 0x100), base + 0x40);
    EXPECT_EQ(elfw::get32(image, 0x124), base + 0x48);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[0x104])), "op_add");
    // The segment's zero-filled tail and the bytes no segment covers.
    for (size_t i = 0x100 + 72; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;

    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// A second registry from the same file makes its own reservation, so there are two create calls.
// It loads nothing new, though: one load call and the same entry addresses.
TEST_F(ElfLoader, SameFileTwiceFindsTheImage) {
    std::vector<uint8_t> file = elfw::write(elfw::standardSpec());
    nyopCustomizedOpInfo* first = load(file);
    nyopCustomizedOpInfo* second = load(file);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(callCount("nydevrt_create_operator"), 2u);
    EXPECT_EQ(callCount("nydevrt_load_operator"), 1u);
    EXPECT_TRUE(logged(kInfo, "Customized op has been load to device 0"));
    EXPECT_EQ(second->getOpAddress("op_add"), first->getOpAddress("op_add"));
    EXPECT_EQ(second->getOpAddress("op_mul"), first->getOpAddress("op_mul"));
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(second), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(first), 0u);
}

// Places an F4 wide-bundle CONST16 (index 8 of the format table) at text offset 0x20 with a
// high-half relocation. The relocation adds the base's shift in 64 KiB units to the immediate. A
// shift of 0x30000, for instance, turns 0x8001 into 0x8004. Every other bit must stay as
// makeInstruction with seed 5 built it.
TEST_F(ElfLoader, WideBundleConst16IsRelocated) {
    elfw::Spec spec = elfw::standardSpec();
    const auto& f4 = const16::formats()[8];
    ASSERT_STREQ(f4.name, "F4");
    std::vector<uint8_t> wide = const16::makeInstruction(f4, 0x8001, 5);
    std::copy(wide.begin(), wide.end(), spec.text.begin() + 0x20);
    spec.textRelocs.push_back({0x20, elfw::R_CONST16_35});
    std::vector<uint8_t> file = elfw::write(spec);
    nyopCustomizedOpInfo* info = load(file);
    ASSERT_NE(info, nullptr);
    uint32_t base = uint32_t(info->getOpAddress("op_add") & ~0xFFFFull);
    std::vector<uint8_t> image = nysim::operatorImage(0, imageName(file, 0x10000));
    ASSERT_EQ(image.size(), 0x10000u);
    uint16_t expect = uint16_t(0x8001 + ((base - elfw::kBase) >> 16));
    EXPECT_EQ(nyvex::nyop::try_to_decode_imm16_of_const16(&image[0x20], 16), expect);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x20, image.begin() + 0x30),
              const16::makeInstruction(f4, expect, 5));
    nyopDestroyCustomizedOpInfo(info);
}

TEST_F(ElfLoader, RelocationPlacesWrapAt32Bits) {
    // The op-table words' relocations target a section whose offset and
    // address make sh_offset + r_offset - sh_addr wrap past 2^32 onto the
    // table: the place is computed in 32 bits, like the DSP's addresses.
    Layout L;
    std::vector<uint8_t> file = elfw::write(elfw::standardSpec(), &L);
    // The place is sh_offset + r_offset - sh_addr = (dataOff + kDataAddr - first) + first -
    // kDataAddr. That equals dataOff only when computed modulo 2^32, so the words land on the op
    // table only if the loader wraps.
    const uint32_t first = 0xFFFFF000u;
    put32(file, L.shdr(Layout::kNull) + 12, elfw::kDataAddr);
    put32(file, L.shdr(Layout::kNull) + 16, L.dataOff + elfw::kDataAddr - first);
    // Sets the relocation section's sh_info (offset 28) to the null section header, whose address
    // and offset were just rewritten.
    put32(file, L.shdr(Layout::kRel) + 28, Layout::kNull);
    put32(file, L.relOff, first);
    put32(file, L.relOff + 8, first + 36);
    nyopCustomizedOpInfo* info = load(file);
    ASSERT_NE(info, nullptr);
    uint64_t add = info->getOpAddress("op_add");
    uint32_t base = uint32_t(add & ~0xFFFFull);
    ASSERT_NE(base, elfw::kBase);
    EXPECT_EQ(add, base + 0x40ull);
    EXPECT_EQ(info->getOpAddress("op_mul"), base + 0x48ull);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// Builds an ELF header with the given program headers (no sections).
std::vector<uint8_t> segmentsOnly(const std::vector<std::array<uint32_t, 4>>& segs /* vaddr, paddr, filesz, memsz */) {
    // A 52-byte ELF32 header with e_phoff (offset 28) set to 52 and e_phnum at 44, followed by one
    // 32-byte program header per segment. Each header has p_offset 0 and p_vaddr, p_paddr,
    // p_filesz and p_memsz at 8, 12, 16 and 20.
    std::vector<uint8_t> b(52 + segs.size() * 32, 0);
    put32(b, 28, 52);
    put16(b, 44, uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); ++i) {
        size_t at = 52 + i * 32;
        put32(b, at + 4, 0);
        put32(b, at + 8, segs[i][0]);
        put32(b, at + 12, segs[i][1]);
        put32(b, at + 16, segs[i][2]);
        put32(b, at + 20, segs[i][3]);
    }
    return b;
}

TEST_F(ElfLoader, ImageSizeFromTheSegmentsOfTheImage) {
    using nyvex::nyop::elf_bin_size;
    // Only the first two segments count. Their span, 0x80000000 to 0x80010020, is 0x10020 bytes;
    // the expected 0x20000 is that span rounded up to whole 0x10000 blocks.
    auto b = segmentsOnly({{0x80000000, 0x80000000, 0, 0x100},
                           {0x80010000, 0x80010000, 0, 0x20},
                           {0x1000, 0x80100000, 0, 0x10},   // vaddr != paddr: not in the image
                           {0x1000, 0x1000, 0, 0x10000}});  // below the link base
    EXPECT_EQ(elf_bin_size(reinterpret_cast<const char*>(b.data()), b.size()), 0x20000);
    auto none = segmentsOnly({{0x1000, 0x1000, 0, 0x100}});
    // With no segment of the image the size is 0; the loader reports that as "Elf bin size
    // error!".
    EXPECT_EQ(elf_bin_size(reinterpret_cast<const char*>(none.data()), none.size()), 0);
    // Segment ends are 64-bit: a span of 2 GiB is refused, not wrapped.
    auto huge = segmentsOnly({{0xFFFF0000, 0xFFFF0000, 0, 0x20000}});
    // 0xFFFF0000 + 0x20000 passes 2^32; 32-bit arithmetic would wrap it to 0x10000.
    EXPECT_EQ(elf_bin_size(reinterpret_cast<const char*>(huge.data()), huge.size()), -1);
    // 0x80000000 + 0x7FFF0001 ends at 0xFFFF0001, and the span rounds up to 2 GiB, so it is
    // refused.
    auto twoGiB = segmentsOnly({{0x80000000, 0x80000000, 0, 0x7FFF0001}});
    EXPECT_EQ(elf_bin_size(reinterpret_cast<const char*>(twoGiB.data()), twoGiB.size()), -1);
}

// An e_phoff of 0 leaves no program headers. The load fails before any device reservation.
TEST_F(ElfLoader, NoProgramHeaders) {
    std::vector<uint8_t> file = elfw::write(elfw::standardSpec());
    put32(file, 28, 0);
    EXPECT_EQ(load(file, nyopER_LOAD_ELF), nullptr);
    EXPECT_TRUE(logged(kError, "Can not find segment info in this elf!"));
    EXPECT_TRUE(logged(kError, "Elf bin size error!"));
    EXPECT_EQ(callCount("nydevrt_create_operator"), 0u);
}

// One corruption of the standard file: a label, a change made at offsets taken from the writer's
// layout, and the expected text.
struct Corrupt {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const Layout&)> mutate;
    const char* message;  // part of the refusal's ERROR text
};

// Each row breaks one bound check. Two rows need numbers: the 8-byte entry size is below a Rela
// record, and the unknown type is written into r_info of the 13th Rela entry (12 * 12 + 4),
// reported as offset 12.
const Corrupt kCorrupt[] = {
    {"header cut", [](auto& b, auto&) { b.resize(40); }, "Elf header is out of the file"},
    {"program table past the end", [](auto& b, auto&) { put32(b, 28, uint32_t(b.size() - 16)); },
     "Program header 0 is out of the file"},
    {"program count past the end", [](auto& b, auto&) { put16(b, 44, 0xFFFF); }, "is out of the file"},
    {"no segment of the image", [](auto& b, auto& L) { put32(b, L.phoff + 12, 0x1000); }, "Elf bin size error!"},
    {"image of 2 GiB", [](auto& b, auto& L) { put32(b, L.phoff + 20, 0x7FFF0001); }, "is too large"},
    {"segment data past the end", [](auto& b, auto& L) { put32(b, L.phoff + 4, uint32_t(b.size()) - 8); },
     "Segment 0 data"},
    {"file bytes beyond the image", [](auto& b, auto& L) { put32(b, L.phoff + 16, 0x10001); },
     "is outside the image"},
    {"section table past the end", [](auto& b, auto&) { put32(b, 32, uint32_t(b.size()) - 40); },
     "is out of the file"},
    {"relocation entry size 0", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kRela) + 36, 0); },
     "wrong entry size 0"},
    {"relocation entry size below its record", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kRela) + 36, 8); },
     "wrong entry size 8"},
    {"relocation target index", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kRel) + 28, 99); },
     "Section header 99 is out of the file"},
    {"relocation entries past the end",
     [](auto& b, auto& L) { put32(b, L.shdr(Layout::kRel) + 16, uint32_t(b.size()) - 4); },
     "Relocation section 6 is out of the file"},
    {"word relocation past the end", [](auto& b, auto& L) { put32(b, L.relOff, 0x80100000); },
     "Relocation target"},
    {"word relocation before the file", [](auto& b, auto& L) { put32(b, L.relOff, 0x00000100); },
     "Relocation target"},
    {"CONST16 at the last byte",
     [](auto& b, auto& L) { put32(b, L.relaOff, elfw::kBase + uint32_t(b.size()) - 1 - L.textOff); },
     "Const16 instruction runs past the end of the file!"},
    {"CONST16 relocation on another instruction", [](auto& b, auto& L) { b[L.textOff] = 0x09; },
     "Unknown instruction format!"},
    {"unknown relocation type", [](auto& b, auto& L) { put32(b, L.relaOff + 12 * 4 + 4, 2); },
     "Error:unknown f_info! offset is 12"},
    {"symbol entry size 0", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kSymtab) + 36, 0); },
     "Symbol table has a wrong entry size 0"},
    {"symbol table past the end", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kSymtab) + 20, 0x10000); },
     "Symbol table is out of the file"},
    {"string table index", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kSymtab) + 24, 40); },
     "Section header 40 is out of the file"},
    {"string table past the end", [](auto& b, auto& L) { put32(b, L.shdr(Layout::kStrtab) + 16, 0xFFFFFFF0); },
     "String table of the symbol table is out of the file"},
    {"symbol name outside the string table", [](auto& b, auto& L) { put32(b, L.symOff + 16, 0x1000); },
     "has its name outside the string table"},
    {"op table section index", [](auto& b, auto& L) { put16(b, L.symOff + 16 + 14, 77); },
     "Section header 77 is out of the file"},
    {"op table past the end", [](auto& b, auto& L) { put32(b, L.symOff + 16 + 4, 0x80010000); },
     "Op table of 72 bytes"},
};

// Each case starts from a freshly written file and clears the logs. A refused load must log both
// its own message and the general failure line.
TEST_F(ElfLoader, MalformedFilesAreRefused) {
    for (const auto& c : kCorrupt) {
        SCOPED_TRACE(c.what);
        nysim::clearLogs();
        Layout L;
        std::vector<uint8_t> file = elfw::write(elfw::standardSpec(), &L);
        c.mutate(file, L);
        // A non-null sentinel shows that a refused load leaves the out-pointer as it was.
        nyopCustomizedOpInfo* info = reinterpret_cast<nyopCustomizedOpInfo*>(0x1);
        EXPECT_EQ(nyopLoadCustomizedOps(writeFile(file).c_str(), &info), nyopER_LOAD_ELF);
        EXPECT_EQ(info, reinterpret_cast<nyopCustomizedOpInfo*>(0x1));  // not written
        EXPECT_TRUE(loggedContaining(kError, c.message)) << "missing: " << c.message;
        EXPECT_TRUE(loggedContaining(kError, "Failed to load customized ops from elf file"));
    }
}

// When the op table cannot be read, the load still succeeds, but the registry holds no operators
// and its destruction frees nothing.
TEST_F(ElfLoader, UnreadableOpTableLoadsWithNoOperators) {
    struct Case {
        const char* what;
        std::function<void(elfw::Spec&)> change;
        const char* message;
    };
    // These cases show that the op table is read as 36-byte entries and is found by its symbol's
    // name. A 40-byte symbol is not a whole number of entries, 129 entries overflow the buffer,
    // and a renamed symbol is not found.
    const Case cases[] = {
        {"symbol of 40 bytes", [](elfw::Spec& s) { s.opTableSymbolSize = 40; }, "Op struct number in elf file is wrong!"},
        {"129 entries",
         [](elfw::Spec& s) {
             s.ops.clear();
             for (int i = 0; i < 129; ++i) s.ops.push_back({0x40, "op" + std::to_string(i)});
         },
         "Input op buffer is not enough!"},
        {"no op table symbol", [](elfw::Spec& s) { s.opTableSymbol = "_nyvex_register_op_ob"; },
         "Can not find registerd op info!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nysim::clearLogs();
        elfw::Spec spec = elfw::standardSpec();
        c.change(spec);
        nyopCustomizedOpInfo* info = load(elfw::write(spec));
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(logged(kError, c.message));
        int count = -1;
        EXPECT_EQ(nyopGetCustomizedOpCount(info, &count), 0u);
        EXPECT_EQ(count, 0);
        nysim::clearJournal();
        EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
        EXPECT_EQ(callCount("nydevrt_free_stream"), 0u);
    }
}

TEST_F(ElfLoader, UnreadableFiles) {
    nyopCustomizedOpInfo* info = nullptr;
    EXPECT_EQ(nyopLoadCustomizedOps("/nonexistent/op.elf", &info), nyopER_LOAD_ELF);
    EXPECT_EQ(nyopLoadCustomizedOps(writeFile({}).c_str(), &info), nyopER_LOAD_ELF);
    EXPECT_TRUE(logged(kError, " File size error!"));
    EXPECT_EQ(info, nullptr);
}

// What is no regular file is refused at once, by its path: a FIFO that
// nobody writes (the open waits for no writer; no open at all, which would
// let a writer waiting in its own open through into a pipe closed at once),
// a directory, a device. A link to a regular file is read as the file.
TEST_F(ElfLoader, OnlyRegularFilesAreRead) {
    // The process id keeps the FIFO's name apart from other runs sharing the temp directory.
    const std::string fifo = ::testing::TempDir() + "nyop_customized_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Counts every open of the FIFO's path, so a load that opened it is caught.
    nys_test::OpenWatch watch(fifo);
    ASSERT_TRUE(watch.watching());
    for (const std::string& path : {fifo, ::testing::TempDir(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        nysim::clearLogs();
        // The load runs on its own thread, which first sets device 0, so a load blocked in open
        // cannot hang the test.
        auto loading = std::async(std::launch::async, [&path] {
            nybaseSetDevice(0);
            nyopCustomizedOpInfo* info = nullptr;
            return nyopLoadCustomizedOps(path.c_str(), &info);
        });
        // Not ready within the bound means the load is still blocked in its open.
        if (loading.wait_for(nys_test::kWakeBound) != std::future_status::ready) {
            // Lets the open go on (a writer that leaves at once) so that the test ends.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            loading.wait();
            ADD_FAILURE() << "the load waited in its open for a writer";
            continue;
        }
        EXPECT_EQ(loading.get(), nyopER_LOAD_ELF);
        EXPECT_TRUE(logged(kError, "Elf file " + path + " is not a regular file!"))
            << ::testing::PrintToString(nys_test::opLogs());
        // The refusal must come from a check of the path, before any open.
        EXPECT_EQ(watch.opens(), 0) << "the FIFO was opened";
    }
    std::remove(fifo.c_str());

    const std::string file = writeFile(elfw::write(elfw::standardSpec()));
    const std::string link = file + ".link";
    // A symlink to a regular file loads like the file itself.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    nyopCustomizedOpInfo* info = nullptr;
    EXPECT_EQ(nyopLoadCustomizedOps(link.c_str(), &info), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
    std::remove(link.c_str());
}

// A failed reservation (nydevrt_create_operator) and a failed copy to the device
// (nydevrt_load_operator) each fail the load with nyopER_LOAD_ELF. Each logs its device error code
// and returns no registry.
TEST_F(ElfLoader, ReservationFailureIsALoadFailure) {
    nysim::failCall("nydevrt_create_operator", 1, 7003);
    EXPECT_EQ(load(elfw::write(elfw::standardSpec()), nyopER_LOAD_ELF), nullptr);
    EXPECT_TRUE(logged(kError, "Failed to malloc for the customized op. Error code is 7003"));
    nysim::failCall("nydevrt_load_operator", 1, 7005);
    EXPECT_EQ(load(elfw::write(elfw::standardSpec()), nyopER_LOAD_ELF), nullptr);
    EXPECT_TRUE(logged(kError, "Failed to copy customized op from host to device. Error code is 7005"));
}

}  // namespace
