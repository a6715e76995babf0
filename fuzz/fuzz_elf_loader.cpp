// libFuzzer target: the device-operator ELF loader and relocator, and the
// CONST16 codec, on arbitrary bytes, against the simulated card. After each
// input the card's ledger is checked: no stream or shared block beyond the
// baseline, and a refused file left no operator reservation (a file that
// loads keeps its image: the card has no call to release one).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "nybase.h"
#include "nyop_op_customized_info.h"
#include "nyop_op_elfparser.h"
#include "nysim/nysim.h"

namespace {

constexpr size_t kMaxFile = 1 << 20;
constexpr int32_t kMaxImage = 1 << 20;  // keeps the image buffers small and the runs fast

using fuzz_support::check;

void setUp() { fuzz_support::quietCard(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    static unsigned runs = 0;
    if (++runs % 128 == 0) setUp();  // drops the operator images kept so far
    if (size == 0 || size > kMaxFile) return 0;

    // An exact-size copy, so that any read past the file is caught; the
    // loader patches it in place.
    char* file = static_cast<char*>(std::malloc(size));
    std::memcpy(file, data, size);

    (void)nyvex::nyop::try_to_decode_imm16_of_const16(file, size);
    int32_t imageSize = nyvex::nyop::elf_bin_size(file, size);
    if (imageSize <= kMaxImage) {
        const nysim::ZoneCounts before = nysim::liveBlocks();
        bool loaded = false;
        {
            nyopCustomizedOpInfo info;
            loaded = nyvex::nyop::upload_bin_file(file, size, &info);
        }
        const nysim::ZoneCounts after = nysim::liveBlocks();
        check(after.stream == before.stream, "a stream block was left on the card");
        check(after.share == before.share, "a shared block was left on the card");
        check(loaded ? after.operatorImages <= before.operatorImages + 1 : after.operatorImages == before.operatorImages,
              "a refused file left an operator reservation");
        check(nysim::badFrees() == 0, "a block was freed twice or by the wrong call");
        nyvex::nyop::nyvex_vdsp_op_t table[nyvex::nyop::MAX_OP_NUM];
        (void)nyvex::nyop::parse_num_of_op(0x90000000u, file, size, table, nyvex::nyop::MAX_OP_NUM);
    }
    (void)nyvex::nyop::try_to_encode_imm16_of_const16(file, size, static_cast<uint16_t>(size));
    std::free(file);
    return 0;
}
