// The end of a channel against the calls on it.
//
// Every call that takes a channel, made on another thread while the channel
// ends (its destroy, a stop or a reset and then its destroy, the library's
// uninitialisation), comes before the end (its usual answer) or after it
// (402002; a create 402008 after an uninitialisation): one row per pair of
// call and end. Each row first holds the call where it has found its
// channel and ends the channel then (nymediaSimHoldCalls), the window where
// a call that does not look again does its work on a closed channel; then a
// few rounds with the two threads let go together vary the rest.
// After each round nothing is left: no channel, frame, stream or block of
// device memory.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "media_support.h"

using namespace media_test;

namespace channel_ends {

constexpr uint32_t kSide = 64;  // pictures of kSide x kSide
constexpr uint32_t kChannel = 6;
// Rounds of each row with the two threads let go together (besides the
// held one): the held round hits the window that a look-up leaves; these
// only vary the rest.
constexpr int kRounds = 8;

// What the rounds of a row share: a JPEG picture for a decoder channel, an
// NV12 frame for an encoder channel, and what a round's channel handed out.
struct Round {
    Bytes jpeg;
    nymediaStream picture{};
    Bytes nv12;
    nymediaFrame source{};
    nymediaFrame frame{};
    nymediaStream stream{};
};

Round makeRound() {
    Round r;
    r.jpeg = encodeWithFfmpeg("mjpeg", kSide, kSide, 1).packets.at(0);
    r.picture = nymediaStream{r.jpeg.data(), uint32_t(r.jpeg.size()), 3, 0};
    r.nv12 = toNv12(pattern(kSide, kSide, 0), kSide, kSide);
    nymediaFrame& f = r.source;
    f.data[0] = r.nv12.data();
    f.data[1] = r.nv12.data() + kSide * kSide;
    f.stride[0] = f.stride[1] = kSide;
    f.dataSize = uint32_t(r.nv12.size());
    f.width = f.height = kSide;
    f.memoryType = NYMEDIA_MEM_HOST;
    f.pixelFormat = NYMEDIA_PIX_FMT_NV12;
    return r;
}

nymediaEncChannelParameters encoderParams() {
    nymediaEncChannelParameters p{};
    p.codecType = NYMEDIA_CODEC_ENC_JPEG;
    p.jpegConfig.codingWidth = p.jpegConfig.codingHeight = kSide;
    p.jpegConfig.frameType = NYMEDIA_PIX_FMT_NV12;
    return p;
}

// A call of one channel: the library function, and the call as the tests
// make it.
struct Control {
    const char* function;
    nymediaErr (*call)(uint32_t ch);
};

// One direction's channels (JPEG ones): their making, control and end, and
// how a running one is given work and hands a result out.
struct Direction {
    const char* name;
    Control create, start, stop, reset;
    nymediaErr (*destroy)(uint32_t ch);
    void (*code)(Round& r, uint32_t ch);     // a picture coded (or decoded) and waiting
    void (*handOut)(Round& r, uint32_t ch);  // that picture handed out
};

const Direction kDecoder{
    "Decoder",
    {"nymediaCreateDecoderChannel",
     [](uint32_t ch) {
         const nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_JPEG, NYMEDIA_PIX_FMT_NV12);
         return nymediaCreateDecoderChannel(&p, ch);
     }},
    {"nymediaStartDecoder", nymediaStartDecoder},
    {"nymediaStopDecoder", nymediaStopDecoder},
    {"nymediaResetDecoder", nymediaResetDecoder},
    nymediaDestroyDecoderChannel,
    [](Round& r, uint32_t ch) {
        ASSERT_EQ(0u, sendStream(ch, &r.picture));
        ASSERT_EQ(0, waitDecoderIdle(ch));
    },
    [](Round& r, uint32_t ch) { ASSERT_EQ(0u, receiveFrame(ch, &r.frame)); },
};

const Direction kEncoder{
    "Encoder",
    {"nymediaCreateEncoderChannel",
     [](uint32_t ch) {
         const nymediaEncChannelParameters p = encoderParams();
         return nymediaCreateEncoderChannel(&p, ch);
     }},
    {"nymediaStartEncoder", nymediaStartEncoder},
    {"nymediaStopEncoder", nymediaStopEncoder},
    {"nymediaResetEncoder", nymediaResetEncoder},
    nymediaDestroyEncoderChannel,
    [](Round& r, uint32_t ch) { ASSERT_EQ(0u, nymediaSendFrameToEncoder(ch, &r.source, nullptr, 0)); },
    [](Round& r, uint32_t ch) { ASSERT_EQ(0u, receiveStream(ch, &r.stream)); },
};

// How far the channel is brought before the call.
enum class Readiness { None, Created, Running, Coded, HandedOut };

// A call that takes a channel: its name in the rows (after the direction's),
// the library function, the channel it needs and the answers it may give as
// the channel ends about it (besides 402008 where the end is the library's
// uninitialisation).
struct ChannelCall {
    const char* name;
    const char* function;
    const Direction* direction;
    Readiness readiness;
    nymediaErr (*call)(const Direction& d, Round& r, uint32_t ch);
    std::vector<nymediaErr> answers;
};

void PrintTo(const ChannelCall& c, std::ostream* os) { *os << c.direction->name << c.name; }

constexpr nymediaErr kBadChannel = nymediaER_RSLT_ERR_BAD_CHANNEL;
constexpr nymediaErr kWrongState = nymediaER_RSLT_ERR_WRONG_STATE;
constexpr nymediaErr kMoreData = nymediaER_RSLT_WARN_MORE_DATA;

// The direction's create, start, stop and reset, then `own`: the calls of
// its own channels.
std::vector<ChannelCall> callsOf(const Direction& d, std::vector<ChannelCall> own) {
    std::vector<ChannelCall> calls = {
        {"Create", d.create.function, &d, Readiness::None,
         [](const Direction& d, Round&, uint32_t ch) { return d.create.call(ch); }, {0}},
        {"Start", d.start.function, &d, Readiness::Created,
         [](const Direction& d, Round&, uint32_t ch) { return d.start.call(ch); }, {0, kBadChannel}},
        {"Stop", d.stop.function, &d, Readiness::Running,
         [](const Direction& d, Round&, uint32_t ch) { return d.stop.call(ch); }, {0, kWrongState, kBadChannel}},
        {"Reset", d.reset.function, &d, Readiness::Running,
         [](const Direction& d, Round&, uint32_t ch) { return d.reset.call(ch); }, {0, kBadChannel}},
    };
    calls.insert(calls.end(), own.begin(), own.end());
    return calls;
}

const std::vector<ChannelCall> kDecoderCalls = callsOf(
    kDecoder,
    {
        {"Send", "nymediaSendStreamToDecoder", &kDecoder, Readiness::Running,
         [](const Direction&, Round& r, uint32_t ch) { return nymediaSendStreamToDecoder(ch, &r.picture, 0); },
         {0, kWrongState, kBadChannel}},
        {"EndOfStream", "nymediaSendStreamToDecoder", &kDecoder, Readiness::Running,
         [](const Direction&, Round&, uint32_t ch) { return nymediaSendStreamToDecoder(ch, nullptr, 0); },
         {0, kWrongState, kBadChannel}},
        {"Receive", "nymediaReceiveFrameFromDecoder", &kDecoder, Readiness::Coded,
         [](const Direction&, Round& r, uint32_t ch) {
             return nymediaReceiveFrameFromDecoder(ch, &r.frame, nullptr, 0);
         },
         {0, kMoreData, kWrongState, kBadChannel}},
        {"Release", "nymediaDecReleaseFrame", &kDecoder, Readiness::HandedOut,
         [](const Direction&, Round& r, uint32_t ch) { return nymediaDecReleaseFrame(ch, &r.frame, 0); },
         {0, kBadChannel}},
        {"Transfer", "nymediaTransferFrameFromDecoder", &kDecoder, Readiness::HandedOut,
         [](const Direction&, Round& r, uint32_t ch) {
             nymediaFrame host = r.frame;
             return nymediaTransferFrameFromDecoder(ch, &host, false);
         },
         {0, kBadChannel}},
        {"Status", "nymediaGetDecoderStatus", &kDecoder, Readiness::Running,
         [](const Direction&, Round&, uint32_t ch) {
             nymediaDecStatus st{};
             return nymediaGetDecoderStatus(ch, &st);
         },
         {0, kBadChannel}},
        {"StreamInfo", "nymediaGetStreamInfoFromDecoder", &kDecoder, Readiness::Coded,
         [](const Direction&, Round&, uint32_t ch) {
             nymediaDecStreamInfo info{};
             return nymediaGetStreamInfoFromDecoder(ch, &info);
         },
         {0, kMoreData, kBadChannel}},
        {"JpegSync", "nymediaJpegSyncDecoder", &kDecoder, Readiness::Created,
         [](const Direction&, Round& r, uint32_t ch) { return nymediaJpegSyncDecoder(ch, &r.picture, &r.frame, 0); },
         {0, kBadChannel}},
    });

const std::vector<ChannelCall> kEncoderCalls = callsOf(
    kEncoder,
    {
        {"Send", "nymediaSendFrameToEncoder", &kEncoder, Readiness::Running,
         [](const Direction&, Round& r, uint32_t ch) {
             return nymediaSendFrameToEncoder(ch, &r.source, nullptr, 0);
         },
         {0, kWrongState, kBadChannel}},
        {"EndOfStream", "nymediaSendFrameToEncoder", &kEncoder, Readiness::Running,
         [](const Direction&, Round&, uint32_t ch) {
             const nymediaFrame end{};
             return nymediaSendFrameToEncoder(ch, &end, nullptr, 0);
         },
         {0, kWrongState, kBadChannel}},
        {"Receive", "nymediaReceiveStreamFromEncoder", &kEncoder, Readiness::Coded,
         [](const Direction&, Round& r, uint32_t ch) { return nymediaReceiveStreamFromEncoder(ch, &r.stream, 0); },
         {0, kMoreData, kWrongState, kBadChannel}},
        {"Release", "nymediaEncReleaseStream", &kEncoder, Readiness::HandedOut,
         [](const Direction&, Round& r, uint32_t ch) { return nymediaEncReleaseStream(ch, &r.stream, 0); },
         {0, kBadChannel}},
        {"JpegSync", "nymediaJpegSyncEncoder", &kEncoder, Readiness::Created,
         [](const Direction&, Round& r, uint32_t ch) {
             return nymediaJpegSyncEncoder(ch, &r.source, &r.stream, nullptr, 0);
         },
         {0, kBadChannel}},
    });

// The answer of `rc` is one of `answers`.
void expectOneOf(const std::vector<nymediaErr>& answers, nymediaErr rc, const char* what) {
    EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), rc)) << what << " answered " << rc;
}

// An end of the channel, made on the test's thread. Its own calls may find
// the channel gone already (a create's row: none yet) or stopped.
struct ChannelEnd {
    const char* name;
    void (*end)(const Direction& d, uint32_t ch);
    bool uninitialises;  // the library is initialised again once the call answered
};

void PrintTo(const ChannelEnd& e, std::ostream* os) { *os << e.name; }

void destroyChannel(const Direction& d, uint32_t ch) { expectOneOf({0, kBadChannel}, d.destroy(ch), "the destroy"); }

const ChannelEnd kEnds[] = {
    {"Destroy", destroyChannel, false},
    {"StopThenDestroy",
     [](const Direction& d, uint32_t ch) {
         expectOneOf({0, kWrongState, kBadChannel}, d.stop.call(ch), "the stop");
         destroyChannel(d, ch);
     },
     false},
    {"ResetThenDestroy",
     [](const Direction& d, uint32_t ch) {
         expectOneOf({0, kBadChannel}, d.reset.call(ch), "the reset");
         destroyChannel(d, ch);
     },
     false},
    {"Uninitialize", [](const Direction&, uint32_t) { EXPECT_EQ(0u, nymediaSystemUninitialize()); }, true},
};

// Channels free in both directions (-1 where the library does not answer).
int64_t freeChannels() {
    uint32_t decoders = 0, encoders = 0;
    if (nymediaGetDecoderAvailableChannels(&decoders) != 0 || nymediaGetEncoderAvailableChannels(&encoders) != 0) {
        return -1;
    }
    return int64_t{decoders} + encoders;
}

// Both threads of a round arrive, then go on after `delay`: the rounds vary
// which of the two comes first.
void meet(std::atomic<int>& arrived, std::chrono::microseconds delay) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
}

class ChannelEndTest : public MediaTest, public ::testing::WithParamInterface<std::tuple<ChannelCall, ChannelEnd>> {
protected:
    // The channel as the call needs it.
    void ready(const ChannelCall& c, Round& r) {
        const Direction& d = *c.direction;
        r.frame = nymediaFrame{};
        r.stream = nymediaStream{};
        if (c.readiness >= Readiness::Created) {
            ASSERT_EQ(0u, d.create.call(kChannel));
        }
        if (c.readiness >= Readiness::Running) {
            ASSERT_EQ(0u, d.start.call(kChannel));
        }
        if (c.readiness >= Readiness::Coded) {
            ASSERT_NO_FATAL_FAILURE(d.code(r, kChannel));
        }
        if (c.readiness >= Readiness::HandedOut) {
            ASSERT_NO_FATAL_FAILURE(d.handOut(r, kChannel));
        }
    }

    // After the call answered and the end is through: the library back, no
    // channel left (but what a create that came after a destroy made), and
    // once that one is gone, no frame, stream or device memory either.
    void nothingLeft(const ChannelCall& c, const ChannelEnd& e) {
        if (e.uninitialises) {
            ASSERT_EQ(0u, nymediaSystemInitialize());
        }
        if (c.readiness != Readiness::None || e.uninitialises) {
            EXPECT_EQ(2 * NYMEDIA_MAX_CHANNELS, freeChannels())
                << "a channel outlived its end: " << c.direction->name << c.name << " by " << e.name;
        }
        c.direction->destroy(kChannel);
        EXPECT_EQ(2 * NYMEDIA_MAX_CHANNELS, freeChannels());
        EXPECT_EQ(0u, nymediaSimLiveFrames());
        EXPECT_EQ(0u, nymediaSimLiveStreams());
        EXPECT_EQ(baseline_, nysim::liveBlocks().share);
    }
};

}  // namespace channel_ends

using namespace channel_ends;

TEST_P(ChannelEndTest, CallAnswersAsItsChannelEnds) {
    const ChannelCall& call = std::get<0>(GetParam());
    const ChannelEnd& end = std::get<1>(GetParam());
    const Direction& d = *call.direction;
    Round r = makeRound();
    std::vector<nymediaErr> answers = call.answers;
    if (end.uninitialises) answers.push_back(nymediaER_RSLT_ERR_NOT_INITIALIZED);
    const std::string what =
        std::string(d.name) + call.name + " (" + call.function + ") as the channel ends by " + end.name;
    {
        SCOPED_TRACE("the call held where it has its channel while the channel ends");
        ASSERT_NO_FATAL_FAILURE(ready(call, r));
        std::future<nymediaErr> answer;
        HeldCall held(call.function);
        answer = held.start([&] { return call.call(d, r, kChannel); });
        end.end(d, kChannel);
        held.release();
        // After the end: a create comes after a destroy (no channel then) or
        // after the uninitialisation; any other call finds its channel closed.
        nymediaErr after = kBadChannel;
        if (call.readiness == Readiness::None) after = end.uninitialises ? nymediaER_RSLT_ERR_NOT_INITIALIZED : 0;
        EXPECT_EQ(after, nys_test::woken(what + ", held", answer)) << what;
        ASSERT_NO_FATAL_FAILURE(nothingLeft(call, end));
    }
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " with the two threads let go together");
        ASSERT_NO_FATAL_FAILURE(ready(call, r));
        const std::chrono::microseconds skew(round * 15);
        std::atomic<int> arrived{0};
        std::future<nymediaErr> answer = std::async(std::launch::async, [&] {
            meet(arrived, round % 2 == 1 ? skew : std::chrono::microseconds(0));
            return call.call(d, r, kChannel);
        });
        meet(arrived, round % 2 == 0 ? skew : std::chrono::microseconds(0));
        end.end(d, kChannel);
        expectOneOf(answers, nys_test::woken(what, answer), what.c_str());
        ASSERT_NO_FATAL_FAILURE(nothingLeft(call, end));
    }
}

// A row's name: the call's, then the end's (DecoderStart_Destroy).
std::string rowName(const ::testing::TestParamInfo<std::tuple<ChannelCall, ChannelEnd>>& info) {
    const ChannelCall& c = std::get<0>(info.param);
    return std::string(c.direction->name) + c.name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Decoder, ChannelEndTest,
                         ::testing::Combine(::testing::ValuesIn(kDecoderCalls), ::testing::ValuesIn(kEnds)), rowName);
INSTANTIATE_TEST_SUITE_P(Encoder, ChannelEndTest,
                         ::testing::Combine(::testing::ValuesIn(kEncoderCalls), ::testing::ValuesIn(kEnds)), rowName);
