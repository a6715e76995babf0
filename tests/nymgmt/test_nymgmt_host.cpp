// The simulated management host: statuses, topology, lists and test control.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nymgmt.h"
#include "nymgmt_sim.h"

// Defined in the C check file and built by a C compiler; the C linkage lets this C++ file link to
// that unmangled symbol, so the sizes it answers are the ones a C compiler gives the records.
extern "C" size_t nymgmtCCheckSizes(size_t* card, size_t* pci, size_t* die, size_t* process);

namespace {

// Each test here runs with the library initialised between two calls of nymgmtSimReset. The plain
// lifecycle test relies on that reset too: it expects the uninitialised status right after one.
class Host : public ::testing::Test {
protected:
    void SetUp() override {
        nymgmtSimReset();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a library
        // that did not initialise.
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtInit());
    }
    void TearDown() override { nymgmtSimReset(); }

    // Uses EXPECT rather than ASSERT because ASSERT needs a void function. On a failed lookup it
    // returns 0, which the refusal test shows is an unknown handle, so later calls fail visibly.
    static uint64_t card(uint32_t index) {
        uint64_t h = 0;
        EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetCardHandleByIndex(index, &h));
        return h;
    }
    // Finds the card handle first, then the die within it. For example, die(1, 0) is the third die
    // overall, sequence number 2 in the sensor test.
    static uint64_t die(uint32_t cardIndex, uint32_t index) {
        uint64_t h = 0;
        EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetDieHandleByIndex(card(cardIndex), index, &h));
        return h;
    }
    // Starts at all ones so that a missing record shows as an odd value rather than a plausible 0.
    // nymgmtSimLastArg answers 0 when it found the argument and -1 for a function never called.
    static uint64_t lastArg(const char* function, const char* name) {
        uint64_t v = ~0ull;
        EXPECT_EQ(0, nymgmtSimLastArg(function, name, &v)) << function << " " << name;
        return v;
    }
    // -2 stands for a text argument that was a null pointer, as the null-uuid check further down
    // shows. Any other negative answer means no text was recorded.
    static std::string lastText(const char* function, const char* name) {
        char buf[256];
        int64_t n = nymgmtSimLastText(function, name, buf, sizeof buf);
        if (n == -2) return "<null>";
        return n < 0 ? "<none>" : std::string(buf);
    }
};

// The C compiler's layout is checked against fixed numbers: a 1220-byte card record whose dieInfo
// starts at offset 388, plus a 4-byte status enum for the 388 + 4 return. A change to either
// record or to the enum's size fails here.
TEST(NymgmtHeader, CLayoutMatchesCpp) {
    size_t card = 0, pci = 0, die = 0, process = 0;
    EXPECT_EQ(388u + 4u, nymgmtCCheckSizes(&card, &pci, &die, &process));
    EXPECT_EQ(1220u, card);
    EXPECT_EQ(240u, pci);
    EXPECT_EQ(208u, die);
    EXPECT_EQ(136u, process);
}

// A plain TEST, so it resets by itself. Without init, the reads and nymgmtShutDown are refused; a
// second init is refused as well. The default topology has 2 cards.
TEST(NymgmtLifecycle, InitShutDownAndUninitialisedCalls) {
    nymgmtSimReset();
    uint32_t count = 0;
    uint64_t h = 0;
    EXPECT_EQ(NYMGMT_ERROR_UNINITIALIZED, nymgmtGetCardCount(&count));
    EXPECT_EQ(NYMGMT_ERROR_UNINITIALIZED, nymgmtGetCardHandleByIndex(0, &h));
    EXPECT_EQ(NYMGMT_ERROR_UNINITIALIZED, nymgmtShutDown());
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtInit());
    EXPECT_EQ(NYMGMT_ERROR_INITIALIZED, nymgmtInit());
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetCardCount(&count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtShutDown());
    EXPECT_EQ(NYMGMT_ERROR_UNINITIALIZED, nymgmtGetCardCount(&count));
    EXPECT_STREQ("management library not initialized",
                 nymgmtErrorString(NYMGMT_ERROR_UNINITIALIZED));
    // The two profiler statuses share one text, and a value outside the enum's names, 70015, gets
    // the generic text.
    EXPECT_STREQ(nymgmtErrorString(NYMGMT_ERROR_PROFILER_ALREADY_STOP),
                 nymgmtErrorString(NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID));
    EXPECT_STREQ("unknown error", nymgmtErrorString(static_cast<nymgmtOpStatus_enum>(70015)));
}

TEST_F(Host, CardsDescribeTheDefaultTopology) {
    std::vector<nymgmtCardInfo_struct> cards(4);
    // Starts at 99 to show that the real count, 2, is written even though the capacity is 4.
    uint32_t count = 99;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardInfo(&count, cards.data(), 4));
    ASSERT_EQ(2u, count);
    const char* busIds[] = {"0000:3b:00.0", "0000:5e:00.0"};
    std::set<std::string> uuids;
    std::set<uint32_t> packed;
    for (uint32_t c = 0; c < 2; ++c) {
        const nymgmtCardInfo_struct& rec = cards[c];
        SCOPED_TRACE(c);
        EXPECT_STREQ(busIds[c], rec.pciInfo.busId);
        EXPECT_EQ(2u, rec.dieNum);
        // strnlen keeps the copy within the field even when the uuid has no NUL, as the 64-byte
        // patch later produces.
        uuids.insert(std::string(rec.uuid, strnlen(rec.uuid, sizeof rec.uuid)));
        // Every lookup leads to the same handle.
        uint64_t byIndex = card(c), h = 0;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetHandleByUUID(rec.uuid, &h));
        EXPECT_EQ(byIndex, h);
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetHandleByPciBusId(rec.pciInfo.busId, &h));
        EXPECT_EQ(byIndex, h);
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardHandleByCardId(rec.cardId, &h));
        EXPECT_EQ(byIndex, h);
        char uuid[64];
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetUUID(h, uuid, sizeof uuid));
        EXPECT_STREQ(rec.uuid, uuid);
        nymgmtPciInfo_struct pci;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetPciInfo(h, &pci));
        EXPECT_EQ(0, std::memcmp(&pci, &rec.pciInfo, sizeof pci));
        nymgmtCapability_struct cap{};
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCapability(h, &cap));
        EXPECT_EQ(rec.cardCapability.aiCapability, cap.aiCapability);
        // The card's die records match the die list of its handle and lead
        // to the die handles found by index.
        std::vector<nymgmtDieBaseInfo_struct> dies(4);
        uint32_t n = 0;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetDieInfo(h, dies.data(), &n, 4));
        ASSERT_EQ(2u, n);
        for (uint32_t d = 0; d < n; ++d) {
            EXPECT_EQ(0, std::memcmp(&dies[d], &rec.dieInfo[d], sizeof dies[d]));
            // The low byte of the packed die index is the die within its card, and the next 16
            // bits are the card id. For example, die 0 of card id 0x10 packs to 0x1000, the value
            // the patch test expects once its patch is used up.
            EXPECT_EQ(d, dies[d].dieIndex & 0xFF);
            EXPECT_EQ(rec.cardId, (dies[d].dieIndex >> 8) & 0xFFFF);
            packed.insert(dies[d].dieIndex);
            uint64_t byDieIndex = 0;
            ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetDieHandleByDieIndex(dies[d].dieIndex, &byDieIndex));
            EXPECT_EQ(die(c, d), byDieIndex);
        }
    }
    EXPECT_EQ(2u, uuids.size());
    // Two cards of two dies give four distinct packed indexes; a clash would shrink the set.
    EXPECT_EQ(4u, packed.size());
}

// There is one AI device and one codec device per die, four of each. Asking for 5 records is
// refused, while a null list with capacity 0 is accepted.
TEST_F(Host, DevicesFollowTheDiesInOrder) {
    uint32_t ai = 0, codec = 0;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetAiDeviceCount(&ai));
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCodecDeviceCount(&codec));
    ASSERT_EQ(4u, ai);
    ASSERT_EQ(4u, codec);
    std::vector<nymgmtAiDevInfo_struct> aiDevs(4);
    std::vector<nymgmtCodecDevInfo_struct> codecDevs(4);
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetAiDevInfo(aiDevs.data(), 4));
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCodecDevInfo(codecDevs.data(), 4));
    EXPECT_EQ(NYMGMT_ERROR_INPUT_PARAMETER_ERROR, nymgmtGetAiDevInfo(aiDevs.data(), 5));
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetAiDevInfo(nullptr, 0));
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        uint32_t packed = 0;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetDieIndexByDevIndex(i, &packed));
        EXPECT_EQ(packed, aiDevs[i].dieIndex);
        EXPECT_EQ(packed, codecDevs[i].dieIndex);
        // The top byte of the packed index is the die's sequence number, so device i belongs to
        // the i-th die in order.
        EXPECT_EQ(i, packed >> 24);
        EXPECT_EQ("/dev/nyvex" + std::to_string(i), aiDevs[i].aiBaseInfo.name);
        EXPECT_EQ("/dev/video" + std::to_string(i), codecDevs[i].videoBaseInfo.name);
    }
    uint32_t packed = 0;
    EXPECT_EQ(NYMGMT_ERROR_CARD_NOTFOUND, nymgmtGetDieIndexByDevIndex(4, &packed));
}

// seq is card * 2 + die. Each reading is a base plus 16 * seq plus its entry; for seq 3,
// temperature entry 1 is 30 + 48 + 1 = 79.
TEST_F(Host, SensorsDependOnDieAndEntry) {
    for (uint32_t seq = 0; seq < 4; ++seq) {
        SCOPED_TRACE(seq);
        uint64_t h = die(seq / 2, seq % 2);
        nymgmtTemperature_struct t;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetTemperature(h, &t));
        EXPECT_EQ(1u, t.unit);
        for (uint32_t i = 0; i < MAX_TEMPERATURE_SUBMODULE; ++i)
            EXPECT_EQ(30 + 16 * seq + i, t.temperature[i]);
        nymgmtPllClock_struct pll;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetPllClocks(h, &pll));
        EXPECT_EQ(800 + 16 * seq + 11, pll.clockArray[11]);
        nymgmtPower_struct power;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetPower(h, &power));
        EXPECT_EQ(5000 + 16 * seq + 3, power.power[3]);
        nymgmtTempThreshold_struct th;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetTempThreshold(h, &th));
        EXPECT_EQ(85 + 16 * seq + 2, th.tempThreshold[2]);
        nymgmtMcuUtilizationRate_struct mcu;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetMcuUtilizationRate(h, &mcu));
        EXPECT_EQ(int32_t(10 + seq), mcu.ai);
        EXPECT_EQ(int32_t(60 + 16 * seq + 2), mcu.vdmcu[2]);
        nymgmtMemUtilizationRate_stuct mem;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetMemUtilizationRate(h, &mem));
        EXPECT_EQ(mem.total, mem.free + mem.used);
        // Used memory grows by 256 MiB per sequence number: seq 2 uses 768 MiB.
        EXPECT_EQ((seq + 1) * (256ull << 20), mem.used);
        std::vector<nymgmtProcessInfo_struct> procs(8);
        uint32_t n = 0;
        ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetNetWorkRunningInfo(h, procs.data(), &n, 8));
        ASSERT_EQ(2u, n);
        EXPECT_EQ("nynet-" + std::to_string(seq) + "-1", procs[1].name);
    }
}

// A capacity of 1 fills only the first record but still reports both cards. A null list with
// capacity 0 just asks for the count.
TEST_F(Host, ListsFillAtMostTheirCapacityAndReportTheRealCount) {
    std::vector<nymgmtCardInfo_struct> cards(2);
    std::memset(cards.data(), 0, 2 * sizeof cards[0]);
    uint32_t count = 0;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardInfo(&count, cards.data(), 1));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(0x10, cards[0].cardId);
    EXPECT_EQ(0, cards[1].cardId);  // beyond the capacity: untouched
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardInfo(&count, nullptr, 0));
    EXPECT_EQ(2u, count);

    // A forced count is reported; the records filled stay within the host's.
    ASSERT_EQ(0, nymgmtSimForceCount("nymgmtGetRunningProcesses", 70));
    std::vector<nymgmtProcessInfo_struct> procs(64);
    // The forced count of 70 is reported, yet only the host's own records are written. The zero
    // pid in the third record shows it was left as the vector initialised it.
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetRunningProcesses(die(0, 0), procs.data(), &count, 64));
    EXPECT_EQ(70u, count);
    EXPECT_EQ(1001, procs[1].pid);
    EXPECT_EQ(0, procs[2].pid);
    ASSERT_EQ(0, nymgmtSimForceCount("nymgmtGetRunningProcesses", 0));
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetRunningProcesses(die(0, 0), procs.data(), &count, 64));
    EXPECT_EQ(0u, count);
    // nymgmtGetPower takes no forced count and answers -1.
    EXPECT_EQ(-1, nymgmtSimForceCount("nymgmtGetPower", 1));
}

// Each status is taken while the array is built, since a braced list is evaluated left to right. A
// card handle used as a die, a die handle used as a card, and handle 0 are all unknown handles,
// not parameter errors.
TEST_F(Host, UnknownAndNullArgumentsAreRefused) {
    uint64_t h = 0;
    uint32_t count = 0;
    char text[64];
    nymgmtTemperature_struct t;
    const uint64_t someCard = card(0), someDie = die(0, 0);
    struct Case {
        const char* what;
        nymgmtOpStatus_enum status;
        nymgmtOpStatus_enum expected;
    } cases[] = {
        {"uuid", nymgmtGetHandleByUUID("no-such-uuid", &h), NYMGMT_ERROR_CARD_NOTFOUND},
        {"bus id", nymgmtGetHandleByPciBusId("0000:00:00.0", &h), NYMGMT_ERROR_CARD_NOTFOUND},
        {"card index", nymgmtGetCardHandleByIndex(2, &h), NYMGMT_ERROR_CARD_NOTFOUND},
        {"card id", nymgmtGetCardHandleByCardId(0xFFFF, &h), NYMGMT_ERROR_CARD_NOTFOUND},
        {"die index", nymgmtGetDieHandleByIndex(someCard, 2, &h), NYMGMT_ERROR_CARD_NOTFOUND},
        {"packed die index", nymgmtGetDieHandleByDieIndex(0x12345678, &h),
         NYMGMT_ERROR_CARD_NOTFOUND},
        {"die handle as card", nymgmtGetDieCount(someDie, &count), NYMGMT_ERROR_CARD_NOTFOUND},
        {"card handle as die", nymgmtGetTemperature(someCard, &t), NYMGMT_ERROR_CARD_NOTFOUND},
        {"handle 0", nymgmtGetUUID(0, text, sizeof text), NYMGMT_ERROR_CARD_NOTFOUND},
        {"null uuid", nymgmtGetHandleByUUID(nullptr, &h), NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null bus id", nymgmtGetHandleByPciBusId(nullptr, &h), NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null handle out", nymgmtGetCardHandleByIndex(0, nullptr),
         NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null record", nymgmtGetTemperature(someDie, nullptr), NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null capability", nymgmtGetCapability(someCard, nullptr),
         NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null count", nymgmtGetDieInfo(someCard, nullptr, nullptr, 0),
         NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null list", nymgmtGetCardInfo(&count, nullptr, 64), NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"null text", nymgmtLogMsg(NYMGMT_LOG_INFO, nullptr, NYMGMT_SUCCESS, "m"),
         NYMGMT_ERROR_INPUT_PARAMETER_NULL},
        {"small buffer", nymgmtGetUUID(someCard, text, 8), NYMGMT_USER_BUF_INSUFFICIENT},
        {"bad level", nymgmtSetLogLevel(static_cast<nymgmtLogLevel_enum>(7)),
         NYMGMT_ERROR_INPUT_PARAMETER_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.status) << c.what;
}

TEST_F(Host, ForcedStatusesAndNullTexts) {
    // A forced status is returned as given, and the fill pattern shows the output record stays
    // unwritten. Forcing 0 ends it. An unknown function and nymgmtErrorString are refused with -1.
    ASSERT_EQ(0, nymgmtSimForceStatus("nymgmtGetTemperature", 70009));
    nymgmtTemperature_struct t;
    std::memset(&t, 0xAB, sizeof t);
    EXPECT_EQ(70009u, nymgmtGetTemperature(die(0, 0), &t));
    EXPECT_EQ(0xABABABABu, t.unit);  // nothing written
    ASSERT_EQ(0, nymgmtSimForceStatus("nymgmtGetTemperature", 0));
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetTemperature(die(0, 0), &t));
    EXPECT_EQ(-1, nymgmtSimForceStatus("nymgmtNoSuchCall", 1));
    EXPECT_EQ(-1, nymgmtSimForceStatus("nymgmtErrorString", 1));

    const char* version = nullptr;
    uint32_t v[4];
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetVersion(&version, &v[0], &v[1], &v[2], &v[3]));
    EXPECT_STREQ("nymgmt 1.4.2 (simulated host)", version);
    // A forced null text makes the call succeed while handing back a null pointer. nymgmtGetUUID,
    // which fills the caller's buffer, refuses this with -1.
    ASSERT_EQ(0, nymgmtSimNullText("nymgmtGetVersion", 1));
    ASSERT_EQ(0, nymgmtSimNullText("nymgmtErrorString", 1));
    EXPECT_EQ(NYMGMT_SUCCESS, nymgmtGetVersion(&version, &v[0], &v[1], &v[2], &v[3]));
    EXPECT_EQ(nullptr, version);
    EXPECT_EQ(nullptr, nymgmtErrorString(NYMGMT_SUCCESS));
    EXPECT_EQ(-1, nymgmtSimNullText("nymgmtGetUUID", 1));
}

TEST_F(Host, PatchesApplyToTheNextSuccessfulCallOnly) {
    const uint8_t dieIndex[] = {0x78, 0x56, 0x34, 0x12};
    // The four bytes are laid over the output in memory order, so on a little-endian host they
    // read as 0x12345678. The next call is unpatched and gives the real 0x1000.
    ASSERT_EQ(0, nymgmtSimPatchNext("nymgmtGetDieIndexByDevIndex", 0, 0, dieIndex, 4));
    uint32_t packed = 0;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetDieIndexByDevIndex(0, &packed));
    EXPECT_EQ(0x12345678u, packed);
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetDieIndexByDevIndex(0, &packed));
    EXPECT_EQ(0x00001000u, packed);  // die 0 of card id 0x10, sequence number 0

    // A patch of the second record of a list; a failed call keeps it armed.
    const uint32_t seven = 7;
    // Record 1, offset 384, is where dieNum sits, as the 7 read back shows. The forced failure
    // leaves the patch armed, and the next successful call applies it.
    ASSERT_EQ(0, nymgmtSimPatchNext("nymgmtGetCardInfo", 1, 384, &seven, 4));
    std::vector<nymgmtCardInfo_struct> cards(2);
    uint32_t count = 0;
    ASSERT_EQ(0, nymgmtSimForceStatus("nymgmtGetCardInfo", 70004));
    EXPECT_EQ(70004u, nymgmtGetCardInfo(&count, cards.data(), 2));
    ASSERT_EQ(0, nymgmtSimForceStatus("nymgmtGetCardInfo", 0));
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardInfo(&count, cards.data(), 2));
    EXPECT_EQ(2u, cards[0].dieNum);
    EXPECT_EQ(7u, cards[1].dieNum);

    const std::vector<uint8_t> noNul(64, 'u');
    // The patch may fill the whole 64-byte buffer without a NUL, and the call still succeeds.
    ASSERT_EQ(0, nymgmtSimPatchNext("nymgmtGetUUID", 0, 0, noNul.data(), 64));
    char uuid[64];
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetUUID(card(0), uuid, sizeof uuid));
    EXPECT_EQ(0, std::memcmp(uuid, noNul.data(), 64));

    // A patch must fit in its record: offset 1217 plus 4 bytes runs past the 1220-byte card
    // record. nymgmtGetCardCount takes no patch.
    EXPECT_EQ(-1, nymgmtSimPatchNext("nymgmtGetCardInfo", 0, 1217, &seven, 4));
    EXPECT_EQ(-1, nymgmtSimPatchNext("nymgmtGetCardCount", 0, 0, &seven, 4));
}

TEST_F(Host, LastArgumentsAndPlainTextMessages) {
    uint64_t h = 0;
    // Arguments are recorded even when the call fails. A null pointer is recorded as 0, and its
    // text as "<null>".
    EXPECT_EQ(NYMGMT_ERROR_CARD_NOTFOUND, nymgmtGetCardHandleByCardId(65535, &h));
    EXPECT_EQ(65535u, lastArg("nymgmtGetCardHandleByCardId", "cardId"));
    EXPECT_EQ(NYMGMT_ERROR_INPUT_PARAMETER_NULL, nymgmtGetHandleByUUID(nullptr, &h));
    EXPECT_EQ(0u, lastArg("nymgmtGetHandleByUUID", "uuid"));
    EXPECT_EQ("<null>", lastText("nymgmtGetHandleByUUID", "uuid"));
    nymgmtCapability_struct cap;
    nymgmtGetCapability(card(1), &cap);
    EXPECT_EQ(card(1), lastArg("nymgmtGetCapability", "card"));
    std::vector<nymgmtDieBaseInfo_struct> dies(64);
    uint32_t count = 0;
    const uint32_t before = nymgmtSimCallCount("nymgmtGetDieInfo");
    nymgmtGetDieInfo(card(0), dies.data(), &count, 64);
    EXPECT_EQ(before + 1, nymgmtSimCallCount("nymgmtGetDieInfo"));
    EXPECT_EQ(64u, lastArg("nymgmtGetDieInfo", "capacity"));
    // A pointer argument is recorded as its address, not as the value it points to.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&count), lastArg("nymgmtGetDieInfo", "count"));

    // The texts are data: "%s" and "%n" reach the record and the log unchanged.
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtSetLogLevel(NYMGMT_LOG_NONE));
    EXPECT_EQ(uint32_t(NYMGMT_LOG_NONE), nymgmtSimLogLevel());
    EXPECT_EQ(NYMGMT_SUCCESS,
              nymgmtLogMsg(NYMGMT_LOG_INFO, "src %s", NYMGMT_ERROR_MAX, "100% %s %n"));
    EXPECT_EQ("src %s", lastText("nymgmtLogMsg", "source"));
    EXPECT_EQ("100% %s %n", lastText("nymgmtLogMsg", "message"));
    EXPECT_EQ(79999u, lastArg("nymgmtLogMsg", "status"));
    EXPECT_EQ(uint64_t(NYMGMT_LOG_INFO), lastArg("nymgmtLogMsg", "level"));
    uint64_t unused = 0;
    EXPECT_EQ(-1, nymgmtSimLastArg("nymgmtGetPower", "die", &unused));  // never called
}

TEST_F(Host, LoadedTopology) {
    // With 3 cards of one die each, there are 3 AI devices, and the third card answers to bus id
    // 0000:81:00.0. That card's die lists no processes.
    ASSERT_EQ(0, nymgmtSimLoadTopology(3, 1, 0));
    uint32_t count = 0;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetAiDeviceCount(&count));
    EXPECT_EQ(3u, count);
    uint64_t h = 0;
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetHandleByPciBusId("0000:81:00.0", &h));
    EXPECT_EQ(card(2), h);
    std::vector<nymgmtProcessInfo_struct> procs(4);
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetRunningProcesses(die(2, 0), procs.data(), &count, 4));
    EXPECT_EQ(0u, count);
    // An empty topology loads and reports no cards. 5 dies per card or 65 cards are refused with
    // -1.
    ASSERT_EQ(0, nymgmtSimLoadTopology(0, 0, 0));
    ASSERT_EQ(NYMGMT_SUCCESS, nymgmtGetCardCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(-1, nymgmtSimLoadTopology(1, 5, 0));
    EXPECT_EQ(-1, nymgmtSimLoadTopology(65, 1, 0));
}

}  // namespace
