// The readers on FIFOs, filled a piece at a time, with and without a signal
// interrupting each read that waits: every unit, picture and file comes out
// as written, as from a regular file, also where a hook stops each
// interrupted read and the reader is called again. And a read that fails,
// which is no end of the file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "annexb_reference.h"
#include "readers/h264_reader.h"
#include "readers/jpeg_reader.h"
#include "readers/yuv_reader.h"
#include "readers_test_support.h"

using nyvex::readers::H264Reader;
using nyvex::readers::JpegReader;
using nyvex::readers::YUVReader;
using readers_test::Bytes;
using readers_test::FifoFeed;

namespace {

using Pieces = std::vector<Bytes>;  // units, pictures or files, in order

using nyvex::fileio::OnInterrupt;

// Readers with `hook` asked at their interrupted reads; a call that the hook
// stopped is made again.
struct FifoCase {
    std::string name;
    Bytes data;    // written into the FIFO
    size_t piece;  // bytes per write
    std::function<Pieces(const std::string& path, OnInterrupt hook)> read;
    Pieces want;
};

Pieces h264Units(const std::string& path, OnInterrupt hook, size_t window, size_t maxUnit = 1 << 16) {
    H264Reader reader(path, maxUnit, window);
    reader.onInterrupt(hook);
    reader.init();
    Pieces got;
    nyvex::readers::H264Unit unit;
    int64_t pts = 0;
    for (;;) {
        if (reader.getStream(unit)) {
            EXPECT_EQ(pts++, unit.pts);
            got.emplace_back(unit.data, unit.data + unit.size);
        } else if (!reader.stopped()) {
            return got;
        }
    }
}

Pieces yuvPictures(const std::string& path, OnInterrupt hook, int32_t format, int32_t width, int32_t height,
                   int32_t stride) {
    YUVReader reader(path, format, width, height, stride);
    reader.onInterrupt(hook);
    reader.init();
    Pieces got;
    nyvex::readers::YuvPicture picture;
    for (;;) {
        if (reader.getFrame(picture)) {
            EXPECT_EQ(static_cast<int64_t>(got.size()), picture.pts);
            got.emplace_back(picture.planes[0], picture.planes[0] + picture.dataSize);
        } else if (!reader.stopped()) {
            return got;
        }
    }
}

Pieces jpegFile(const std::string& path, OnInterrupt hook) {
    JpegReader reader(path);
    reader.onInterrupt(hook);
    reader.init();
    nyvex::readers::JpegStream stream;
    for (;;) {
        if (reader.getStream(stream)) return {Bytes(stream.data, stream.data + stream.size)};
        if (!reader.stopped()) return {};
    }
}

// Bytes from 2 to 255: no start code among them.
Bytes noCodes(size_t n, uint32_t seed) {
    Bytes out = readers_test::pattern(n, seed);
    for (uint8_t& b : out) b = b < 2 ? b + 2 : b;
    return out;
}

Pieces split(const Bytes& data, size_t size) {
    Pieces out;
    for (size_t at = 0; at < data.size(); at += size) {
        out.emplace_back(data.begin() + at, data.begin() + std::min(at + size, data.size()));
    }
    return out;
}

std::vector<FifoCase> fifoCases() {
    std::vector<FifoCase> cases;
    // Generated streams (start codes of every length, runs of zeros) through
    // windows that cut every start code somewhere, and the default one.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        Bytes file = readers_test::pattern(300 + seed * 97, seed);
        for (uint8_t& b : file) b = b < 150 ? 0 : (b < 190 ? 1 : b);
        for (size_t window : {size_t{1}, size_t{7}, H264Reader::kWindowSize}) {
            cases.push_back({"H.264 stream " + std::to_string(seed) + ", window " + std::to_string(window), file,
                             file.size() / 6 + 1,
                             [window](const std::string& p, OnInterrupt h) { return h264Units(p, h, window); },
                             annexb_reference::split(file, 1 << 16).units});
        }
    }
    // The second start code's zeros end the first 1 MiB window of the
    // reader, its 0x01 opens the second; ten short units follow.
    Pieces units = {readers_test::concat({{0, 0, 0, 1}, noCodes((1 << 20) - 6, 1)})};
    for (uint32_t i = 0; i < 10; ++i) {
        units.push_back(readers_test::concat({i % 2 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1}, noCodes(50 + 9 * i, i)}));
    }
    Bytes stream;
    for (const Bytes& u : units) stream.insert(stream.end(), u.begin(), u.end());
    cases.push_back({"H.264 start code across the 1 MiB window", stream, 64 << 10,
                     [](const std::string& p, OnInterrupt h) {
                         return h264Units(p, h, H264Reader::kWindowSize, 2 << 20);
                     },
                     units});

    // Pictures cut into pieces across their planes.
    const Bytes yuv = readers_test::pattern(12 * 27, 5);
    cases.push_back({"YUV420P 5x3", yuv, 50,
                     [](const std::string& p, OnInterrupt h) {
                         return yuvPictures(p, h, nyvex::readers::kYuvFormatYUV420P, 5, 3, 5);
                     },
                     split(yuv, 27)});
    const Bytes nv12 = readers_test::pattern(10 * 18, 6);
    cases.push_back({"NV12 4x2, stride 6", nv12, 7,
                     [](const std::string& p, OnInterrupt h) {
                         return yuvPictures(p, h, nyvex::readers::kYuvFormatNV12, 4, 2, 6);
                     },
                     split(nv12, 18)});

    // A JPEG file: the committed fixture, and one whose comment runs past
    // the pipe's pieces.
    std::ifstream in(std::string(NYS_MEDIA_FIXTURES) + "/jpeg420.jpg", std::ios::binary);
    const Bytes fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cases.push_back({"JPEG fixture", fixture, 1000, jpegFile, {fixture}});
    const Bytes comment = readers_test::concat({{0xFF, 0xD8, 0xFF, 0xFE, 0x0F, 0xA2}, noCodes(4000, 7), {0xFF, 0xD9}});
    cases.push_back({"JPEG with a long comment", comment, 300, jpegFile, {comment}});
    return cases;
}

// What differs first between a delivery and what was written, in words; ""
// where they are equal.
std::string difference(const Pieces& got, const Pieces& want) {
    if (got == want) return "";
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] == want[i]) continue;
        if (wrong++ == 0) {
            first = ", the first #" + std::to_string(i) + ": " + std::to_string(got[i].size()) + " bytes for " +
                    std::to_string(want[i].size());
        }
    }
    return std::to_string(got.size()) + " delivered of " + std::to_string(want.size()) + ", " +
           std::to_string(wrong) + " of them wrong" + first;
}

TEST(ReadersOnFifos, EveryPieceAsWritten) {
    for (const FifoCase& c : fifoCases()) {
        for (bool interrupt : {false, true}) {
            SCOPED_TRACE(c.name + (interrupt ? ", reads interrupted" : ""));
            FifoFeed feed(c.data, c.piece, interrupt);
            const Pieces got = c.read(feed.path(), OnInterrupt());
            const int interrupted = feed.finish();
            EXPECT_EQ("", difference(got, c.want));
            // Each piece was read, and the read that waited for the next
            // one (or for the end) interrupted.
            const size_t pieces = (c.data.size() + c.piece - 1) / c.piece;
            EXPECT_EQ(interrupt ? pieces : 0, static_cast<size_t>(interrupted));
        }
    }
}

// What a hook that stops every read a signal interrupted saw: the signals
// handled when it last stopped one, and its stops.
struct Stops {
    int seen = 0;
    int count = 0;
};

// Stops where a signal came since the last stop (the loops also ask after a
// read that gave fewer bytes than asked).
bool stopAtSignal(void* context) {
    auto* stops = static_cast<Stops*>(context);
    const int handled = FifoFeed::signalsHandled();
    if (handled == stops->seen) return false;
    stops->seen = handled;
    ++stops->count;
    return true;
}

// Each read that waits for the next piece is interrupted and stopped, at
// every place in a unit, a picture or a file that a piece ends: the reader,
// called again, goes on where it stopped, and every piece comes out as
// written, with its time stamp.
TEST(ReadersOnFifos, EveryPieceAsWrittenAcrossStops) {
    for (const FifoCase& c : fifoCases()) {
        SCOPED_TRACE(c.name);
        FifoFeed feed(c.data, c.piece, true);
        Stops stops;
        const Pieces got = c.read(feed.path(), OnInterrupt(&stopAtSignal, &stops));
        const int interrupted = feed.finish();
        EXPECT_EQ("", difference(got, c.want));
        const size_t pieces = (c.data.size() + c.piece - 1) / c.piece;
        EXPECT_EQ(pieces, static_cast<size_t>(interrupted));
        EXPECT_EQ(interrupted, stops.count);
    }
}

// A file that opens but does not read (a directory) is no empty file: each
// reader says what failed, once, and then reads as ended.
TEST(ReaderErrors, AFailedReadIsNoEndOfFile) {
    const std::string dir = ::testing::TempDir();
    const std::string reason = dir + ": " + std::strerror(EISDIR);

    H264Reader h264(dir);
    h264.init();
    nyvex::readers::H264Unit unit;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h264.getStream(unit));
    EXPECT_FALSE(h264.getStream(unit));
    EXPECT_EQ("Failed to read " + reason + "\n", testing::internal::GetCapturedStderr());

    YUVReader yuv(dir, nyvex::readers::kYuvFormatYUV420P, 4, 2, 4);
    testing::internal::CaptureStdout();
    yuv.init();
    nyvex::readers::YuvPicture picture;
    EXPECT_FALSE(yuv.getFrame(picture));
    EXPECT_EQ("Read data failed\n", testing::internal::GetCapturedStdout());

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[64]);
    uint32_t length = 7;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        nyvex::readers::readJpegFile(dir, buffer.get(), length);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Unable to read input file " + reason, e.what());
    }
    EXPECT_EQ("Unable to read input file " + reason + "\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());  // no "EOI missing"
    EXPECT_EQ(7u, length);
}

}  // namespace
