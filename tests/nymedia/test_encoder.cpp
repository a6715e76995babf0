// Encoder channels of the simulated media library: YUV frames encoded with
// libx264, libx265 and FFmpeg's JPEG encoder, then decoded back.
#include <algorithm>
#include <string>

#include "media_support.h"

using namespace media_test;

namespace {

constexpr uint32_t W = 176, H = 144;

nymediaEncChannelParameters videoParams(nymediaCodecType codec) {
    nymediaEncChannelParameters p{};
    p.codecType = codec;
    p.outbufNum = 4;
    p.videoConfig.width = W;
    p.videoConfig.height = H;
    p.videoConfig.frameRate = nymediaRational{25, 1};
    p.videoConfig.gopSize = 3;
    p.videoConfig.crf = 18;
    if (codec == NYMEDIA_CODEC_ENC_H264) p.videoConfig.profile = NYMEDIA_VIDEO_PRFL_H264_HIGH;
    return p;
}

nymediaEncChannelParameters jpegParams() {
    nymediaEncChannelParameters p{};
    p.codecType = NYMEDIA_CODEC_ENC_JPEG;
    p.jpegConfig.codingWidth = W;
    p.jpegConfig.codingHeight = H;
    p.jpegConfig.frameType = NYMEDIA_PIX_FMT_NV12;
    return p;
}

// A host frame over `bytes` (tight YUV420P or NV12).
nymediaFrame hostFrame(Bytes& bytes, nymediaPixelFormat format, int64_t pts) {
    nymediaFrame f{};
    f.data[0] = bytes.data();
    f.data[1] = bytes.data() + W * H;
    f.stride[0] = W;
    if (format == NYMEDIA_PIX_FMT_NV12) {
        f.stride[1] = W;
    } else {
        f.data[2] = bytes.data() + W * H * 5 / 4;
        f.stride[1] = f.stride[2] = W / 2;
    }
    f.dataSize = uint32_t(bytes.size());
    f.width = W;
    f.height = H;
    f.pts = pts;
    f.memoryType = NYMEDIA_MEM_HOST;
    f.pixelFormat = format;
    return f;
}

// Receives every access unit up to the end of the stream.
std::vector<Bytes> receiveStreams(uint32_t ch, std::vector<int64_t>* pts = nullptr) {
    std::vector<Bytes> out;
    for (;;) {
        nymediaStream s{};
        const nymediaErr rc = receiveStream(ch, &s);
        if (rc == nymediaER_RSLT_WARN_EOS) break;
        EXPECT_EQ(0u, rc);
        if (rc != 0) break;
        out.emplace_back(s.data, s.data + s.size);
        if (pts) pts->push_back(s.pts);
        EXPECT_EQ(0u, nymediaEncReleaseStream(ch, &s, 0));
    }
    return out;
}

// A channel made with `p` codes `frames` pictures of the pattern and is
// destroyed; the access units it gave.
std::vector<Bytes> codeAndDestroy(const nymediaEncChannelParameters& p, uint32_t ch, int frames) {
    std::vector<Bytes> units;
    EXPECT_EQ(0u, nymediaCreateEncoderChannel(&p, ch));
    EXPECT_EQ(0u, nymediaStartEncoder(ch));
    for (int t = 0; t < frames; ++t) {
        Bytes in = pattern(W, H, t);
        nymediaFrame f = hostFrame(in, NYMEDIA_PIX_FMT_YUV420P, t);
        EXPECT_EQ(0u, nymediaSendFrameToEncoder(ch, &f, nullptr, 1000)) << t;
    }
    nymediaFrame end{};
    EXPECT_EQ(0u, nymediaSendFrameToEncoder(ch, &end, nullptr, 1000));
    units = receiveStreams(ch);
    EXPECT_EQ(0u, nymediaDestroyEncoderChannel(ch));
    return units;
}

bool hasIdr(const Bytes& au, bool hevc) {
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int type = hevc ? (au[i + 3] >> 1) & 0x3f : au[i + 3] & 0x1f;
            if (hevc ? (type == 19 || type == 20) : type == 5) return true;
        }
    }
    return false;
}

}  // namespace

// YUV -> H.264 / HEVC at crf 18 -> decoded back: every picture, PSNR >= 35 dB,
// pts kept; a forced IDR starts its access unit with an IDR picture.
TEST_F(MediaTest, EncodeVideoAndDecodeBack) {
    for (nymediaCodecType codec : {NYMEDIA_CODEC_ENC_H264, NYMEDIA_CODEC_ENC_HEVC}) {
        const bool hevc = codec == NYMEDIA_CODEC_ENC_HEVC;
        const nymediaEncChannelParameters p = videoParams(codec);
        ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, 7));
        ASSERT_EQ(0u, nymediaStartEncoder(7));
        std::vector<Bytes> source;
        for (int t = 0; t < 6; ++t) {
            source.push_back(pattern(W, H, t));
            Bytes nv12 = toNv12(source.back(), W, H);
            Bytes& in = t % 2 ? nv12 : source.back();
            nymediaFrame f = hostFrame(in, t % 2 ? NYMEDIA_PIX_FMT_NV12 : NYMEDIA_PIX_FMT_YUV420P, 100 + t);
            nymediaEncExtendedParams ext{};
            ext.forceIDR = t == 4;
            ASSERT_EQ(0u, nymediaSendFrameToEncoder(7, &f, t == 4 ? &ext : nullptr, 1000));
        }
        nymediaFrame end{};
        ASSERT_EQ(0u, nymediaSendFrameToEncoder(7, &end, nullptr, 1000));
        std::vector<int64_t> pts;
        const std::vector<Bytes> units = receiveStreams(7, &pts);
        ASSERT_EQ(6u, units.size());
        std::sort(pts.begin(), pts.end());
        for (int t = 0; t < 6; ++t) EXPECT_EQ(100 + t, pts[t]);
        bool idrAt4 = false;
        for (size_t k = 0; k < units.size(); ++k) idrAt4 |= hasIdr(units[k], hevc) && k > 0;
        EXPECT_TRUE(idrAt4) << (hevc ? "HEVC" : "H264");
        const std::vector<Bytes> back = decodeWithFfmpeg(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, units);
        ASSERT_EQ(6u, back.size());
        for (int t = 0; t < 6; ++t) EXPECT_GE(psnr(source[t], back[t]), 35.0) << t;
        nymediaStream s{};
        EXPECT_EQ(nymediaER_RSLT_WARN_EOS, nymediaReceiveStreamFromEncoder(7, &s, 0));
        EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaSendFrameToEncoder(7, &end, nullptr, 0));
        EXPECT_EQ(0u, nymediaDestroyEncoderChannel(7));
    }
}

// The frame rate asked for is the one the coded stream's sequence header
// gives (0/0: the library's 30 per second).
TEST_F(MediaTest, EncodedStreamKeepsTheFrameRate) {
    struct Case {
        nymediaRational asked, coded;
    };
    const Case cases[] = {{{25, 1}, {25, 1}}, {{10, 1}, {10, 1}}, {{30000, 1001}, {30000, 1001}}, {{0, 0}, {30, 1}}};
    const struct {
        nymediaCodecType encoder, decoder;
    } codecs[] = {{NYMEDIA_CODEC_ENC_H264, NYMEDIA_CODEC_DEC_H264}, {NYMEDIA_CODEC_ENC_HEVC, NYMEDIA_CODEC_DEC_HEVC}};
    for (const auto& codec : codecs) {
        for (const Case& c : cases) {
            const std::string what = std::to_string(int(codec.encoder)) + " at " + std::to_string(c.asked.numerator) +
                                     "/" + std::to_string(c.asked.denominator);
            nymediaEncChannelParameters p = videoParams(codec.encoder);
            p.videoConfig.frameRate = c.asked;
            Bytes coded = join(codeAndDestroy(p, 3, 2));
            ASSERT_FALSE(coded.empty()) << what;
            nymediaStream s{coded.data(), uint32_t(coded.size()), 0, 0};
            nymediaDecVideoInfo info{};
            ASSERT_EQ(0u, nymediaGetVideoInfo(&s, codec.decoder, &info)) << what;
            EXPECT_EQ(c.coded.numerator, info.fps.numerator) << what;
            EXPECT_EQ(c.coded.denominator, info.fps.denominator) << what;
        }
    }
}

// libx264 reports its statistics while a channel's encoder is freed: they
// are records of the base runtime's log on the media channel, written to
// stderr only at its level, never FFmpeg's own lines.
TEST_F(MediaTest, AnEncodersClosingMessagesGoToTheLog) {
    struct Case {
        int level;
        bool written;
    };
    const Case cases[] = {{nybaseLL_FATAL, false}, {nybaseLL_ERROR, false}, {nybaseLL_INFO, true}};
    for (const Case& c : cases) {
        nysim::setLogLevel(c.level);
        nysim::captureLogs(true);
        nysim::clearLogs();
        const std::string printed =
            stderrOf([] { EXPECT_FALSE(codeAndDestroy(videoParams(NYMEDIA_CODEC_ENC_H264), 5, 3).empty()); });
        nysim::captureLogs(false);
        size_t statistics = 0;
        for (const nysim::LogRecord& r : nysim::logRecords()) {
            if (r.text.find("[libx264] frame I:") == std::string::npos) continue;
            ++statistics;
            EXPECT_EQ(int(nybaseLC_MD), r.channel);
            EXPECT_EQ(int(nybaseLL_INFO), r.level);
        }
        EXPECT_EQ(1u, statistics) << c.level;
        EXPECT_EQ(std::string::npos, printed.find("[libx264 @")) << printed;
        if (c.written) {
            EXPECT_NE(std::string::npos, printed.find("] [INFO] [MD] [")) << printed;
            EXPECT_NE(std::string::npos, printed.find("[libx264] frame I:")) << printed;
        } else {
            EXPECT_EQ("", printed) << c.level;
        }
    }
}

// JPEG through the channel and synchronously; at most outbufNum streams
// are out unreleased; release takes only streams handed out.
TEST_F(MediaTest, EncodeJpeg) {
    const nymediaEncChannelParameters p = jpegParams();
    ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, 0));
    Bytes src = pattern(W, H, 3);
    Bytes nv12 = toNv12(src, W, H);
    nymediaFrame f = hostFrame(nv12, NYMEDIA_PIX_FMT_NV12, 9);
    nymediaStream sync{};
    ASSERT_EQ(0u, nymediaJpegSyncEncoder(0, &f, &sync, nullptr, 1000));
    ASSERT_GT(sync.size, 100u);
    EXPECT_EQ(0, std::memcmp(sync.data, "\xFF\xD8\xFF\xE0", 4));
    EXPECT_EQ(0, std::memcmp(sync.data + 6, "JFIF", 4));
    const std::vector<Bytes> back = decodeWithFfmpeg(AV_CODEC_ID_MJPEG, {Bytes(sync.data, sync.data + sync.size)});
    ASSERT_EQ(1u, back.size());
    EXPECT_GE(psnr(src, back[0]), 35.0);
    EXPECT_EQ(1u, nymediaSimLiveStreams());
    EXPECT_EQ(0u, nymediaEncReleaseStream(0, &sync, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_STREAM, nymediaEncReleaseStream(0, &sync, 0));

    ASSERT_EQ(0u, nymediaStartEncoder(0));
    for (int t = 0; t < 3; ++t) ASSERT_EQ(0u, nymediaSendFrameToEncoder(0, &f, nullptr, 1000));
    nymediaStream a{}, b{}, c{};
    ASSERT_EQ(0u, nymediaReceiveStreamFromEncoder(0, &a, 0));
    ASSERT_EQ(0u, nymediaReceiveStreamFromEncoder(0, &b, 0));
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveStreamFromEncoder(0, &c, 10));  // outbufNum 0 -> 2
    nymediaStream forged = a;
    forged.data += 1;
    EXPECT_EQ(nymediaER_RSLT_ERR_UNKNOWN_STREAM, nymediaEncReleaseStream(0, &forged, 0));
    EXPECT_EQ(0u, nymediaEncReleaseStream(0, &a, 0));
    EXPECT_EQ(0u, nymediaReceiveStreamFromEncoder(0, &c, 0));
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveStreamFromEncoder(0, &a, 0));
    // Wrong size or format: refused.
    nymediaFrame wrong = f;
    wrong.pixelFormat = NYMEDIA_PIX_FMT_YUV420P;
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaSendFrameToEncoder(0, &wrong, nullptr, 0));
    wrong = f;
    wrong.width = W - 2;
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaSendFrameToEncoder(0, &wrong, nullptr, 0));
    // Reset drops what was not received; streams out stay valid until released.
    ASSERT_EQ(0u, nymediaResetEncoder(0));
    EXPECT_EQ(2u, nymediaSimLiveStreams());
    EXPECT_EQ(nymediaER_RSLT_WARN_MORE_DATA, nymediaReceiveStreamFromEncoder(0, &a, 0));
    EXPECT_EQ(0u, nymediaEncReleaseStream(0, &b, 0));
    EXPECT_EQ(0u, nymediaEncReleaseStream(0, &c, 0));
}

// Device frames are read from the card.
TEST_F(MediaTest, EncodeDeviceFrame) {
    Bytes src = pattern(W, H, 1);
    Bytes nv12 = toNv12(src, W, H);
    nybaseDataHandle mem = nullptr;
    ASSERT_EQ(0u, nybaseMalloc(nv12.size(), &mem));
    const uint64_t address = reinterpret_cast<uintptr_t>(mem);
    ASSERT_TRUE(nysim::writeDevice(0, address, nv12.data(), nv12.size()));
    nymediaFrame f = hostFrame(nv12, NYMEDIA_PIX_FMT_NV12, 0);
    f.data[0] = f.data[1] = nullptr;
    f.busAddress[0] = address;
    f.busAddress[1] = address + W * H;
    f.memoryType = NYMEDIA_MEM_DEVICE;
    const nymediaEncChannelParameters p = jpegParams();
    ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, 1));
    nymediaStream s{};
    ASSERT_EQ(0u, nymediaJpegSyncEncoder(1, &f, &s, nullptr, 1000));
    const std::vector<Bytes> back = decodeWithFfmpeg(AV_CODEC_ID_MJPEG, {Bytes(s.data, s.data + s.size)});
    ASSERT_EQ(1u, back.size());
    EXPECT_GE(psnr(src, back[0]), 35.0);
    EXPECT_EQ(0u, nymediaEncReleaseStream(1, &s, 0));
    f.busAddress[1] = address + nv12.size();  // outside the block
    EXPECT_EQ(nymediaER_RSLT_ERR_DEVICE, nymediaJpegSyncEncoder(1, &f, &s, nullptr, 1000));
    EXPECT_EQ(0u, nybaseFree(mem));
}

TEST_F(MediaTest, EncoderLimits) {
    struct Case {
        const char* what;
        void (*change)(nymediaEncChannelParameters&);
    };
    const Case video[] = {
        {"narrow", [](nymediaEncChannelParameters& p) { p.videoConfig.width = 63; }},
        {"wide", [](nymediaEncChannelParameters& p) { p.videoConfig.width = 8193; }},
        {"low", [](nymediaEncChannelParameters& p) { p.videoConfig.height = 63; }},
        {"gop", [](nymediaEncChannelParameters& p) { p.videoConfig.gopSize = 17; }},
        {"crf", [](nymediaEncChannelParameters& p) { p.videoConfig.crf = 52; }},
        {"crf-2", [](nymediaEncChannelParameters& p) { p.videoConfig.crf = -2; }},
        {"cqp", [](nymediaEncChannelParameters& p) { p.videoConfig.cqp = 52; }},
        {"qp bounds", [](nymediaEncChannelParameters& p) { p.videoConfig.qpMinI = 30, p.videoConfig.qpMaxI = 20; }},
        {"profile", [](nymediaEncChannelParameters& p) { p.videoConfig.profile = NYMEDIA_VIDEO_PRFL_H264_HIGH_10; }},
        {"outbuf", [](nymediaEncChannelParameters& p) { p.outbufNum = 33; }},
        {"decoder codec", [](nymediaEncChannelParameters& p) { p.codecType = NYMEDIA_CODEC_DEC_H264; }},
    };
    for (const Case& c : video) {
        nymediaEncChannelParameters p = videoParams(NYMEDIA_CODEC_ENC_H264);
        c.change(p);
        EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaCreateEncoderChannel(&p, 0)) << c.what;
    }
    const Case jpeg[] = {
        {"narrow", [](nymediaEncChannelParameters& p) { p.jpegConfig.codingWidth = 31; }},
        {"tall", [](nymediaEncChannelParameters& p) { p.jpegConfig.codingHeight = 16385; }},
        {"format", [](nymediaEncChannelParameters& p) { p.jpegConfig.frameType = NYMEDIA_PIX_FMT_RGB24; }},
        {"user data", [](nymediaEncChannelParameters& p) { p.jpegConfig.userDataLen = 4; }},
    };
    for (const Case& c : jpeg) {
        nymediaEncChannelParameters p = jpegParams();
        c.change(p);
        EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaCreateEncoderChannel(&p, 0)) << c.what;
    }
    uint32_t free = 0;
    ASSERT_EQ(0u, nymediaGetEncoderAvailableChannels(&free));
    EXPECT_EQ(32u, free);
    nymediaEncChannelParameters p = videoParams(NYMEDIA_CODEC_ENC_HEVC);
    p.videoConfig.crf = -1;  // unset: the codec's default rate control
    p.videoConfig.profile = NYMEDIA_VIDEO_PRFL_HEVC_MAIN;
    ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_CHANNEL_TAKEN, nymediaCreateEncoderChannel(&p, 0));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nymediaCreateEncoderChannel(&p, 32));
    ASSERT_EQ(0u, nymediaGetEncoderAvailableChannels(&free));
    EXPECT_EQ(31u, free);
    nymediaStream s{};
    EXPECT_EQ(nymediaER_RSLT_ERR_WRONG_STATE, nymediaReceiveStreamFromEncoder(0, &s, 0));
    nymediaFrame f{};
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_PARAMETER, nymediaJpegSyncEncoder(0, &f, &s, nullptr, 0));  // not a JPEG channel
}

namespace {

// Starts JPEG encoder channel `ch` (NV12 frames of W x H; at most two coded
// units out at once).
void startJpegEncoder(uint32_t ch) {
    const nymediaEncChannelParameters p = jpegParams();
    ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, ch));
    ASSERT_EQ(0u, nymediaStartEncoder(ch));
}

// An ender that makes a reset of the channel (timely).
void resetEncoder(uint32_t ch) {
    EXPECT_EQ(0u, nys_test::timely("nymediaResetEncoder", [ch] { return nymediaResetEncoder(ch); }));
}

}  // namespace

// A send waiting for room (the channel keeps every coded unit not received,
// up to its limit) ends within the wake bound of what ends its wait: a unit
// received, a reset (which drops them), the channel's stop or destroy, the
// library's uninitialisation. One that missed its wake-up would answer busy
// at its time-out.
TEST_F(MediaTest, SendToAFullEncoderWakes) {
    Bytes nv12 = toNv12(pattern(W, H, 0), W, H);
    nymediaFrame f = hostFrame(nv12, NYMEDIA_PIX_FMT_NV12, 0);
    const std::vector<Ender> enders = {
        {"a unit received",
         [](uint32_t ch) {
             nymediaStream s{};
             ASSERT_EQ(0u, receiveStream(ch, &s));
             EXPECT_EQ(0u, nymediaEncReleaseStream(ch, &s, 0));
         },
         {0}},
        {"a reset", resetEncoder, {0}},
    };
    const Waiter send{"nymediaSendFrameToEncoder",
                      [&f](uint32_t ch) {
                          ASSERT_NO_FATAL_FAILURE(startJpegEncoder(ch));
                          uint32_t kept = 0;
                          while (nymediaSendFrameToEncoder(ch, &f, nullptr, 0) == 0) {
                              ASSERT_LE(++kept, 4096u) << "the channel keeps every unit";
                          }
                          EXPECT_GT(kept, 0u);
                      },
                      [&f](uint32_t ch) { return nymediaSendFrameToEncoder(ch, &f, nullptr, kPatienceMs); },
                      [](uint32_t, nymediaErr) {}};
    eachEnderWakes(send, 4, enders, nymediaStopEncoder, nymediaDestroyEncoderChannel);
}

// A receive waiting for a coded unit ends within the wake bound of what
// ends its wait: a frame sent (which it gets), the end of the stream, the
// release of a unit out where as many as the channel hands out are out, the
// channel's stop or destroy, the library's uninitialisation. One that missed
// its wake-up would answer the same at its time-out.
TEST_F(MediaTest, BlockedEncoderReceiveWakes) {
    Bytes nv12 = toNv12(pattern(W, H, 1), W, H);
    nymediaFrame f = hostFrame(nv12, NYMEDIA_PIX_FMT_NV12, 5);
    nymediaStream out[2] = {};
    const std::vector<Ender> enders = {
        {"a frame sent", [&f](uint32_t ch) { EXPECT_EQ(0u, nymediaSendFrameToEncoder(ch, &f, nullptr, 0)); }, {0}},
        {"the end of the stream",
         [](uint32_t ch) {
             nymediaFrame end{};
             EXPECT_EQ(0u, nymediaSendFrameToEncoder(ch, &end, nullptr, 0));
         },
         {nymediaER_RSLT_WARN_EOS}},
        {"a unit released where two are out",
         [&out](uint32_t ch) { EXPECT_EQ(0u, nymediaEncReleaseStream(ch, &out[0], 0)); },
         {0},
         [&f, &out](uint32_t ch) {
             for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, nymediaSendFrameToEncoder(ch, &f, nullptr, 0));
             for (nymediaStream& s : out) ASSERT_EQ(0u, receiveStream(ch, &s));
         }},
    };
    nymediaStream s{};
    const Waiter receive{"nymediaReceiveStreamFromEncoder",
                         [&s](uint32_t ch) {
                             s = nymediaStream{};
                             startJpegEncoder(ch);
                         },
                         [&s](uint32_t ch) { return nymediaReceiveStreamFromEncoder(ch, &s, kPatienceMs); },
                         [&s](uint32_t ch, nymediaErr answer) {
                             if (answer != 0) return;
                             EXPECT_EQ(5, s.pts);
                             EXPECT_EQ(0u, nymediaEncReleaseStream(ch, &s, 0));
                         }};
    eachEnderWakes(receive, 5, enders, nymediaStopEncoder, nymediaDestroyEncoderChannel);
}
