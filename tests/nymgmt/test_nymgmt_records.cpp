// The binding's record conversions: packed die indexes, texts without a
// terminating zero, die counts beyond the record, lists of exactly N entries.
#include <gtest/gtest.h>

#include <cstring>

#include "nymgmt_records.h"

namespace {

using namespace nymgmt_records;

// Copies raw bytes into a record at a byte offset, so a test can set bytes without naming fields.
// The ASSERT_LE fails the test and returns before the copy if the bytes would run past the end of
// the record.
template <class T>
void putBytes(T& rec, size_t offset, std::initializer_list<uint8_t> bytes) {
    ASSERT_LE(offset + bytes.size(), sizeof rec);
    std::memcpy(reinterpret_cast<uint8_t*>(&rec) + offset, bytes.begin(), bytes.size());
}

TEST(NymgmtRecords, PackedDieIndexUnpacksAndPacksWithMasks) {
    nymgmtDieIndex_t packed = 0;
    // The test expects the low byte (0x78) as dieId, the next two bytes as cardId (0x3456) and the
    // top byte as seqNum (0x12), and packing to give back the same word.
    putBytes(packed, 0, {0x78, 0x56, 0x34, 0x12});
    const nymgmtDieIndexPy_union index = unpackDieIndex(packed);
    EXPECT_EQ(0x78u, index.dieId);
    EXPECT_EQ(0x3456u, index.cardId);
    EXPECT_EQ(0x12u, index.seqNum);
    EXPECT_EQ(packed, packDieIndex(index));

    // Values wider than their fields are masked on packing: dieId 0x1FF keeps 0xFF, cardId 0x12345
    // keeps 0x2345 (bytes 0x45, 0x23), and seqNum 1 lands in the top byte.
    nymgmtDieIndexPy_union wide;
    wide.dieId = 0x1FF;
    wide.cardId = 0x12345;
    wide.seqNum = 0x1;
    const nymgmtDieIndex_t out = packDieIndex(wide);
    uint8_t bytes[4];
    std::memcpy(bytes, &out, 4);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0x45, bytes[1]);
    EXPECT_EQ(0x23, bytes[2]);
    EXPECT_EQ(0x01, bytes[3]);
    // A cardId of 0x10001 keeps only its low 16 bits (1), so the extra bit does not carry into
    // seqNum.
    wide.cardId = (1u << 16) + 1;
    EXPECT_EQ(1u, unpackDieIndex(packDieIndex(wide)).cardId);
}

TEST(NymgmtRecords, TextsStopAtTheirFieldAndKeepRawBytes) {
    nymgmtNodeBaseInfo_struct node{};
    // The name field has no zero byte, so the conversion must stop at the field's 64 bytes rather
    // than read on into the following bytes.
    std::memset(node.name, 'n', sizeof node.name);  // no zero byte
    node.majorMinor.dev.major = 0x4141;             // "AA" must not join the name
    node.majorMinor.dev.minor = 7;
    const nymgmtNodeBaseInfoPy py = toPy(node);
    EXPECT_EQ(std::string(64, 'n'), py.name);
    EXPECT_EQ(0x4141, py.majorMinor.dev.major);
    EXPECT_EQ(7, py.majorMinor.dev.minor);

    nymgmtProcessInfo_struct proc{};
    // The name is expected to end at the first zero byte, so the 'z' after it is dropped, and 0xFF
    // and 0xFE are kept as raw bytes.
    putBytes(proc, 8, {'a', 0xFF, 0xFE, 0, 'z'});
    EXPECT_EQ(std::string("a\xFF\xFE"), toPy(proc).name);  // decoded only when Python reads it
}

TEST(NymgmtRecords, CardKeepsDieNumAndAtMostFourDies) {
    nymgmtCardInfo_struct card{};
    card.cardId = 0x10;
    // Each die index gets its position in the low byte, so dieId checks that entries come out in
    // order.
    for (uint32_t d = 0; d < 4; ++d) card.dieInfo[d].dieIndex = 0x01001000u + d;
    std::memset(card.uuid, 'u', sizeof card.uuid);
    // The test expects byte 32 of pciInfo as subRenderId and byte 33 as subcardId.
    putBytes(card.pciInfo, 32, {0x11, 0x22, 0x33, 0x44});
    // The counts are below, at and above the four slots, plus the largest value. dieNum is
    // reported unchanged, while the list is clamped to at most 4 entries.
    for (uint32_t dieNum : {0u, 2u, 4u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dieNum);
        card.dieNum = dieNum;
        const nymgmtCardInfoPy py = toPy(card);
        EXPECT_EQ(dieNum, py.dieNum);
        ASSERT_EQ(dieNum < 4 ? dieNum : 4u, py.dieInfo.size());
        for (uint32_t d = 0; d < py.dieInfo.size(); ++d) EXPECT_EQ(d, py.dieInfo[d].dieIndex.dieId);
        EXPECT_EQ(std::string(32, 'u'), py.uuid);  // the 32 bytes, not the type name after them
        EXPECT_EQ(0x11, py.pciInfo.pciSubId.subRenderId());
        EXPECT_EQ(0x22, py.pciInfo.pciSubId.subcardId());
    }
}

TEST(NymgmtRecords, FilledListsHoldExactlyTheRecordEntries) {
    nymgmtPllClockPy clocks;
    // The list is preloaded with 20 entries, so a fill that appended or kept the old length fails.
    // Exactly 12 must remain.
    clocks.values.assign(20, 9);
    nymgmtPllClock_struct rec{};
    rec.unit = 3;
    for (uint32_t i = 0; i < 12; ++i) rec.clockArray[i] = 100 + i;
    fillFrom(clocks, rec);
    EXPECT_EQ(3u, clocks.unit);
    ASSERT_EQ(12u, clocks.values.size());
    EXPECT_EQ(111u, clocks.values[11]);

    nymgmtMcuUtilizationRatePy mcu;
    nymgmtMcuUtilizationRate_struct all;
    // With every byte 0xFF, each int32 reads as -1. The checks pin the list lengths at 4, 4 and 3.
    std::memset(&all, 0xFF, sizeof all);
    fillFrom(mcu, all);
    EXPECT_EQ(-1, mcu.ai);
    EXPECT_EQ(std::vector<int32_t>(4, -1), mcu.vdsp);
    EXPECT_EQ(std::vector<int32_t>(4, -1), mcu.vemcu);
    EXPECT_EQ(std::vector<int32_t>(3, -1), mcu.vdmcu);
}

}  // namespace
