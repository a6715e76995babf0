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

// The forks of a row whose children free device memory while another thread
// decodes, and how much longer each take of a device's lock is held
// meanwhile (µs): about one fork in two then meets the decoding thread inside
// a device's lock (one in twenty-five without the longer hold).
constexpr int kFreeForks = 60;
constexpr uint64_t kFreeHoldUs = 2000;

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

// A thread decodes into device frames, round after round (a channel made,
// a video and its end sent, every picture received in device memory and
// released, the channel destroyed), while this thread forks again and again:
// each child's frees of device memory the parent made answer at once,
// whatever the decoding thread was doing with the card at the fork (an
// allocation, a copy or a free of a frame under the device's lock).
TEST_F(ChildEnds, FreesWhileAThreadDecodesIntoDeviceFrames) {
    const Bytes video = join(encodeWithFfmpeg("libx264", kSide, kSide, 6).packets);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread decoding([&] {
        ASSERT_EQ(0u, nybaseSetDevice(0));
        const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
        const nymediaStream s{const_cast<uint8_t*>(video.data()), uint32_t(video.size()), 0, 0};
        while (!stop) {
            ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, kChannel));
            EXPECT_EQ(0u, nymediaStartDecoder(kChannel));
            EXPECT_EQ(0u, nymediaSendStreamToDecoder(kChannel, &s, kPatienceMs));
            EXPECT_EQ(0u, nymediaSendStreamToDecoder(kChannel, nullptr, kPatienceMs));
            nymediaFrame f{};
            int pictures = 0;
            for (; nymediaReceiveFrameFromDecoder(kChannel, &f, nullptr, kPatienceMs) == 0; ++pictures) {
                EXPECT_EQ(uint32_t(NYMEDIA_MEM_DEVICE), uint32_t(f.memoryType));
                EXPECT_EQ(0u, nymediaDecReleaseFrame(kChannel, &f, 0));
            }
            EXPECT_EQ(6, pictures);
            EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kChannel));
            ++rounds;
        }
    });
    EXPECT_TRUE(nys_test::eventually([&] { return rounds > 0; }));
    const uint64_t met = nys_test::forkAndFreeRepeatedly(kFreeForks, kFreeHoldUs);
    stop = true;
    decoding.join();
    RecordProperty("forks_met_the_decoder_inside_a_device_lock", std::to_string(met));
}

}  // namespace child_ends
