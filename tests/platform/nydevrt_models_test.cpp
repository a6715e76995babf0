// Tests of the simulated card's model registry and pre-process DSP records.
#include <gtest/gtest.h>

#include <nydevrt.h>
#include <nysim/nysim.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devrt_fixture.h"

namespace {

using ModelTest = devrt_test::DevrtTest;

// Registry entries are keyed by device and real name. Loading "net-a#0" on device 1 gets a block
// of its own. A second load of "net-a#0" on device 0 returns the first block, whatever model name
// it carries, so device 0 still counts two model blocks, not three.
TEST_F(ModelTest, AddressesRoundTripByRealName) {
    const uint64_t a = nysim::loadModel(0, "net-a#0", "net", {12, 4}, {8});
    const uint64_t b = nysim::loadModel(0, "net-b#0", "net", {12}, {8, 8});
    const uint64_t other = nysim::loadModel(1, "net-a#0", "net", {12, 4}, {8});
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(other, 0u);
    EXPECT_NE(a, b);
    EXPECT_GE(a, 1ull << 32);  // model zone
    EXPECT_EQ(nysim::loadModel(0, "net-a#0", "renamed", {1}, {1}), a);  // same real name: nothing new
    EXPECT_EQ(nysim::liveBlocks(0).model, 2u);

    uint64_t found = 0;
    ASSERT_EQ(nydevrt_model_addr(0, "net-a#0", &found), 0);
    EXPECT_EQ(found, a);
    ASSERT_EQ(nydevrt_model_addr(1, "net-a#0", &found), 0);
    EXPECT_EQ(found, other);
    // Look-up answers only to the real name. Device 2 is refused as an invalid device, while
    // device 1 answers.
    EXPECT_EQ(nydevrt_model_addr(0, "net", &found), NYDEVRT_ERR_NOT_FOUND);  // model names do not answer
    EXPECT_EQ(nydevrt_model_addr(0, nullptr, &found), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_model_addr(0, "net-a#0", nullptr), NYDEVRT_ERR_INVALID_ARG);
    EXPECT_EQ(nydevrt_model_addr(2, "net-a#0", &found), NYDEVRT_ERR_INVALID_DEVICE);

    // The block is the registry's: the inout free refuses it; unloading frees it.
    EXPECT_EQ(nydevrt_free_inout(0, a), NYDEVRT_ERR_BAD_ADDRESS);
    // The first unload succeeds and the second returns false, so device 0 drops from two model
    // blocks to one. Resetting device 1 also empties its registry.
    EXPECT_TRUE(nysim::unloadModel(0, "net-a#0"));
    EXPECT_FALSE(nysim::unloadModel(0, "net-a#0"));
    EXPECT_EQ(nydevrt_model_addr(0, "net-a#0", &found), NYDEVRT_ERR_NOT_FOUND);
    EXPECT_EQ(nysim::liveBlocks(0).model, 1u);
    ASSERT_EQ(nydevrt_reset_device(1), 0);
    EXPECT_EQ(nydevrt_model_addr(1, "net-a#0", &found), NYDEVRT_ERR_NOT_FOUND);
    nysim::reset();
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
}

// Each load signals refusal by returning 0: device 5, an empty real name, no inputs, no outputs, a
// zero-sized input, or an output of 1 << 40 bytes. None of them leaves a live block behind.
TEST_F(ModelTest, RefusedLoads) {
    EXPECT_EQ(nysim::loadModel(5, "m", "m", {1}, {1}), 0u);
    EXPECT_EQ(nysim::loadModel(0, "", "m", {1}, {1}), 0u);
    EXPECT_EQ(nysim::loadModel(0, "m", "m", {}, {1}), 0u);
    EXPECT_EQ(nysim::loadModel(0, "m", "m", {1}, {}), 0u);
    EXPECT_EQ(nysim::loadModel(0, "m", "m", {1, 0}, {1}), 0u);
    EXPECT_EQ(nysim::loadModel(0, "m", "m", {1}, {1ull << 40}), 0u);
    EXPECT_EQ(nysim::liveBlocks().total(), 0u);
}

// The records are registered under the model name "net" with a count of 2, so both "net#0" and
// "net#1" get the same bytes, while "bare" gets none. The quant record is 28 + 2*64 + 2*16 = 188
// bytes and the common record 32, giving 220 in all.
TEST_F(ModelTest, DspRecordsRoundTripForEveryRealName) {
    const std::vector<uint8_t> quant =
        nysim::dspQuantRecord(255, 197, {nysim::dspAddr(1), nysim::dspAddr(0, 0x1234)},
                              {nysim::quantAddr(true, 0.5f), nysim::quantAddr(false, 3.0f)});
    const std::vector<uint8_t> plain = nysim::dspCommonRecord(196, 0, 8);
    ASSERT_EQ(quant.size(), 28u + 2 * 64 + 2 * 16);
    ASSERT_EQ(plain.size(), 32u);
    std::vector<uint8_t> both = quant;
    both.insert(both.end(), plain.begin(), plain.end());
    nysim::setDspRecords("net", both, 2);
    ASSERT_NE(nysim::loadModel(0, "net#0", "net", {4}, {4}), 0u);
    ASSERT_NE(nysim::loadModel(0, "net#1", "net", {4}, {4}), 0u);
    ASSERT_NE(nysim::loadModel(0, "bare#0", "bare", {4}, {4}), 0u);

    for (const char* real : {"net#0", "net#1"}) {
        multi_dsp_ops_t ops{};
        // The caller owns the block in ops.ops and releases it with std::free at the end of each
        // pass.
        ASSERT_EQ(nydevrt_get_vdsp_ops(0, real, &ops), 0);
        ASSERT_EQ(ops.num, 2u);
        void* block = ops.ops;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(0, std::memcmp(block, both.data(), both.size()));
        // Read back through the record types.
        dsp_quant_t head;
        std::memcpy(&head, block, sizeof head);
        EXPECT_EQ(head.common.opcode, 255);
        EXPECT_EQ(head.common.opcode_ext, 197);
        EXPECT_EQ(head.common.len, quant.size());
        EXPECT_EQ(head.common.output_num, 2u);
        dsp_addr second;
        // The second output address is read 64 bytes past output_offset, the size of one address
        // entry in this record; it was built with precision 0 and address 0x1234.
        std::memcpy(&second, static_cast<uint8_t*>(block) + head.common.output_offset + 64, sizeof second);
        EXPECT_EQ(second.precision, 0);
        EXPECT_EQ(second.addr, 0x1234u);
        quant_addr q0;
        std::memcpy(&q0, static_cast<uint8_t*>(block) + head.quant_offset, sizeof q0);
        EXPECT_EQ(q0.is_quant, 1u);
        EXPECT_EQ(q0.quant_scale, 0.5f);
        dsp_op_common_t next;
        // The common record follows the quant record directly, at offset head.common.len (188).
        std::memcpy(&next, static_cast<uint8_t*>(block) + head.common.len, sizeof next);
        EXPECT_EQ(next.opcode, 196);
        EXPECT_EQ(next.len, 32u);
        std::free(block);
    }

    multi_dsp_ops_t ops{};
    // num is preset to 7 to show that a model with no records overwrites it with 0 and sets ops to
    // null.
    ops.num = 7;
    ASSERT_EQ(nydevrt_get_vdsp_ops(0, "bare#0", &ops), 0);  // no records
    EXPECT_EQ(ops.num, 0u);
    void* none = ops.ops;  // packed member: read by value
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(nydevrt_get_vdsp_ops(0, "net", &ops), NYDEVRT_ERR_NOT_FOUND);
    EXPECT_EQ(nydevrt_get_vdsp_ops(0, "net#0", nullptr), NYDEVRT_ERR_INVALID_ARG);

    // Malformed records are handed out as given.
    nysim::setDspRecords("bare", {1, 2, 3}, 5);
    ASSERT_EQ(nydevrt_get_vdsp_ops(0, "bare#0", &ops), 0);
    // The count 5 is returned unchanged even though only three bytes back it.
    EXPECT_EQ(ops.num, 5u);
    void* block = ops.ops;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(block)[2], 3);
    std::free(block);
}

// Bitfields p and is_static are set to all ones, then the head's first 24 bytes are copied out to
// see where the bits land.
TEST(DspRecordLayout, HeadBitsSitWhereTheCardReadsThem) {
    dsp_op_common_t head;
    std::memset(&head, 0, sizeof head);
    head.p = 0xf;
    head.is_static = 0x3f;
    uint8_t bytes[24];
    std::memcpy(bytes, &head, sizeof bytes);
    EXPECT_EQ(bytes[2], 0xff);  // p in bits 0-3, is_static from bit 4 of byte 2
    EXPECT_EQ(bytes[3], 0x03);  // ... to bit 1 of byte 3
    // cid set to 0x3f takes bits 2-7 of byte 3, next to is_static's two bits: 0x03 | 0xfc gives
    // 0xff.
    head.cid = 0x3f;
    std::memcpy(bytes, &head, sizeof bytes);
    EXPECT_EQ(bytes[3], 0xff);
}

// The output repeats for equal arguments and changes with the output index or a single changed
// input byte. A length of 8 yields the first 8 of the 13-byte output.
TEST(ModelOutput, DependsOnEveryInputByteAndTheIndex) {
    const std::vector<std::vector<uint8_t>> in = {{1, 2, 3}, {4}};
    const std::vector<uint8_t> out = nysim::modelOutput(in, 0, 13);
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(nysim::modelOutput(in, 0, 13), out);
    EXPECT_NE(nysim::modelOutput(in, 1, 13), out);
    EXPECT_NE(nysim::modelOutput({{1, 2, 3}, {5}}, 0, 13), out);
    EXPECT_EQ(nysim::modelOutput(in, 0, 8), std::vector<uint8_t>(out.begin(), out.begin() + 8));
}

}  // namespace
