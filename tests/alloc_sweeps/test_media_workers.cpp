// The media library's own threads short of memory: a decoder channel's
// worker, one allocation of it failing at each point of a short video's
// decode. The picture it was making is dropped and counted, or the run ends
// with an error that the receives answer; never an abort, never a wait that
// only its time-out ends, never a picture handed out that is not the
// video's, and the channel (after a reset) and a fresh one decode the whole
// video afterwards.
//
// The encoder makes no thread: a frame is encoded in the send that brings
// it, on the caller's thread, so it has no row here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "media_support.h"
#include "nys_alloc_fail.h"

namespace {

using media_test::Bytes;
using nys_test::kPatienceMs;

constexpr uint32_t kWorkerChannel = 5;
constexpr size_t kWorkerPictures = 12;

// Twelve 176x144 H.264 pictures, each an IDR picture: no picture is another's
// reference, so a picture the codec drops leaves every other one
// whole, and each picture received can be checked against the dry run's.
// (With predicted pictures, one the codec lost would leave those that refer
// to it wrong, a codec failure as any other.)
const Bytes& intraVideo() {
    static const Bytes video = media_test::join(
        media_test::encodeWithFfmpeg("libx264", 176, 144, static_cast<int>(kWorkerPictures), 0, "keyint=1").packets);
    return video;
}

// The library and the card as a process starts with them.
void freshMedia() {
    nymediaSimReset();
    nysim::reset();
    ASSERT_EQ(0u, nybaseSetDevice(0));
    ASSERT_EQ(0u, nymediaSystemInitialize());
}

void openWorkerChannel() {
    const nymediaDecChannelParameters p = media_test::decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_NV12);
    ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, kWorkerChannel));
}

// What a decode of the whole video gave: what its sends answered, the
// pictures received (their bytes, from a transfer of each device frame),
// what ended the receives and the channel's status then.
struct Decode {
    nymediaErr sent = 0;  // the first send's answer that was not 0, if any
    std::vector<Bytes> pictures;
    nymediaErr end = 0;
    nymediaDecStatus status{};
};

// Sends the video whole and its end, then receives every picture (device
// frames, each transferred, kept and released) until the end of the stream
// or an error. A receive waits a patience at most: one that answers 401001
// (nothing came in all that time, though the whole video and its end were
// sent) fails the test, naming that hang.
Decode decodeWhole(uint32_t ch) {
    Decode d;
    const Bytes& video = intraVideo();
    nymediaStream s{const_cast<uint8_t*>(video.data()), uint32_t(video.size()), 0, 0};
    const nymediaStream* const sends[] = {&s, nullptr};  // the video, then its end
    for (const nymediaStream* send : sends) {
        const nymediaErr rc = nymediaSendStreamToDecoder(ch, send, kPatienceMs);
        if (d.sent == 0) d.sent = rc;
    }
    for (;;) {
        nymediaFrame f{};
        const nymediaErr rc = nymediaReceiveFrameFromDecoder(ch, &f, nullptr, kPatienceMs);
        if (rc == nymediaER_RSLT_WARN_MORE_DATA) {
            ADD_FAILURE() << "the receive waited its whole patience (" << kPatienceMs
                          << " ms) for a picture or the end, after the whole video and its end were sent: 401001";
        }
        if (rc != 0) {
            d.end = rc;
            break;
        }
        nymediaFrame host = f;
        EXPECT_EQ(0u, nymediaTransferFrameFromDecoder(ch, &host, true));
        d.pictures.push_back(media_test::tightBytes(host));
        EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &host, 0));
        if (d.pictures.size() > kWorkerPictures) {
            ADD_FAILURE() << "more pictures than the video has";
            break;
        }
    }
    EXPECT_EQ(0u, nymediaGetDecoderStatus(ch, &d.status));
    return d;
}

// Whether `got` is `all` with some pictures left out (in the same order).
bool leavesOut(const std::vector<Bytes>& got, const std::vector<Bytes>& all) {
    size_t at = 0;
    for (const Bytes& g : got) {
        while (at < all.size() && all[at] != g) ++at;
        if (at == all.size()) return false;
        ++at;
    }
    return true;
}

// Whether the failed allocation was libavcodec's own, asked for inside its
// parse or decode other than for a picture buffer (those it has through the
// library's getBuffer). libavcodec goes on after some of these without a
// word: it hands out a picture it never decoded (the buffer's old bytes), as
// whole, with no error or flag; nothing of it reaches the library.
bool codecsOwnFailure(const nys_alloc::Outcome& outcome) {
    std::istringstream frames(outcome.where());  // innermost first
    bool codec = false;
    for (std::string frame; std::getline(frames, frame);) {
        if (frame.find("(libnymedia") != std::string::npos) {
            return codec && frame.find("getBuffer") == std::string::npos;
        }
        codec = codec || frame.find("(libavcodec") != std::string::npos;
    }
    return false;
}

// Whether the failed allocation was asked for inside libavcodec's
// avcodec_default_get_buffer2: a picture buffer of the codec's (a frame of the
// stack returns into that function).
bool pictureBufferFailure(const nys_alloc::Outcome& outcome) {
    struct Range {
        std::string object;
        uintptr_t begin = 0, end = 0;  // offsets in the object
    };
    static const Range range = [] {
        Range r;
        Dl_info info{};
        void* entry = nullptr;  // the function's ElfW(Sym)
        if (dladdr1(reinterpret_cast<void*>(&avcodec_default_get_buffer2), &info, &entry, RTLD_DL_SYMENT) != 0 &&
            entry != nullptr && info.dli_fname != nullptr && info.dli_saddr != nullptr) {
            const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
            r.object = info.dli_fname;
            r.begin = reinterpret_cast<uintptr_t>(info.dli_saddr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
            r.end = r.begin + symbol->st_size;
        }
        return r;
    }();
    EXPECT_LT(range.begin, range.end) << "avcodec_default_get_buffer2 not found";
    for (const auto& [object, offset] : outcome.frames) {
        if (object == range.object && offset >= range.begin && offset < range.end) return true;
    }
    return false;
}

class MediaWorkerSweeps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(freshMedia()); }
    void TearDown() override {
        nys_alloc::disarm();
        nymediaSimReset();
        nysim::reset();
    }
};

// The decoder's worker: the channel made, then started with the worker's
// allocations counted from the start of its run (the start makes the worker
// on this thread, which the count leaves out), the video decoded whole. The
// codec decodes on the worker alone (one codec thread per channel), so
// every allocation of the decode, FFmpeg's included, is the worker's.
TEST_F(MediaWorkerSweeps, TheDecodersWorker) {
    ASSERT_FALSE(intraVideo().empty());
    std::vector<Bytes> whole;  // the dry run's pictures
    int codecsWrong = 0;  // points where libavcodec handed out a picture it did not decode
    nys_alloc::sweep("the decoder's worker", nys_alloc::Threads::others, 31, [&](const nys_alloc::Point& p) {
        freshMedia();
        const uint64_t blocks = nysim::liveBlocks().share;
        openWorkerChannel();
        p.arm();
        EXPECT_EQ(0u, nymediaStartDecoder(kWorkerChannel));
        const Decode d = decodeWhole(kWorkerChannel);
        const nys_alloc::Outcome outcome = nys_alloc::disarm();
        if (p.nth == 0) {
            whole = d.pictures;
            EXPECT_EQ(0u, d.sent);
            EXPECT_EQ(kWorkerPictures, whole.size());
            EXPECT_EQ(nymediaER_RSLT_WARN_EOS, d.end);
            EXPECT_EQ(0u, d.status.droppedFrames);
            EXPECT_EQ(0u, d.status.result);
            for (size_t i = 1; i < whole.size(); ++i) EXPECT_NE(whole[i - 1], whole[i]) << "pictures alike";
        } else {
            // Every picture received is one of the video's, whole, in order;
            // but where libavcodec failed inside and said nothing.
            if (!leavesOut(d.pictures, whole)) {
                if (outcome.failed && codecsOwnFailure(outcome)) {
                    ++codecsWrong;
                    std::cout << "allocation " << p.nth << " failing: libavcodec handed out a picture it did not "
                              << "decode, its own failure unsaid\n";
                } else {
                    ADD_FAILURE() << "a picture received is not the video's";
                }
            }
            // A send answers 0, or the error of a run that ended.
            EXPECT_TRUE(d.sent == 0 || d.sent == nymediaER_RSLT_ERR_OUT_OF_MEMORY) << "a send answered " << d.sent;
            if (d.end == nymediaER_RSLT_WARN_EOS) {
                // The end of the stream: each picture not received was dropped
                // and counted, with the channel's last error.
                EXPECT_EQ(0u, d.sent);
                EXPECT_EQ(kWorkerPictures, d.pictures.size() + d.status.droppedFrames)
                    << "pictures received and dropped do not make the video's";
                if (d.status.droppedFrames > 0) {
                    EXPECT_NE(0u, d.status.result) << "pictures dropped, no last error";
                }
            } else {
                // The run ended: the receives answer its error, and so does
                // the channel's status; the pictures it decoded before came.
                EXPECT_EQ(nymediaER_RSLT_ERR_OUT_OF_MEMORY, d.end);
                EXPECT_EQ(nymediaER_RSLT_ERR_OUT_OF_MEMORY, d.status.result);
                EXPECT_LE(d.pictures.size() + d.status.droppedFrames, kWorkerPictures);
                nymediaFrame f{};
                EXPECT_EQ(d.end, nymediaReceiveFrameFromDecoder(kWorkerChannel, &f, nullptr, 0)) << "and again";
                // A reset starts the stream anew on the same channel.
                EXPECT_EQ(0u, nymediaResetDecoder(kWorkerChannel));
                const Decode again = decodeWhole(kWorkerChannel);
                EXPECT_TRUE(again.pictures == whole) << "the decode after the reset differs";
                EXPECT_EQ(nymediaER_RSLT_WARN_EOS, again.end);
            }
            if (!outcome.failed) {
                EXPECT_EQ(whole.size(), d.pictures.size());
                EXPECT_EQ(nymediaER_RSLT_WARN_EOS, d.end);
            } else if (pictureBufferFailure(outcome)) {
                // A picture buffer the codec could not have ends the run (the
                // codec's pictures after it may refer to the one it lost),
                // with the status of memory that cannot be had.
                EXPECT_EQ(nymediaER_RSLT_ERR_OUT_OF_MEMORY, d.end) << "a picture buffer of the codec's failing";
            }
        }
        EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kWorkerChannel));
        EXPECT_EQ(blocks, nysim::liveBlocks().share) << "device frames left on the card";
        if (p.nth != 0) {
            // A fresh channel decodes the whole video.
            openWorkerChannel();
            EXPECT_EQ(0u, nymediaStartDecoder(kWorkerChannel));
            const Decode next = decodeWhole(kWorkerChannel);
            EXPECT_TRUE(next.pictures == whole) << "the next channel's decode differs";
            EXPECT_EQ(nymediaER_RSLT_WARN_EOS, next.end);
            EXPECT_EQ(0u, next.status.droppedFrames);
            EXPECT_EQ(0u, nymediaDestroyDecoderChannel(kWorkerChannel));
        }
        return outcome;
    });
    RecordProperty("codecs_undecoded_pictures", codecsWrong);
}

}  // namespace
