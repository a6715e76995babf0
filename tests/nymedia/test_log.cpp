// FFmpeg's messages: those about the media library's own codecs go to the
// base runtime's log, a host program's keep FFmpeg's default handler.
#include <atomic>
#include <string>
#include <thread>

#include "media_support.h"
#include "nymedia_internal.h"
#include "nys_fork_support.h"

using namespace media_test;

namespace {

// The next look-up of a message's context is held in the stall.
std::atomic<bool> gStallNextLookUp{false};

}  // namespace

TEST_F(MediaTest, FfmpegMessagesAboutTheLibraryGoToItsLog) {
    nysim::captureLogs(true);
    nysim::setLogLevel(nybaseLL_FATAL + 1);  // the base log writes nothing to stderr
    // An IDR slice whose parameter sets were never sent: the codec says so.
    const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0xf0, 0x12, 0x34};
    const std::string printed = stderrOf([&] {
        ASSERT_NO_FATAL_FAILURE(openDecoder(0, NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P));
        nymediaStream s{const_cast<uint8_t*>(slice.data()), uint32_t(slice.size()), 0, 0};
        ASSERT_EQ(0u, nymediaSendStreamToDecoder(0, &s, 1000));
        ASSERT_EQ(0u, nymediaSendStreamToDecoder(0, nullptr, 1000));
        nymediaFrame f{};
        EXPECT_EQ(nymediaER_RSLT_WARN_EOS, receiveFrame(0, &f));
        ASSERT_EQ(0u, nymediaDestroyDecoderChannel(0));
        // A context of the host program's own.
        AVCodecContext* host = avcodec_alloc_context3(nullptr);
        av_log(host, AV_LOG_ERROR, "the host's own message\n");
        avcodec_free_context(&host);
    });
    bool routed = false;
    for (const nysim::LogRecord& r : nysim::logRecords()) {
        EXPECT_EQ(std::string::npos, r.text.find("the host's own message"));
        if (r.text.find("[h264] non-existing PPS 0 referenced") == std::string::npos) continue;
        routed = true;
        EXPECT_EQ(int(nybaseLC_MD), r.channel);
        EXPECT_EQ(int(nybaseLL_ERROR), r.level);
    }
    EXPECT_TRUE(routed);
    EXPECT_EQ(std::string::npos, printed.find("non-existing PPS")) << printed;
    EXPECT_NE(std::string::npos, printed.find("the host's own message")) << printed;
}

// A context is dropped only after it is freed, so another thread may make
// and adopt a new context at its address before the drop: the address stays
// the library's until each of its adoptions is dropped.
TEST_F(MediaTest, AnAddressStaysTheLibrarysUntilEachAdoptionIsDropped) {
    nysim::captureLogs(true);
    nysim::setLogLevel(nybaseLL_FATAL + 1);  // the base log writes nothing to stderr
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    ASSERT_NE(nullptr, context);
    nymedia_impl::adoptLogContext(context);  // the context freed
    nymedia_impl::adoptLogContext(context);  // the one made at its address
    struct Step {
        const char* text;
        int drops;
        bool routed;
    };
    const Step steps[] = {{"both adopted", 0, true},
                          {"the freed context dropped", 1, true},
                          {"the new context dropped", 1, false}};
    for (const Step& step : steps) {
        for (int i = 0; i < step.drops; ++i) nymedia_impl::dropLogContext(context);
        nysim::clearLogs();
        const std::string printed = stderrOf([&] { av_log(context, AV_LOG_ERROR, "%s\n", step.text); });
        bool routed = false;
        for (const nysim::LogRecord& r : nysim::logRecords()) routed |= r.text.find(step.text) != std::string::npos;
        EXPECT_EQ(step.routed, routed) << step.text;
        EXPECT_EQ(!step.routed, printed.find(step.text) != std::string::npos) << step.text << ": " << printed;
    }
    avcodec_free_context(&context);
}

// FFmpeg's messages are routed by a look-up of their context under a lock. A
// fork while another thread is inside a look-up waits for it, and the child
// routes messages of its own.
TEST_F(MediaTest, AForkWaitsForTheLookUpOfAMessagesContext) {
    AVCodecContext* host = avcodec_alloc_context3(nullptr);
    ASSERT_NE(nullptr, host);
    nymediaSimSetLogForkHook([] { nys_test::ForkStall::instance().open(); });
    nymediaSimSetLogLookupHook([] {
        if (gStallNextLookUp.exchange(false)) nys_test::ForkStall::instance().hold();
    });
    gStallNextLookUp = true;
    // Below FFmpeg's level: its default handler drops them before its own mutex.
    const nys_test::ForkStall::Forked forked = nys_test::ForkStall::instance().forkWhileHeld(
        [host] { av_log(host, AV_LOG_DEBUG, "the parent's message\n"); },
        [host] {
            av_log(host, AV_LOG_DEBUG, "the child's message\n");
            return 7;
        });
    nymediaSimSetLogLookupHook(nullptr);
    nymediaSimSetLogForkHook(nullptr);
    avcodec_free_context(&host);

    ASSERT_TRUE(forked.held);
    ASSERT_GT(forked.pid, 0);
    EXPECT_TRUE(forked.forkWaited);
    EXPECT_EQ(7, nys_test::childExitStatus(forked.pid));
}
