// nymedia_encoder.cpp - encoder channels: frames sent are encoded at once
// with libx264, libx265 or FFmpeg's JPEG encoder; the coded access units wait
// in the channel until received, and stay valid until released.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "nymedia_internal.h"
#include "nymedia_picture.h"

namespace nymedia_impl {
namespace {

// send waits while this many coded units sit in pending_, which bounds how far encoding can run
// ahead of receive; the end-of-stream flush does not wait, so it may push the queue past 64.
constexpr size_t kMaxPendingStreams = 64;
// checkJpeg refuses userDataLen above 65535.
constexpr uint32_t kMaxUserData = 65535;
// The bound for every QP field and for crf. openVideo also uses kMaxQp + 1 (52) to mean that no
// minimum was set.
constexpr uint32_t kMaxQp = 51;
constexpr int kJpegQuality = 2;  // FFmpeg qscale: 2 is its finest quantiser

// Copies the enum's bytes into its underlying type, so a value that matches no enumerator still
// comes out as a plain number that can be compared with the constants. For example, an unknown
// codecType reaches the refusal branch in create instead of being treated as a known codec.
template <class E>
int64_t rawValue(const E& e) {
    std::underlying_type_t<E> v{};
    std::memcpy(&v, &e, sizeof v);
    return static_cast<int64_t>(v);
}

// A configuration value the caller left to the library.
bool unset(uint32_t v) { return v == 0 || v == NYMEDIA_ENC_DEFAULT_PAR; }

using Clock = std::chrono::steady_clock;

// Maps a JPEG frame type to the full-range format the MJPEG encoder is opened with. Every other
// accepted type (YUV420P, NV12, NV21, GRAY8) is encoded as 4:2:0, so a GRAY8 frame is converted to
// YUVJ420P.
AVPixelFormat jpegFormat(int64_t frameType) {
    switch (frameType) {
        case NYMEDIA_PIX_FMT_YUV444P: return AV_PIX_FMT_YUVJ444P;
        case NYMEDIA_PIX_FMT_YUV422P: return AV_PIX_FMT_YUVJ422P;
        default: return AV_PIX_FMT_YUVJ420P;
    }
}

// The only frame types a JPEG channel can be created with; checkJpeg refuses the rest.
bool jpegInput(int64_t f) {
    return f == NYMEDIA_PIX_FMT_YUV420P || f == NYMEDIA_PIX_FMT_NV12 || f == NYMEDIA_PIX_FMT_NV21 ||
           f == NYMEDIA_PIX_FMT_YUV422P || f == NYMEDIA_PIX_FMT_YUV444P || f == NYMEDIA_PIX_FMT_GRAY8;
}

// The frame types checkFrame accepts on an H.264 or HEVC channel. They are all handed to
// fromCallerFrame with the codec's YUV420P as the target format.
bool videoInput(int64_t f) {
    return f == NYMEDIA_PIX_FMT_YUV420P || f == NYMEDIA_PIX_FMT_NV12 || f == NYMEDIA_PIX_FMT_NV21;
}

// The codec's profile name, "" for the codec's default, null when refused.
const char* profileName(int64_t codec, int64_t profile) {
    // For H.264, profile 0 gives "" so openVideo sets no profile option.
    if (codec == NYMEDIA_CODEC_ENC_H264) {
        switch (profile) {
            case 0: return "";
            case NYMEDIA_VIDEO_PRFL_H264_BASELINE: return "baseline";
            case NYMEDIA_VIDEO_PRFL_H264_MAIN: return "main";
            case NYMEDIA_VIDEO_PRFL_H264_HIGH: return "high";
            default: return nullptr;
        }
    }
    // Every codec other than H.264 comes here. This branch has no case 0 returning "", so only the
    // two HEVC profile constants yield a name and anything else makes checkVideo refuse the
    // configuration.
    switch (profile) {
        case NYMEDIA_VIDEO_PRFL_HEVC_MAIN: return "main";
        case NYMEDIA_VIDEO_PRFL_HEVC_MAIN_STILL_PICTURE: return "mainstillpicture";
        default: return nullptr;
    }
}

// One condition chain, so any single failure gives BAD_PARAMETER. Sizes must be in range, gopSize
// is unset or at most the maximum, crf is in -1..51, and each QP is unset or at most 51. For a
// min/max pair with the maximum set, a minimum other than DEFAULT_PAR must not exceed it: qpMinI
// 30 with qpMaxI 20 is refused, and qpMinI 0 always passes.
nymediaErr checkVideo(int64_t codec, const nymediaEncVideoConfiguration& v) {
    auto inRange = [](uint32_t x, uint32_t lo, uint32_t hi) { return x >= lo && x <= hi; };
    // Both 0 and DEFAULT_PAR count as unset here; any other value must be 51 or less.
    auto qp = [](uint32_t x) { return unset(x) || x <= kMaxQp; };
    const bool ok = inRange(v.width, NYMEDIA_ENC_VIDEO_MIN_WIDTH, NYMEDIA_ENC_VIDEO_MAX_WIDTH) &&
                    inRange(v.height, NYMEDIA_ENC_VIDEO_MIN_HEIGHT, NYMEDIA_ENC_VIDEO_MAX_HEIGHT) &&
                    (unset(v.gopSize) || v.gopSize <= NYMEDIA_ENC_MAX_GOP_SIZE) && v.crf >= -1 &&
                    v.crf <= static_cast<int32_t>(kMaxQp) && qp(v.cqp) && qp(v.qpMinI) && qp(v.qpMaxI) &&
                    qp(v.qpMinPB) && qp(v.qpMaxPB) && (unset(v.qpMaxI) || v.qpMinI == NYMEDIA_ENC_DEFAULT_PAR || v.qpMinI <= v.qpMaxI) &&
                    (unset(v.qpMaxPB) || v.qpMinPB == NYMEDIA_ENC_DEFAULT_PAR || v.qpMinPB <= v.qpMaxPB) &&
                    profileName(codec, rawValue(v.profile)) != nullptr;
    return ok ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_BAD_PARAMETER;
}

// Dimensions must be in range and the frame type one jpegInput accepts. User data is limited to
// 65535 bytes and needs a non-null pointer whenever its length is non-zero.
nymediaErr checkJpeg(const nymediaEncJPEGConfiguration& j) {
    const bool ok = j.codingWidth >= NYMEDIA_ENC_JPEG_MIN_WIDTH && j.codingWidth <= NYMEDIA_ENC_JPEG_MAX_WIDTH &&
                    j.codingHeight >= NYMEDIA_ENC_JPEG_MIN_HEIGHT && j.codingHeight <= NYMEDIA_ENC_JPEG_MAX_HEIGHT &&
                    jpegInput(rawValue(j.frameType)) && j.userDataLen <= kMaxUserData &&
                    (j.userDataLen == 0 || j.userData != nullptr);
    return ok ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_BAD_PARAMETER;
}

// Returns null when the MJPEG encoder is missing, no context can be made, or avcodec_open2 fails;
// the CodecPtr deleter frees a half-set context in that case.
CodecPtr openJpeg(const nymediaEncJPEGConfiguration& j) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return nullptr;
    CodecPtr ctx = newCodecContext(codec);
    if (!ctx) return nullptr;
    ctx->width = static_cast<int>(j.codingWidth);
    ctx->height = static_cast<int>(j.codingHeight);
    ctx->pix_fmt = jpegFormat(rawValue(j.frameType));
    // Full range to match the YUVJ pixel formats chosen by jpegFormat.
    ctx->color_range = AVCOL_RANGE_JPEG;
    // A fixed time base, which the encoder needs in order to open. The pts a caller gets back
    // comes from its own frame, not from this clock.
    ctx->time_base = AVRational{1, 25};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->thread_count = 1;
    // QSCALE together with global_quality = FF_QP2LAMBDA * 2 makes every picture use the fixed
    // quantiser 2 instead of rate control.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * kJpegQuality;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

// The encoders are looked up by name; null comes back when FFmpeg was built without libx264 or
// libx265.
CodecPtr openVideo(int64_t codecType, const nymediaEncVideoConfiguration& v) {
    const bool h264 = codecType == NYMEDIA_CODEC_ENC_H264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    if (codec == nullptr) return nullptr;
    CodecPtr ctx = newCodecContext(codec);
    if (!ctx) return nullptr;
    AVRational rate{30, 1};
    // The caller's rate is used only when both parts are set, each clamped to INT32_MAX. For
    // example, 30000/1001 gives framerate 30000/1001 and time_base 1001/30000; otherwise the rate
    // is 30/1.
    if (!unset(v.frameRate.numerator) && !unset(v.frameRate.denominator)) {
        rate = AVRational{static_cast<int>(std::min<uint32_t>(v.frameRate.numerator, INT32_MAX)),
                          static_cast<int>(std::min<uint32_t>(v.frameRate.denominator, INT32_MAX))};
    }
    ctx->width = static_cast<int>(v.width);
    ctx->height = static_cast<int>(v.height);
    // Always 4:2:0 planar, whatever layout the caller's frames use.
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->framerate = rate;
    ctx->time_base = av_inv_q(rate);
    ctx->thread_count = 1;
    // gopSize N sets max_b_frames to N - 1: gopSize 1 allows no B-frames, and gopSize 4 allows 3.
    if (!unset(v.gopSize)) ctx->max_b_frames = static_cast<int>(v.gopSize) - 1;
    // Quantiser bounds: the lowest minimum and the highest maximum set.
    uint32_t qmin = kMaxQp + 1, qmax = 0;
    // Only DEFAULT_PAR is skipped here, so 0 counts as a minimum. For example, qpMinI 20 with
    // qpMinPB DEFAULT_PAR gives qmin 20.
    for (uint32_t q : {v.qpMinI, v.qpMinPB}) {
        if (q != NYMEDIA_ENC_DEFAULT_PAR) qmin = std::min(qmin, q);
    }
    // Both 0 and DEFAULT_PAR are skipped. For example, qpMaxI 40 with qpMaxPB 45 gives qmax 45.
    for (uint32_t q : {v.qpMaxI, v.qpMaxPB}) {
        if (!unset(q)) qmax = std::max(qmax, q);
    }
    // 52 means no minimum was given and 0 is ignored, so the context keeps its default minimum
    // unless some minimum lies in 1..51.
    if (qmin <= kMaxQp && qmin > 0) ctx->qmin = static_cast<int>(qmin);
    if (qmax > 0) ctx->qmax = static_cast<int>(qmax);
    // These are the libx264/libx265 private options; av_opt_set results are not checked.
    void* priv = ctx->priv_data;
    av_opt_set_int(priv, "forced-idr", 1, 0);
    const char* profile = profileName(codecType, rawValue(v.profile));
    if (profile != nullptr && *profile != '\0') av_opt_set(priv, "profile", profile, 0);
    // Rate control is chosen in this order: crf above 0, then cqp, then bitRate. A crf of 0 or -1
    // falls through, and with crf 23 and cqp 30 only crf is applied.
    if (v.crf > 0) {
        av_opt_set_double(priv, "crf", v.crf, 0);
    } else if (!unset(v.cqp)) {
        av_opt_set_int(priv, "qp", v.cqp, 0);
    } else if (!unset(v.bitRate)) {
        ctx->bit_rate = v.bitRate;
    }
    // Logs errors only, uses no thread pools, runs one frame thread and keeps GOPs closed.
    if (!h264) av_opt_set(priv, "x265-params", "log-level=error:pools=none:frame-threads=1:open-gop=0", 0);
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

}  // namespace

// One encoder channel, shared through shared_ptr. send encodes synchronously under m_ and queues
// the coded units in pending_. receive copies one unit into a host buffer recorded in handed_, and
// the unit stays there until release. Every member from m_ on is guarded by m_.
class EncoderChannel {
public:
    EncoderChannel(const nymediaEncChannelParameters& params, uint32_t outbuf) : params_(params), outbuf_(outbuf) {
        if (!jpeg()) return;  // the JPEG configuration lies over the video one
        if (params.jpegConfig.userDataLen > 0) {
            // Copies the caller's user data so that their buffer is no longer needed once the
            // channel is created.
            userData_.assign(params.jpegConfig.userData, params.jpegConfig.userData + params.jpegConfig.userDataLen);
        }
        // The record keeps the library's own copy of the user data.
        params_.jpegConfig.userData = userData_.empty() ? nullptr : userData_.data();
    }

    // In a forked child: the parent made the channel (ForkMark).
    bool inherited() const { return made_.inherited(); }

    // Called once by create, before the channel is installed, so an installed channel always
    // starts with a codec.
    bool open() {
        codec_ = jpeg() ? openJpeg(params_.jpegConfig) : openVideo(params_.codecType, params_.videoConfig);
        return codec_ != nullptr;
    }

    // Allowed only from READY or STOPPED. An ERROR state left by a failed reset is refused here.
    nymediaErr start() {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        if (state_ != NYMEDIA_ST_READY && state_ != NYMEDIA_ST_STOPPED) return nymediaER_RSLT_ERR_WRONG_STATE;
        state_ = NYMEDIA_ST_RUNNING;
        return nymediaER_SUCCESS;
    }

    // The wake-up lets every waiting send or receive see that the state is no longer RUNNING;
    // usable then makes it return WRONG_STATE.
    nymediaErr stop() {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        if (state_ != NYMEDIA_ST_RUNNING) return nymediaER_RSLT_ERR_WRONG_STATE;
        state_ = NYMEDIA_ST_STOPPED;
        cv_.notify_all();
        return nymediaER_SUCCESS;
    }

    // Drops the coded pictures not received and starts a new stream with a
    // fresh encoder; streams handed out stay valid.
    nymediaErr reset() {
        // Accepted in any state that is not closed. The counter restarts at 0, so the old pts map
        // must go with it. handed_ and scaler_ are kept.
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        pending_.clear();
        ptsOf_.clear();
        counter_ = 0;
        eosSent_ = false;
        codec_ = jpeg() ? openJpeg(params_.jpegConfig) : openVideo(params_.codecType, params_.videoConfig);
        cv_.notify_all();
        // Since start refuses ERROR and sending needs RUNNING, a null codec_ is never reached by
        // send.
        if (!codec_) {
            state_ = NYMEDIA_ST_ERROR;
            return nymediaER_RSLT_ERR_CODEC;
        }
        return nymediaER_SUCCESS;
    }

    // Destruction: closes the channel (every call from then on answers
    // 402002), wakes every waiting caller and frees its codec and streams.
    void shutdown() {
        // After this, usable answers BAD_CHANNEL for every call that still holds a reference to
        // the channel.
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        pending_.clear();
        handed_.clear();
        codec_.reset();
        cv_.notify_all();
    }

    // Encodes the frame before returning. A dataSize of 0 ends the stream, after which send
    // answers WRONG_STATE until reset.
    nymediaErr send(const nymediaFrame& frame, const nymediaEncExtendedParams* ext, uint32_t timeout) {
        std::unique_lock<std::mutex> lock(m_);
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        if (eosSent_) return nymediaER_RSLT_ERR_WRONG_STATE;
        if (frame.dataSize == 0) {
            eosSent_ = true;
            // A null picture flushes the encoder, so every delayed packet lands in pending_ at
            // once, with no wait for room.
            const nymediaErr rc = encode(nullptr);
            cv_.notify_all();
            return rc;
        }
        if (nymediaErr rc = checkFrame(frame); rc != nymediaER_SUCCESS) return rc;
        bool roomy = false;
        {
            const WaitingCall waiting("nymediaSendFrameToEncoder");
            // Waits up to timeout ms (0 means check once) for room in pending_. A close or stop
            // also ends the wait early.
            roomy = cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout), [&] {
                return closed_ || state_ != NYMEDIA_ST_RUNNING || pending_.size() < kMaxPendingStreams;
            });
        }
        // Checked again because the lock was released during the wait.
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        if (!roomy) return nymediaER_RSLT_ERR_BUSY;
        AVFrame* picture = nullptr;
        if (nymediaErr rc = fromCallerFrame(frame, codec_->pix_fmt, scaler_, &picture); rc != nymediaER_SUCCESS) {
            return rc;
        }
        // The encoder sees the pts 0, 1, 2…; ptsOf_ maps each back to the caller's pts, so
        // reordered packets still carry the right value.
        picture->pts = counter_++;
        ptsOf_[picture->pts] = frame.pts;
        if (ext != nullptr && ext->forceIDR != 0) picture->pict_type = AV_PICTURE_TYPE_I;
        const nymediaErr rc = encode(picture);
        // The encoder has taken its own reference to the frame during avcodec_send_frame, so this
        // copy can be freed.
        av_frame_free(&picture);
        cv_.notify_all();
        return rc;
    }

    nymediaErr receive(nymediaStream* stream, uint32_t timeout) {
        std::unique_lock<std::mutex> lock(m_);
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        {
            const WaitingCall waiting("nymediaReceiveStreamFromEncoder");
            // Wakes when a unit is queued and fewer than outbuf_ streams are held, when the stream
            // has ended and is drained, or when the channel stops or closes.
            cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout), [&] {
                return closed_ || state_ != NYMEDIA_ST_RUNNING || (!pending_.empty() && handed_.size() < outbuf_) ||
                       (eosSent_ && pending_.empty());
            });
        }
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        // MORE_DATA here means the timeout passed with nothing coded. EOS is returned only after
        // the end-of-stream send and once the queue is empty.
        if (pending_.empty()) return eosSent_ ? nymediaER_RSLT_WARN_EOS : nymediaER_RSLT_WARN_MORE_DATA;
        // The caller holds outbuf_ streams: with outbuf_ 2 and two unreleased, a third receive
        // returns MORE_DATA even though units are waiting.
        if (handed_.size() >= outbuf_) return nymediaER_RSLT_WARN_MORE_DATA;
        Coded coded = std::move(pending_.front());
        pending_.pop_front();
        return handOut(coded, stream);
    }

    // Runs in READY or RUNNING. It encodes outside the lock with its own context and scaler, and
    // only the hand-out takes m_. Its result counts in handed_ but is not limited by outbuf_.
    nymediaErr jpegSync(const nymediaFrame& frame, nymediaStream* stream) {
        if (!jpeg()) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
            if (state_ != NYMEDIA_ST_READY && state_ != NYMEDIA_ST_RUNNING) return nymediaER_RSLT_ERR_WRONG_STATE;
        }
        if (nymediaErr rc = checkFrame(frame); rc != nymediaER_SUCCESS) return rc;
        // An encoder of its own, so the channel's stream is not disturbed.
        CodecPtr ctx = openJpeg(params_.jpegConfig);
        if (!ctx) return nymediaER_RSLT_ERR_CODEC;
        Scaler scaler;
        AVFrame* picture = nullptr;
        if (nymediaErr rc = fromCallerFrame(frame, ctx->pix_fmt, scaler, &picture); rc != nymediaER_SUCCESS) return rc;
        AVPacket* pkt = av_packet_alloc();
        nymediaErr rc = nymediaER_RSLT_ERR_CODEC;
        if (pkt != nullptr && avcodec_send_frame(ctx.get(), picture) >= 0 && avcodec_receive_packet(ctx.get(), pkt) >= 0) {
            Coded coded{std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), frame.pts};
            std::lock_guard<std::mutex> lock(m_);
            // A shutdown may have happened while encoding ran unlocked.
            rc = closed_ ? nymediaER_RSLT_ERR_BAD_CHANNEL : handOut(coded, stream);
        }
        av_packet_free(&pkt);
        av_frame_free(&picture);
        return rc;
    }

    // The stream is found by its buffer address and must carry the same size. A second release of
    // the same stream answers UNKNOWN_STREAM. The wake-up frees a receive that is blocked by
    // outbuf_.
    nymediaErr release(const nymediaStream& stream) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        auto it = handed_.find(stream.data);
        if (it == handed_.end() || it->second.size != stream.size) return nymediaER_RSLT_ERR_UNKNOWN_STREAM;
        handed_.erase(it);
        cv_.notify_all();
        return nymediaER_SUCCESS;
    }

    // The number of streams handed out and not yet released.
    uint32_t live() {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<uint32_t>(handed_.size());
    }

private:
    // A coded unit copied out of its packet, together with the caller's pts.
    struct Coded {
        std::vector<uint8_t> bytes;
        int64_t pts = 0;
    };
    // A host buffer handed to the caller and its length; handed_ keys it by the buffer's address.
    struct Out {
        HostBytes bytes;
        uint32_t size = 0;
    };

    bool jpeg() const { return params_.codecType == NYMEDIA_CODEC_ENC_JPEG; }

    // Closed is checked first, so a shut-down channel answers BAD_CHANNEL whatever its state.
    nymediaErr usable() const {
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        return state_ == NYMEDIA_ST_RUNNING ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_WRONG_STATE;
    }

    nymediaErr checkFrame(const nymediaFrame& frame) const {
        const int64_t format = rawValue(frame.pixelFormat);
        // A JPEG frame must have exactly the channel's size and frame type. A video frame must
        // have the channel's size and any of the three formats videoInput accepts.
        const bool ok = jpeg() ? frame.width == params_.jpegConfig.codingWidth &&
                                     frame.height == params_.jpegConfig.codingHeight &&
                                     format == rawValue(params_.jpegConfig.frameType)
                               : frame.width == params_.videoConfig.width &&
                                     frame.height == params_.videoConfig.height && videoInput(format);
        return ok ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_BAD_PARAMETER;
    }

    // Feeds one picture (null: the end) and queues every packet it yields.
    nymediaErr encode(const AVFrame* picture) {
        // Runs under m_. It drains every packet available now, using one packet that is
        // unreferenced after each copy.
        if (avcodec_send_frame(codec_.get(), picture) < 0) return nymediaER_RSLT_ERR_CODEC;
        const PacketPtr pkt(av_packet_alloc());
        if (!pkt) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        int r = 0;
        while ((r = avcodec_receive_packet(codec_.get(), pkt.get())) == 0) {
            // A packet whose pts is not in the map keeps the encoder's own pts.
            int64_t pts = pkt->pts;
            auto it = ptsOf_.find(pkt->pts);
            if (it != ptsOf_.end()) {
                pts = it->second;
                ptsOf_.erase(it);
            }
            pending_.push_back(Coded{std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pts});
            av_packet_unref(pkt.get());
        }
        // EAGAIN means the encoder wants more input, and EOF means a flush is fully drained; both
        // are success.
        return (r == AVERROR(EAGAIN) || r == AVERROR_EOF) ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_CODEC;
    }

    // Copies into a new host buffer so the caller's bytes outlive the queued unit. The stream gets
    // the pointer, size, pts and 0.
    nymediaErr handOut(const Coded& coded, nymediaStream* stream) {
        Out out;
        out.size = static_cast<uint32_t>(coded.bytes.size());
        out.bytes = allocHost(out.size);
        if (!out.bytes) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        std::memcpy(out.bytes.get(), coded.bytes.data(), out.size);
        *stream = nymediaStream{out.bytes.get(), out.size, coded.pts, 0};
        // The key is taken before out is moved into the map.
        uint8_t* key = out.bytes.get();
        handed_.emplace(key, std::move(out));
        return nymediaER_SUCCESS;
    }

    nymediaEncChannelParameters params_;
    std::vector<uint8_t> userData_;
    // The most streams the caller may hold at once.
    const uint32_t outbuf_;
    // Records the process that made the channel, for inherited().
    const ForkMark made_;

    std::mutex m_;
    std::condition_variable cv_;
    // READY, RUNNING and STOPPED move through start and stop; ERROR follows a failed reset.
    nymediaState state_ = NYMEDIA_ST_READY;
    bool closed_ = false;
    bool eosSent_ = false;
    CodecPtr codec_;
    Scaler scaler_;
    std::deque<Coded> pending_;
    std::map<const uint8_t*, Out> handed_;
    std::map<int64_t, int64_t> ptsOf_;  // the encoder's pts -> the caller's pts
    // The next encoder pts; reset sets it back to 0.
    int64_t counter_ = 0;
};

// A channel the parent made is kept untouched in a forked child. Otherwise the channel is shut
// down, and calls still holding a reference keep the object alive until they return.
void endEncoder(std::shared_ptr<EncoderChannel> ch) {
    if (ch->inherited()) {
        keepInherited(std::move(ch));
        return;
    }
    ch->shutdown();
}
uint32_t liveStreams(EncoderChannel& ch) { return ch.live(); }

}  // namespace nymedia_impl

using namespace nymedia_impl;

namespace {

// Runs `body` on the encoder channel, or answers for a missing one; in a
// forked child, answers `inherited` for a channel the parent made, touching
// nothing of it.
template <class F>
nymediaErr withEncoder(uint32_t channel, F&& body, nymediaErr inherited = nymediaER_RSLT_ERR_BAD_CHANNEL) {
    // The shared reference keeps the channel alive for the whole body, even if it is destroyed
    // meanwhile.
    std::shared_ptr<EncoderChannel> ch = encoder(channel);
    if (!ch) return nymediaER_RSLT_ERR_BAD_CHANNEL;
    if (ch->inherited()) return inherited;
    heldHere();
    return body(*ch);
}

}  // namespace

extern "C" {

nymediaErr nymediaCreateEncoderChannel(const nymediaEncChannelParameters* params, uint32_t channel) {
    return guarded("nymediaCreateEncoderChannel", Needs::Init, {arg(params), arg(channel)},
                   {capture(NYMEDIA_SIM_ENC_PARAMS, params)}, [&]() -> nymediaErr {
                       // The checks run in this order, which decides the error returned: null,
                       // channel range, taken, codec, outbufNum, then the configuration.
                       if (params == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
                       if (channel >= kChannels) return nymediaER_RSLT_ERR_BAD_CHANNEL;
                       if (encoder(channel)) return nymediaER_RSLT_ERR_CHANNEL_TAKEN;
                       const int64_t codec = rawValue(params->codecType);
                       if (codec != NYMEDIA_CODEC_ENC_JPEG && codec != NYMEDIA_CODEC_ENC_H264 &&
                           codec != NYMEDIA_CODEC_ENC_HEVC) {
                           return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       }
                       if (params->outbufNum > NYMEDIA_ENC_MAX_OUTBUF_NUM) return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       const nymediaErr rc = codec == NYMEDIA_CODEC_ENC_JPEG
                                                 ? checkJpeg(params->jpegConfig)
                                                 : checkVideo(codec, params->videoConfig);
                       if (rc != nymediaER_SUCCESS) return rc;
                       // An outbufNum of 0 means NYMEDIA_ENC_MAX_STRM_BUF_NUM.
                       const uint32_t outbuf = params->outbufNum == 0 ? NYMEDIA_ENC_MAX_STRM_BUF_NUM : params->outbufNum;
                       auto ch = std::make_shared<EncoderChannel>(*params, outbuf);
                       if (!ch->open()) return nymediaER_RSLT_ERR_CODEC;
                       heldHere();
                       // The install can still fail, for example when another create fills the
                       // slot first or the library is uninitialised. The channel is then shut
                       // down.
                       const nymediaErr installed = installEncoder(channel, ch);
                       if (installed != nymediaER_SUCCESS) ch->shutdown();
                       return installed;
                   });
}

nymediaErr nymediaDestroyEncoderChannel(uint32_t channel) {
    return guarded("nymediaDestroyEncoderChannel", Needs::Init, {arg(channel)}, {}, [&]() -> nymediaErr {
        // Taken out of the table first, so later lookups fail, while calls already inside find the
        // channel closed.
        std::shared_ptr<EncoderChannel> ch = removeEncoder(channel);
        if (!ch) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        endEncoder(std::move(ch));
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaStartEncoder(uint32_t channel) {
    return guarded("nymediaStartEncoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withEncoder(channel, [](EncoderChannel& ch) { return ch.start(); }); });
}

nymediaErr nymediaResetEncoder(uint32_t channel) {
    // reset has no state check of its own, so it works on a stopped channel too.
    return guarded("nymediaResetEncoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withEncoder(channel, [](EncoderChannel& ch) { return ch.reset(); }); });
}

nymediaErr nymediaStopEncoder(uint32_t channel) {
    return guarded("nymediaStopEncoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withEncoder(channel, [](EncoderChannel& ch) { return ch.stop(); }); });
}

nymediaErr nymediaSendFrameToEncoder(uint32_t channel, const nymediaFrame* frame, const nymediaEncExtendedParams* params,
                                     uint32_t timeout) {
    return guarded("nymediaSendFrameToEncoder", Needs::Init, {arg(channel), arg(frame), arg(params), arg(timeout)},
                   {capture(NYMEDIA_SIM_FRAME, frame), capture(NYMEDIA_SIM_EXTENDED_PARAMS, params)}, [&] {
                       // A null frame is answered before the channel is looked up.
                       if (frame == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withEncoder(channel,
                                          [&](EncoderChannel& ch) { return ch.send(*frame, params, timeout); });
                   });
}

nymediaErr nymediaReceiveStreamFromEncoder(uint32_t channel, nymediaStream* stream, uint32_t timeout) {
    return guarded("nymediaReceiveStreamFromEncoder", Needs::Init, {arg(channel), arg(stream), arg(timeout)},
                   {capture(NYMEDIA_SIM_STREAM, stream)}, [&] {
                       if (stream == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withEncoder(channel, [&](EncoderChannel& ch) { return ch.receive(stream, timeout); });
                   });
}

nymediaErr nymediaJpegSyncEncoder(uint32_t channel, const nymediaFrame* frame, nymediaStream* stream,
                                  const nymediaEncExtendedParams* params, uint32_t timeout) {
    return guarded("nymediaJpegSyncEncoder", Needs::Init,
                   {arg(channel), arg(frame), arg(stream), arg(params), arg(timeout)},
                   {capture(NYMEDIA_SIM_FRAME, frame), capture(NYMEDIA_SIM_STREAM, stream),
                    capture(NYMEDIA_SIM_EXTENDED_PARAMS, params)},
                   [&] {
                       if (frame == nullptr || stream == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withEncoder(channel, [&](EncoderChannel& ch) { return ch.jpegSync(*frame, stream); });
                   });
}

nymediaErr nymediaEncReleaseStream(uint32_t channel, const nymediaStream* stream, uint32_t timeout) {
    return guarded("nymediaEncReleaseStream", Needs::Init, {arg(channel), arg(stream), arg(timeout)},
                   {capture(NYMEDIA_SIM_STREAM, stream)}, [&] {
                       if (stream == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       // In a child the parent's stream stays the parent's.
                       return withEncoder(
                           channel, [&](EncoderChannel& ch) { return ch.release(*stream); }, nymediaER_SUCCESS);
                   });
}

}  // extern "C"
