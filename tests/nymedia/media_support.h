// media_support.h - pieces the media library tests share: a fixture with a
// fresh simulated card and media library, streams made at test time by
// FFmpeg's own encoders, FFmpeg's own decode of them as the reference, and
// helpers over the library's frames.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "nybase.h"
#include "nymedia.h"
#include "nymedia_sim.h"
#include "nysim/nysim.h"

namespace media_test {

using Bytes = std::vector<uint8_t>;

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        nymediaSimReset();
        nysim::reset();
        ASSERT_EQ(0u, nybaseSetDevice(0));
        ASSERT_EQ(0u, nymediaSystemInitialize());
        baseline_ = nysim::liveBlocks().share;
    }
    void TearDown() override {
        nymediaSimReset();
        // Every device frame went back to the card.
        EXPECT_EQ(baseline_, nysim::liveBlocks().share);
        EXPECT_EQ(0u, nysim::badFrees());
        nysim::reset();
    }
    uint64_t baseline_ = 0;
};

// ---- pictures ----

// A moving pattern in tight YUV 4:2:0 (Y, then U, then V).
inline Bytes pattern(int w, int h, int t) {
    Bytes b(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2));
    uint8_t* y = b.data();
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) y[r * w + c] = uint8_t(16 + ((c * 3 + r * 2 + t * 7) % 200) + ((c / 8 + r / 8) % 2) * 20);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(cw) * ch;
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            u[r * cw + c] = uint8_t(64 + (c * 2 + t * 5) % 128);
            v[r * cw + c] = uint8_t(64 + (r * 3 + t * 3) % 128);
        }
    return b;
}

inline double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// ---- FFmpeg's own encode and decode ----

struct Coded {
    std::vector<Bytes> packets;  // in decode order
    std::vector<int64_t> pts;    // display index of each packet's picture
};

// `frames` pictures of the pattern coded by `encoder` ("libx264", "libx265", "mjpeg").
inline Coded encodeWithFfmpeg(const char* encoder, int w, int h, int frames, int bframes = 2) {
    Coded out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    EXPECT_NE(nullptr, codec);
    if (codec == nullptr) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const bool jpeg = std::strcmp(encoder, "mjpeg") == 0;
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ctx->thread_count = 1;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    if (!jpeg) ctx->max_b_frames = bframes;
    if (std::strcmp(encoder, "libx265") == 0) av_opt_set(ctx->priv_data, "x265-params", "log-level=error:pools=none:frame-threads=1", 0);
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            out.pts.push_back(pkt->pts);
            av_packet_unref(pkt);
        }
    };
    for (int t = 0; t < frames; ++t) {
        av_frame_make_writable(f);
        Bytes p = pattern(w, h, t);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const uint8_t* src[3] = {p.data(), p.data() + size_t(w) * h, p.data() + size_t(w) * h + size_t(cw) * ch};
        const int widths[3] = {w, cw, cw}, rows[3] = {h, ch, ch};
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < rows[i]; ++r) std::memcpy(f->data[i] + r * f->linesize[i], src[i] + r * widths[i], widths[i]);
        f->pts = t;
        EXPECT_EQ(0, avcodec_send_frame(ctx, f));
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

inline Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// FFmpeg's own decode of the packets: tight 4:2:0 planes per picture, in
// display order.
inline std::vector<Bytes> decodeWithFfmpeg(AVCodecID id, const std::vector<Bytes>& packets) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    EXPECT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            Bytes b;
            const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
            const int widths[3] = {f->width, cw, cw}, rows[3] = {f->height, ch, ch};
            for (int i = 0; i < 3; ++i)
                for (int r = 0; r < rows[i]; ++r) b.insert(b.end(), f->data[i] + r * f->linesize[i], f->data[i] + r * f->linesize[i] + widths[i]);
            out.push_back(std::move(b));
            av_frame_unref(f);
        }
    };
    for (const Bytes& p : packets) {
        pkt->data = const_cast<uint8_t*>(p.data());
        pkt->size = int(p.size());
        avcodec_send_packet(ctx, pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// Tight 4:2:0 planes as NV12 (chroma interleaved).
inline Bytes toNv12(const Bytes& i420, int w, int h) {
    const size_t ys = size_t(w) * h, cs = size_t((w + 1) / 2) * ((h + 1) / 2);
    Bytes b(i420.begin(), i420.begin() + ys);
    for (size_t i = 0; i < cs; ++i) {
        b.push_back(i420[ys + i]);
        b.push_back(i420[ys + cs + i]);
    }
    return b;
}

// ---- library frames ----

inline nymediaDecChannelParameters decParams(nymediaCodecType codec, nymediaPixelFormat format, uint32_t extra = 0) {
    nymediaDecChannelParameters p{};
    p.codecType = codec;
    p.pixelFormat = format;
    p.extraBufferNumber = extra;
    return p;
}

// Creates and starts a decoder channel.
inline void openDecoder(uint32_t channel, nymediaCodecType codec, nymediaPixelFormat format, uint32_t extra = 0) {
    const nymediaDecChannelParameters p = decParams(codec, format, extra);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, channel));
    ASSERT_EQ(0u, nymediaStartDecoder(channel));
}

// The picture bytes of a host frame, line padding dropped.
inline Bytes tightBytes(const nymediaFrame& f) {
    Bytes b;
    const uint32_t cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
    uint32_t lines[3] = {f.width, cw, cw}, rows[3] = {f.height, ch, ch};
    int planes = 3;
    if (f.pixelFormat == NYMEDIA_PIX_FMT_NV12 || f.pixelFormat == NYMEDIA_PIX_FMT_NV21) {
        planes = 2;
        lines[1] = 2 * cw;
    } else if (f.pixelFormat == NYMEDIA_PIX_FMT_GRAY8) {
        planes = 1;
    } else if (f.pixelFormat == NYMEDIA_PIX_FMT_RGB24 || f.pixelFormat == NYMEDIA_PIX_FMT_BGR24) {
        planes = 1;
        lines[0] = 3 * f.width;
    }
    for (int i = 0; i < planes; ++i) {
        const auto* p = static_cast<const uint8_t*>(f.data[i]);
        for (uint32_t r = 0; r < rows[i]; ++r) b.insert(b.end(), p + size_t(r) * f.stride[i], p + size_t(r) * f.stride[i] + lines[i]);
    }
    return b;
}

}  // namespace media_test
