// H264Reader: Annex-B units cut from files, across window edges, the unit
// size limit and the reader's lifecycle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annexb_reference.h"
#include "readers/h264_reader.h"
#include "readers_test_support.h"

using nyvex::readers::H264Reader;
using nyvex::readers::H264Unit;
using readers_test::Bytes;
using readers_test::TempFile;

namespace {

struct Read {
    std::vector<Bytes> units;
    std::vector<int64_t> pts;
};

// Reads units until the reader says no.
Read readAll(H264Reader& reader, size_t maxCalls = 100000) {
    Read out;
    H264Unit unit;
    while (maxCalls-- > 0 && reader.getStream(unit)) {
        out.units.emplace_back(unit.data, unit.data + unit.size);
        out.pts.push_back(unit.pts);
    }
    return out;
}

// Small files need no 16 MiB unit buffer: tests read them with a 64 KiB one.
constexpr size_t kSmallUnit = 1 << 16;

Read readFile(const Bytes& file, size_t window, size_t maxUnit = kSmallUnit) {
    TempFile tmp(file);
    H264Reader reader(tmp.path(), maxUnit, window);
    reader.init();
    Read out = readAll(reader);
    reader.release();
    return out;
}

struct SplitCase {
    const char* name;
    Bytes file;
    std::vector<Bytes> units;
};

const std::vector<SplitCase>& splitCases() {
    static const std::vector<SplitCase> cases = {
        {"four and three byte start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
         {{0, 0, 0, 1, 0x67, 0xAA}, {0, 0, 1, 0x68, 0xBB}}},
        {"extra zeros stay with the unit before",
         {0, 0, 1, 0x65, 0, 0, 0, 0, 0, 1, 0x41},
         {{0, 0, 1, 0x65, 0, 0}, {0, 0, 0, 1, 0x41}}},
        {"leading garbage is skipped", {0xFF, 0, 0, 1, 0x09}, {{0, 0, 1, 0x09}}},
        {"one zero is no start code", {0, 1, 2, 0, 0, 1, 0x09}, {{0, 0, 1, 0x09}}},
        {"extra leading zeros of the file are skipped", {0, 0, 0, 0, 0, 1, 0xAA}, {{0, 0, 0, 1, 0xAA}}},
        {"no start code", {1, 2, 3, 0, 1, 0, 0, 2, 1}, {}},
        {"trailing start code is a unit", {0, 0, 1, 0xAA, 0, 0, 1}, {{0, 0, 1, 0xAA}, {0, 0, 1}}},
        {"empty file", {}, {}},
        {"zeros only", Bytes(10, 0), {}},
        {"two zeros at the end stay in the unit", {0, 0, 1, 0xAA, 0, 0}, {{0, 0, 1, 0xAA, 0, 0}}},
        {"back to back start codes", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 0, 1}}},
        {"escaped zeros do not end a unit",
         {0, 0, 1, 0xAA, 0, 0, 3, 1, 0, 1, 0, 0, 2, 0, 0, 1, 0xBB},
         {{0, 0, 1, 0xAA, 0, 0, 3, 1, 0, 1, 0, 0, 2}, {0, 0, 1, 0xBB}}},
    };
    return cases;
}

// Every case, through windows from one byte to the default size, so that each
// start code is also cut by a window edge at every place.
TEST(H264Reader, SplitsUnitsAtEveryWindowSize) {
    for (const SplitCase& c : splitCases()) {
        for (size_t window : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{7},
                              H264Reader::kWindowSize}) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            const Read got = readFile(c.file, window);
            EXPECT_EQ(c.units, got.units);
            for (size_t i = 0; i < got.pts.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i), got.pts[i]);
        }
    }
}

// Files of units with zeros, escapes and garbage in every place, against the
// rules written one byte at a time; the skipped prefix and the units give the
// file back.
TEST(H264Reader, MatchesTheByteByByteRulesOnGeneratedStreams) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Bytes file = readers_test::pattern(300 + seed * 97, seed);
        // Bias towards zeros and ones so that start codes of every length turn up.
        for (uint8_t& b : file) b = b < 150 ? 0 : (b < 190 ? 1 : b);
        const annexb_reference::Split want = annexb_reference::split(file, kSmallUnit);
        ASSERT_FALSE(want.refused);
        for (size_t window : {size_t{3}, size_t{64}, H264Reader::kWindowSize}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", window " + std::to_string(window));
            const Read got = readFile(file, window);
            ASSERT_EQ(want.units, got.units);
            Bytes rebuilt;
            for (const Bytes& u : got.units) {
                ASSERT_GE(u.size(), 3u);
                rebuilt.insert(rebuilt.end(), u.begin(), u.end());
            }
            ASSERT_LE(rebuilt.size(), file.size());
            EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), file.end() - static_cast<std::ptrdiff_t>(rebuilt.size())));
        }
    }
}

// A unit of exactly the limit is delivered; one byte more is refused with the
// message, now and at every later call, with the scan position kept.
TEST(H264Reader, RefusesUnitsOverTheLimitForEver) {
    struct Case {
        const char* name;
        Bytes file;
        size_t delivered;  // units before the refusal
        bool refused;
    };
    const Case cases[] = {
        {"eight bytes fit", {0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 1, 9}, 2, false},
        {"nine bytes do not", {0, 0, 1, 1, 2, 3, 4, 5, 6, 0, 0, 1, 9}, 0, true},
        {"three zeros before the next code are not counted",
         {0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 9}, 2, false},
        {"a fourth zero is", {0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 0, 1, 9}, 0, true},
        {"a long unit after a short one", {0, 0, 1, 7, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, true},
        {"a long last unit", {0, 0, 1, 1, 2, 3, 4, 5, 6}, 0, true},
    };
    for (const Case& c : cases) {
        for (size_t window : {size_t{1}, size_t{4}, H264Reader::kWindowSize}) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            TempFile tmp(c.file);
            H264Reader reader(tmp.path(), 8, window);
            reader.init();
            testing::internal::CaptureStderr();
            const Read got = readAll(reader);
            H264Unit unit;
            const bool again = reader.getStream(unit);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.delivered, got.units.size());
            EXPECT_FALSE(again);
            EXPECT_EQ(c.refused ? "NAL does not fit provided buffer\nNAL does not fit provided buffer\n" : "", err);
            const annexb_reference::Split want = annexb_reference::split(c.file, 8);
            EXPECT_EQ(want.units, got.units);
            EXPECT_EQ(want.refused, c.refused);
        }
    }
}

// The real limit on sparse files: a unit of 16 MiB runs to the end of the
// file and is delivered whole; 16 MiB + 1 is refused.
TEST(H264Reader, SixteenMebibyteUnits) {
    for (uint64_t size : {uint64_t{H264Reader::kMaxUnitSize}, uint64_t{H264Reader::kMaxUnitSize} + 1}) {
        SCOPED_TRACE(size);
        TempFile tmp;
        tmp.sparse(size, {0, 0, 1, 0x65}, {0xEE});
        H264Reader reader(tmp.path());
        reader.init();
        testing::internal::CaptureStderr();
        H264Unit unit;
        const bool delivered = reader.getStream(unit);
        const H264Unit first = unit;
        const bool again = reader.getStream(unit);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(again);
        if (size == H264Reader::kMaxUnitSize) {
            ASSERT_TRUE(delivered);
            EXPECT_EQ(size, first.size);
            EXPECT_EQ(0x65, first.data[3]);
            EXPECT_EQ(0xEE, first.data[first.size - 1]);
            EXPECT_EQ("", err);
        } else {
            EXPECT_FALSE(delivered);
            EXPECT_EQ("NAL does not fit provided buffer\nNAL does not fit provided buffer\n", err);
        }
    }
}

// Before init, after release and on a file that does not open the reader
// reads as empty, silently; the counter goes on across release and init.
TEST(H264Reader, LifecycleAndCounter) {
    const Bytes file = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB};
    TempFile tmp(file);
    H264Reader reader(tmp.path());
    H264Unit unit;
    unit.size = 77;
    EXPECT_FALSE(reader.getStream(unit));  // before init
    EXPECT_EQ(77u, unit.size);

    reader.init();
    Read first = readAll(reader);
    EXPECT_EQ((std::vector<int64_t>{0, 1}), first.pts);
    reader.release();
    EXPECT_FALSE(reader.getStream(unit));  // after release

    reader.init();
    reader.init();  // a second init starts again from the file's start
    Read second = readAll(reader);
    EXPECT_EQ(first.units, second.units);
    EXPECT_EQ((std::vector<int64_t>{2, 3}), second.pts);
    EXPECT_EQ(4, reader.counter());
    reader.release();
    reader.release();

    H264Reader missing(readers_test::missingPath());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    missing.init();
    const bool got = missing.getStream(unit);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(got);
    EXPECT_EQ(0, missing.counter());
}

}  // namespace
