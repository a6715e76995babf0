// Decoder channels of the simulated media library: real streams from
// FFmpeg's encoders decoded into device and host frames.
#include <algorithm>
#include <chrono>
#include <thread>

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

// Sends `data` cut into pieces of `piece` bytes (0: one piece), then the end.
void sendAll(uint32_t ch, const Bytes& data, size_t piece, int64_t pts = 0) {
    if (piece == 0) piece = data.size();
    for (size_t off = 0; off < data.size(); off += piece) {
        nymediaStream s{const_cast<uint8_t*>(data.data()) + off, uint32_t(std::min(piece, data.size() - off)), pts, 0};
        ASSERT_EQ(0u, nymediaSendStreamToDecoder(ch, &s, 1000));
    }
    ASSERT_EQ(0u, nymediaSendStreamToDecoder(ch, nullptr, 1000));
}

// Receives until the end of the stream; each frame is transferred, its
// bytes kept and released.
std::vector<Bytes> receiveAll(uint32_t ch, std::vector<int64_t>* pts = nullptr) {
    std::vector<Bytes> out;
    for (;;) {
        nymediaFrame f{};
        const nymediaErr rc = nymediaReceiveFrameFromDecoder(ch, &f, nullptr, 5000);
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
                   public ::testing::WithParamInterface<std::tuple<Codec, nymediaPixelFormat, size_t>> {};

}  // namespace

// Every picture equals FFmpeg's own decode, whatever the cut of the input.
TEST_P(DecodeTest, MatchesFfmpegDecode) {
    const auto [codec, format, piece] = GetParam();
    const Coded coded = encodeWithFfmpeg(codec.encoder, W, H, codec.frames);
    std::vector<Bytes> expected = decodeWithFfmpeg(codec.id, coded.packets);
    ASSERT_EQ(size_t(codec.frames), expected.size());
    if (format == NYMEDIA_PIX_FMT_NV12) {
        for (Bytes& e : expected) e = toNv12(e, W, H);
    }
    ASSERT_NO_FATAL_FAILURE(openDecoder(3, codec.type, format));
    sendAll(3, join(coded.packets), piece);
    const std::vector<Bytes> got = receiveAll(3);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "picture " << i;
    nymediaFrame f{};
    EXPECT_EQ(nymediaER_RSLT_WARN_EOS, nymediaReceiveFrameFromDecoder(3, &f, nullptr, 0));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(3));
}

INSTANTIATE_TEST_SUITE_P(Cuts, DecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kCodecs),
                                            ::testing::Values(NYMEDIA_PIX_FMT_YUV420P, NYMEDIA_PIX_FMT_NV12),
                                            ::testing::Values(size_t{0}, size_t{997}, size_t{7})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    (std::get<1>(info.param) == NYMEDIA_PIX_FMT_NV12 ? "NV12" : "YUV420P") + "_" +
                                    std::to_string(std::get<2>(info.param));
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
    ASSERT_EQ(0u, nymediaReceiveFrameFromDecoder(1, &dev, nullptr, 5000));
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
    ASSERT_EQ(0u, nymediaReceiveFrameFromDecoder(1, &second, &hostOut, 5000));
    EXPECT_EQ(NYMEDIA_MEM_HOST, second.memoryType);
    EXPECT_NE(nullptr, second.data[0]);
    EXPECT_EQ(0u, second.busAddress[0]);
    EXPECT_EQ(2u, nymediaSimLiveFrames());
    EXPECT_EQ(0u, nymediaDecReleaseFrame(1, &second, 0));
    EXPECT_EQ(0u, nymediaDecReleaseFrame(1, &dev, 0));
    EXPECT_EQ(0u, nymediaSimLiveFrames());
}

// Release takes only frames handed out by that channel and not released yet.
TEST_F(MediaTest, ReleaseRefusesUnknownFrames) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_YUV420P);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 0));
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 1));
    ASSERT_EQ(0u, nymediaStartDecoder(0));
    sendAll(0, coded.packets[0], 0);
    nymediaFrame f{};
    ASSERT_EQ(0u, nymediaReceiveFrameFromDecoder(0, &f, nullptr, 5000));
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
    for (nymediaFrame& f : held) ASSERT_EQ(0u, nymediaReceiveFrameFromDecoder(0, &f, nullptr, 5000));
    nymediaFrame more{};
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveFrameFromDecoder(0, &more, nullptr, 50));
    nymediaDecStatus st{};
    ASSERT_EQ(0u, nymediaGetDecoderStatus(0, &st));
    EXPECT_EQ(NYMEDIA_ST_RUNNING, st.state);
    EXPECT_EQ(9u, st.runningFrames);
    EXPECT_EQ(0u, st.bufferedFrames);
    EXPECT_EQ(0u, nymediaDecReleaseFrame(0, &held[0], 0));
    EXPECT_EQ(0u, nymediaReceiveFrameFromDecoder(0, &more, nullptr, 5000));
    EXPECT_EQ(9u, nymediaSimLiveFrames());
    // Destroying the channel frees what it still holds (checked by the fixture).
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(0));
    EXPECT_EQ(0u, nymediaSimLiveFrames());
}

// A receive blocked on another thread returns once the stream arrives.
TEST_F(MediaTest, BlockedReceiveWakesOnSend) {
    const Coded coded = encodeWithFfmpeg("mjpeg", W, H, 1);
    ASSERT_NO_FATAL_FAILURE(openDecoder(2, NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12));
    nymediaFrame f{};
    nymediaErr rc = 1;
    std::thread receiver([&] { rc = nymediaReceiveFrameFromDecoder(2, &f, nullptr, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nymediaStream s{const_cast<uint8_t*>(coded.packets[0].data()), uint32_t(coded.packets[0].size()), 7, 0};
    ASSERT_EQ(0u, nymediaSendStreamToDecoder(2, &s, 1000));
    receiver.join();
    ASSERT_EQ(0u, rc);
    EXPECT_EQ(7, f.pts);
    EXPECT_EQ(0u, nymediaDecReleaseFrame(2, &f, 0));
    // A receive blocked when the channel goes away returns too.
    std::thread late([&] { rc = nymediaReceiveFrameFromDecoder(2, &f, nullptr, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(2));
    late.join();
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, rc);
}

// Reset drops the pending work; the channel then decodes a new stream.
TEST_F(MediaTest, ResetStartsOver) {
    const Coded coded = encodeWithFfmpeg("libx264", W, H, 6);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P));
    sendAll(0, join(coded.packets), 0);
    nymediaFrame kept{};
    ASSERT_EQ(0u, nymediaReceiveFrameFromDecoder(0, &kept, nullptr, 5000));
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
