// Tests of the simulated card (libnydevrt) and its test-control API.
#include <gtest/gtest.h>

#include <nydevrt.h>
#include <nysim/nysim.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devrt_fixture.h"

namespace {

// 2^32 = 4294967296: the tests below expect stream blocks to sit below this address and share and
// model (inout) blocks at or above it.
constexpr uint64_t k4G = 1ull << 32;

using devrt_test::DevrtTest;
using devrt_test::kArgMark;
using devrt_test::kInsnMark;
using devrt_test::put;

// ---------------------------------------------------------------- memory

TEST_F(DevrtTest, ZonesLieInTheirRanges) {
    // stream() and share() take a size and an optional device, as the calls with a second argument
    // further down show; the block counts below place these three allocations on device 0.
    const uint64_t s = stream(100);
    const uint64_t d = share(100);
    uint64_t m = 0;
    ASSERT_EQ(nydevrt_malloc_inout(0, 0, 100, &m), 0);
    EXPECT_NE(s, 0u);
    EXPECT_LT(s, k4G);
    EXPECT_GE(d, k4G);
    EXPECT_GE(m, k4G);
    // Shifting by 40 keeps the bits above 1 TiB, so share and inout blocks must come from
    // different 1 TiB-aligned ranges.
    EXPECT_NE(d >> 40, m >> 40);  // separate ranges

    nysim::ZoneCounts c = nysim::liveBlocks(0);
    EXPECT_EQ(c.stream, 1u);
    EXPECT_EQ(c.share, 1u);
    EXPECT_EQ(c.model, 1u);
    // Device 1 had nothing allocated, so its total across all zones must be zero.
    EXPECT_EQ(nysim::liveBlocks(1).total(), 0u);

    // A freed address is not handed out again at once.
    ASSERT_EQ(nydevrt_free_stream(0, s), 0);
    // Only checks that the next stream block of the same size gets a different address from the
    // one just freed.
    EXPECT_NE(stream(100), s);
}

TEST_F(DevrtTest, AllocationRefusals) {
    // The arguments are device, zone, size and out-pointer, the order the journal test records for
    // this call.
    uint64_t a = 0;
    // A size of 0 and a null out-pointer are argument errors, while device 2 is past the two
    // devices the fixture sets up.
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 0, &a), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 64, nullptr), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_malloc_stream(2, 0, 64, &a), NYDEVRT_ERR_INVALID_DEVICE);
    // 9 GiB of share memory and a 3 GiB stream block are both refused as out of memory, not as bad
    // arguments.
    EXPECT_EQ(nydevrt_malloc_ddr_share(0, 0, 9ull << 30, &a), NYDEVRT_ERR_NO_MEMORY);
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 3ull << 30, &a), NYDEVRT_ERR_NO_MEMORY);  // larger than the zone
    // None of the refused calls may leave a block behind.
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
}

TEST_F(DevrtTest, CopiesAreBoundedByOneBlock) {
    const uint64_t a = stream(16);
    std::array<uint8_t, 16> in{}, out{};
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    // The arguments are device, host buffer, byte count, device address and direction. The first
    // copy fills all 16 bytes with 1..16, then 8 bytes read back from a+8 must equal in[8..15],
    // that is 9..16.
    ASSERT_EQ(nydevrt_memcpy(0, in.data(), 16, a, kHost2Ddr), 0);
    ASSERT_EQ(nydevrt_memcpy(0, out.data(), 8, a + 8, kDdr2Host), 0);
    EXPECT_EQ(0, std::memcmp(out.data(), in.data() + 8, 8));

    // 17 bytes overrun the 16-byte block by one, and 2 bytes at a+15 end one byte past it. Both
    // start inside a block, so both are out of bounds.
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 17, a, kHost2Ddr), NYDEVRT_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 2, a + 15, kHost2Ddr), NYDEVRT_ERR_OUT_OF_BOUNDS);
    // A start address that lies in no block of that device gives a bad address rather than out of
    // bounds.
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 1, a + 16, kHost2Ddr), NYDEVRT_ERR_BAD_ADDRESS);  // the gap
    EXPECT_EQ(nydevrt_memcpy(1, in.data(), 1, a, kHost2Ddr), NYDEVRT_ERR_BAD_ADDRESS);       // other device
    EXPECT_EQ(nydevrt_memcpy(0, nullptr, 1, a, kHost2Ddr), NYDEVRT_ERR_INVALID_ARG);
    // 7 is not a copy direction.
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 1, a, 7), NYDEVRT_ERR_INVALID_ARG);
    // The stream address is below 4 GiB, so keeping its low 32 bits leaves it unchanged. The share
    // address is at or above 4 GiB, so the same mask gives an address that is in no block.
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 1, a & 0xffffffffull, kHost2Ddr), 0);
    const uint64_t d = share(16);
    EXPECT_EQ(nydevrt_memcpy(0, in.data(), 1, d & 0xffffffffull, kHost2Ddr), NYDEVRT_ERR_BAD_ADDRESS);  // truncated

    // memset, device-to-device copy, address lookup
    const uint64_t b = share(16, 1);
    // Only the low byte 0xab of the value 0x1ab is written, to bytes 0..3. Bytes 4..15 keep 5..16
    // from the earlier copy, which is why out[4] is 5 after the device-to-device copy.
    ASSERT_EQ(nydevrt_memset(0, a, 0x1ab, 4), 0);
    ASSERT_EQ(nydevrt_memcpy_devices(0, a, 1, b, 16), 0);
    ASSERT_TRUE(nysim::readDevice(1, b, out.data(), 16));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[3], 0xab);
    EXPECT_EQ(out[4], 5);
    // b holds 16 bytes, so 16 bytes at b+8 run 8 bytes past its end.
    EXPECT_EQ(nydevrt_memcpy_devices(0, a, 1, b + 8, 16), NYDEVRT_ERR_OUT_OF_BOUNDS);
    uint32_t dev = 9;
    // The owning device is found from the address alone: b+3 lies in device 1's block, while b+16
    // is one past its end and belongs to no block.
    ASSERT_EQ(nydevrt_address_device(b + 3, &dev), 0);
    EXPECT_EQ(dev, 1u);
    EXPECT_EQ(nydevrt_address_device(b + 16, &dev), NYDEVRT_ERR_BAD_ADDRESS);
    // The test-control read has the same bounds as the runtime copies and reports a failed read as
    // false.
    EXPECT_FALSE(nysim::readDevice(0, a, out.data(), 17));
}

TEST_F(DevrtTest, BadFreesAreRefusedAndCounted) {
    const uint64_t s = stream(64);
    const uint64_t d = share(64);
    ASSERT_EQ(nydevrt_free_stream(0, s), 0);
    // Each case pairs a label for the failure message with the refused free and the code it must
    // return.
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"double free", [&] { return nydevrt_free_stream(0, s); }, NYDEVRT_ERR_DOUBLE_FREE},
        {"wrong zone", [&] { return nydevrt_free_stream(0, d); }, NYDEVRT_ERR_WRONG_ZONE},
        {"wrong zone inout", [&] { return nydevrt_free_inout(0, d); }, NYDEVRT_ERR_WRONG_ZONE},
        {"unknown", [&] { return nydevrt_free_ddr_share(0, 0x123456789ull); }, NYDEVRT_ERR_BAD_ADDRESS},
        {"inside a block", [&] { return nydevrt_free_ddr_share(0, d + 8); }, NYDEVRT_ERR_BAD_ADDRESS},
        {"other device", [&] { return nydevrt_free_ddr_share(1, d); }, NYDEVRT_ERR_BAD_ADDRESS},
    };
    // n is the expected running count of bad frees. Every case must raise nysim::badFrees() by
    // exactly one.
    uint64_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(nysim::badFrees(), ++n) << c.what;
    }
    // A null address and an unknown device are refused before the address is checked, so neither
    // counts as a bad free.
    EXPECT_EQ(nydevrt_free_stream(0, 0), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_free_stream(5, s), NYDEVRT_ERR_INVALID_DEVICE);
    EXPECT_EQ(nysim::badFrees(), n);
    // d is still live after all the refused attempts on it. Freeing it now, with s freed earlier,
    // leaves no live block.
    EXPECT_EQ(nydevrt_free_ddr_share(0, d), 0);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
}

TEST_F(DevrtTest, ResetDeviceFreesOnlyThatDevice) {
    stream(64, 0);
    share(64, 1);
    uint32_t base = 0;
    // Returns 0 for a newly created image name; OperatorImages shows that a repeat of the same
    // name returns 1.
    ASSERT_EQ(nydevrt_create_operator(0, "img", 100, &base), 0);
    // Resetting device 0 drops its stream block and its operator image. The share block on device
    // 1 stays.
    ASSERT_EQ(nydevrt_reset_device(0), 0);
    EXPECT_EQ(nysim::liveBlocks(0).total(), 0u);
    EXPECT_EQ(nysim::liveBlocks(1).share, 1u);
    // A return of 0 (new) instead of 1 (already there) shows the image entry went with the reset.
    EXPECT_EQ(nydevrt_create_operator(0, "img", 100, &base), 0);  // gone with the reset
}

TEST_F(DevrtTest, DeviceCount) {
    uint32_t n = 0;
    ASSERT_EQ(nydevrt_get_device_count(&n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(nydevrt_get_device_count(nullptr), NYDEVRT_ERR_INVALID_ARG);
    // Accepted counts run from 1 to 64; 0 and 65 are refused.
    EXPECT_FALSE(nysim::setDeviceCount(0));
    EXPECT_FALSE(nysim::setDeviceCount(65));
    EXPECT_TRUE(nysim::setDeviceCount(64));
    EXPECT_EQ(nysim::deviceCount(), 64u);
    // nysim::reset() replaces the count of 64 set just above.
    nysim::reset();
    EXPECT_EQ(nysim::deviceCount(), 1u);  // NYSIM_DEVICES is not set in the tests
}

// ---------------------------------------------------------------- operator images

TEST_F(DevrtTest, OperatorImages) {
    uint32_t base = 0, again = 0, other = 0;
    // Creating an image with a 32-character name reserves 70000 bytes. The returned base is 64 KiB
    // aligned and is not 0x80000000.
    ASSERT_EQ(nydevrt_create_operator(0, "0123456789abcdef0123456789abcdef", 70000, &base), 0);
    EXPECT_EQ(base % 0x10000, 0u);
    EXPECT_NE(base, 0x80000000u);
    // The same name on the same device returns 1 and the base already given out, with no second
    // reservation.
    EXPECT_EQ(nydevrt_create_operator(0, "0123456789abcdef0123456789abcdef", 70000, &again), 1);
    EXPECT_EQ(again, base);
    ASSERT_EQ(nydevrt_create_operator(0, "other", 10, &other), 0);
    EXPECT_NE(other, base);
    EXPECT_GE(other, base + 0x20000u);  // 70000 bytes reserve two 64 KiB pages
    // The same name on device 1 is a new entry, so it returns 0.
    ASSERT_EQ(nydevrt_create_operator(1, "other", 10, &again), 0);  // keyed by device too

    std::vector<uint8_t> image(70000);
    // Fills the image with i*7 truncated to a byte, so a wrong offset in the copy shows up as a
    // mismatch.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(nydevrt_load_operator(0, "missing", image.data(), 16), NYDEVRT_ERR_NOT_FOUND);
    // "other" asked for 10 bytes. 0x10001 is one byte more than a 64 KiB page, so it does not fit.
    EXPECT_EQ(nydevrt_load_operator(0, "other", image.data(), 0x10001), NYDEVRT_ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(nydevrt_load_operator(0, "other", nullptr, 16), NYDEVRT_ERR_INVALID_ARG);
    // After a full load, the image is readable both through operatorImage() and as card memory at
    // base. An image that was created but never loaded reads back empty.
    ASSERT_EQ(nydevrt_load_operator(0, "0123456789abcdef0123456789abcdef", image.data(), 70000), 0);
    EXPECT_EQ(nysim::operatorImage(0, "0123456789abcdef0123456789abcdef"), image);
    EXPECT_TRUE(nysim::operatorImage(0, "other").empty());
    std::vector<uint8_t> onCard(70000);
    ASSERT_TRUE(nysim::readDevice(0, base, onCard.data(), onCard.size()));
    EXPECT_EQ(onCard, image);

    // Entries of a loaded image are released with the stream free; the image stays.
    EXPECT_EQ(nydevrt_free_stream(0, base + 0x40), 0);
    EXPECT_EQ(nydevrt_free_stream(0, base), 0);
    // Device 0 still has both of its images: the 32-character name and "other". Device 1's "other"
    // counts under device 1.
    EXPECT_EQ(nysim::liveBlocks(0).operatorImages, 2u);
    // "other" was never loaded, so nothing at other+0x40 can be freed.
    EXPECT_EQ(nydevrt_free_stream(0, other + 0x40), NYDEVRT_ERR_BAD_ADDRESS);  // not loaded
    EXPECT_EQ(nydevrt_free_ddr_share(0, base), NYDEVRT_ERR_WRONG_ZONE);
    // The two refusals just above are the only bad frees in this test.
    EXPECT_EQ(nysim::badFrees(), 2u);

    const std::string tooLong(65, 'a');
    // A null name, an empty name, a name of 65 characters and a name with a control byte are all
    // refused. A name of 64 characters is accepted.
    for (const char* name : {static_cast<const char*>(nullptr), "", tooLong.c_str(), "bad\x01name"}) {
        EXPECT_EQ(nydevrt_create_operator(0, name, 10, &again), NYDEVRT_ERR_INVALID_ARG);
    }
    EXPECT_EQ(nydevrt_create_operator(0, std::string(64, 'b').c_str(), 10, &again), 0);
    EXPECT_EQ(nydevrt_create_operator(0, "zero", 0, &again), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_create_operator(0, "nobase", 10, nullptr), NYDEVRT_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------- runs

// One op: a parameter record, an input and an output, plus its records.
struct OneOp {
    // Device addresses of the op's parameter record, input and output.
    uint64_t config = 0, input = 0, output = 0;
    // Six 32-bit fields: argument mark, loop count, batch, and the counts of configs, inputs and
    // outputs.
    std::vector<uint8_t> header = std::vector<uint8_t>(24);
    // Written after the header as 8-byte addresses: all configs, then the inputs and outputs.
    std::vector<uint64_t> addresses;
    // The 64-byte instruction record. The tests below treat offset 0 as the mark, 20 as the op
    // address, 28 as the argument array address, 48 as the op count and 52 as a branch list that
    // must stay 0.
    std::vector<uint8_t> insn = std::vector<uint8_t>(64);
    uint64_t argAddr = 0;

    explicit OneOp(const std::function<uint64_t(uint64_t)>& streamAlloc, uint64_t in, uint64_t out) {
        // The parameter record is a 12-byte stream block. The callback decides what it holds.
        config = streamAlloc(12);
        input = in;
        output = out;
        put<uint32_t>(header, 0, kArgMark);
        put<uint32_t>(header, 4, 1);   // loops
        put<uint32_t>(header, 8, 1);   // batch
        put<uint32_t>(header, 12, 1);  // configs
        put<uint32_t>(header, 16, 1);  // inputs
        put<uint32_t>(header, 20, 1);  // outputs
        addresses = {config, input, output};
        put<uint32_t>(insn, 0, kInsnMark);
        put<uint32_t>(insn, 4, 1);
        put<uint32_t>(insn, 12, 0xffffffffu);
        put<uint32_t>(insn, 16, 21);
        put<uint32_t>(insn, 36, 48);
        put<uint32_t>(insn, 40, 1);
        put<uint32_t>(insn, 44, 0x11);
        put<uint32_t>(insn, 48, 1);
    }
    // Builds the argument array: the 24-byte header, then each address in host byte order. For the
    // three default addresses that is 24 + 3*8 = 48 bytes.
    std::vector<uint8_t> argumentBytes() const {
        std::vector<uint8_t> b = header;
        for (uint64_t a : addresses) {
            b.resize(b.size() + 8);
            std::memcpy(b.data() + b.size() - 8, &a, 8);
        }
        return b;
    }
};

class RunTest : public DevrtTest {
protected:
    void SetUp() override {
        DevrtTest::SetUp();
        const std::vector<uint8_t> cfg = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // The callback uploads the first n bytes of cfg, so the 12-byte parameter record holds
        // 1..12. Input and output are 32-byte share blocks on device 0.
        op = std::make_unique<OneOp>([&](uint64_t n) { return upload(std::vector<uint8_t>(cfg.begin(), cfg.begin() + n)); },
                                     share(32), share(32));
        std::vector<uint8_t> in(32);
        // Input byte i is 100+i, so the snapshot's copy of input byte 5 is 105.
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(100 + i);
        ASSERT_TRUE(nysim::writeDevice(0, op->input, in.data(), in.size()));
    }
    // Uploads the records and runs them; returns the call result.
    int run(uint32_t* deviceError, bool uploadArgs = true) {
        if (uploadArgs) {
            // The argument array is uploaded again on every call, so changes made to the header or
            // the addresses since the last run take effect.
            op->argAddr = upload(op->argumentBytes());
            put<uint64_t>(op->insn, 28, op->argAddr);
        }
        // The instruction is uploaded only after its argument address is patched in, because the
        // card reads the record from device memory.
        insnAddr = upload(op->insn);
        // Stream addresses lie below 4 GiB, so the 32-bit instruction address is exact. A
        // malformed record still returns 0 here and reports its refusal through *deviceError.
        return nydevrt_run_stream_sync(0, static_cast<uint32_t>(insnAddr), 5000, deviceError);
    }
    std::unique_ptr<OneOp> op;
    uint64_t insnAddr = 0;
};

TEST_F(RunTest, WellFormedInstructionPassesWithSnapshot) {
    uint32_t err = 99;
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(err, 0u);
    // The snapshot copies the instruction record, the argument array and every referenced block as
    // they stood at the run.
    const auto snaps = nysim::snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    const nysim::RunSnapshot& s = snaps[0];
    EXPECT_EQ(s.address, insnAddr);
    EXPECT_EQ(s.instructions, op->insn);
    ASSERT_EQ(s.arguments.size(), 1u);
    EXPECT_EQ(s.arguments[0], op->argumentBytes());
    ASSERT_EQ(s.blocks.count(op->input), 1u);
    EXPECT_EQ(s.blocks.at(op->input).size(), 32u);
    EXPECT_EQ(s.blocks.at(op->input)[5], 105);
    EXPECT_EQ(s.blocks.at(op->config), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(s.blocks.count(op->output), 1u);

    // With snapshots off the run still succeeds but adds none, so the count stays 1.
    nysim::setSnapshotsEnabled(false);
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(nysim::snapshots().size(), 1u);
    nysim::setSnapshotsEnabled(true);
    // 1 + 70 recorded runs leave only 64 snapshots, so the list is capped at 64 entries.
    for (int i = 0; i < 70; ++i) ASSERT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(insnAddr), 5000, &err), 0);
    EXPECT_EQ(nysim::snapshots().size(), 64u);
}

TEST_F(RunTest, MalformedBlocksAreRefused) {
    struct Case {
        const char* what;
        std::function<void(OneOp&)> spoil;
        uint32_t expected;
    };
    // A share address that was valid and has been freed, used as the dead config and the dead
    // input.
    const uint64_t deadShare = share(32);
    ASSERT_EQ(nydevrt_free_ddr_share(0, deadShare), 0);
    const uint64_t otherDevice = share(32, 1);
    uint32_t imageBase = 0;
    // Reserved but never loaded, so op addresses inside it are refused.
    ASSERT_EQ(nydevrt_create_operator(0, "notloaded", 64, &imageBase), 0);
    // Every case still returns 0 from the call. The refusal is the device error, which the
    // snapshot taken of the refused run also records.
    const Case cases[] = {
        {"config may be 0", [](OneOp& o) { o.addresses[0] = 0; }, NYDEV_OK},
        {"instruction mark", [](OneOp& o) { put<uint32_t>(o.insn, 0, 0x26252424u); }, NYDEV_ERR_BAD_INSTRUCTION},
        {"op count 0", [](OneOp& o) { put<uint32_t>(o.insn, 48, 0); }, NYDEV_ERR_BAD_INSTRUCTION},
        {"op count past the block", [](OneOp& o) { put<uint32_t>(o.insn, 48, 2); }, NYDEV_ERR_BAD_INSTRUCTION},
        {"argument mark", [](OneOp& o) { put<uint32_t>(o.header, 0, 0x2125242bu); }, NYDEV_ERR_BAD_ARGUMENT},
        {"loop count 0", [](OneOp& o) { put<uint32_t>(o.header, 4, 0); }, NYDEV_ERR_BAD_ARGUMENT},
        {"counts past the array", [](OneOp& o) { put<uint32_t>(o.header, 16, 2); }, NYDEV_ERR_BAD_ARGUMENT},
        {"huge counts", [](OneOp& o) {
             // All three counts at 0xffffffff ask for far more entries than the three-address
             // array holds, and must give a bad argument like the smaller overrun above.
             put<uint32_t>(o.header, 4, 0xffffffffu);
             put<uint32_t>(o.header, 8, 0xffffffffu);
             put<uint32_t>(o.header, 16, 0xffffffffu);
         }, NYDEV_ERR_BAD_ARGUMENT},
        {"dead config", [&](OneOp& o) { o.addresses[0] = deadShare; }, NYDEV_ERR_BAD_ADDRESS},
        {"input 0", [](OneOp& o) { o.addresses[1] = 0; }, NYDEV_ERR_BAD_ADDRESS},
        {"dead input", [&](OneOp& o) { o.addresses[1] = deadShare; }, NYDEV_ERR_BAD_ADDRESS},
        {"output on another device", [&](OneOp& o) { o.addresses[2] = otherDevice; }, NYDEV_ERR_BAD_ADDRESS},
        {"op address outside images", [](OneOp& o) { put<uint64_t>(o.insn, 20, 0x80000000ull); }, NYDEV_ERR_BAD_OPERATOR},
        {"op address in an unloaded image", [&](OneOp& o) { put<uint64_t>(o.insn, 20, imageBase); }, NYDEV_ERR_BAD_OPERATOR},
        {"branch list 0", [](OneOp& o) { put<uint32_t>(o.insn, 52, 1); }, NYDEV_ERR_BAD_ADDRESS},
    };
    // Each case starts from this untouched copy, so the spoils do not add up across cases.
    const OneOp pristine = *op;
    for (const auto& c : cases) {
        *op = pristine;
        c.spoil(*op);
        uint32_t err = 12345;
        EXPECT_EQ(run(&err), 0) << c.what;
        EXPECT_EQ(err, c.expected) << c.what;
        EXPECT_EQ(nysim::snapshots().back().deviceError, c.expected) << c.what;
    }

    // A dead argument array.
    *op = pristine;
    // The argument array is uploaded and freed at once. run(&err, false) then runs an instruction
    // that points at the dead block.
    const uint64_t args = upload(op->argumentBytes());
    ASSERT_EQ(nydevrt_free_stream(0, args), 0);
    put<uint64_t>(op->insn, 28, args);
    uint32_t err = 0;
    EXPECT_EQ(run(&err, false), 0);
    EXPECT_EQ(err, static_cast<uint32_t>(NYDEV_ERR_BAD_ADDRESS));

    // Call-level refusals.
    EXPECT_EQ(nydevrt_run_stream_sync(0, 0, 5000, &err), NYDEVRT_ERR_BAD_ADDRESS);
    EXPECT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(args), 5000, &err), NYDEVRT_ERR_BAD_ADDRESS);
    EXPECT_EQ(nydevrt_run_stream_sync(0, imageBase, 5000, &err), NYDEVRT_ERR_WRONG_ZONE);
    EXPECT_EQ(nydevrt_run_stream_sync(2, static_cast<uint32_t>(insnAddr), 5000, &err), NYDEVRT_ERR_INVALID_DEVICE);
    EXPECT_EQ(nydevrt_run_stream_sync(0, static_cast<uint32_t>(insnAddr), 5000, nullptr), NYDEVRT_ERR_INVALID_ARG);
}

TEST_F(RunTest, LoopsListAllConfigsFirst) {
    // loop 2: config0, config1, then input/output of loop 0, then of loop 1
    put<uint32_t>(op->header, 4, 2);
    // With 2 loops the array lists both configs first (the second one 0), then input and output of
    // loop 0, then of loop 1, six addresses in all.
    op->addresses = {op->config, 0, op->input, op->output, op->input, op->output};
    uint32_t err = 1;
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(err, 0u);
    // Here the second config slot holds a valid block but loop 0's input is 0. Unlike a config, an
    // input of 0 gives a bad address.
    op->addresses = {op->config, op->input, 0, op->output, op->input, op->output};
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(err, static_cast<uint32_t>(NYDEV_ERR_BAD_ADDRESS));
}

TEST_F(RunTest, LoadedOperatorAddressIsAccepted) {
    uint32_t base = 0;
    ASSERT_EQ(nydevrt_create_operator(0, "op", 256, &base), 0);
    std::vector<uint8_t> image(256, 0x5a);
    ASSERT_EQ(nydevrt_load_operator(0, "op", image.data(), 256), 0);
    // base + 0x80 lies inside the 256-byte loaded image, which passes where an address in an
    // unloaded image gave a bad operator.
    put<uint64_t>(op->insn, 20, base + 0x80ull);
    uint32_t err = 1;
    ASSERT_EQ(run(&err), 0);
    EXPECT_EQ(err, 0u);
}

// ---------------------------------------------------------------- faults, journal, reset

TEST_F(DevrtTest, FaultFailsTheNthCallOnly) {
    // Arms only the second call from now. The first and third calls succeed, and the failed one
    // neither allocates nor writes through its out-pointer.
    nysim::failCall("nydevrt_malloc_stream", 2, 4242);
    uint64_t a = 0, b = 7, c = 0;
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 64, &a), 0);
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 64, &b), 4242);
    EXPECT_EQ(b, 7u);  // nothing else happened
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 64, &c), 0);
    // The live blocks are a and c.
    EXPECT_EQ(nysim::liveBlocks().stream, 2u);

    nysim::failCall("nydevrt_run_stream_sync", 1, NYDEVRT_ERR_TIMEOUT);
    uint32_t err = 0;
    // The armed fault answers before the address 0 is checked, returning the timeout instead of a
    // bad address and taking no snapshot.
    EXPECT_EQ(nydevrt_run_stream_sync(0, 0, 5000, &err), NYDEVRT_ERR_TIMEOUT);
    EXPECT_TRUE(nysim::snapshots().empty());

    nysim::failCall("nydevrt_free_stream", 1, 1);
    // Clearing removes the fault armed just before, so the free of a succeeds.
    nysim::clearFaults();
    EXPECT_EQ(nydevrt_free_stream(0, a), 0);
}

// A reset armed at a call: before the nth call of the function (the call
// then runs on the reset device) or after it (its result stands, the reset
// comes before it returns); journalled as a reset of that device, once.
TEST_F(DevrtTest, ResetAtTheNthCall) {
    // Reads device 0's epoch, which each reset of that device raises by one.
    auto epoch = [] {
        uint64_t e = 0;
        EXPECT_EQ(nydevrt_device_epoch(0, &e), 0);
        return e;
    };
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &a), 0);
    // Arms a reset of device 0 before the second call from now. The journal is cleared after
    // arming, so it starts with the next call.
    nysim::resetAtCall("nydevrt_malloc_stream", 2, 0);
    nysim::clearJournal();
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &b), 0);
    EXPECT_EQ(epoch(), 0u);
    // The reset frees a and b before c is allocated, which leaves c as the only live block and
    // raises the epoch to 1.
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &c), 0);  // after the reset: the one live block
    EXPECT_EQ(epoch(), 1u);
    EXPECT_EQ(nysim::liveBlocks(0).stream, 1u);
    EXPECT_EQ(nysim::journalNames(), (std::vector<std::string>{"nydevrt_malloc_stream", "nydevrt_reset_device",
                                                               "nydevrt_malloc_stream"}));
    EXPECT_EQ(nysim::journal().at(1).args, (std::vector<uint64_t>{0}));

    // After the call: the block it gave went with the reset.
    nysim::resetAtCall("nydevrt_malloc_stream", 1, 0, true);
    uint64_t d = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &d), 0);
    EXPECT_NE(d, 0u);
    EXPECT_EQ(epoch(), 2u);
    EXPECT_EQ(nysim::liveBlocks(0).stream, 0u);
    uint8_t byte = 1;
    EXPECT_NE(nydevrt_memcpy(0, &byte, 1, d, kHost2Ddr), 0);
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &d), 0);  // fired once
    EXPECT_EQ(epoch(), 2u);
    EXPECT_EQ(nydevrt_free_stream(0, d), 0);

    // Cleared with the faults.
    nysim::resetAtCall("nydevrt_memcpy", 1, 0);
    nysim::clearFaults();
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 64, &d), 0);
    EXPECT_EQ(nydevrt_memcpy(0, &byte, 1, d, kHost2Ddr), 0);
    EXPECT_EQ(epoch(), 2u);
    EXPECT_EQ(nydevrt_free_stream(0, d), 0);
    EXPECT_EQ(nysim::badFrees(), 0u);
}

TEST_F(DevrtTest, JournalKeepsCallsInOrder) {
    nysim::clearJournal();
    uint64_t a = 0;
    ASSERT_EQ(nydevrt_malloc_stream(0, 0, 40, &a), 0);
    uint8_t byte = 3;
    ASSERT_EQ(nydevrt_memcpy(0, &byte, 1, a, kHost2Ddr), 0);
    ASSERT_EQ(nydevrt_free_stream(0, a), 0);
    EXPECT_EQ(nydevrt_free_stream(0, a), NYDEVRT_ERR_DOUBLE_FREE);
    EXPECT_EQ(nysim::journalNames(),
              (std::vector<std::string>{"nydevrt_malloc_stream", "nydevrt_memcpy", "nydevrt_free_stream", "nydevrt_free_stream"}));
    const auto j = nysim::journal();
    ASSERT_EQ(j[0].args.size(), 5u);  // dev, zone, size, out-pointer, address written
    EXPECT_EQ(j[0].args[2], 40u);
    // Index 4 holds the address the call wrote out. For memcpy, index 3 is the device address, and
    // a free records the device and the address.
    EXPECT_EQ(j[0].args[4], a);
    EXPECT_EQ(j[1].args[3], a);
    EXPECT_EQ(j[2].args, (std::vector<uint64_t>{0, a}));
    // Each entry keeps its return code, including refusals.
    EXPECT_EQ(j[3].result, NYDEVRT_ERR_DOUBLE_FREE);
}

TEST_F(DevrtTest, CallsFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // Threads t and t+2 share a device (t % 2). Sizes grow from 64 to 263 bytes, one per
        // round.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                uint64_t a = 0;
                // An early return skips the rest of the thread's rounds, which would break the
                // journal count below.
                if (nydevrt_malloc_ddr_share(t % 2, 0, 64 + i, &a) != 0) return;
                uint64_t v = a;
                nydevrt_memcpy(t % 2, &v, 8, a, kHost2Ddr);
                nydevrt_free_ddr_share(t % 2, a);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    // 4 threads × 200 rounds × 3 calls = 2400 entries, one per call, none lost between threads.
    EXPECT_EQ(nysim::journal().size(), 4u * 200u * 3u);
}

TEST_F(DevrtTest, ResetRestoresACleanState) {
    stream(64);
    // An unknown address, so this free is refused and counted, giving reset() a bad-free count to
    // clear.
    nydevrt_free_stream(0, 0x42);
    nysim::failCall("nydevrt_malloc_stream", 1, 5);
    nysim::reset();
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
    EXPECT_EQ(nysim::badFrees(), 0u);
    EXPECT_TRUE(nysim::journal().empty());
    uint64_t a = 0;
    // A fault armed for the first call would have returned 5 here.
    EXPECT_EQ(nydevrt_malloc_stream(0, 0, 64, &a), 0);  // the fault is gone
}

}  // namespace
