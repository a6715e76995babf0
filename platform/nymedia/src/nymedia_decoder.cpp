// nymedia_decoder.cpp - decoder channels: a worker thread per channel (made
// at its first start) parses the stream bytes sent while the channel runs
// and decodes them with libavcodec; receive hands the pictures out as device
// frames in shared DDR or as host frames.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "nybase.h"
#include "nydevrt.h"
#include "nymedia_bitstream.h"
#include "nymedia_internal.h"
#include "nymedia_picture.h"

namespace nymedia_impl {
namespace {

constexpr size_t kMaxQueuedInputs = 1024;
constexpr uint64_t kMaxQueuedBytes = 64ull << 20;
constexpr size_t kMaxProbeBytes = 1u << 20;

template <class E>
int64_t rawValue(const E& e) {
    std::underlying_type_t<E> v{};
    std::memcpy(&v, &e, sizeof v);
    return static_cast<int64_t>(v);
}

bool decoderFormat(int64_t f) {
    return f == NYMEDIA_PIX_FMT_NV12 || f == NYMEDIA_PIX_FMT_NV21 || f == NYMEDIA_PIX_FMT_YUV420P ||
           f == NYMEDIA_PIX_FMT_GRAY8 || f == NYMEDIA_PIX_FMT_RGB24 || f == NYMEDIA_PIX_FMT_BGR24;
}

// What the decoder makes of a codec type; AV_CODEC_ID_NONE for the encoder
// types and unknown values.
AVCodecID decoderCodec(int64_t codec) {
    switch (codec) {
        case NYMEDIA_CODEC_DEC_JPEG: return AV_CODEC_ID_MJPEG;
        case NYMEDIA_CODEC_DEC_H264: return AV_CODEC_ID_H264;
        case NYMEDIA_CODEC_DEC_HEVC: return AV_CODEC_ID_HEVC;
        default: return AV_CODEC_ID_NONE;
    }
}

using Clock = std::chrono::steady_clock;
Clock::time_point deadline(uint32_t timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

// A reset of the device releases every block of it, the frames' too, and the
// card may hand the addresses out again at once. The card tells the device's
// epoch, which every reset raises: a device frame is held with the epoch it
// was had in (the same before and after its allocation, else unknown) and
// freed only while that is still the device's.
constexpr uint64_t kNoEpoch = ~0ull;

uint64_t deviceEpoch(uint32_t device) {
    uint64_t epoch = 0;
    return nydevrt_device_epoch(device, &epoch) == NYDEVRT_SUCCESS ? epoch : kNoEpoch;
}

bool heldSince(uint32_t device, uint64_t epoch) { return epoch != kNoEpoch && deviceEpoch(device) == epoch; }

// `getBuffer`, if any, with `opaque`: the codec's picture buffers are had
// through it.
CodecPtr openDecoder(AVCodecID id, int64_t decodeMode, int (*getBuffer)(AVCodecContext*, AVFrame*, int) = nullptr,
                     void* opaque = nullptr) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return nullptr;
    CodecPtr ctx = newCodecContext(codec);
    if (!ctx) return nullptr;
    if (getBuffer != nullptr) {
        ctx->get_buffer2 = getBuffer;
        ctx->opaque = opaque;
    }
    ctx->thread_count = 1;  // one worker thread per channel
    // H.264's output order is chosen per sequence (chooseOutputOrder).
    if (decodeMode == NYMEDIA_DEC_INTRA_ONLY) ctx->skip_frame = AVDISCARD_NONINTRA;
    if (decodeMode == NYMEDIA_DEC_SKIP_NONREF) ctx->skip_frame = AVDISCARD_NONREF;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

}  // namespace

class DecoderChannel {
public:
    DecoderChannel(const nymediaDecChannelParameters& params, uint32_t channel, uint32_t device, int32_t die)
        : params_(params), channel_(channel), device_(device), die_(die) {}
    ~DecoderChannel() { av_parser_close(parser_); }

    // In a forked child: the parent made the channel (ForkMark).
    bool inherited() const { return made_.inherited(); }

    bool open() {
        codec_ = openDecoder(decoderCodec(params_.codecType), rawValue(params_.decodeMode), &DecoderChannel::getBuffer,
                             this);
        parser_ = codec_ ? av_parser_init(codec_->codec_id) : nullptr;
        return codec_ && parser_;
    }

    // The control calls (start, stop, reset) and shutdown take ctl_ first, one
    // at a time; shutdown closes the channel under it, so a control call that
    // finds the channel open keeps it open until it returns.

    // The worker is made at the first start and serves every run of the
    // channel until it is shut down: a stop or a reset makes no thread, and a
    // start that cannot have one answers so with the channel as it was.
    nymediaErr start() {
        std::lock_guard<std::mutex> ctl(ctl_);
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        if (state_ != NYMEDIA_ST_READY && state_ != NYMEDIA_ST_STOPPED) return nymediaER_RSLT_ERR_WRONG_STATE;
        if (!worker_.joinable()) {
            if (nymediaErr rc = startThread(worker_, [this] { serve(); }); rc != nymediaER_SUCCESS) return rc;
        }
        beginRun();
        return nymediaER_SUCCESS;
    }

    nymediaErr stop() {
        std::lock_guard<std::mutex> ctl(ctl_);
        {
            std::lock_guard<std::mutex> lock(m_);
            if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
            if (state_ != NYMEDIA_ST_RUNNING) return nymediaER_RSLT_ERR_WRONG_STATE;
        }
        endRun(NYMEDIA_ST_STOPPED);
        return nymediaER_SUCCESS;
    }

    nymediaErr reset() {
        std::lock_guard<std::mutex> ctl(ctl_);
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
            running = state_ == NYMEDIA_ST_RUNNING;
        }
        if (running) endRun(NYMEDIA_ST_STOPPED);
        // No run: the codec and the parse state are ours.
        avcodec_flush_buffers(codec_.get());
        av_parser_close(parser_);
        parser_ = av_parser_init(codec_->codec_id);
        current_.clear();
        currentSize_ = 0;
        currentPos_ = 0;
        parsedBytes_ = 0;
        streamBytes_ = 0;
        ptsMap_.clear();
        parserFlushed_ = false;
        draining_ = false;
        pictureEnds_ = false;
        reorderable_ = false;
        jpegStructure_.reset();
        pictureHalves_ = 0;
        sentHalves_ = 0;
        delivered_ = 0;
        bufferLost_ = false;
        std::lock_guard<std::mutex> lock(m_);
        dropped_ += static_cast<uint32_t>(ready_.size());
        ready_.clear();
        inputs_.clear();
        queuedBytes_ = 0;
        eosSent_ = eosReached_ = false;
        runError_ = nymediaER_SUCCESS;
        probe_.clear();
        sequence_.reset();
        jpeg_.reset();
        if (parser_ == nullptr) {
            state_ = NYMEDIA_ST_ERROR;
            return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        }
        if (running) beginRun();
        return nymediaER_SUCCESS;
    }

    // Destruction: closes the channel (every call from then on answers
    // 402002), wakes every waiting caller, ends the worker and frees every
    // frame of the channel.
    void shutdown() {
        std::lock_guard<std::mutex> ctl(ctl_);
        {
            std::lock_guard<std::mutex> lock(m_);
            closed_ = true;
        }
        endRun(NYMEDIA_ST_NONE);
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            cv_.notify_all();
            for (auto& [id, held] : held_) freeDevice(held);
            held_.clear();
            ready_.clear();
            inputs_.clear();
        }
        if (worker_.joinable()) worker_.join();
    }

    nymediaErr send(const nymediaStream* stream, uint32_t timeout) {
        if (stream != nullptr && stream->size > 0) {
            if (stream->data == nullptr || stream->size > NYMEDIA_DEC_MAX_STREAM_BUFFER_SIZE) {
                return nymediaER_RSLT_ERR_BAD_PARAMETER;
            }
        }
        Input in;
        if (stream != nullptr && stream->size > 0) {
            // FFmpeg's parsers read a little past the bytes they are given.
            in.bytes.resize(size_t{stream->size} + AV_INPUT_BUFFER_PADDING_SIZE);
            std::memcpy(in.bytes.data(), stream->data, stream->size);
            in.size = stream->size;
            in.pts = stream->pts;
        }
        std::unique_lock<std::mutex> lock(m_);
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        if (runError_ != nymediaER_SUCCESS) return runError_;
        if (eosSent_) return nymediaER_RSLT_ERR_WRONG_STATE;
        if (in.size == 0) {
            eosSent_ = true;
            parseProbe(true);
            cv_.notify_all();
            return nymediaER_SUCCESS;
        }
        const auto roomy = [&] {
            return closed_ || state_ != NYMEDIA_ST_RUNNING || runError_ != nymediaER_SUCCESS ||
                   (inputs_.size() < kMaxQueuedInputs && queuedBytes_ + in.size <= kMaxQueuedBytes) ||
                   inputs_.empty();
        };
        bool room = false;
        {
            const WaitingCall waiting("nymediaSendStreamToDecoder");
            room = cv_.wait_until(lock, deadline(timeout), roomy);
        }
        if (!room) return nymediaER_RSLT_ERR_BUSY;
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        if (runError_ != nymediaER_SUCCESS) return runError_;
        probeHeaders(in.bytes.data(), in.size);
        queuedBytes_ += in.size;
        inputs_.push_back(std::move(in));
        cv_.notify_all();
        return nymediaER_SUCCESS;
    }

    nymediaErr receive(nymediaFrame* frame, const nymediaDecOutputOptions* options, uint32_t timeout) {
        const int64_t memoryType = options == nullptr ? int64_t{NYMEDIA_MEM_DEVICE} : rawValue(options->memoryType);
        if (memoryType != NYMEDIA_MEM_DEVICE && memoryType != NYMEDIA_MEM_HOST) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        std::unique_lock<std::mutex> lock(m_);
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        {
            const WaitingCall waiting("nymediaReceiveFrameFromDecoder");
            cv_.wait_until(lock, deadline(timeout), [&] {
                return closed_ || state_ != NYMEDIA_ST_RUNNING || !ready_.empty() || eosReached_ ||
                       runError_ != nymediaER_SUCCESS;
            });
        }
        if (nymediaErr rc = usable(); rc != nymediaER_SUCCESS) return rc;
        if (ready_.empty()) {
            // A run that failed gave every picture it decoded before.
            if (runError_ != nymediaER_SUCCESS) return runError_;
            return eosReached_ ? nymediaER_RSLT_WARN_EOS : nymediaER_RSLT_WARN_MORE_DATA;
        }
        // The picture leaves the queue only once it was handed out.
        const nymediaErr rc = handOut(ready_.front(), static_cast<nymediaMemoryType>(memoryType), frame);
        if (rc == nymediaER_SUCCESS) {
            ready_.pop_front();
            cv_.notify_all();
        }
        return rc;
    }

    nymediaErr jpegSync(const nymediaStream& stream, nymediaFrame* frame) {
        if (params_.codecType != NYMEDIA_CODEC_DEC_JPEG) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        if (stream.data == nullptr || stream.size == 0) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
            if (state_ != NYMEDIA_ST_READY && state_ != NYMEDIA_ST_RUNNING) return nymediaER_RSLT_ERR_WRONG_STATE;
            if (room() == 0) return nymediaER_RSLT_ERR_BUSY;
        }
        // A codec of its own, so a running worker is not disturbed.
        CodecPtr ctx = openDecoder(AV_CODEC_ID_MJPEG, NYMEDIA_DEC_NORMAL);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* picture = av_frame_alloc();
        nymediaErr rc = nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        if (ctx && pkt && picture) {
            pkt->data = stream.data;
            pkt->size = static_cast<int>(std::min<uint32_t>(stream.size, INT32_MAX));
            rc = nymediaER_RSLT_ERR_CODEC;
            if (avcodec_send_packet(ctx.get(), pkt) >= 0 && avcodec_send_packet(ctx.get(), nullptr) >= 0 &&
                avcodec_receive_frame(ctx.get(), picture) >= 0) {
                Scaler scaler;
                Decoded d;
                d.pts = stream.pts;
                d.type = NYMEDIA_FRM_I;
                rc = toHostPicture(picture, params_.pixelFormat, pitchAlignment(), scaler, &d.picture);
                if (rc == nymediaER_SUCCESS) {
                    std::lock_guard<std::mutex> lock(m_);
                    rc = closed_ ? nymediaER_RSLT_ERR_BAD_CHANNEL : handOut(d, NYMEDIA_MEM_DEVICE, frame);
                }
            }
        }
        av_frame_free(&picture);
        av_packet_free(&pkt);
        return rc;
    }

    nymediaErr transfer(nymediaFrame* frame) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        Held* held = find(*frame);
        if (held == nullptr) return nymediaER_RSLT_ERR_UNKNOWN_FRAME;
        const uint64_t size = held->layout.size;
        if (!held->host) {
            held->host = allocHost(size);
            if (!held->host) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        }
        if (held->ddr != 0 && nydevrt_memcpy(device_, held->host.get(), size, held->ddr, kDdr2Host) != NYDEVRT_SUCCESS) {
            return nymediaER_RSLT_ERR_DEVICE;
        }
        nymediaFrame out = held->record;
        for (uint32_t p = 0; p < held->layout.planes; ++p) out.data[p] = held->host.get() + held->layout.offset[p];
        out.memoryType = NYMEDIA_MEM_HOST;
        *frame = out;
        return nymediaER_SUCCESS;
    }

    nymediaErr release(const nymediaFrame& frame) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        Held* held = find(frame);
        if (held == nullptr) return nymediaER_RSLT_ERR_UNKNOWN_FRAME;
        freeDevice(*held);
        held_.erase(held->id);
        cv_.notify_all();
        return nymediaER_SUCCESS;
    }

    nymediaErr streamInfo(nymediaDecStreamInfo* info) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        uint32_t width = 0, height = 0, fps = 0;
        if (sequence_) {
            width = sequence_->cropWidth;
            height = sequence_->cropHeight;
            if (sequence_->fpsDen != 0) {
                fps = static_cast<uint32_t>(std::lround(double(sequence_->fpsNum) / sequence_->fpsDen));
            }
        } else if (jpeg_) {
            width = jpeg_->width;
            height = jpeg_->height;
        } else {
            return nymediaER_RSLT_WARN_MORE_DATA;
        }
        PlaneLayout layout;
        if (!layoutFor(params_.pixelFormat, width, height, pitchAlignment(), &layout)) {
            return nymediaER_RSLT_ERR_BAD_PARAMETER;
        }
        *info = nymediaDecStreamInfo{width, height, fps, static_cast<uint32_t>(std::min<uint64_t>(layout.size, UINT32_MAX))};
        return nymediaER_SUCCESS;
    }

    nymediaErr status(nymediaDecStatus* out) {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        nymediaDecStatus s{};
        s.state = state_;
        s.hardwareID = nymediaHardwareID{die_, static_cast<int32_t>(channel_)};
        s.result = lastError_;
        s.runningFrames = static_cast<uint32_t>(held_.size());
        s.reorderedFrames = reordered_;
        s.bufferedFrames = static_cast<uint32_t>(ready_.size());
        s.droppedFrames = dropped_;
        *out = s;
        return nymediaER_SUCCESS;
    }

    uint32_t live() {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<uint32_t>(held_.size());
    }

    bool waitIdle(uint32_t timeout) {
        std::unique_lock<std::mutex> lock(m_);
        const auto idle = [&] { return eosReached_ || (starving_ && inputs_.empty() && !eosSent_); };
        cv_.wait_until(lock, deadline(timeout), [&] {
            return closed_ || state_ != NYMEDIA_ST_RUNNING || runError_ != nymediaER_SUCCESS || idle();
        });
        return !closed_ && state_ == NYMEDIA_ST_RUNNING && idle();
    }

private:
    struct Input {
        std::vector<uint8_t> bytes;  // size bytes, then zero padding
        size_t size = 0;
        int64_t pts = 0;
    };
    struct Decoded {
        HostPicture picture;
        int64_t pts = 0;
        nymediaFrameType type = NYMEDIA_FRM_I;
    };
    struct Held {
        uint64_t id = 0;
        nymediaFrame record{};
        PlaneLayout layout;
        uint64_t ddr = 0;   // device copy (0: a host frame)
        uint64_t epoch = kNoEpoch;  // the device's epoch the device copy was had in
        HostBytes host;     // host frame, or the host copy made by a transfer
    };
    enum class Next { Packet, End, Stop, Failed };  // Failed: no parser could be had

    // ---- with m_ held ----

    nymediaErr usable() const {
        if (closed_) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        return state_ == NYMEDIA_ST_RUNNING ? nymediaER_SUCCESS : nymediaER_RSLT_ERR_WRONG_STATE;
    }

    uint64_t room() const {
        const uint64_t limit = NYMEDIA_DEC_BASE_FRAME_NUM + uint64_t{params_.extraBufferNumber};
        const uint64_t used = ready_.size() + held_.size();
        return used >= limit ? 0 : limit - used;
    }

    Held* find(const nymediaFrame& frame) {
        const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frame.privateData));
        auto it = held_.find(id);
        if (it == held_.end() || it->second.record.busAddress[0] != frame.busAddress[0]) return nullptr;
        return &it->second;
    }

    // A frame a reset of the device released is not freed: its address may be
    // another owner's by now.
    void freeDevice(Held& held) {
        if (held.ddr != 0 && heldSince(device_, held.epoch)) nydevrt_free_ddr_share(device_, held.ddr);
        held.ddr = 0;
    }

    // Hands `d` out as a frame; its picture bytes are taken only on success.
    nymediaErr handOut(Decoded& d, nymediaMemoryType memoryType, nymediaFrame* frame) {
        Held held;
        held.id = nextIdentity();
        held.layout = d.picture.layout;
        const PlaneLayout& l = held.layout;
        nymediaFrame& r = held.record;
        if (memoryType == NYMEDIA_MEM_DEVICE) {
            uint64_t address = 0;
            const uint64_t before = deviceEpoch(device_);
            if (nydevrt_malloc_ddr_share(device_, 0, l.size, &address) != NYDEVRT_SUCCESS) {
                return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            }
            held.epoch = deviceEpoch(device_) == before ? before : kNoEpoch;
            // A copy fails where a reset came since the allocation.
            if (nydevrt_memcpy(device_, d.picture.bytes.get(), l.size, address, kHost2Ddr) != NYDEVRT_SUCCESS) {
                if (heldSince(device_, held.epoch)) nydevrt_free_ddr_share(device_, address);
                return nymediaER_RSLT_ERR_DEVICE;
            }
            held.ddr = address;
            for (uint32_t p = 0; p < l.planes; ++p) r.busAddress[p] = address + l.offset[p];
        } else {
            held.host = std::move(d.picture.bytes);
            for (uint32_t p = 0; p < l.planes; ++p) r.data[p] = held.host.get() + l.offset[p];
        }
        for (uint32_t p = 0; p < l.planes; ++p) r.stride[p] = l.stride[p];
        r.dataSize = static_cast<uint32_t>(std::min<uint64_t>(l.size, UINT32_MAX));
        r.width = d.picture.width;
        r.height = d.picture.height;
        r.pts = d.pts;
        r.memoryType = memoryType;
        r.field = NYMEDIA_FLD_FRAME;
        r.pixelFormat = params_.pixelFormat;
        r.frameType = d.type;
        r.cropInfo = nymediaFrame::CropInfo{0, r.width, r.height, 0, 0};
        r.privateData = reinterpret_cast<void*>(static_cast<uintptr_t>(held.id));
        *frame = r;
        const uint64_t id = held.id;
        held_.emplace(id, std::move(held));
        return nymediaER_SUCCESS;
    }

    // Keeps the first bytes sent until the stream's headers parse.
    void probeHeaders(const uint8_t* data, size_t size) {
        if (sequence_ || jpeg_) return;
        if (probe_.size() < kMaxProbeBytes) {
            probe_.insert(probe_.end(), data, data + std::min(size, kMaxProbeBytes - probe_.size()));
        }
        parseProbe(false);
    }

    // Parses the headers from the bytes kept; `complete`: no more come.
    void parseProbe(bool complete) {
        if (sequence_ || jpeg_) return;
        if (params_.codecType == NYMEDIA_CODEC_DEC_JPEG) {
            jpeg_ = parseJpegHeader(probe_.data(), probe_.size());
        } else {
            sequence_ = parseFirstSps(probe_.data(), probe_.size(), params_.codecType == NYMEDIA_CODEC_DEC_HEVC,
                                      complete || probe_.size() >= kMaxProbeBytes);
        }
        if (sequence_ || jpeg_) probe_ = std::vector<uint8_t>();
    }

    // Starts a run of the worker (with m_ held).
    void beginRun() {
        stopRequested_ = false;
        runs_ = true;
        state_ = NYMEDIA_ST_RUNNING;
        cv_.notify_all();
    }

    // Ends the run, if any, once the worker is back waiting for the next;
    // `after` becomes the state (NONE keeps it).
    void endRun(nymediaState after) {
        std::unique_lock<std::mutex> lock(m_);
        if (state_ == NYMEDIA_ST_RUNNING) state_ = NYMEDIA_ST_STOPPING;
        stopRequested_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !runs_; });
        if (after != NYMEDIA_ST_NONE) state_ = after;
        cv_.notify_all();
    }

    // ---- the worker ----

    // The worker thread: one run after another, until the channel is shut
    // down. A run that fails (memory that cannot be had, on this thread or in
    // the codec) ends with its status as the channel's run error: the
    // pictures decoded before it are still received, then every receive and
    // send answers it until a reset starts the stream anew.
    void serve() {
        for (;;) {
            bool failed = false;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return runs_ || quit_; });
                if (quit_) return;
                failed = runError_ != nymediaER_SUCCESS;
            }
            nymediaErr rc = nymediaER_SUCCESS;
            if (!failed) {
                try {
                    rc = run();
                } catch (const std::bad_alloc&) {
                    rc = nymediaER_RSLT_ERR_OUT_OF_MEMORY;
                } catch (...) {
                    rc = nymediaER_RSLT_ERR_CODEC;
                }
            }
            std::lock_guard<std::mutex> lock(m_);
            if (rc != nymediaER_SUCCESS) lastError_ = runError_ = rc;
            runs_ = false;
            cv_.notify_all();
        }
    }

    // One run, until a stop (0) or a failure that ends it (its status). The
    // codec's own memory failures end it too: what it decodes after one
    // cannot be trusted (a picture it dropped is another's reference).
    nymediaErr run() {
        const PacketPtr pkt(av_packet_alloc());
        const FramePtr picture(av_frame_alloc());
        if (!pkt || !picture || parser_ == nullptr) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stopRequested_ || room() > 0; });
                if (stopRequested_) return nymediaER_SUCCESS;
            }
            int r = avcodec_receive_frame(codec_.get(), picture.get());
            if (codecShort()) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            if (r == 0) {
                deliver(picture.get());
                continue;
            }
            if (r == AVERROR(ENOMEM)) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            if (r == AVERROR_EOF || (draining_ && r != 0)) {
                const uint64_t lost = lostPictures();
                std::unique_lock<std::mutex> lock(m_);
                dropped_ += static_cast<uint32_t>(std::min<uint64_t>(lost, UINT32_MAX - dropped_));
                if (lost > 0 && lastError_ == 0) lastError_ = nymediaER_RSLT_ERR_CODEC;
                eosReached_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return stopRequested_; });
                return nymediaER_SUCCESS;
            }
            if (r != AVERROR(EAGAIN)) noteFailure(nymediaER_RSLT_ERR_CODEC);
            const Next next = nextPacket(pkt.get());
            if (next == Next::Stop) return nymediaER_SUCCESS;
            if (next == Next::Failed) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            if (next == Next::End) {
                // Every byte sent went through the parser into a packet; one
                // it lost (it could not have memory to keep it) took its
                // pictures with it.
                if (parsedBytes_ != streamBytes_) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
                draining_ = true;
                avcodec_send_packet(codec_.get(), nullptr);
                if (codecShort()) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
                continue;
            }
            if (params_.codecType == NYMEDIA_CODEC_DEC_H264) chooseOutputOrder(pkt.get());
            const int sent = avcodec_send_packet(codec_.get(), pkt.get());
            av_packet_unref(pkt.get());
            if (sent == AVERROR(ENOMEM) || codecShort()) return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            if (sent < 0) {
                noteFailure(nymediaER_RSLT_ERR_CODEC);
            } else {
                sentHalves_ += pictureHalves_;
            }
        }
    }

    // The codec's picture buffers, had on the worker during a codec call:
    // FFmpeg's own, and a failure to have one noted, since the codec may go
    // on without saying so.
    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
        const int rc = avcodec_default_get_buffer2(ctx, frame, flags);
        if (rc == AVERROR(ENOMEM)) static_cast<DecoderChannel*>(ctx->opaque)->bufferLost_ = true;
        return rc;
    }

    // Whether a picture buffer could not be had since the last look.
    bool codecShort() { return std::exchange(bufferLost_, false); }

    // Pictures of a fully decoded video stream that the codec never gave
    // back. The skip modes leave pictures out on purpose; a JPEG packet is
    // whatever the parser cut.
    uint64_t lostPictures() const {
        if (params_.codecType == NYMEDIA_CODEC_DEC_JPEG || rawValue(params_.decodeMode) != NYMEDIA_DEC_NORMAL) return 0;
        const uint64_t expected = (sentHalves_ + 1) / 2;  // an unpaired field comes out as a picture
        return expected > delivered_ ? expected - delivered_ : 0;
    }

    // Queues the codec's picture; one that cannot be converted or queued
    // (memory that cannot be had) is dropped, counted and its failure kept as
    // the last error, and the stream goes on.
    void deliver(AVFrame* picture) {
        ++delivered_;
        Decoded d;
        d.pts = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
        d.type = frameTypeOf(picture);
        nymediaErr rc = toHostPicture(picture, params_.pixelFormat, pitchAlignment(), scaler_, &d.picture);
        const uint32_t reordered = static_cast<uint32_t>(std::max(codec_->has_b_frames, 0));
        av_frame_unref(picture);
        std::lock_guard<std::mutex> lock(m_);
        reordered_ = reordered;
        if (rc == nymediaER_SUCCESS) {
            try {
                ready_.push_back(std::move(d));
                cv_.notify_all();
                return;
            } catch (const std::bad_alloc&) {
                rc = nymediaER_RSLT_ERR_OUT_OF_MEMORY;
            }
        }
        ++dropped_;
        lastError_ = rc;
    }

    // FFmpeg holds pictures back for reordering as deep as the stream's VUI
    // says or, under strict compliance, as deep as the level's DPB allows;
    // without either it guesses from the order counts it sees and drops the
    // pictures it guessed wrong. Strict compliance is read at each output
    // selection, so it is chosen from the sequence parameter sets before the
    // codec sees a picture that uses them: on while a sequence may reorder,
    // off for sequences whose output order is their decode order (POC type
    // 2). The intra-only mode decodes only intra pictures, which come in
    // output order: the codec is told so (a VUI restriction of depth 0 in
    // every set), so each comes out as soon as it is decoded, instead of
    // after the signalled depth or the guessed one counted in intra pictures.
    void chooseOutputOrder(AVPacket* pkt) {
        const size_t size = static_cast<size_t>(pkt->size);
        for (const SequenceInfo& s : h264SequenceSets(pkt->data, size)) reorderable_ = reorderable_ || s.pocType != 2;
        const bool intraOnly = rawValue(params_.decodeMode) == NYMEDIA_DEC_INTRA_ONLY;
        codec_->strict_std_compliance = reorderable_ && !intraOnly ? FF_COMPLIANCE_STRICT : FF_COMPLIANCE_NORMAL;
        if (intraOnly && h264WithoutReordering(pkt->data, size, &rewritten_) &&
            rewritten_.size() <= size_t{INT32_MAX} - AV_INPUT_BUFFER_PADDING_SIZE) {
            const size_t n = rewritten_.size();
            rewritten_.resize(n + AV_INPUT_BUFFER_PADDING_SIZE);  // zeros
            pkt->data = rewritten_.data();
            pkt->size = static_cast<int>(n);
        }
    }

    void noteFailure(nymediaErr rc) {
        std::lock_guard<std::mutex> lock(m_);
        lastError_ = rc;
        ++dropped_;
    }

    // The next packet the parser cuts from the bytes sent, waiting for more
    // bytes as needed.
    Next nextPacket(AVPacket* pkt) {
        for (;;) {
            if (currentPos_ < currentSize_) {
                uint8_t* out = nullptr;
                int outSize = 0;
                const size_t left = std::min<size_t>(currentSize_ - currentPos_, INT32_MAX);
                int used = av_parser_parse2(parser_, codec_.get(), &out, &outSize, current_.data() + currentPos_,
                                            static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                currentPos_ += used < 0 ? left : static_cast<size_t>(used);
                if (outSize > 0) return packet(pkt, out, outSize);
                continue;
            }
            if (pictureEnds_) {
                // FFmpeg's JPEG parser closes a picture only when the next one
                // starts; a send that ends on the end-of-image marker of a
                // picture (not on FF D9 inside one of its segments) closes it.
                pictureEnds_ = false;
                uint8_t* out = nullptr;
                int outSize = 0;
                av_parser_parse2(parser_, codec_.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                flushed_.assign(out, out + std::max(outSize, 0));
                const size_t flushedSize = flushed_.size();
                flushed_.resize(flushedSize + AV_INPUT_BUFFER_PADDING_SIZE);
                av_parser_close(parser_);
                parser_ = av_parser_init(codec_->codec_id);
                if (parser_ == nullptr) return Next::Failed;
                if (flushedSize > 0) return packet(pkt, flushed_.data(), static_cast<int>(flushedSize));
            }
            {
                std::unique_lock<std::mutex> lock(m_);
                starving_ = true;  // every byte sent is parsed and decoded
                cv_.notify_all();
                cv_.wait(lock, [&] { return stopRequested_ || !inputs_.empty() || eosSent_; });
                starving_ = false;
                if (stopRequested_) return Next::Stop;
                if (!inputs_.empty()) {
                    Input in = std::move(inputs_.front());
                    inputs_.pop_front();
                    queuedBytes_ -= in.size;
                    cv_.notify_all();
                    ptsMap_.push_back({streamBytes_, in.pts});
                    streamBytes_ += in.size;
                    current_ = std::move(in.bytes);
                    currentSize_ = in.size;
                    currentPos_ = 0;
                    pictureEnds_ = params_.codecType == NYMEDIA_CODEC_DEC_JPEG &&
                                   jpegStructure_.feed(current_.data(), currentSize_);
                    continue;
                }
            }
            if (!parserFlushed_) {
                parserFlushed_ = true;
                uint8_t* out = nullptr;
                int outSize = 0;
                av_parser_parse2(parser_, codec_.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (outSize > 0) return packet(pkt, out, outSize);
            }
            return Next::End;
        }
    }

    // A packet's pts is the pts of the stream buffer that carried the start
    // of its first picture unit (the packet's first byte for JPEG).
    Next packet(AVPacket* pkt, uint8_t* data, int size) {
        const uint64_t start = parsedBytes_;
        parsedBytes_ += static_cast<uint64_t>(size);
        size_t at = 0;
        if (params_.codecType != NYMEDIA_CODEC_DEC_JPEG) {
            at = firstPictureNal(data, static_cast<size_t>(size), params_.codecType == NYMEDIA_CODEC_DEC_HEVC);
        }
        pictureHalves_ = 0;
        if (at != 0) {
            const bool field = params_.codecType == NYMEDIA_CODEC_DEC_H264 &&
                               (parser_->picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
                                parser_->picture_structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD);
            pictureHalves_ = field ? 1 : 2;
        }
        const uint64_t position = start + at;
        while (ptsMap_.size() > 1 && ptsMap_[1].first <= position) ptsMap_.pop_front();
        pkt->data = data;
        pkt->size = size;
        pkt->pts = ptsMap_.empty() ? AV_NOPTS_VALUE : ptsMap_.front().second;
        return Next::Packet;
    }

    const nymediaDecChannelParameters params_;
    const uint32_t channel_;
    const uint32_t device_;
    const int32_t die_;
    const ForkMark made_;

    std::mutex ctl_;  // serialises start, stop, reset and shutdown
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_; closed_ is set under ctl_ too.
    nymediaState state_ = NYMEDIA_ST_READY;
    bool closed_ = false;
    bool runs_ = false;          // the worker runs (run()), until stopRequested_
    bool stopRequested_ = false;
    bool quit_ = false;          // the worker ends
    std::deque<Input> inputs_;
    uint64_t queuedBytes_ = 0;
    bool eosSent_ = false;
    bool eosReached_ = false;
    bool starving_ = false;  // the worker waits for stream bytes
    std::deque<Decoded> ready_;
    std::map<uint64_t, Held> held_;
    uint32_t lastError_ = 0;
    nymediaErr runError_ = nymediaER_SUCCESS;  // the status a failed run ended with, until a reset
    uint32_t dropped_ = 0;
    uint32_t reordered_ = 0;
    std::vector<uint8_t> probe_;
    std::optional<SequenceInfo> sequence_;
    std::optional<JpegHeader> jpeg_;

    std::thread worker_;  // owned by ctl_ holders
    // Owned by the worker during a run, by ctl_ holders otherwise.
    CodecPtr codec_;
    AVCodecParserContext* parser_ = nullptr;
    Scaler scaler_;
    std::vector<uint8_t> current_;
    size_t currentSize_ = 0;
    size_t currentPos_ = 0;
    uint64_t parsedBytes_ = 0;
    uint64_t streamBytes_ = 0;
    std::deque<std::pair<uint64_t, int64_t>> ptsMap_;
    bool parserFlushed_ = false;
    bool draining_ = false;
    bool pictureEnds_ = false;
    bool reorderable_ = false;  // an H.264 sequence seen whose pictures may be reordered
    JpegStructure jpegStructure_;
    std::vector<uint8_t> flushed_;
    std::vector<uint8_t> rewritten_;  // a packet whose sequence sets were rewritten
    bool bufferLost_ = false;         // getBuffer could not have a picture buffer
    // Pictures in halves (a field is one half) of the packet in hand and of
    // every packet the codec took, and the pictures it gave back.
    uint64_t pictureHalves_ = 0;
    uint64_t sentHalves_ = 0;
    uint64_t delivered_ = 0;
};

void endDecoder(std::shared_ptr<DecoderChannel> ch) {
    if (ch->inherited()) {
        keepInherited(std::move(ch));
        return;
    }
    ch->shutdown();
}
uint32_t liveFrames(DecoderChannel& ch) { return ch.live(); }
bool waitDecoderIdle(DecoderChannel& ch, uint32_t timeoutMs) { return ch.waitIdle(timeoutMs); }

}  // namespace nymedia_impl

using namespace nymedia_impl;

namespace {

// Runs `body` on the decoder channel, or answers for a missing one; in a
// forked child, answers `inherited` for a channel the parent made, touching
// nothing of it.
template <class F>
nymediaErr withDecoder(uint32_t channel, F&& body, nymediaErr inherited = nymediaER_RSLT_ERR_BAD_CHANNEL) {
    if (channel >= kChannels) return nymediaER_RSLT_ERR_BAD_CHANNEL;
    std::shared_ptr<DecoderChannel> ch = decoder(channel);
    if (!ch) return nymediaER_RSLT_ERR_BAD_CHANNEL;
    if (ch->inherited()) return inherited;
    heldHere();
    return body(*ch);
}

void fillCaps(nymediaPixelFormat* formats) {
    static const nymediaPixelFormat supported[] = {NYMEDIA_PIX_FMT_NV12,  NYMEDIA_PIX_FMT_NV21,  NYMEDIA_PIX_FMT_YUV420P,
                                                   NYMEDIA_PIX_FMT_GRAY8, NYMEDIA_PIX_FMT_RGB24, NYMEDIA_PIX_FMT_BGR24};
    for (int i = 0; i < NYMEDIA_DEC_MAX_PIX_FMT_NUM; ++i) {
        formats[i] = i < 6 ? supported[i] : NYMEDIA_PIX_FMT_NONE;
    }
}

}  // namespace

extern "C" {

nymediaErr nymediaCreateDecoderChannel(const nymediaDecChannelParameters* params, uint32_t channel) {
    return guarded("nymediaCreateDecoderChannel", Needs::Init, {arg(params), arg(channel)},
                   {capture(NYMEDIA_SIM_DEC_PARAMS, params)}, [&]() -> nymediaErr {
                       if (params == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
                       if (channel >= kChannels) return nymediaER_RSLT_ERR_BAD_CHANNEL;
                       if (decoder(channel)) return nymediaER_RSLT_ERR_CHANNEL_TAKEN;
                       const nymediaDecChannelParameters p = *params;
                       const int64_t mode = rawValue(p.decodeMode);
                       if (decoderCodec(rawValue(p.codecType)) == AV_CODEC_ID_NONE ||
                           rawValue(p.sourceMode) != NYMEDIA_SRC_FRAME || mode < NYMEDIA_DEC_NORMAL ||
                           mode > NYMEDIA_DEC_SKIP_NONREF || !decoderFormat(rawValue(p.pixelFormat))) {
                           return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       }
                       uint32_t device = 0, card = 0, die = 0, bus = 0;
                       if (nybaseGetDevice(&device) != nybaseER_SUCCESS ||
                           nybaseGetDeviceIdInfo(device, &card, &die, &bus) != nybaseER_SUCCESS) {
                           return nymediaER_RSLT_ERR_DEVICE;
                       }
                       auto ch = std::make_shared<DecoderChannel>(p, channel, device, static_cast<int32_t>(die));
                       if (!ch->open()) return nymediaER_RSLT_ERR_CODEC;
                       heldHere();
                       nymediaErr rc = installDecoder(channel, ch);
                       if (rc != nymediaER_SUCCESS) ch->shutdown();
                       return rc;
                   });
}

nymediaErr nymediaDestroyDecoderChannel(uint32_t channel) {
    return guarded("nymediaDestroyDecoderChannel", Needs::Init, {arg(channel)}, {}, [&]() -> nymediaErr {
        std::shared_ptr<DecoderChannel> ch = removeDecoder(channel);
        if (!ch) return nymediaER_RSLT_ERR_BAD_CHANNEL;
        endDecoder(std::move(ch));
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaStartDecoder(uint32_t channel) {
    return guarded("nymediaStartDecoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withDecoder(channel, [](DecoderChannel& ch) { return ch.start(); }); });
}

nymediaErr nymediaResetDecoder(uint32_t channel) {
    return guarded("nymediaResetDecoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withDecoder(channel, [](DecoderChannel& ch) { return ch.reset(); }); });
}

nymediaErr nymediaStopDecoder(uint32_t channel) {
    return guarded("nymediaStopDecoder", Needs::Init, {arg(channel)}, {},
                   [&] { return withDecoder(channel, [](DecoderChannel& ch) { return ch.stop(); }); });
}

nymediaErr nymediaSendStreamToDecoder(uint32_t channel, const nymediaStream* stream, uint32_t timeout) {
    return guarded("nymediaSendStreamToDecoder", Needs::Init, {arg(channel), arg(stream), arg(timeout)},
                   {capture(NYMEDIA_SIM_STREAM, stream)}, [&] {
                       return withDecoder(channel, [&](DecoderChannel& ch) { return ch.send(stream, timeout); });
                   });
}

nymediaErr nymediaReceiveFrameFromDecoder(uint32_t channel, nymediaFrame* frame, const nymediaDecOutputOptions* options,
                                          uint32_t timeout) {
    return guarded("nymediaReceiveFrameFromDecoder", Needs::Init,
                   {arg(channel), arg(frame), arg(options), arg(timeout)},
                   {capture(NYMEDIA_SIM_FRAME, frame), capture(NYMEDIA_SIM_OUTPUT_OPTIONS, options)}, [&] {
                       if (frame == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withDecoder(channel,
                                          [&](DecoderChannel& ch) { return ch.receive(frame, options, timeout); });
                   });
}

nymediaErr nymediaJpegSyncDecoder(uint32_t channel, const nymediaStream* stream, nymediaFrame* frame, uint32_t timeout) {
    return guarded("nymediaJpegSyncDecoder", Needs::Init, {arg(channel), arg(stream), arg(frame), arg(timeout)},
                   {capture(NYMEDIA_SIM_STREAM, stream), capture(NYMEDIA_SIM_FRAME, frame)}, [&] {
                       if (stream == nullptr || frame == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withDecoder(channel, [&](DecoderChannel& ch) { return ch.jpegSync(*stream, frame); });
                   });
}

nymediaErr nymediaTransferFrameFromDecoder(uint32_t channel, nymediaFrame* frame, bool flag) {
    return guarded("nymediaTransferFrameFromDecoder", Needs::Init, {arg(channel), arg(frame), arg(flag)},
                   {capture(NYMEDIA_SIM_FRAME, frame)}, [&] {
                       if (frame == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       return withDecoder(channel, [&](DecoderChannel& ch) { return ch.transfer(frame); });
                   });
}

nymediaErr nymediaDecReleaseFrame(uint32_t channel, const nymediaFrame* frame, uint32_t timeout) {
    return guarded("nymediaDecReleaseFrame", Needs::Init, {arg(channel), arg(frame), arg(timeout)},
                   {capture(NYMEDIA_SIM_FRAME, frame)}, [&] {
                       if (frame == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
                       // In a child the parent's frame stays the parent's.
                       return withDecoder(
                           channel, [&](DecoderChannel& ch) { return ch.release(*frame); }, nymediaER_SUCCESS);
                   });
}

nymediaErr nymediaGetJpegInfo(const nymediaStream* stream, nymediaDecJpegInfo* info) {
    return guarded("nymediaGetJpegInfo", Needs::Init, {arg(stream), arg(info)}, {capture(NYMEDIA_SIM_STREAM, stream)},
                   [&]() -> nymediaErr {
                       if (stream == nullptr || info == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
                       auto h = parseJpegHeader(stream->data, stream->size);
                       if (!h) return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       *info = nymediaDecJpegInfo{h->width, h->height, h->xDensity, h->yDensity, h->chroma, h->mode};
                       return nymediaER_SUCCESS;
                   });
}

nymediaErr nymediaGetVideoInfo(const nymediaStream* stream, nymediaCodecType codec, nymediaDecVideoInfo* info) {
    return guarded("nymediaGetVideoInfo", Needs::Init, {arg(stream), arg(codec), arg(info)},
                   {capture(NYMEDIA_SIM_STREAM, stream)}, [&]() -> nymediaErr {
                       if (stream == nullptr || info == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
                       const int64_t c = rawValue(codec);
                       if (c != NYMEDIA_CODEC_DEC_H264 && c != NYMEDIA_CODEC_DEC_HEVC) {
                           return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       }
                       auto s = parseFirstSps(stream->data, stream->size, c == NYMEDIA_CODEC_DEC_HEVC, true);
                       if (!s) return nymediaER_RSLT_ERR_BAD_PARAMETER;
                       nymediaDecVideoInfo v{};
                       v.width = s->width;
                       v.height = s->height;
                       v.cropFlag = s->cropped ? 1 : 0;
                       v.cropWidth = s->cropWidth;
                       v.cropHeight = s->cropHeight;
                       v.xOffset = s->cropLeft;
                       v.yOffset = s->cropTop;
                       v.fps = nymediaRational{s->fpsNum, s->fpsDen};
                       v.pixelFormat = sequencePixelFormat(s->chromaFormat, s->bitDepth);
                       *info = v;
                       return nymediaER_SUCCESS;
                   });
}

nymediaErr nymediaGetStreamInfoFromDecoder(uint32_t channel, nymediaDecStreamInfo* info) {
    return guarded("nymediaGetStreamInfoFromDecoder", Needs::Init, {arg(channel), arg(info)}, {}, [&] {
        if (info == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
        return withDecoder(channel, [&](DecoderChannel& ch) { return ch.streamInfo(info); });
    });
}

nymediaErr nymediaGetDecoderStatus(uint32_t channel, nymediaDecStatus* status) {
    return guarded("nymediaGetDecoderStatus", Needs::Init, {arg(channel), arg(status)}, {}, [&] {
        if (status == nullptr) return nymediaErr{nymediaER_RSLT_ERR_NULL_POINTER};
        return withDecoder(channel, [&](DecoderChannel& ch) { return ch.status(status); });
    });
}

nymediaErr nymediaJpegDecGetCaps(nymediaJpegDecCapability* caps) {
    return guarded("nymediaJpegDecGetCaps", Needs::Init, {arg(caps)}, {}, [&]() -> nymediaErr {
        if (caps == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
        nymediaJpegDecCapability c{};
        c.maxWidth = NYMEDIA_DEC_JPEG_MAX_WIDTH;
        c.maxHeight = NYMEDIA_DEC_JPEG_MAX_HEIGHT;
        c.minWidth = NYMEDIA_DEC_JPEG_MIN_WIDTH;
        c.minHeight = NYMEDIA_DEC_JPEG_MIN_HEIGHT;
        for (int i = 0; i < NYMEDIA_DEC_MAX_CODING_MODE_NUM; ++i) {
            c.codingMode[i] = i < 3 ? static_cast<nymediaJpegCodingMode>(i + 1) : NYMEDIA_JPEG_NONE;
        }
        fillCaps(c.pixelFormats);
        *caps = c;
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaVideoDecGetCaps(nymediaCodecType codec, nymediaVideoDecCapability* caps) {
    return guarded("nymediaVideoDecGetCaps", Needs::Init, {arg(codec), arg(caps)}, {}, [&]() -> nymediaErr {
        if (caps == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
        const int64_t c = rawValue(codec);
        if (c != NYMEDIA_CODEC_DEC_H264 && c != NYMEDIA_CODEC_DEC_HEVC) return nymediaER_RSLT_ERR_BAD_PARAMETER;
        nymediaVideoDecCapability v{};
        v.bitDepth = 8;
        v.maxWidth = NYMEDIA_DEC_VIDEO_MAX_WIDTH;
        v.maxHeight = NYMEDIA_DEC_VIDEO_MAX_HEIGHT;
        v.minWidth = NYMEDIA_DEC_VIDEO_MIN_WIDTH;
        v.minHeight = NYMEDIA_DEC_VIDEO_MIN_HEIGHT;
        v.maxProFile = c == NYMEDIA_CODEC_DEC_H264 ? NYMEDIA_VIDEO_PRFL_H264_HIGH : NYMEDIA_VIDEO_PRFL_HEVC_MAIN;
        v.maxLevel = c == NYMEDIA_CODEC_DEC_H264 ? NYMEDIA_VIDEO_LVL_H264_5_1 : NYMEDIA_VIDEO_LVL_HEVC_5_1;
        fillCaps(v.pixelFormats);
        *caps = v;
        return nymediaER_SUCCESS;
    });
}

}  // extern "C"
