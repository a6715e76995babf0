// Decoder channels of the simulated media library: real streams from
// FFmpeg's encoders decoded into device and host frames.
#include <algorithm>
#include <future>

#include "media_support.h"

using namespace media_test;

namespace {

constexpr int W = 176, H = 144;

struct Codec {
    const char* name;
    nymediaCodecType type;
    const char* encoder;
    AVCodecID id;
    int frames;
};
const Codec kCodecs[] = {{"H264", NYMEDIA_CODEC_DEC_H264, "libx264", AV_CODEC_ID_H264, 10},
                         {"HEVC", NYMEDIA_CODEC_DEC_HEVC, "libx265", AV_CODEC_ID_HEVC, 10},
                         {"JPEG", NYMEDIA_CODEC_DEC_JPEG, "mjpeg", AV_CODEC_ID_MJPEG, 3}};

// A picture format the decoder is asked for.
struct Output {
    const char* name;
    nymediaPixelFormat format;
};
const Output kOutputs[] = {{"YUV420P", NYMEDIA_PIX_FMT_YUV420P}, {"NV12", NYMEDIA_PIX_FMT_NV12}};

// How the stream is cut into sends, as sendAll takes it.
struct Cut {
    const char* name;
    size_t piece;
};
const Cut kCuts[] = {{"InOnePiece", 0}, {"In997BytePieces", 997}, {"In7BytePieces", 7}};

// Each of them printed by its name, in the test names and their parameters.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Output& o, std::ostream* os) { *os << o.name; }
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// Sends `data` cut into pieces of `piece` bytes (0: one piece), then the end.
// Small pieces fill the channel's queue: a send then waits for room until
// the worker has taken a piece, however long the machine keeps it waiting.
void sendAll(uint32_t ch, const Bytes& data, size_t piece, int64_t pts = 0) {
    if (piece == 0) piece = data.size();
    for (size_t off = 0; off < data.size(); off += piece) {
        nymediaStream s{const_cast<uint8_t*>(data.data()) + off, uint32_t(std::min(piece, data.size() - off)), pts, 0};
        ASSERT_EQ(0u, sendStream(ch, &s));
    }
    ASSERT_EQ(0u, sendStream(ch, nullptr));
}

// Receives until the end of the stream; each frame is transferred, its
// bytes kept and released.
std::vector<Bytes> receiveAll(uint32_t ch, std::vector<int64_t>* pts = nullptr) {
    std::vector<Bytes> out;
    for (;;) {
        nymediaFrame f{};
        const nymediaErr rc = receiveFrame(ch, &f);
        if (rc == nymediaER_RSLT_WARN_EOS) break;
        EXPECT_EQ(0u, rc);
        if (rc != 0) break;
        EXPECT_EQ(NYMEDIA_MEM_DEVICE, f.memoryType);
        EXPECT_EQ(nullptr, f.data[0]);
        nymediaFrame host = f;
        EXPECT_EQ(0u, nymediaTransferFrameFromDecoder(ch, &host, true));
        out.push_back(tightBytes(host));
        if (pts) pts->push_back(f.pts);
        EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &host, 0));
    }
    return out;
}

class DecodeTest : public MediaTest,
                   public ::testing::WithParamInterface<std::tuple<Codec, Output, Cut>> {};

}  // namespace

// Every picture equals FFmpeg's own decode, whatever the cut of the input.
TEST_P(DecodeTest, MatchesFfmpegDecode) {
    const auto [codec, output, cut] = GetParam();
    const Coded coded = encodeWithFfmpeg(codec.encoder, W, H, codec.frames);
    std::vector<Bytes> expected = decodeWithFfmpeg(codec.id, coded.packets);
    ASSERT_EQ(size_t(codec.frames), expected.size());
    if (output.format == NYMEDIA_PIX_FMT_NV12) {
        for (Bytes& e : expected) e = toNv12(e, W, H);
    }
    ASSERT_NO_FATAL_FAILURE(openDecoder(3, codec.type, output.format));
    ASSERT_NO_FATAL_FAILURE(sendAll(3, join(coded.packets), cut.piece));
    const std::vector<Bytes> got = receiveAll(3);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "picture " << i;
    nymediaFrame f{};
    EXPECT_EQ(nymediaER_RSLT_WARN_EOS, nymediaReceiveFrameFromDecoder(3, &f, nullptr, 0));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(3));
}

INSTANTIATE_TEST_SUITE_P(Cuts, DecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kCodecs), ::testing::ValuesIn(kOutputs),
                                            ::testing::ValuesIn(kCuts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

// One access unit per send: each picture comes out with the pts of the
// send that carried it, in display order.
TEST_F(MediaTest, PtsFollowTheCarryingSend) {
    for (const Codec& codec : {kCodecs[0], kCodecs[1]}) {
        const Coded coded = encodeWithFfmpeg(codec.encoder, W, H, 8);
        ASSERT_NO_FATAL_FAILURE(openDecoder(0, codec.type, NYMEDIA_PIX_FMT_YUV420P));
        for (size_t k = 0; k < coded.packets.size(); ++k) {
            nymediaStream s{const_cast<uint8_t*>(coded.packets[k].data()), uint32_t(coded.packets[k].size()),
                            1000 + coded.pts[k], 0};
            ASSERT_EQ(0u, nymediaSendStreamToDecoder(0, &s, 1000));
        }
        ASSERT_EQ(0u, nymediaSendStreamToDecoder(0, nullptr, 1000));
        std::vector<int64_t> pts;
        receiveAll(0, &pts);
        ASSERT_EQ(8u, pts.size()) << codec.name;
        for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(int64_t(1000 + i), pts[i]) << codec.name;
        EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
    }
}

// Device frames: planes back to back in shared DDR with the pitch rounded to
// the alignment; the device bytes equal the transfer; host frames too.
TEST_F(MediaTest, DeviceAndHostFrames) {
    ASSERT_EQ(0, nymediaSimSetPitchAlignment(64));
    const Coded coded = encodeWithFfmpeg("libx264", W, H, 2);
    ASSERT_NO_FATAL_FAILURE(openDecoder(1, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12));
    sendAll(1, join(coded.packets), 0);
    nymediaFrame dev{};
    ASSERT_EQ(0u, receiveFrame(1, &dev));
    EXPECT_EQ(192u, dev.stride[0]);
    EXPECT_EQ(192u, dev.stride[1]);
    EXPECT_EQ(0u, dev.stride[2]);
    EXPECT_EQ(dev.busAddress[0] + 192u * H, dev.busAddress[1]);
    EXPECT_EQ(0u, dev.busAddress[2]);
    EXPECT_EQ(192u * H * 3 / 2, dev.dataSize);
    EXPECT_EQ(uint32_t(W), dev.width);
    EXPECT_EQ(NYMEDIA_FRM_I, dev.frameType);
    EXPECT_NE(nullptr, dev.privateData);
    Bytes onCard(dev.dataSize);
    ASSERT_TRUE(nysim::readDevice(0, dev.busAddress[0], onCard.data(), onCard.size()));
    nymediaFrame host = dev;
    ASSERT_EQ(0u, nymediaTransferFrameFromDecoder(1, &host, false));
    EXPECT_EQ(NYMEDIA_MEM_HOST, host.memoryType);
    EXPECT_EQ(dev.busAddress[0], host.busAddress[0]);
    EXPECT_EQ(dev.privateData, host.privateData);
    EXPECT_EQ(0, std::memcmp(onCard.data(), host.data[0], onCard.size()));
    EXPECT_EQ(static_cast<uint8_t*>(host.data[0]) + 192 * H, host.data[1]);

    const nymediaDecOutputOptions hostOut{NYMEDIA_MEM_HOST, 0};
    nymediaFrame second{};
    ASSERT_EQ(0u, receiveFrame(1, &second, &hostOut));
    EXPECT_EQ(NYMEDIA_MEM_HOST, second.memoryType);
    EXPECT_NE(nullptr, second.data[0]);
    EXPECT_EQ(0u, second.busAddress[0]);
    EXPECT_EQ(2u, nymediaSimLiveFrames());
    EXPECT_EQ(0u, nymediaDecReleaseFrame(1, &second, 0));
    EXPECT_EQ(0u, nymediaDecReleaseFrame(1, &dev, 0));
    EXPECT_EQ(0u, nymediaSimLiveFrames());
}

namespace {

// A stream whose pictures the decoder gives as semi-planar frames.
struct SemiPlanar {
    const char* name;
    const char* encoder;
    nymediaCodecType codec;
    int width, height;
    bool fullChroma;  // 4:4:4, else 4:2:0
    nymediaPixelFormat format;
    uint32_t alignment;
};
const SemiPlanar kSemiPlanar[] = {
    {"H264_444_odd_NV12", "libx264", NYMEDIA_CODEC_DEC_H264, 177, 145, true, NYMEDIA_PIX_FMT_NV12, 1},
    {"H264_444_odd_NV21_64", "libx264", NYMEDIA_CODEC_DEC_H264, 177, 145, true, NYMEDIA_PIX_FMT_NV21, 64},
    {"JPEG_420_odd_NV12", "mjpeg", NYMEDIA_CODEC_DEC_JPEG, 177, 145, false, NYMEDIA_PIX_FMT_NV12, 1},
    {"JPEG_420_odd_NV12_4", "mjpeg", NYMEDIA_CODEC_DEC_JPEG, 177, 145, false, NYMEDIA_PIX_FMT_NV12, 4},
    {"H264_420_even_NV12", "libx264", NYMEDIA_CODEC_DEC_H264, 176, 144, false, NYMEDIA_PIX_FMT_NV12, 1},
    {"H264_420_even_NV21_64", "libx264", NYMEDIA_CODEC_DEC_H264, 176, 144, false, NYMEDIA_PIX_FMT_NV21, 64},
};

void PrintTo(const SemiPlanar& s, std::ostream* os) {
    *os << s.encoder << " " << s.width << "x" << s.height << (s.fullChroma ? " 4:4:4" : " 4:2:0") << " to "
        << (s.format == NYMEDIA_PIX_FMT_NV21 ? "NV21" : "NV12") << ", alignment " << s.alignment;
}

class SemiPlanarTest : public MediaTest, public ::testing::WithParamInterface<SemiPlanar> {};

}  // namespace

// An NV12 or NV21 device frame is read as the card's readers read it: the
// chroma plane at pitch x height, every line of both planes at that one
// pitch (stride[0] == stride[1], odd widths too, where the chroma line is the
// longer one). Its bytes are the picture's: the stream decoded to YUV420P,
// interleaved.
TEST_P(SemiPlanarTest, BothPlanesHaveOnePitch) {
    const SemiPlanar c = GetParam();
    ASSERT_EQ(0, nymediaSimSetPitchAlignment(c.alignment));
    const Coded coded = encodeWithFfmpeg(c.encoder, c.width, c.height, 1, 0, nullptr, nullptr, c.fullChroma);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, c.codec, NYMEDIA_PIX_FMT_YUV420P));
    sendAll(0, join(coded.packets), 0);
    const std::vector<Bytes> planar = receiveAll(0);
    ASSERT_EQ(1u, planar.size());
    Bytes expected = toNv12(planar[0], c.width, c.height);
    const size_t lumaBytes = size_t(c.width) * c.height;
    if (c.format == NYMEDIA_PIX_FMT_NV21) {
        for (size_t i = lumaBytes; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    }

    ASSERT_NO_FATAL_FAILURE(openDecoder(1, c.codec, c.format));
    sendAll(1, join(coded.packets), 0);
    nymediaFrame f{};
    ASSERT_EQ(0u, receiveFrame(1, &f));
    const uint32_t pitch = f.stride[0], rows = uint32_t(c.height), chromaRows = (rows + 1) / 2;
    const uint32_t chromaLine = 2 * ((uint32_t(c.width) + 1) / 2);
    EXPECT_EQ(pitch, f.stride[1]);
    EXPECT_EQ(0u, f.stride[2]);
    EXPECT_EQ(0u, pitch % c.alignment);
    EXPECT_LE(chromaLine, pitch);
    EXPECT_GT(chromaLine + c.alignment, pitch);  // no more than the longer line needs
    EXPECT_EQ(f.busAddress[0] + uint64_t{pitch} * rows, f.busAddress[1]);
    EXPECT_EQ(uint64_t{pitch} * (rows + chromaRows), f.dataSize);
    Bytes onCard(f.dataSize);
    ASSERT_TRUE(nysim::readDevice(0, f.busAddress[0], onCard.data(), onCard.size()));
    Bytes read;  // as a reader with one pitch takes it
    for (uint32_t r = 0; r < rows; ++r) {
        read.insert(read.end(), onCard.begin() + long(r) * pitch, onCard.begin() + long(r) * pitch + c.width);
    }
    for (uint32_t r = 0; r < chromaRows; ++r) {
        const long at = long(pitch) * long(rows + r);
        read.insert(read.end(), onCard.begin() + at, onCard.begin() + at + chromaLine);
    }
    // The luma exactly, the chroma within one: each output scales a 4:4:4
    // picture's chroma down on its own, and may round apart.
    ASSERT_EQ(expected.size(), read.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + long(lumaBytes), read.begin()));
    size_t apart = 0;
    for (size_t i = lumaBytes; i < read.size(); ++i) apart += std::abs(int(read[i]) - int(expected[i])) > 1 ? 1 : 0;
    EXPECT_EQ(0u, apart);
    EXPECT_EQ(0u, nymediaDecReleaseFrame(1, &f, 0));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(1));
}

INSTANTIATE_TEST_SUITE_P(Pictures, SemiPlanarTest, ::testing::ValuesIn(kSemiPlanar),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A small stream of two pictures whose frames have line padding at some
// pitch alignments: odd and even widths from either decoder. libx264 codes
// odd sizes only in 4:4:4.
struct PaddedSource {
    const char* name;
    const char* encoder;
    nymediaCodecType codec;
    int width, height;
    bool fullChroma;
};
const PaddedSource kPaddedSources[] = {
    {"JPEG_33x17", "mjpeg", NYMEDIA_CODEC_DEC_JPEG, 33, 17, false},
    {"JPEG_34x18", "mjpeg", NYMEDIA_CODEC_DEC_JPEG, 34, 18, false},
    {"H264_33x17", "libx264", NYMEDIA_CODEC_DEC_H264, 33, 17, true},
    {"H264_34x18", "libx264", NYMEDIA_CODEC_DEC_H264, 34, 18, false},
};
// Every format the decoder gives.
const Output kDecoderFormats[] = {
    {"NV12", NYMEDIA_PIX_FMT_NV12},   {"NV21", NYMEDIA_PIX_FMT_NV21},   {"YUV420P", NYMEDIA_PIX_FMT_YUV420P},
    {"GRAY8", NYMEDIA_PIX_FMT_GRAY8}, {"RGB24", NYMEDIA_PIX_FMT_RGB24}, {"BGR24", NYMEDIA_PIX_FMT_BGR24}};

void PrintTo(const PaddedSource& s, std::ostream* os) { *os << s.name; }

// A frame handed out and the full data it had (dataSize bytes).
struct Taken {
    const char* how;
    nymediaFrame frame{};
    Bytes data;
};

// Every way a decoder hands a picture out: the stream's first picture as a
// device frame (its bytes as the card holds them), the second as a host
// frame and, from the JPEG decoder, the first picture decoded synchronously.
std::vector<Taken> decodeEveryWay(const PaddedSource& s, nymediaPixelFormat format, const Coded& coded) {
    std::vector<Taken> taken = {{"device frame", {}, {}}, {"host frame", {}, {}}};
    if (s.codec == NYMEDIA_CODEC_DEC_JPEG) taken.push_back({"synchronous JPEG frame", {}, {}});
    openDecoder(0, s.codec, format);
    sendAll(0, join(coded.packets), 0);
    const nymediaDecOutputOptions hostOut{NYMEDIA_MEM_HOST, 0};
    EXPECT_EQ(0u, receiveFrame(0, &taken[0].frame));
    EXPECT_EQ(0u, receiveFrame(0, &taken[1].frame, &hostOut));
    if (taken.size() == 3) {
        nymediaStream one{const_cast<uint8_t*>(coded.packets[0].data()), uint32_t(coded.packets[0].size()), 0, 0};
        EXPECT_EQ(0u, nymediaJpegSyncDecoder(0, &one, &taken[2].frame, 1000));
    }
    for (Taken& t : taken) {
        const nymediaFrame& f = t.frame;
        if (f.memoryType == NYMEDIA_MEM_HOST && f.data[0] != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(f.data[0]);
            t.data.assign(bytes, bytes + f.dataSize);
        } else if (f.memoryType == NYMEDIA_MEM_DEVICE && f.busAddress[0] != 0) {
            t.data.resize(f.dataSize);
            EXPECT_TRUE(nysim::readDevice(0, f.busAddress[0], t.data.data(), t.data.size())) << t.how;
        }
        EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &f, 0)) << t.how;
    }
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
    return taken;
}

// Bytes of a frame's data that its picture does not cover (planes found
// from each plane's start), that are not zero.
size_t nonZeroPadding(const nymediaFrame& f, const Bytes& data) {
    std::vector<bool> picture(data.size(), false);
    const std::vector<PlaneShape> shapes = planeShapes(f);
    for (size_t p = 0; p < shapes.size(); ++p) {
        const auto* plane = static_cast<const uint8_t*>(f.data[p]);
        const auto* base = static_cast<const uint8_t*>(f.data[0]);
        const uint64_t start =
            f.memoryType == NYMEDIA_MEM_DEVICE ? f.busAddress[p] - f.busAddress[0] : uint64_t(plane - base);
        for (uint32_t r = 0; r < shapes[p].rows; ++r) {
            const uint64_t at = start + uint64_t{f.stride[p]} * r;
            EXPECT_LE(at + shapes[p].lineBytes, data.size()) << "plane " << p << " line " << r;
            if (at + shapes[p].lineBytes > data.size()) return data.size();
            std::fill_n(picture.begin() + long(at), shapes[p].lineBytes, true);
        }
    }
    size_t stale = 0;
    for (size_t i = 0; i < data.size(); ++i) stale += !picture[i] && data[i] != 0 ? 1 : 0;
    return stale;
}

class FramePaddingTest : public MediaTest,
                         public ::testing::WithParamInterface<std::tuple<PaddedSource, Output, uint32_t>> {};

}  // namespace

// Equal pictures give equal frames: every byte of a frame's data that its
// picture does not cover (the tail of each line up to the pitch) is zero,
// whatever the memory held before. Each stream is decoded twice, the host
// memory the library takes filled with a different byte each time. The
// alignment-1 rows of the formats without padding there must keep passing.
TEST_P(FramePaddingTest, PaddingIsZeroWhateverTheMemoryHeld) {
    const auto [source, output, alignment] = GetParam();
    ASSERT_EQ(0, nymediaSimSetPitchAlignment(alignment));
    const Coded coded =
        encodeWithFfmpeg(source.encoder, source.width, source.height, 2, 0, nullptr, nullptr, source.fullChroma);
    ASSERT_EQ(0, nymediaSimSetHostFill(0xAB));
    const std::vector<Taken> first = decodeEveryWay(source, output.format, coded);
    ASSERT_EQ(0, nymediaSimSetHostFill(0xCD));
    const std::vector<Taken> second = decodeEveryWay(source, output.format, coded);
    ASSERT_FALSE(HasFailure());

    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(first[i].how);
        for (const Taken* t : {&first[i], &second[i]}) {
            EXPECT_EQ(uint32_t(source.width), t->frame.width);
            EXPECT_EQ(uint32_t(source.height), t->frame.height);
            EXPECT_EQ(0u, t->frame.stride[0] % alignment);
            EXPECT_EQ(0u, nonZeroPadding(t->frame, t->data));
        }
        EXPECT_TRUE(first[i].data == second[i].data);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, FramePaddingTest,
                         ::testing::Combine(::testing::ValuesIn(kPaddedSources), ::testing::ValuesIn(kDecoderFormats),
                                            ::testing::Values(1u, 64u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                    "_Align" + std::to_string(std::get<2>(info.param));
                         });

// Release takes only frames handed out by that channel and not released yet.
TEST_F(MediaTest, ReleaseRefusesUnknownFrames) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 0));
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 1));
    ASSERT_EQ(0u, nymediaStartDecoder(0));
    sendAll(0, coded.packets[0], 0);
    nymediaFrame f{};
    ASSERT_EQ(0u, receiveFrame(0, &f));
    nymediaFrame forged = f;
    forged.busAddress[0] += 16;
    nymediaFrame blank{};
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_FRAME, nymediaDecReleaseFrame(0, &forged, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_FRAME, nymediaDecReleaseFrame(0, &blank, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_FRAME, nymediaDecReleaseFrame(1, &f, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_FRAME, nymediaTransferFrameFromDecoder(0, &blank, false));
    EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &f, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_FRAME, nymediaDecReleaseFrame(0, &f, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_NULL_POINTER, nymediaDecReleaseFrame(0, nullptr, 0));
}

// A channel holds at most 8 + extraBufferNumber frames; a release makes room.
TEST_F(MediaTest, FramesHeldAreBounded) {
    const Coded coded = encodeWithFfmpeg("libx264", W, H, 12);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P, 1));
    sendAll(0, join(coded.packets), 0);
    std::vector<nymediaFrame> held(9);
    for (nymediaFrame& f : held) ASSERT_EQ(0u, receiveFrame(0, &f));
    nymediaFrame more{};
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveFrameFromDecoder(0, &more, nullptr, 50));
    nymediaDecStatus st{};
    ASSERT_EQ(0u, nymediaGetDecoderStatus(0, &st));
    EXPECT_EQ(NYMEDIA_ST_RUNNING, st.state);
    EXPECT_EQ(9u, st.runningFrames);
    EXPECT_EQ(0u, st.bufferedFrames);
    EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &held[0], 0));
    EXPECT_EQ(0u, receiveFrame(0, &more));
    EXPECT_EQ(9u, nymediaSimLiveFrames());
    // Destroying the channel frees what it still holds (checked by the fixture).
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
    EXPECT_EQ(0u, nymediaSimLiveFrames());
}

// A reset of the device (nybaseResetDevice) releases the device frames a
// channel holds, and the card may hand their addresses to anyone since: none
// of them is freed again, whether the caller releases it, the channel is
// destroyed or the library uninitialised (a host frame goes as usual). A
// receive whose copy a reset overtook (between the frame's allocation and
// its copy) answers 402012 and frees nothing; the picture stays queued for
// the next receive. A frame had after the reset is freed as usual. (No bad
// free, checked by the fixture too.)
TEST_F(MediaTest, AResetReleasesTheDeviceFramesHeld) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 4);
    const nymediaDecOutputOptions hostOut{NYMEDIA_MEM_HOST, 0};
    using Frames = std::vector<nymediaFrame>;
    struct Row {
        const char* name;
        bool receiveAfter;                 // a frame had after the reset, before `end`
        std::function<void(Frames&)> end;  // ends the frames held at the reset
    };
    const Row rows[] = {
        {"released by the caller", true,
         [](Frames& held) {
             for (nymediaFrame& f : held) EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &f, 0));
             EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
         }},
        {"freed by the channel's destroy", true, [](Frames&) { EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0)); }},
        {"freed by the library's uninitialisation", true,
         [](Frames&) {
             EXPECT_EQ(0u, nymediaSystemUninitialize());
             EXPECT_EQ(0u, nymediaSystemInitialize());
         }},
        {"a receive whose copy the reset overtook", false,
         [&hostOut](Frames& held) {
             for (nymediaFrame& f : held) EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &f, 0));
             nymediaFrame f{};
             nysim::resetAtCall("nydevrt_memcpy", 1, 0);
             EXPECT_EQ(nymediaER_RSLT_ERR_DEVICE, receiveFrame(0, &f));
             EXPECT_EQ(0u, nysim::liveBlocks().share);
             // The picture is still there, as a frame of either kind.
             ASSERT_EQ(0u, receiveFrame(0, &f, &hostOut));
             EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &f, 0));
             EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t badBefore = nysim::badFrees();
        ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P));
        sendAll(0, join(coded.packets), 0);
        Frames held(3);
        ASSERT_EQ(0u, receiveFrame(0, &held[0]));
        ASSERT_EQ(0u, receiveFrame(0, &held[1], &hostOut));
        ASSERT_EQ(0u, receiveFrame(0, &held[2]));
        ASSERT_EQ(0u, nybaseResetDevice(0));
        EXPECT_EQ(0u, nysim::liveBlocks().share);
        if (row.receiveAfter) {
            nymediaFrame after{};
            ASSERT_EQ(0u, receiveFrame(0, &after));
            EXPECT_EQ(1u, nysim::liveBlocks().share);
            EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &after, 0));
            EXPECT_EQ(0u, nysim::liveBlocks().share);
        }
        row.end(held);
        EXPECT_EQ(0u, nysim::liveBlocks().share);
        EXPECT_EQ(badBefore, nysim::badFrees());
    }
}

// A receive waiting on another thread for a picture ends within the wake
// bound of what ends its wait: the send of a picture (which it gets, with
// the send's pts), the end of the stream, the release of a frame where all
// eight are out (the worker then decodes the picture it holds back), the
// channel's stop or destroy, the library's uninitialisation. One that
// missed its wake-up would end with the same answer at its time-out.
TEST_F(MediaTest, BlockedReceiveWakes) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    nymediaStream picture{const_cast<uint8_t*>(coded.packets[0].data()), uint32_t(coded.packets[0].size()), 7, 0};
    nymediaFrame out[8] = {};
    const std::vector<Ender> enders = {
        {"a picture", [&picture](uint32_t ch) { EXPECT_EQ(0u, sendStream(ch, &picture)); }, {0}},
        {"the end of the stream", [](uint32_t ch) { EXPECT_EQ(0u, sendStream(ch, nullptr)); },
         {nymediaER_RSLT_WARN_EOS}},
        {"a frame released where eight are out",
         [&out](uint32_t ch) { EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &out[0], 0)); },
         {0},
         [&picture, &out](uint32_t ch) {
             for (int i = 0; i < 9; ++i) ASSERT_EQ(0u, sendStream(ch, &picture));
             for (nymediaFrame& f : out) ASSERT_EQ(0u, receiveFrame(ch, &f));
         }},
    };
    nymediaFrame f{};
    const Waiter receive{"nymediaReceiveFrameFromDecoder",
                         [&f](uint32_t ch) {
                             f = nymediaFrame{};
                             openDecoder(ch, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12);
                         },
                         [&f](uint32_t ch) { return nymediaReceiveFrameFromDecoder(ch, &f, nullptr, kPatienceMs); },
                         [&f](uint32_t ch, nymediaErr answer) {
                             if (answer != 0) return;
                             EXPECT_EQ(7, f.pts);
                             EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &f, 0));
                         }};
    eachEnderWakes(receive, 2, enders, nymediaStopDecoder, nymediaDestroyDecoderChannel);
}

namespace {

// A JPEG channel whose worker holds all the pictures it may (eight, none
// received) and whose queue is full: the worker takes no input until a
// picture goes, so a send waits for room. The sends carry `picture`.
void fillDecoder(uint32_t ch, nymediaStream* picture) {
    ASSERT_NO_FATAL_FAILURE(openDecoder(ch, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0u, sendStream(ch, picture));
    ASSERT_TRUE(nys_test::eventually([ch] {
        nymediaDecStatus st{};
        return nymediaGetDecoderStatus(ch, &st) == 0 && st.bufferedFrames == 8;
    }));
    uint32_t queued = 0;
    while (nymediaSendStreamToDecoder(ch, picture, 0) == 0) ASSERT_LE(++queued, 4096u) << "the queue takes every send";
    EXPECT_GT(queued, 0u);
}

}  // namespace

// A send waiting on another thread for room in a full queue ends within
// the wake bound of what ends its wait: a picture received and released
// (the worker takes the next input), a reset (which drops the queue; the
// send then finds room, or the channel between its stop and its new start),
// the channel's stop or destroy, the library's uninitialisation. One that
// missed its wake-up would answer busy at its time-out.
TEST_F(MediaTest, SendBlockedOnAFullQueueWakes) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    nymediaStream picture{const_cast<uint8_t*>(coded.packets[0].data()), uint32_t(coded.packets[0].size()), 0, 0};
    const std::vector<Ender> enders = {
        {"a picture received and released",
         [](uint32_t ch) {
             nymediaFrame f{};
             ASSERT_EQ(0u, receiveFrame(ch, &f));
             EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &f, 0));
         },
         {0}},
        {"a reset",
         [](uint32_t ch) {
             EXPECT_EQ(0u, nys_test::timely("nymediaResetDecoder", [ch] { return nymediaResetDecoder(ch); }));
         },
         {0, nymediaER_RSLT_ERR_WRONG_STATE}},
    };
    const Waiter send{"nymediaSendStreamToDecoder", [&picture](uint32_t ch) { fillDecoder(ch, &picture); },
                      [&picture](uint32_t ch) { return nymediaSendStreamToDecoder(ch, &picture, kPatienceMs); },
                      [](uint32_t, nymediaErr) {}};
    eachEnderWakes(send, 0, enders, nymediaStopDecoder, nymediaDestroyDecoderChannel);
}

// Reset drops the pending work; the channel then decodes a new stream.
TEST_F(MediaTest, ResetStartsOver) {
    const Coded coded = encodeWithFfmpeg("libx264", W, H, 6);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P));
    sendAll(0, join(coded.packets), 0);
    nymediaFrame kept{};
    ASSERT_EQ(0u, receiveFrame(0, &kept));
    ASSERT_EQ(0u, nymediaResetDecoder(0));
    nymediaFrame f{};
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveFrameFromDecoder(0, &f, nullptr, 20));
    sendAll(0, join(coded.packets), 100);
    EXPECT_EQ(6u, receiveAll(0).size());
    EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &kept, 0));  // still valid after the reset
}

TEST_F(MediaTest, ChannelStatesAndLimits) {
    const nymediaDecChannelParameters h264 = decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
    nymediaFrame f{};
    nymediaStream s{};
    uint32_t free = 0;
    ASSERT_EQ(0u, nymediaGetDecoderAvailableChannels(&free));
    EXPECT_EQ(32u, free);
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nymediaCreateDecoderChannel(&h264, 32));
    EXPECT_EQ(nymediaER_RSLT_ERR_NULL_POINTER, nymediaCreateDecoderChannel(nullptr, 0));
    struct Bad {
        nymediaCodecType codec;
        int format;
        int mode;
    };
    for (const Bad& b : {Bad{NYMEDIA_CODEC_ENC_H264, NYMEDIA_PIX_FMT_NV12, 0}, Bad{NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV444P, 0},
                         Bad{NYMEDIA_CODEC_DEC_HEVC, NYMEDIA_PIX_FMT_ARGB, 0}, Bad{NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12, 3}}) {
        nymediaDecChannelParameters p = h264;
        p.codecType = b.codec;
        p.pixelFormat = static_cast<nymediaPixelFormat>(b.format);
        p.decodeMode = static_cast<nymediaDecMode>(b.mode);
        EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaCreateDecoderChannel(&p, 0));
    }
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&h264, 31));
    EXPECT_EQ(nymediaER_RSLT_ERR_CHANNEL_TAKEN, nymediaCreateDecoderChannel(&h264, 31));
    ASSERT_EQ(0u, nymediaGetDecoderAvailableChannels(&free));
    EXPECT_EQ(31u, free);
    // READY: no send, receive or stop.
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaSendStreamToDecoder(31, &s, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaReceiveFrameFromDecoder(31, &f, nullptr, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaStopDecoder(31));
    ASSERT_EQ(0u, nymediaStartDecoder(31));
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaStartDecoder(31));
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveFrameFromDecoder(31, &f, nullptr, 0));
    const nymediaDecOutputOptions flush{NYMEDIA_MEM_FLUSH, 0};
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaReceiveFrameFromDecoder(31, &f, &flush, 0));
    nymediaStream noData{nullptr, 10, 0, 0};
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaSendStreamToDecoder(31, &noData, 0));
    ASSERT_EQ(0u, nymediaStopDecoder(31));
    nymediaDecStatus st{};
    ASSERT_EQ(0u, nymediaGetDecoderStatus(31, &st));
    EXPECT_EQ(NYMEDIA_ST_STOPPED, st.state);
    EXPECT_EQ(31, st.hardwareID.coreID);
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaReceiveFrameFromDecoder(31, &f, nullptr, 0));
    ASSERT_EQ(0u, nymediaStartDecoder(31));  // a stopped channel starts again
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(31));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nymediaDestroyDecoderChannel(31));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nymediaStartDecoder(31));
    // Nothing works before the system is initialised.
    ASSERT_EQ(0u, nymediaSystemUninitialize());
    EXPECT_EQ(nymediaER_RSLT_ERR_NOT_INITIALIZED, nymediaCreateDecoderChannel(&h264, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_NOT_INITIALIZED, nymediaGetDecoderAvailableChannels(&free));
}

// A thread that cannot be had (nymediaSimFailThreads: the process at its
// thread limit). A decoder channel makes its worker at its first start:
// that start answers 402011 and leaves the channel as it was (READY, its
// status unchanged, no worker: a send is refused as before a start), and
// the next start, threads to be had again, runs it. A stop, a start after
// it and a reset make no thread: they succeed while none can be had, and the
// failure armed is still there for the next channel's first start. Each row
// ends with a picture decoded through the channel.
TEST_F(MediaTest, WorkerThreadThatCannotBeHad) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    nymediaStream picture{const_cast<uint8_t*>(coded.packets[0].data()), uint32_t(coded.packets[0].size()), 11, 0};
    const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12);
    using Call = nymediaErr (*)(uint32_t);
    struct Case {
        const char* what;
        std::vector<Call> before;  // the channel's calls before, each answering 0
        Call call;
        nymediaErr answer;  // while no thread can be had
        nymediaState state;  // the channel's then
    };
    const Case cases[] = {
        {"the first start", {}, nymediaStartDecoder, nymediaER_RSLT_ERR_OUT_OF_MEMORY, NYMEDIA_ST_READY},
        {"a stop", {nymediaStartDecoder}, nymediaStopDecoder, 0, NYMEDIA_ST_STOPPED},
        {"a start after a stop", {nymediaStartDecoder, nymediaStopDecoder}, nymediaStartDecoder, 0,
         NYMEDIA_ST_RUNNING},
        {"a reset of a running channel", {nymediaStartDecoder}, nymediaResetDecoder, 0, NYMEDIA_ST_RUNNING},
        {"a reset of a stopped channel", {nymediaStartDecoder, nymediaStopDecoder}, nymediaResetDecoder, 0,
         NYMEDIA_ST_STOPPED},
    };
    const auto statusOf = [](uint32_t ch) {
        nymediaDecStatus st{};
        EXPECT_EQ(0u, nymediaGetDecoderStatus(ch, &st));
        return st;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 2));
        for (Call call : c.before) ASSERT_EQ(0u, call(2));
        const nymediaDecStatus was = statusOf(2);
        nymediaSimFailThreads(1);
        EXPECT_EQ(c.answer, c.call(2));
        const nymediaDecStatus now = statusOf(2);
        EXPECT_EQ(c.state, now.state);
        if (c.answer != 0) {
            EXPECT_EQ(0, std::memcmp(&was, &now, sizeof was));
            EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaSendStreamToDecoder(2, &picture, 0));
            EXPECT_EQ(0u, c.call(2));  // threads to be had again
        } else {
            // The call made no thread: the failure is there for the next.
            ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 3));
            EXPECT_EQ(nymediaER_RSLT_ERR_OUT_OF_MEMORY, nymediaStartDecoder(3));
            EXPECT_EQ(0u, nymediaDestroyDecoderChannel(3));
        }
        nymediaSimFailThreads(0);
        if (statusOf(2).state != NYMEDIA_ST_RUNNING) {
            ASSERT_EQ(0u, nymediaStartDecoder(2));
        }
        ASSERT_EQ(0u, sendStream(2, &picture));
        ASSERT_EQ(0u, sendStream(2, nullptr));
        nymediaFrame f{};
        ASSERT_EQ(0u, receiveFrame(2, &f));
        EXPECT_EQ(11, f.pts);
        EXPECT_EQ(0u, nymediaDecReleaseFrame(2, &f, 0));
        EXPECT_EQ(0u, nymediaDestroyDecoderChannel(2));
    }
}

// Sequence headers: size, crop window, frame rate and pixel format.
TEST_F(MediaTest, VideoAndStreamInfo) {
    for (const Codec& codec : {kCodecs[0], kCodecs[1]}) {
        const Coded coded = encodeWithFfmpeg(codec.encoder, 176, 100, 2);
        Bytes all = join(coded.packets);
        nymediaStream s{all.data(), uint32_t(all.size()), 0, 0};
        nymediaDecVideoInfo v{};
        ASSERT_EQ(0u, nymediaGetVideoInfo(&s, codec.type, &v)) << codec.name;
        EXPECT_EQ(176u, v.width);
        EXPECT_EQ(codec.type == NYMEDIA_CODEC_DEC_H264 ? 112u : 104u, v.height) << codec.name;
        EXPECT_EQ(1u, v.cropFlag);
        EXPECT_EQ(176u, v.cropWidth);
        EXPECT_EQ(100u, v.cropHeight);
        EXPECT_EQ(0u, v.xOffset);
        EXPECT_EQ(0u, v.yOffset);
        ASSERT_NE(0u, v.fps.denominator);
        EXPECT_EQ(25.0, double(v.fps.numerator) / v.fps.denominator) << codec.name;
        EXPECT_EQ(NYMEDIA_PIX_FMT_YUV420P, v.pixelFormat);

        ASSERT_NO_FATAL_FAILURE(openDecoder(5, codec.type, NYMEDIA_PIX_FMT_NV12));
        nymediaDecStreamInfo info{};
        EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaGetStreamInfoFromDecoder(5, &info));
        sendAll(5, all, 5);
        ASSERT_EQ(0u, nymediaGetStreamInfoFromDecoder(5, &info));
        EXPECT_EQ(176u, info.width);
        EXPECT_EQ(100u, info.height);
        EXPECT_EQ(25u, info.fps);
        EXPECT_EQ(176u * 100 * 3 / 2, info.pixelSize);
        EXPECT_EQ(2u, receiveAll(5).size());
        ASSERT_EQ(0u, nymediaDestroyDecoderChannel(5));
    }
    Bytes junk(100, 0x55);
    nymediaStream s{junk.data(), uint32_t(junk.size()), 0, 0};
    nymediaDecVideoInfo v{};
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaGetVideoInfo(&s, NYMEDIA_CODEC_DEC_H264, &v));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaGetVideoInfo(&s, NYMEDIA_CODEC_DEC_JPEG, &v));
}

TEST_F(MediaTest, JpegInfoAndSyncDecode) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    Bytes jpeg = coded.packets[0];
    nymediaStream s{jpeg.data(), uint32_t(jpeg.size()), 42, 0};
    nymediaDecJpegInfo info{};
    ASSERT_EQ(0u, nymediaGetJpegInfo(&s, &info));
    EXPECT_EQ(uint32_t(W), info.width);
    EXPECT_EQ(uint32_t(H), info.height);
    EXPECT_EQ(NYMEDIA_CHROMA_FMT_420, info.outputFormat);
    EXPECT_EQ(NYMEDIA_JPEG_BASELINE, info.codingMode);
    EXPECT_EQ(1u, info.x_density);
    // Cut anywhere inside, the header no longer parses.
    for (uint32_t cut : {0u, 3u, 20u, 100u}) {
        nymediaStream c{jpeg.data(), cut, 0, 0};
        EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaGetJpegInfo(&c, &info)) << cut;
    }

    const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 4));
    nymediaFrame f{};
    ASSERT_EQ(0u, nymediaJpegSyncDecoder(4, &s, &f, 1000));
    EXPECT_EQ(42, f.pts);
    nymediaFrame host = f;
    ASSERT_EQ(0u, nymediaTransferFrameFromDecoder(4, &host, false));
    EXPECT_TRUE(tightBytes(host) == decodeWithFfmpeg(AV_CODEC_ID_MJPEG, coded.packets).at(0));
    EXPECT_EQ(0u, nymediaDecReleaseFrame(4, &host, 0));
    Bytes junk(64, 0x11);
    nymediaStream bad{junk.data(), uint32_t(junk.size()), 0, 0};
    EXPECT_EQ(nymediaER_RSLT_ERR_CODEC, nymediaJpegSyncDecoder(4, &bad, &f, 1000));
    const nymediaDecChannelParameters h264 = decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&h264, 6));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaJpegSyncDecoder(6, &s, &f, 1000));
}

TEST_F(MediaTest, Capabilities) {
    nymediaVideoDecCapability v{};
    ASSERT_EQ(0u, nymediaVideoDecGetCaps(NYMEDIA_CODEC_DEC_HEVC, &v));
    EXPECT_EQ(uint32_t(NYMEDIA_DEC_VIDEO_MAX_WIDTH), v.maxWidth);
    EXPECT_EQ(NYMEDIA_PIX_FMT_NV12, v.pixelFormats[0]);
    EXPECT_EQ(NYMEDIA_PIX_FMT_NONE, v.pixelFormats[22]);
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaVideoDecGetCaps(NYMEDIA_CODEC_DEC_JPEG, &v));
    nymediaJpegDecCapability j{};
    ASSERT_EQ(0u, nymediaJpegDecGetCaps(&j));
    EXPECT_EQ(NYMEDIA_JPEG_PROGRESSIVE, j.codingMode[1]);
    EXPECT_EQ(nymediaER_RSLT_ERR_NULL_POINTER, nymediaJpegDecGetCaps(nullptr));
}

namespace {

// A JPEG whose header segments hold the bytes FF D9: an APP1 and a comment
// inserted after the SOI of FFmpeg's picture.
Bytes jpegWithEoiBytesInside(const Bytes& jpeg) {
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 0xFF, 0xD9, 'i', 'f'};
    const Bytes com = {0xFF, 0xFE, 0x00, 0x06, 'a', 0xFF, 0xD9, 'b'};
    const Bytes soi(jpeg.begin(), jpeg.begin() + 2), rest(jpeg.begin() + 2, jpeg.end());
    Bytes out;
    for (const Bytes* part : {&soi, &app1, &com, &rest}) out.insert(out.end(), part->begin(), part->end());
    return out;
}

}  // namespace

// A picture ends at its own end-of-image marker: a send that ends on FF D9
// inside a header segment cuts nothing, so every cut gives FFmpeg's picture
// and drops none.
TEST_F(MediaTest, JpegPictureEndsAtItsOwnEndOfImage) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 2);
    const Bytes first = jpegWithEoiBytesInside(coded.packets[0]);
    const Bytes second = jpegWithEoiBytesInside(coded.packets[1]);
    const std::vector<Bytes> expected = decodeWithFfmpeg(AV_CODEC_ID_MJPEG, {first, second});
    ASSERT_EQ(2u, expected.size());
    const Bytes both = join({first, second});
    // Cuts right after every FF D9 of the first picture and inside the second.
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 3 < both.size(); ++i) {  // the last EOI ends the data
        if (both[i] == 0xFF && both[i + 1] == 0xD9) cuts.push_back(i + 2);
    }
    ASSERT_LE(5u, cuts.size());  // two inside each picture, and the first picture's EOI
    cuts.push_back(first.size() + 9);
    cuts.push_back(1);
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ASSERT_NO_FATAL_FAILURE(openDecoder(2, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P));
        for (const auto& [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, both.size()}}) {
            nymediaStream s{const_cast<uint8_t*>(both.data()) + from, uint32_t(to - from), 0, 0};
            ASSERT_EQ(0u, nymediaSendStreamToDecoder(2, &s, 1000));
        }
        ASSERT_EQ(0u, nymediaSendStreamToDecoder(2, nullptr, 1000));
        const std::vector<Bytes> got = receiveAll(2);
        ASSERT_EQ(expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "picture " << i;
        nymediaDecStatus st{};
        ASSERT_EQ(0u, nymediaGetDecoderStatus(2, &st));
        EXPECT_EQ(0u, st.droppedFrames);
        ASSERT_EQ(0u, nymediaDestroyDecoderChannel(2));
    }
}

// A picture that cannot be handed out (no device memory) stays queued: the
// receive fails, and the next one hands the same picture out.
TEST_F(MediaTest, ReceiveKeepsThePictureWhenHandingOutFails) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    const std::vector<Bytes> expected = decodeWithFfmpeg(AV_CODEC_ID_MJPEG, coded.packets);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P));
    ASSERT_NO_FATAL_FAILURE(sendAll(0, coded.packets[0], 0));
    ASSERT_EQ(0, waitDecoderIdle(0));  // the worker queued the picture
    nymediaDecStatus st{};
    ASSERT_EQ(0u, nymediaGetDecoderStatus(0, &st));
    ASSERT_EQ(1u, st.bufferedFrames);
    nysim::failCall("nydevrt_malloc_ddr_share", 1, NYDEVRT_ERR_NO_MEMORY);
    nymediaFrame f{};
    EXPECT_EQ(nymediaER_RSLT_ERR_OUT_OF_MEMORY, receiveFrame(0, &f));
    ASSERT_EQ(0u, nymediaGetDecoderStatus(0, &st));
    EXPECT_EQ(1u, st.bufferedFrames);
    EXPECT_EQ(0u, st.droppedFrames);
    EXPECT_EQ(0u, nymediaSimLiveFrames());
    const std::vector<Bytes> got = receiveAll(0);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0] == expected[0]);
}

namespace {

// A High-profile 176x144 SPS whose first 4x4 scaling list starts with
// `delta` and goes on with deltas of 1.
Bytes spsWithScalingDelta(int64_t delta) {
    SpsBits b;
    b.u(100, 8);
    b.u(0, 8);
    b.u(30, 8);
    b.ue(0);     // seq_parameter_set_id
    b.ue(1);     // chroma_format_idc
    b.ue(0);     // bit_depth_luma_minus8
    b.ue(0);     // bit_depth_chroma_minus8
    b.u(0, 1);   // qpprime_y_zero_transform_bypass_flag
    b.u(1, 1);   // seq_scaling_matrix_present_flag
    b.u(1, 1);   // list 0 present
    b.se(delta);
    for (int j = 1; j < 16; ++j) b.se(1);
    for (int i = 1; i < 8; ++i) b.u(0, 1);
    b.ue(0);     // log2_max_frame_num_minus4
    b.ue(0);     // pic_order_cnt_type
    b.ue(0);     // log2_max_pic_order_cnt_lsb_minus4
    b.ue(1);     // max_num_ref_frames
    b.u(0, 1);   // gaps_in_frame_num_value_allowed_flag
    b.ue(10);    // pic_width_in_mbs_minus1
    b.ue(8);     // pic_height_in_map_units_minus1
    b.u(1, 1);   // frame_mbs_only_flag
    b.u(1, 1);   // direct_8x8_inference_flag
    b.u(0, 1);   // frame_cropping_flag
    b.u(0, 1);   // vui_parameters_present_flag
    return b.annexB();
}

}  // namespace

// A delta_scale of a scaling list lies in -128..127; any other value makes the
// sequence header malformed (also the largest values the syntax can carry).
TEST_F(MediaTest, ScalingListDeltasOutOfRangeAreRefused) {
    const struct {
        int64_t delta;
        nymediaErr rc;
    } cases[] = {{127, 0},
                 {-128, 0},
                 {0, 0},
                 {128, nymediaER_RSLT_ERR_BAD_PARAMETER},
                 {-129, nymediaER_RSLT_ERR_BAD_PARAMETER},
                 {INT32_MAX, nymediaER_RSLT_ERR_BAD_PARAMETER},
                 {-int64_t{INT32_MAX}, nymediaER_RSLT_ERR_BAD_PARAMETER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        Bytes sps = spsWithScalingDelta(c.delta);
        nymediaStream s{sps.data(), uint32_t(sps.size()), 0, 0};
        nymediaDecVideoInfo v{};
        EXPECT_EQ(c.rc, nymediaGetVideoInfo(&s, NYMEDIA_CODEC_DEC_H264, &v));
        if (c.rc == 0) {
            EXPECT_EQ(176u, v.width);
            EXPECT_EQ(144u, v.height);
        }
        // Sent to a channel, the header is probed the same way.
        ASSERT_NO_FATAL_FAILURE(openDecoder(1, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P));
        EXPECT_EQ(0u, nymediaSendStreamToDecoder(1, &s, 1000));
        EXPECT_EQ(0u, nymediaSendStreamToDecoder(1, nullptr, 1000));
        nymediaDecStreamInfo info{};
        EXPECT_EQ(c.rc == 0 ? 0u : nymediaER_RSLT_WARN_MORE_DATA, nymediaGetStreamInfoFromDecoder(1, &info));
        ASSERT_EQ(0u, nymediaDestroyDecoderChannel(1));
    }
}

// A picture the codec never gives back counts as dropped: a stream whose IDR
// picture is missing decodes its other pictures only once it recovers.
TEST_F(MediaTest, PicturesTheCodecLosesCountAsDropped) {
    const Coded coded = encodeWithFfmpeg("libx264", W, H, 10);
    // The first access unit without its IDR slice: only SPS, PPS and SEI stay.
    Bytes first;
    const Bytes& au = coded.packets[0];
    for (size_t i = 0; i + 3 < au.size();) {
        size_t next = i + 3;
        while (next + 3 <= au.size() && !(au[next] == 0 && au[next + 1] == 0 && au[next + 2] == 1)) ++next;
        if (next + 3 > au.size()) next = au.size();
        const uint8_t type = au[i + 3] & 0x1F;
        if (type != 5) first.insert(first.end(), au.begin() + i, au.begin() + next);
        i = next;
    }
    std::vector<Bytes> packets = coded.packets;
    packets[0] = first;
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P));
    sendAll(0, join(packets), 0);
    const size_t got = receiveAll(0).size();
    nymediaDecStatus st{};
    ASSERT_EQ(0u, nymediaGetDecoderStatus(0, &st));
    EXPECT_LT(got, 9u);
    EXPECT_EQ(9u, got + st.droppedFrames);  // nine pictures were sent
    EXPECT_EQ(nymediaER_RSLT_ERR_CODEC, st.result);  // as the last error
}

