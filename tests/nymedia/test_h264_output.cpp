// When H.264 pictures come out of a decoder channel: one access unit per
// send, the picture's delay is the number of sends from the one that carried
// it to the one after which it can be received. Pictures wait only as long
// as the stream can reorder them, and every picture equals FFmpeg's own
// decode of the stream as coded.
#include <algorithm>
#include <cstdio>
#include <string>

#include "media_support.h"

using namespace media_test;

namespace {

struct StreamKind {
    const char* name;
    int width, height, frames;
    const char* x264;     // libx264 settings
    const char* profile;  // null: libx264's choice
    bool vui;             // false: the VUI stripped, so no reordering hint
    uint32_t reorder;     // the reordering depth the VUI signals
};

// libx264 codes without B pictures with POC type 2 (output order is decode
// order), with B pictures with POC type 0.
const StreamKind kKinds[] = {
    {"poc2 baseline level 1.1, no VUI", 176, 144, 16, "bframes=0:level=1.1:keyint=8", "baseline", false, 0},
    {"poc2 baseline level 3.0, no VUI", 176, 144, 20, "bframes=0:level=3.0:keyint=8", "baseline", false, 0},
    {"poc2 high, VUI", 176, 144, 12, "bframes=0:keyint=8", nullptr, true, 0},
    {"poc0 B frames, VUI", 176, 144, 12, "bframes=2:b-adapt=0:b-pyramid=none:keyint=6:scenecut=0", nullptr, true, 1},
    {"poc0 B frames, no VUI", 176, 144, 12, "bframes=2:b-adapt=0:b-pyramid=none:keyint=6:scenecut=0", nullptr, false,
     1},
    {"poc0 B pyramid, VUI", 64, 48, 17,
     "keyint=8:min-keyint=8:bframes=7:b-adapt=0:b-pyramid=normal:scenecut=0:open-gop=1", nullptr, true, 2},
    {"poc0 B pyramid, no VUI", 64, 48, 17,
     "keyint=8:min-keyint=8:bframes=7:b-adapt=0:b-pyramid=normal:scenecut=0:open-gop=1", nullptr, false, 2},
};

struct Delays {
    int first = -1;  // sends until the first picture could be received
    int most = 0;    // the longest delay of any picture
    std::vector<Bytes> pictures;
};

// Sends one access unit at a time (pts = its decode index) and, once the
// channel took it, receives every picture it has ready.
Delays decodeUnitByUnit(uint32_t ch, const std::vector<Bytes>& units) {
    Delays d;
    // Receives what is ready or, `toTheEnd`, everything up to the end.
    auto drain = [&](int sends, bool toTheEnd) {
        for (;;) {
            nymediaFrame f{};
            const nymediaErr rc = toTheEnd ? receiveFrame(ch, &f) : nymediaReceiveFrameFromDecoder(ch, &f, nullptr, 0);
            if (rc != 0) {
                EXPECT_EQ(toTheEnd ? nymediaER_RSLT_WARN_EOS : nymediaER_RSLT_WARN_MORE_DATA, rc);
                return;
            }
            nymediaFrame host = f;
            EXPECT_EQ(0u, nymediaTransferFrameFromDecoder(ch, &host, true));
            d.pictures.push_back(tightBytes(host));
            EXPECT_EQ(0u, nymediaDecReleaseFrame(ch, &host, 0));
            if (d.first < 0) d.first = sends;
            d.most = std::max(d.most, sends - int(f.pts));
        }
    };
    for (size_t k = 0; k < units.size(); ++k) {
        nymediaStream s{const_cast<uint8_t*>(units[k].data()), uint32_t(units[k].size()), int64_t(k), 0};
        EXPECT_EQ(0u, nymediaSendStreamToDecoder(ch, &s, 1000));
        EXPECT_EQ(0, waitDecoderIdle(ch));
        drain(int(k) + 1, false);
    }
    // A picture that comes out only now waited for the end of the stream.
    EXPECT_EQ(0u, nymediaSendStreamToDecoder(ch, nullptr, 1000));
    drain(int(units.size()) + 1, true);
    return d;
}

}  // namespace

TEST_F(MediaTest, H264PicturesWaitOnlyAsLongAsTheStreamReorders) {
    std::string table = "stream kind                        | mode       | first | longest | pictures\n";
    for (const StreamKind& k : kKinds) {
        const Coded coded = encodeWithFfmpeg("libx264", k.width, k.height, k.frames, 0, k.x264, k.profile);
        ASSERT_EQ(size_t(k.frames), coded.packets.size()) << k.name;
        std::vector<Bytes> units = coded.packets;
        if (!k.vui) {
            for (Bytes& u : units) u = withoutVui(u);
            ASSERT_NE(units[0], coded.packets[0]) << k.name;
        }
        const bool poc2 = std::strstr(k.name, "poc2") != nullptr;
        for (const nymediaDecMode mode : {NYMEDIA_DEC_NORMAL, NYMEDIA_DEC_INTRA_ONLY}) {
            const bool intra = mode == NYMEDIA_DEC_INTRA_ONLY;
            SCOPED_TRACE(std::string(k.name) + (intra ? ", intra only" : ", normal"));
            // FFmpeg's decode of the stream as coded, VUI included.
            const std::vector<Bytes> expected =
                decodeWithFfmpeg(AV_CODEC_ID_H264, coded.packets, intra ? AVDISCARD_NONINTRA : AVDISCARD_DEFAULT);
            nymediaDecChannelParameters p = decParams(NYMEDIA_CODEC_DEC_H264, NYMEDIA_PIX_FMT_YUV420P);
            p.decodeMode = mode;
            ASSERT_EQ(0u, nymediaCreateDecoderChannel(&p, 2));
            ASSERT_EQ(0u, nymediaStartDecoder(2));
            const Delays d = decodeUnitByUnit(2, units);
            ASSERT_EQ(0u, nymediaDestroyDecoderChannel(2));

            ASSERT_EQ(expected.size(), d.pictures.size());
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(d.pictures[i] == expected[i]) << "picture " << i;
            char row[160];
            std::snprintf(row, sizeof row, "%-34s | %-10s | %5d | %7d | %zu\n", k.name, intra ? "intra only" : "normal",
                          d.first, d.most, d.pictures.size());
            table += row;
            // The access unit that follows a picture closes it: 2 sends.
            if (poc2) {
                EXPECT_LE(d.first, 2);
                EXPECT_LE(d.most, 2);
            }
            if (intra) {
                EXPECT_LE(d.most, int(k.vui ? k.reorder + 2 : 2));
            }
        }
    }
    std::printf("%s", table.c_str());
}
