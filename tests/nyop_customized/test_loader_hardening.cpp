// Hostile device-operator files and concurrent use of the loader and the
// registry: whatever a file holds, it can neither point the registry at
// memory outside its image nor leave a reservation behind when it is
// refused; loads and lookups from several threads stay consistent.

#include <atomic>
#include <functional>
#include <thread>

#include "customized_fixture.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyop_customized.h"
#include "nyop_op_customized_info.h"

namespace {

using elfw::Layout;
using elfw::put32;

class LoaderHardening : public CustomizedTest {
protected:
    // Loads the file, expects a refusal with `message` in an ERROR and checks
    // that nothing was reserved on the card.
    void expectRefusedBeforeReserving(const std::vector<uint8_t>& file, const std::string& message) {
        nysim::clearLogs();
        nysim::clearJournal();
        nyopCustomizedOpInfo* info = nullptr;
        EXPECT_EQ(nyopLoadCustomizedOps(writeFile(file).c_str(), &info), nyopER_LOAD_ELF);
        EXPECT_EQ(info, nullptr);
        EXPECT_TRUE(nys_test::opLogged(message)) << "missing: " << message << "\n"
                                                 << ::testing::PrintToString(nys_test::opLogs());
        EXPECT_EQ(callCount("nydevrt_create_operator"), 0u);
        EXPECT_EQ(nysim::liveBlocks().operatorImages, 0u);
    }
};

struct HostileFile {
    const char* what;
    std::function<void(elfw::Spec&)> change;                          // on the file description, before writing
    std::function<void(std::vector<uint8_t>&, const Layout&)> mutate;  // on the bytes, after
    const char* message;
};

TEST_F(LoaderHardening, HostileFilesAreRefusedBeforeAnythingIsReserved) {
    // An address that another op owns: a live stream block.
    uint64_t foreign = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &foreign), 0);
    const auto none = [](elfw::Spec&) {};
    const auto keep = [](std::vector<uint8_t>&, const Layout&) {};
    const HostileFile cases[] = {
        {"entry point beyond the image", [](elfw::Spec& s) { s.ops[1].entryOffset = 0x10000; }, keep,
         "Op table entry 1 \"op_mul\" points at 0x80010000, outside the image [0x80000000, 0x80010000)!"},
        {"entry point below the image", [](elfw::Spec& s) { s.ops[0].entryOffset = 0xFFFFFFF0u; }, keep,
         "Op table entry 0 \"op_add\" points at 0x7ffffff0, outside the image"},
        {"entry point naming a foreign block",
         [](elfw::Spec& s) { s.relocateOpTable = false; }, [foreign](std::vector<uint8_t>& b, const Layout& L) {
             put32(b, L.dataOff, uint32_t(foreign));
         },
         "Op table entry 0 \"op_add\" names the device address"},
        {"entry point repeated", [](elfw::Spec& s) { s.ops[1].entryOffset = s.ops[0].entryOffset; }, keep,
         "Op table entry 1 \"op_mul\" repeats the entry point 0x80000040 of entry 0!"},
        {"unknown relocation type", none, [](std::vector<uint8_t>& b, const Layout& L) { put32(b, L.relaOff + 4, 2); },
         "Error:unknown f_info! offset is 0"},
        {"CONST16 relocation on another instruction", none,
         [](std::vector<uint8_t>& b, const Layout& L) { b[L.textOff] = 0x09; }, "Unknown instruction format!"},
        {"word relocation past the end", none,
         [](std::vector<uint8_t>& b, const Layout& L) { put32(b, L.relOff, 0x80100000); }, "Relocation target"},
        {"two relocations on one word", none,
         [](std::vector<uint8_t>& b, const Layout& L) { put32(b, L.relOff + 8, elfw::kDataAddr); },
         "Relocation places overlap at file offset"},
        {"relocation patching the section table", none,
         [](std::vector<uint8_t>& b, const Layout& L) {
             // The op table's section moved to file offset 0: its first word
             // relocation lands in the section table.
             put32(b, L.shdr(Layout::kData) + 12, 0x80000000u);
             put32(b, L.shdr(Layout::kData) + 16, 0);
             put32(b, L.relOff, 0x80000000u + L.shdr(Layout::kText) + 16);
         },
         "patches the headers or tables of the file"},
        {"relocation sections sharing records", none,
         [](std::vector<uint8_t>& b, const Layout& L) {
             put32(b, L.shdr(Layout::kRel) + 4, 4);  // the REL section now reads the RELA records
             put32(b, L.shdr(Layout::kRel) + 16, L.relaOff);
             put32(b, L.shdr(Layout::kRel) + 20, 12 * 6);
             put32(b, L.shdr(Layout::kRel) + 28, Layout::kText);
             put32(b, L.shdr(Layout::kRel) + 36, 12);
         },
         "Relocation sections share their records at file offset"},
    };
    for (const HostileFile& c : cases) {
        SCOPED_TRACE(c.what);
        elfw::Spec spec = elfw::standardSpec();
        c.change(spec);
        Layout L;
        std::vector<uint8_t> file = elfw::write(spec, &L);
        c.mutate(file, L);
        expectRefusedBeforeReserving(file, c.message);
    }
    EXPECT_EQ(nydevrt_free_stream(0, foreign), 0);
}

// A file loaded twice registers the same addresses twice: that is no repeat.
TEST_F(LoaderHardening, SecondLoadOfTheSameFileIsAllowed) {
    const std::string path = writeFile(elfw::write(elfw::standardSpec()));
    nyopCustomizedOpInfo* first = nullptr;
    nyopCustomizedOpInfo* second = nullptr;
    ASSERT_EQ(nyopLoadCustomizedOps(path.c_str(), &first), 0u);
    ASSERT_EQ(nyopLoadCustomizedOps(path.c_str(), &second), 0u);
    EXPECT_EQ(first->getOpAddress("op_add"), second->getOpAddress("op_add"));
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(second), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(first), 0u);
}

// Many relocation sections naming one region of records would be replayed
// once per section: the layout is refused at once.
TEST_F(LoaderHardening, RelocationSectionsSharingARegionAreRefused) {
    expectRefusedBeforeReserving(elfw::relocationBomb(4000, true, 1u << 20),
                                 "Relocation sections share their records at file offset 4096!");
    // The same region cut into one range per section loads.
    nyopCustomizedOpInfo* info = nullptr;
    ASSERT_EQ(nyopLoadCustomizedOps(writeFile(elfw::relocationBomb(4000, false, 1u << 20)).c_str(), &info), 0u);
    EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
}

// One execution of the op "op_add" of a freshly loaded registry.
nyopErr loadAndRun(const std::string& path) {
    nyopCustomizedOpInfo* info = nullptr;
    nyopErr rc = nyopLoadCustomizedOps(path.c_str(), &info);
    if (rc != 0) return rc;
    static const char kName[] = "op_add";
    nyopOp* op = nullptr;
    rc = nyopCreateCustomizedOp(info, kName, &op);
    uint8_t config[8] = {};
    if (rc == 0) rc = nyopSetCustomizedOpConfig(op, config, sizeof config);
    if (rc == 0) {
        nys_test::Datasets data(1, 1, 64);
        rc = nyopExecuteOp(op, data.input, data.output);
    }
    nyopDestroyOp(op);
    nyopDestroyCustomizedOpInfo(info);
    return rc;
}

// A reservation whose load failed is loaded again by the next attempt,
// instead of being trusted as "already there".
TEST_F(LoaderHardening, FailedLoadIsRetried) {
    const std::string path = writeFile(elfw::write(elfw::standardSpec()));
    nysim::failCall("nydevrt_load_operator", 1, 7005);
    EXPECT_EQ(loadAndRun(path), nyopER_LOAD_ELF);
    nysim::clearJournal();
    EXPECT_EQ(loadAndRun(path), 0u);
    EXPECT_EQ(callCount("nydevrt_load_operator"), 1u);
    EXPECT_TRUE(logged(3, "Customized op image " + imageName(elfw::write(elfw::standardSpec()), 0x10000) +
                              " was reserved on device 0 but never loaded; loading it."));
    // Loaded now: the next load trusts the card.
    nysim::clearJournal();
    EXPECT_EQ(loadAndRun(path), 0u);
    EXPECT_EQ(callCount("nydevrt_load_operator"), 0u);
}

// Two threads load the same new files: whichever reserves an image, the
// other one never runs it before it is loaded.
TEST_F(LoaderHardening, ConcurrentLoadsOfTheSameFileAllRun) {
    nysim::captureLogs(false);
    constexpr int kFiles = 300;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        elfw::Spec spec = elfw::standardSpec();
        spec.text[0x40] = uint8_t(i);  // a new image each time
        spec.text[0x41] = uint8_t(i >> 8);
        paths.push_back(writeFile(elfw::write(spec)));
    }
    std::atomic<int> failures{0};
    auto worker = [&] {
        ASSERT_EQ(nybaseSetDevice(0), 0u);
        for (const std::string& path : paths) {
            if (loadAndRun(path) != 0) ++failures;
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nysim::liveBlocks().stream, 0u);
}

// Lookups, op creation and an unload of one registry from several threads:
// every call answers from a consistent map (the unload removes one
// operator at a time) and nothing is freed twice.
TEST_F(LoaderHardening, LookupsRacingAnUnload) {
    nysim::captureLogs(false);
    nysim::setLogLevel(99);
    for (int round = 0; round < 20; ++round) {
        nyopCustomizedOpInfo* info = nullptr;
        ASSERT_EQ(nyopLoadCustomizedOps(writeFile(elfw::write(elfw::standardSpec())).c_str(), &info), 0u);
        std::atomic<bool> go{false};
        std::atomic<int> odd{0};
        auto reader = [&] {
            ASSERT_EQ(nybaseSetDevice(0), 0u);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                int count = -1;
                if (nyopGetCustomizedOpCount(info, &count) != 0 || count < 0 || count > 2) ++odd;
                static const char kName[] = "op_mul";
                nyopOp* op = nullptr;
                const nyopErr rc = nyopCreateCustomizedOp(info, kName, &op);
                if (rc != 0 && rc != nyopER_INVALID_PARAM && rc != nyopER_CREATE_OP) ++odd;
                nyopDestroyOp(op);
                char name[OPNAME_MAX_LEN];
                if (nyopGetCustomizedOpName(info, i % 2, name) != 0) ++odd;
            }
        };
        std::thread r1(reader), r2(reader);
        go.store(true);
        EXPECT_EQ(nyopUnloadCustomizedOps(info), 0u);
        r1.join();
        r2.join();
        EXPECT_EQ(odd.load(), 0);
        EXPECT_EQ(nyopDestroyCustomizedOpInfo(info), 0u);
    }
    EXPECT_EQ(nysim::badFrees(), 0u);
}

}  // namespace
