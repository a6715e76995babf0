// A child forked from a process with channels at work or idle: its clean-up
// of the parent's channels answers at once and touches nothing of them (the
// worker it does not have, a lock or a condition that a thread of the
// parent held or waited on at the fork, the parent's frames and coded
// units), and the parent goes on. One row per state of the parent's
// channel at the fork; each child tells its answers through a pipe.
//
// Every other thread of the parent waits at the fork (for bytes, room, a
// picture): a thread inside an allocation then would leave AddressSanitizer's
// allocator locked in the child, which would wait for it at its next one.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media_support.h"
#include "nys_fork_frees.h"
#include "nys_fork_support.h"

using namespace media_test;

// AddressSanitizer's allocator (of this toolchain) is not locked around a
// fork: a thread a child starts allocates first from the allocator's shared
// lists, which a thread of the parent may have held at the fork, and waits
// for good there, whatever the library does. ThreadSanitizer ends a child of
// a process with threads that starts one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NYS_FORK_CHILD_THREADS_MAY_HANG 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NYS_FORK_CHILD_THREADS_MAY_HANG 1
#endif
#endif

namespace child_ends {

constexpr int kSide = 64;
constexpr uint32_t kChannel = 3;

std::atomic<int> gStallInLock{-1};  // the lock (nymediaSimSetLockHook) whose next entry stalls

// What a child's clean-up of channel `kChannel` answers, in order: a call
// that is not a clean-up (the decoder's status, the encoder's stop), the
// release of what the parent had out of it (`frame` or `unit`), its destroy,
// a second destroy, the library's uninitialisation.
std::vector<uint32_t> decoderCleanUp(const nymediaFrame& frame) {
    nymediaDecStatus status{};
    return {nymediaGetDecoderStatus(kChannel, &status), nymediaDecReleaseFrame(kChannel, &frame, 0),
            nymediaDestroyDecoderChannel(kChannel), nymediaDestroyDecoderChannel(kChannel),
            nymediaSystemUninitialize()};
}

std::vector<uint32_t> encoderCleanUp(const nymediaStream& unit) {
    return {nymediaStopEncoder(kChannel), nymediaEncReleaseStream(kChannel, &unit, 0),
            nymediaDestroyEncoderChannel(kChannel), nymediaDestroyEncoderChannel(kChannel),
            nymediaSystemUninitialize()};
}

// The forks of a row that forks while another thread decodes, and how much
// longer each take of a device's lock is held meanwhile (µs): about one fork
// in two then meets the decoding thread inside a device's lock (one in twenty
// without the longer hold).
constexpr int kBusyForks = 60;
constexpr uint64_t kBusyHoldUs = 2000;

const std::vector<uint32_t> kForgotten = {nymediaER_RSLT_ERR_BAD_CHANNEL, 0, 0, nymediaER_RSLT_ERR_BAD_CHANNEL, 0};

class ChildEnds : public MediaTest {
protected:
    // Forks; the child runs `cleanUp` and tells its answers, the parent
    // checks them and the child's end (bounded: a child that hangs is
    // killed and fails the row).
    template <class CleanUp>
    void forkAndCleanUp(CleanUp cleanUp) {
        nys_test::ChildAnswers answers;
        const pid_t pid = fork();
        if (pid == 0) {
            answers.tell(cleanUp());
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(0, nys_test::childExitStatus(pid));
        EXPECT_EQ(kForgotten, answers.heard());
    }

    // A started H.264 decoder channel sent `pictures` pictures and the end.
    void decoding(int pictures) {
        coded_ = encodeWithFfmpeg("libx264", kSide, kSide, pictures);
        openDecoder(kChannel, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
        stream_ = join(coded_.packets);
        const nymediaStream s{stream_.data(), uint32_t(stream_.size()), 0, 0};
        ASSERT_EQ(0u, sendStream(kChannel, &s));
        ASSERT_EQ(0u, sendStream(kChannel, nullptr));
    }
    // Receives every picture up to the end of the stream, releasing each
    // (`held`, one received before, first); how many there were.
    size_t receiveAll(const nymediaFrame* held = nullptr) {
        size_t count = 0;
        if (held != nullptr) {
            EXPECT_EQ(0u, nymediaDecReleaseFrame(kChannel, held, 0));
            ++count;
        }
        nymediaFrame f{};
        for (; receiveFrame(kChannel, &f) == 0; ++count) EXPECT_EQ(0u, nymediaDecReleaseFrame(kChannel, &f, 0));
        return count;
    }

    // An NV12 host frame of the pattern.
    nymediaFrame source() {
        nv12_ = toNv12(pattern(kSide, kSide, 0), kSide, kSide);
        nymediaFrame f{};
        f.data[0] = nv12_.data();
        f.data[1] = nv12_.data() + kSide * kSide;
        f.stride[0] = f.stride[1] = kSide;
        f.dataSize = uint32_t(nv12_.size());
        f.width = f.height = kSide;
        f.memoryType = NYMEDIA_MEM_HOST;
        f.pixelFormat = NYMEDIA_PIX_FMT_NV12;
        return f;
    }
    void openEncoder(nymediaCodecType codec) {
        nymediaEncChannelParameters p{};
        p.codecType = codec;
        if (codec == NYMEDIA_CODEC_ENC_JPEG) {
            p.jpegConfig.codingWidth = p.jpegConfig.codingHeight = kSide;
            p.jpegConfig.frameType = NYMEDIA_PIX_FMT_NV12;
        } else {
            p.videoConfig.width = p.videoConfig.height = kSide;
            p.videoConfig.gopSize = 3;
        }
        ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, kChannel));
        ASSERT_EQ(0u, nymediaStartEncoder(kChannel));
    }

    Coded coded_;
    Bytes stream_;
    Bytes nv12_;
};

TEST_F(ChildEnds, DecoderDecoding) {
    // A picture is out; the worker decodes until every place is taken and
    // waits for room, mid-stream.
    decoding(12);
    nymediaFrame out{};
    ASSERT_EQ(0u, receiveFrame(kChannel, &out));
    const auto placesTaken = [] {
        nymediaDecStatus status{};
        EXPECT_EQ(0u, nymediaGetDecoderStatus(kChannel, &status));
        return status.bufferedFrames + status.runningFrames;
    };
    ASSERT_TRUE(nys_test::eventually([&] { return placesTaken() == NYMEDIA_DEC_BASE_FRAME_NUM; }));
    forkAndCleanUp([&] { return decoderCleanUp(out); });
    EXPECT_EQ(12u, receiveAll(&out));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kChannel));
}

TEST_F(ChildEnds, DecoderIdleAtTheEndOfItsStream) {
    decoding(3);
    nymediaFrame out{};
    ASSERT_EQ(0u, receiveFrame(kChannel, &out));
    EXPECT_EQ(2u, receiveAll());  // out stays out
    forkAndCleanUp([&] { return decoderCleanUp(out); });
    EXPECT_EQ(0u, nymediaDecReleaseFrame(kChannel, &out, 0));
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kChannel));
}

TEST_F(ChildEnds, DecoderNeverFedWithAReceiveWaiting) {
    openDecoder(kChannel, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
    ASSERT_EQ(0, waitDecoderIdle(kChannel));
    std::future<nymediaErr> receive = waitingCall("nymediaReceiveFrameFromDecoder", [] {
        nymediaFrame f{};
        return nymediaReceiveFrameFromDecoder(kChannel, &f, nullptr, kPatienceMs);
    });
    forkAndCleanUp([] { return decoderCleanUp(nymediaFrame{}); });
    EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kChannel));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nys_test::woken("the receive ended by the destroy", receive));
}

TEST_F(ChildEnds, VideoEncoderThatTookPictures) {
    // libx265 runs threads of its own for the channel.
    openEncoder(NYMEDIA_CODEC_ENC_HEVC);
    const nymediaFrame f = source();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, nymediaSendFrameToEncoder(kChannel, &f, nullptr, kPatienceMs));
    const nymediaFrame end{};  // dataSize 0: the end of the stream, after which its units come out
    ASSERT_EQ(0u, nymediaSendFrameToEncoder(kChannel, &end, nullptr, kPatienceMs));
    nymediaStream unit{};
    ASSERT_EQ(0u, receiveStream(kChannel, &unit));
    forkAndCleanUp([&] { return encoderCleanUp(unit); });
    EXPECT_EQ(0u, nymediaEncReleaseStream(kChannel, &unit, 0));
    EXPECT_EQ(0u, nymediaDestroyEncoderChannel(kChannel));
}

TEST_F(ChildEnds, JpegEncoderWithASendWaitingForRoom) {
    openEncoder(NYMEDIA_CODEC_ENC_JPEG);
    const nymediaFrame f = source();
    int kept = 0;
    while (nymediaSendFrameToEncoder(kChannel, &f, nullptr, 0) == 0) ASSERT_LE(++kept, 4096);
    std::future<nymediaErr> send = waitingCall(
        "nymediaSendFrameToEncoder", [&f] { return nymediaSendFrameToEncoder(kChannel, &f, nullptr, kPatienceMs); });
    forkAndCleanUp([] { return encoderCleanUp(nymediaStream{}); });
    EXPECT_EQ(0u, nymediaDestroyEncoderChannel(kChannel));
    EXPECT_EQ(nymediaER_RSLT_ERR_BAD_CHANNEL, nys_test::woken("the send ended by the destroy", send));
}

// A call of another thread inside the call guard's lock (0) or the tables'
// lock (1) at the fork: the fork waits for it, and the child's calls do not
// wait for a thread it does not have.
TEST_F(ChildEnds, AForkWaitsForACallInsideTheLibrarysLocks) {
    for (const int lock : {0, 1}) {
        SCOPED_TRACE(lock == 0 ? "the call guard's lock" : "the tables' lock");
        openDecoder(kChannel, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
        ASSERT_EQ(0, waitDecoderIdle(kChannel));
        nymediaSimSetLockForkHook([] { nys_test::ForkStall::instance().open(); });
        nymediaSimSetLockHook([](int in) {
            int armed = in;
            if (gStallInLock.compare_exchange_strong(armed, -1)) nys_test::ForkStall::instance().hold();
        });
        gStallInLock = lock;
        nys_test::ChildAnswers answers;
        const nys_test::ForkStall::Forked forked = nys_test::ForkStall::instance().forkWhileHeld(
            [] {
                nymediaDecStatus status{};
                EXPECT_EQ(0u, nymediaGetDecoderStatus(kChannel, &status));
            },
            [&answers] {
                answers.tell(decoderCleanUp(nymediaFrame{}));
                return 0;
            });
        nymediaSimSetLockHook(nullptr);
        nymediaSimSetLockForkHook(nullptr);
        ASSERT_TRUE(forked.held);
        ASSERT_GT(forked.pid, 0);
        EXPECT_TRUE(forked.forkWaited);
        EXPECT_EQ(0, nys_test::childExitStatus(forked.pid));
        EXPECT_EQ(kForgotten, answers.heard());
        EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kChannel));
    }
}

// Decodes `video` on a new channel `channel` into device frames: what each
// step answered (made, started, the video sent, its end sent, the pictures,
// the releases' answers, the last receive's, the destroy's).
std::vector<uint32_t> decodeAll(uint32_t channel, const Bytes& video) {
    const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
    const nymediaStream s{const_cast<uint8_t*>(video.data()), uint32_t(video.size()), 0, 0};
    std::vector<uint32_t> said = {nymediaCreateDecoderChannel(&p, channel), nymediaStartDecoder(channel),
                                  nymediaSendStreamToDecoder(channel, &s, kPatienceMs),
                                  nymediaSendStreamToDecoder(channel, nullptr, kPatienceMs)};
    uint32_t pictures = 0, released = 0, last = 0;
    nymediaFrame f{};
    while ((last = nymediaReceiveFrameFromDecoder(channel, &f, nullptr, kPatienceMs)) == 0) {
        ++pictures;
        released |= f.memoryType == NYMEDIA_MEM_DEVICE ? nymediaDecReleaseFrame(channel, &f, 0) : 1u;
    }
    said.insert(said.end(), {pictures, released, last, nymediaDestroyDecoderChannel(channel)});
    return said;
}

constexpr uint32_t kBusyPictures = 6;
const std::vector<uint32_t> kDecodedAll = {0, 0, 0, 0, kBusyPictures, 0, nymediaER_RSLT_WARN_EOS, 0};

// A thread that decodes a video of kBusyPictures pictures on `kChannel`
// round after round (the channel made and destroyed each time), for the
// rows that fork while it works.
class DecodingThread {
public:
    explicit DecodingThread(const Bytes& video) : video_(video), thread_([this] { loop(); }) {
        EXPECT_TRUE(nys_test::eventually([this] { return rounds_ > 0; }));
    }
    ~DecodingThread() {
        stop_ = true;
        thread_.join();
    }
    DecodingThread(const DecodingThread&) = delete;
    DecodingThread& operator=(const DecodingThread&) = delete;

private:
    void loop() {
        ASSERT_EQ(0u, nybaseSetDevice(0));
        while (!stop_) {
            ASSERT_EQ(kDecodedAll, decodeAll(kChannel, video_));
            ++rounds_;
        }
    }
    const Bytes& video_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// While a thread decodes into device frames, this thread forks again and
// again: each child's frees of device memory the parent made answer at once,
// whatever the decoding thread was doing with the card at the fork (an
// allocation, a copy or a free of a frame under the device's lock).
TEST_F(ChildEnds, FreesWhileAThreadDecodesIntoDeviceFrames) {
    const Bytes video = join(encodeWithFfmpeg("libx264", kSide, kSide, kBusyPictures).packets);
    const DecodingThread decoding(video);
    const uint64_t met = nys_test::forkAndFreeRepeatedly(kBusyForks, kBusyHoldUs);
    RecordProperty("forks_met_the_decoder_inside_a_device_lock", std::to_string(met));
}

// A child that decodes on a channel of its own, forked while a thread of
// the parent decodes (making and destroying its channel round after round):
// it decodes the whole video into device frames.
TEST_F(ChildEnds, AChildDecodesOnAChannelOfItsOwnWhileAThreadDecodes) {
#ifdef NYS_FORK_CHILD_THREADS_MAY_HANG
    GTEST_SKIP() << "a child's new thread may wait for good for the sanitizer's allocator, or end the child";
#else
    const Bytes video = join(encodeWithFfmpeg("libx264", kSide, kSide, kBusyPictures).packets);
    const DecodingThread decoding(video);
    const uint64_t met = nys_test::forkRepeatedly(
        kBusyForks / 2, kBusyHoldUs, [&video] { return decodeAll(kChannel + 1, video); }, kDecodedAll);
    RecordProperty("forks_met_the_decoder_inside_a_device_lock", std::to_string(met));
#endif
}

}  // namespace child_ends
