// media_support.h - pieces the media library tests share: a fixture with a
// fresh simulated card and media library, streams made at test time by
// FFmpeg's own encoders, FFmpeg's own decode of them as the reference, and
// helpers over the library's frames.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "nybase.h"
#include "nymedia.h"
#include "nymedia_sim.h"
#include "nys_wait_support.h"
#include "nysim/nysim.h"

namespace media_test {

using Bytes = std::vector<uint8_t>;
using nys_test::kPatienceMs;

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

// Runs `body` with the standard error stream going to a file; its text.
// The stream comes back also where `body` throws (a wait that missed its
// wake-up), for the tests after it.
template <class F>
std::string stderrOf(F&& body) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    EXPECT_NE(nullptr, file);
    if (file == nullptr) return {};
    const int saved = dup(2);
    dup2(fileno(file), 2);
    const auto restore = [saved] {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    };
    try {
        body();
    } catch (...) {
        restore();
        std::fclose(file);
        throw;
    }
    restore();
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text += char(c);
    std::fclose(file);
    return text;
}

// ---- pictures ----

// A moving pattern in tight YUV 4:2:0 (Y, then U, then V), or 4:4:4.
inline Bytes pattern(int w, int h, int t, bool fullChroma = false) {
    const int cw = fullChroma ? w : (w + 1) / 2, ch = fullChroma ? h : (h + 1) / 2;
    Bytes b(size_t(w) * h + 2 * size_t(cw) * ch);
    uint8_t* y = b.data();
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) y[r * w + c] = uint8_t(16 + ((c * 3 + r * 2 + t * 7) % 200) + ((c / 8 + r / 8) % 2) * 20);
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

// `frames` pictures of the pattern coded by `encoder` ("libx264", "libx265",
// "mjpeg"); `x264` adds libx264 settings ("key=value:..."), `profile` its
// profile; `fullChroma` codes 4:4:4 instead of 4:2:0.
inline Coded encodeWithFfmpeg(const char* encoder, int w, int h, int frames, int bframes = 2,
                              const char* x264 = nullptr, const char* profile = nullptr, bool fullChroma = false) {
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
    if (fullChroma) {
        ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
    } else {
        ctx->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    }
    ctx->thread_count = 1;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    if (!jpeg) ctx->max_b_frames = bframes;
    if (std::strcmp(encoder, "libx265") == 0) av_opt_set(ctx->priv_data, "x265-params", "log-level=error:pools=none:frame-threads=1", 0);
    if (x264 != nullptr) {
        EXPECT_EQ(0, av_opt_set(ctx->priv_data, "x264-params", x264, 0));
    }
    if (profile != nullptr) {
        EXPECT_EQ(0, av_opt_set(ctx->priv_data, "profile", profile, 0));
    }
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
        Bytes p = pattern(w, h, t, fullChroma);
        const int cw = fullChroma ? w : (w + 1) / 2, ch = fullChroma ? h : (h + 1) / 2;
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
// display order; `skip` leaves pictures out as the codec's skip_frame does.
inline std::vector<Bytes> decodeWithFfmpeg(AVCodecID id, const std::vector<Bytes>& packets,
                                           AVDiscard skip = AVDISCARD_DEFAULT) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->skip_frame = skip;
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

// ---- H.264 headers made or rewritten by the tests ----

// Bits of a hand-made NAL unit payload.
struct SpsBits {
    std::vector<bool> bits;
    void u(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1) != 0);
    }
    void ue(uint32_t v) {
        const uint64_t k = uint64_t{v} + 1;
        int n = 0;
        while ((k >> (n + 1)) != 0) ++n;
        u(0, n);
        for (int i = n; i >= 0; --i) bits.push_back(((k >> i) & 1) != 0);
    }
    void se(int64_t v) { ue(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v)); }
    // Start code, NAL header, the bits and the stop bit, with emulation
    // prevention bytes where the payload needs them.
    Bytes annexB(uint8_t header = 0x67) {
        bits.push_back(true);
        while (bits.size() % 8 != 0) bits.push_back(false);
        Bytes out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | (bits[i + j] ? 1 : 0));
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// Reads a NAL unit payload bit by bit (emulation prevention bytes dropped);
// past the end it reads zeros.
struct RbspReader {
    Bytes rbsp;
    size_t pos = 0;
    RbspReader(const uint8_t* p, size_t n) {
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(p[i]);
            zeros = p[i] == 0 ? zeros + 1 : 0;
        }
    }
    uint32_t bit() {
        const uint32_t b = pos / 8 < rbsp.size() ? (rbsp[pos / 8] >> (7 - pos % 8)) & 1 : 0;
        ++pos;
        return b;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && zeros < 32) ++zeros;
        return zeros == 0 ? 0 : (1u << zeros) - 1 + u(zeros);
    }
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
};

// Annex-B bytes with every H.264 sequence parameter set rewritten without
// its VUI (so without a reordering hint); other units are kept as they are.
inline Bytes withoutVui(const Bytes& in) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 3 <= in.size(); ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i + 3);
    }
    if (starts.empty()) return in;
    Bytes out(in.begin(), in.begin() + long(starts[0]) - 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : in.size();
        while (end > starts[k] && in[end - 1] == 0) --end;  // a 4-byte start code's zero
        const uint8_t* nal = in.data() + starts[k];
        const size_t size = end - starts[k];
        if (size < 2 || (nal[0] & 0x1F) != 7) {
            const Bytes unit = {0, 0, 1};
            out.insert(out.end(), unit.begin(), unit.end());
            out.insert(out.end(), nal, nal + size);
            continue;
        }
        RbspReader r(nal + 1, size - 1);
        const uint32_t profile = r.u(8);
        r.u(16);
        r.ue();
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
            profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
            profile == 135) {
            if (r.ue() == 3) r.u(1);
            r.ue();
            r.ue();
            r.u(1);
            EXPECT_EQ(0u, r.u(1)) << "scaling matrices are not handled";
        }
        r.ue();
        const uint32_t poc = r.ue();
        if (poc == 0) {
            r.ue();
        } else if (poc == 1) {
            r.u(1);
            r.se();
            r.se();
            for (uint32_t n = r.ue(); n > 0; --n) r.se();
        }
        r.ue();
        r.u(1);
        r.ue();
        r.ue();
        if (r.u(1) == 0) r.u(1);
        r.u(1);
        if (r.u(1)) {
            for (int i = 0; i < 4; ++i) r.ue();
        }
        SpsBits b;
        RbspReader copy(nal + 1, size - 1);
        for (size_t i = 0; i < r.pos; ++i) b.u(copy.bit(), 1);
        b.u(0, 1);  // vui_parameters_present_flag
        const Bytes unit = b.annexB(nal[0]);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// ---- library frames ----

inline nymediaDecChannelParameters decParams(nymediaCodecType codec, nymediaPixelFormat format, uint32_t extra = 0) {
    nymediaDecChannelParameters p{};
    p.codecType = codec;
    p.pixelFormat = format;
    p.extraBufferNumber = extra;
    return p;
}

// ---- waiting calls ----
//
// The library's waiting calls as the tests make them: with a patience as
// their time-out, each ending within nys_test::kWakeBound of what it waits
// for. A receive, a send or an idle wait that slept to its time-out still
// succeeds where what it waited for came meanwhile (its wait's condition
// holds at the deadline), so only the time tells that it missed its wake-up:
// these fail the test there (nys_test::MissedWakeUp, naming the wait).

// A picture (or the end of the stream) from decoder channel `ch`.
inline nymediaErr receiveFrame(uint32_t ch, nymediaFrame* frame, const nymediaDecOutputOptions* options = nullptr) {
    return nys_test::timely("nymediaReceiveFrameFromDecoder on decoder channel " + std::to_string(ch),
                            [&] { return nymediaReceiveFrameFromDecoder(ch, frame, options, kPatienceMs); });
}

// Sends stream bytes (null: the end of the stream) to decoder channel `ch`,
// waiting for room in its queue as long as the worker takes to make some.
inline nymediaErr sendStream(uint32_t ch, const nymediaStream* stream) {
    return nys_test::timely("nymediaSendStreamToDecoder on decoder channel " + std::to_string(ch),
                            [&] { return nymediaSendStreamToDecoder(ch, stream, kPatienceMs); });
}

// Until decoder channel `ch` has decoded every byte sent, or the end of the
// stream (0; -1 where it never got there).
inline int waitDecoderIdle(uint32_t ch) {
    return nys_test::timely("nymediaSimWaitDecoderIdle on decoder channel " + std::to_string(ch),
                            [&] { return nymediaSimWaitDecoderIdle(ch, kPatienceMs); });
}

// An access unit (or the end of the stream) from encoder channel `ch`.
inline nymediaErr receiveStream(uint32_t ch, nymediaStream* stream) {
    return nys_test::timely("nymediaReceiveStreamFromEncoder on encoder channel " + std::to_string(ch),
                            [&] { return nymediaReceiveStreamFromEncoder(ch, stream, kPatienceMs); });
}

// ---- calls waiting on another thread ----
//
// A call that waits in its channel (a send for room, a receive for a
// picture or a coded unit) ends within the wake bound of what ends its wait:
// its event, or a stop, reset or destroy of the channel or the library's
// uninitialisation. A test starts the call on another thread, sees it wait,
// makes the ender come and takes the call's answer with nys_test::woken.

// Starts `call` (a call of the library function `function`) on another
// thread; its future once the call is `there` by the test control's count
// of such calls (`count` of `function` one up), so that whatever comes next
// finds it there. A call that returns without getting there fails the test.
template <class Call>
std::future<nymediaErr> callThere(const char* function, const char* there, int64_t (*count)(const char*),
                                  Call call) {
    const int64_t before = count(function);
    std::future<nymediaErr> answer = std::async(std::launch::async, std::move(call));
    const auto reached = [&] { return count(function) == before + 1; };
    nys_test::eventually(
        [&] { return reached() || answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(reached()) << function << " did not " << there;
    return answer;
}

// Starts `call` (a waiting library call with kPatienceMs as its time-out)
// on another thread; its future once it waits in its channel
// (nymediaSimWaitingCalls), so that whatever comes next finds it waiting.
template <class Call>
std::future<nymediaErr> waitingCall(const char* function, Call call) {
    return callThere(function, "wait", nymediaSimWaitingCalls, std::move(call));
}

// ---- calls held where they have their channel ----
//
// A call that takes a channel, held by the test control where it has found
// its channel and done nothing with it yet (nymediaSimHoldCalls): the test
// ends the channel there and lets the call go on.

// Holds the next call of `function` while it lives. Made before the call's
// thread starts and so gone (the call let go) before its future is waited
// for, also where the test ends early.
class HeldCall {
public:
    explicit HeldCall(const char* function) : function_(function) {
        EXPECT_EQ(0, nymediaSimHoldCalls(function, 1));
    }
    ~HeldCall() { release(); }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    // Starts `call` on another thread; its future once the call is held.
    template <class Call>
    std::future<nymediaErr> start(Call call) {
        return callThere(function_, "reach its hold", nymediaSimHeldCalls, std::move(call));
    }
    // Lets the held call go on.
    void release() { nymediaSimHoldCalls(function_, 0); }

private:
    const char* function_;
};

// A call that waits in channel `ch`: the library function's name, how to
// ready the channel for it (open it, fill it), the call itself (kPatienceMs
// its time-out) and what to check and free once it answered.
struct Waiter {
    const char* function;
    std::function<void(uint32_t ch)> ready;
    std::function<nymediaErr(uint32_t ch)> call;
    std::function<void(uint32_t ch, nymediaErr answer)> done;
};

// What ends a waiting call's wait (made on the test's thread once the call
// waits in channel `ch`), the answers the call may give then, and what the
// channel needs for it before the call starts (none when empty).
struct Ender {
    const char* what;
    std::function<void(uint32_t ch)> end;
    std::vector<nymediaErr> answers;
    std::function<void(uint32_t ch)> ready = nullptr;
};

// The enders of every waiting call of a channel: its stop and destroy
// (`stop`, `destroy`: the direction's calls) and the library's
// uninitialisation, which destroys every channel (the library is
// initialised again at once). Each is timely: a decoder's joins its worker,
// which waits too.
inline std::vector<Ender> channelEnders(nymediaErr (*stop)(uint32_t), nymediaErr (*destroy)(uint32_t)) {
    const auto timelyCall = [](const char* what, nymediaErr (*call)(uint32_t)) {
        return [what, call](uint32_t ch) {
            EXPECT_EQ(0u, nys_test::timely(std::string(what) + " of channel " + std::to_string(ch),
                                           [call, ch] { return call(ch); }));
        };
    };
    return {
        {"the channel's stop", timelyCall("the stop", stop), {nymediaER_RSLT_ERR_WRONG_STATE}},
        {"the channel's destroy", timelyCall("the destroy", destroy), {nymediaER_RSLT_ERR_BAD_CHANNEL}},
        {"the library's uninitialisation",
         [](uint32_t) {
             EXPECT_EQ(0u, nys_test::timely("nymediaSystemUninitialize", [] { return nymediaSystemUninitialize(); }));
             EXPECT_EQ(0u, nymediaSystemInitialize());
         },
         {nymediaER_RSLT_ERR_BAD_CHANNEL}},
    };
}

// Runs the waiter against each of `enders` and then each of the channel's
// own (channelEnders of `stop` and `destroy`, the direction's calls) in
// channel `ch`: the channel readied, the call started and waiting, the ender
// comes, the call ends within the wake bound with one of the ender's
// answers, and the channel goes (`destroy`; timely, whatever state the
// ender left its worker in) after each ender.
inline void eachEnderWakes(const Waiter& w, uint32_t ch, std::vector<Ender> enders, nymediaErr (*stop)(uint32_t),
                           nymediaErr (*destroy)(uint32_t)) {
    for (Ender& e : channelEnders(stop, destroy)) enders.push_back(std::move(e));
    for (const Ender& e : enders) {
        SCOPED_TRACE(e.what);
        w.ready(ch);
        if (e.ready) e.ready(ch);
        if (::testing::Test::HasFatalFailure()) return;
        std::future<nymediaErr> waiting = waitingCall(w.function, [&w, ch] { return w.call(ch); });
        e.end(ch);
        const nymediaErr answer = nys_test::woken(std::string(w.function) + " waiting until " + e.what, waiting);
        EXPECT_NE(e.answers.end(), std::find(e.answers.begin(), e.answers.end(), answer)) << "answered " << answer;
        w.done(ch, answer);
        nys_test::timely("the destroy of channel " + std::to_string(ch) + " after " + e.what,
                         [destroy, ch] { return destroy(ch); });  // of what the ender left, if anything
    }
}

// Creates and starts a decoder channel.
inline void openDecoder(uint32_t channel, nymediaCodecType codec, nymediaPixelFormat format, uint32_t extra = 0) {
    const nymediaDecChannelParameters p = decParams(codec, format, extra);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, channel));
    ASSERT_EQ(0u, nymediaStartDecoder(channel));
}

// Where a frame's picture lies in each plane: the picture bytes of a line
// and the lines, by the frame's pixel format (none for a format the decoder
// does not give).
struct PlaneShape {
    uint32_t lineBytes, rows;
};
inline std::vector<PlaneShape> planeShapes(const nymediaFrame& f) {
    const uint32_t w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (f.pixelFormat) {
        case NYMEDIA_PIX_FMT_YUV420P: return {{w, h}, {cw, ch}, {cw, ch}};
        case NYMEDIA_PIX_FMT_NV12:
        case NYMEDIA_PIX_FMT_NV21: return {{w, h}, {2 * cw, ch}};
        case NYMEDIA_PIX_FMT_GRAY8: return {{w, h}};
        case NYMEDIA_PIX_FMT_RGB24:
        case NYMEDIA_PIX_FMT_BGR24: return {{3 * w, h}};
        default: ADD_FAILURE() << "no plane shapes for pixel format " << f.pixelFormat; return {};
    }
}

// The picture bytes of a host frame, line padding dropped.
inline Bytes tightBytes(const nymediaFrame& f) {
    Bytes b;
    const std::vector<PlaneShape> shapes = planeShapes(f);
    for (size_t i = 0; i < shapes.size(); ++i) {
        const auto* p = static_cast<const uint8_t*>(f.data[i]);
        for (uint32_t r = 0; r < shapes[i].rows; ++r) {
            b.insert(b.end(), p + size_t(r) * f.stride[i], p + size_t(r) * f.stride[i] + shapes[i].lineBytes);
        }
    }
    return b;
}

}  // namespace media_test
