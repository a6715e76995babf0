// The H.264 sequence parameter set facts the decoder chooses its output
// order by: POC type and the VUI's reordering depth, read from hand-made
// sets; and the rewrite that tells the codec no picture is reordered.
#include "media_support.h"
#include "nymedia_bitstream.h"

using namespace media_test;
using nymedia_impl::SequenceInfo;

namespace {

enum class Vui { None, Plain, Restricted, BadDepth, CutHrd, HugeHrd };

// A Main-profile 176x144 set with the POC type and VUI asked for; the VUI
// has 25 fps timing and one NAL HRD schedule before its restriction.
Bytes sequenceSet(uint32_t pocType, Vui vui) {
    SpsBits b;
    b.u(77, 8);
    b.u(0, 8);
    b.u(30, 8);
    b.ue(1);  // seq_parameter_set_id
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(pocType);
    if (pocType == 0) b.ue(2);  // log2_max_pic_order_cnt_lsb_minus4
    if (pocType == 1) {
        b.u(0, 1);  // delta_pic_order_always_zero_flag
        b.se(-1);
        b.se(2);
        b.ue(2);  // num_ref_frames_in_pic_order_cnt_cycle
        b.se(2);
        b.se(-3);
    }
    b.ue(3);                     // max_num_ref_frames
    b.u(0, 1);
    b.ue(10);
    b.ue(8);
    b.u(1, 1);  // frame_mbs_only_flag
    b.u(1, 1);
    b.u(0, 1);  // frame_cropping_flag
    b.u(vui != Vui::None, 1);
    if (vui == Vui::None) return b.annexB();
    b.u(0, 4);    // aspect ratio, overscan, signal type, chroma location
    b.u(1, 1);    // timing_info_present_flag
    b.u(1, 32);   // num_units_in_tick
    b.u(50, 32);  // time_scale
    b.u(1, 1);    // fixed_frame_rate_flag
    b.u(1, 1);    // nal_hrd_parameters_present_flag
    b.ue(vui == Vui::HugeHrd ? 32 : 0);  // cpb_cnt_minus1
    if (vui == Vui::CutHrd) return b.annexB();
    b.u(0, 8);
    for (uint32_t i = 0; i < (vui == Vui::HugeHrd ? 33u : 1u); ++i) {
        b.ue(100);
        b.ue(100);
        b.u(0, 1);
    }
    b.u(0, 20);
    b.u(0, 1);  // vcl_hrd_parameters_present_flag
    b.u(0, 1);  // low_delay_hrd_flag
    b.u(0, 1);  // pic_struct_present_flag
    const bool restricted = vui == Vui::Restricted || vui == Vui::BadDepth || vui == Vui::HugeHrd;
    b.u(restricted, 1);
    if (restricted) {
        b.u(1, 1);
        b.ue(2);
        b.ue(1);
        b.ue(16);
        b.ue(16);
        b.ue(vui == Vui::BadDepth ? 5 : 2);  // max_num_reorder_frames
        b.ue(4);                              // max_dec_frame_buffering
    }
    return b.annexB();
}

}  // namespace

TEST(SequenceHeader, OrderFactsAndTheRewrite) {
    const struct {
        uint32_t pocType;
        Vui vui;
        bool signalled;
        uint32_t depth;
        uint32_t fps;
    } cases[] = {{2, Vui::None, false, 0, 0},      {0, Vui::None, false, 0, 0},    {1, Vui::Plain, false, 0, 25},
                 {0, Vui::Restricted, true, 2, 25}, {2, Vui::BadDepth, false, 0, 25}, {0, Vui::CutHrd, false, 0, 25},
                 {0, Vui::HugeHrd, false, 0, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "poc " << c.pocType << ", vui " << int(c.vui));
        // Between a picture's units, as in an access unit.
        Bytes au = {0, 0, 0, 1, 0x09, 0xf0};
        const Bytes sps = sequenceSet(c.pocType, c.vui);
        au.insert(au.end(), sps.begin(), sps.end());
        const Bytes tail = {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
        au.insert(au.end(), tail.begin(), tail.end());

        const std::vector<SequenceInfo> sets = nymedia_impl::h264SequenceSets(au.data(), au.size());
        ASSERT_EQ(1u, sets.size());
        EXPECT_EQ(176u, sets[0].width);
        EXPECT_EQ(144u, sets[0].height);
        EXPECT_EQ(c.fps, sets[0].fpsNum);
        EXPECT_EQ(1u, sets[0].spsId);
        EXPECT_EQ(c.pocType, sets[0].pocType);
        EXPECT_EQ(c.signalled, sets[0].reorderSignalled);
        EXPECT_EQ(c.depth, sets[0].reorderDepth);

        std::vector<uint8_t> rewritten;
        const bool rewrote = nymedia_impl::h264WithoutReordering(au.data(), au.size(), &rewritten);
        // A VUI whose HRD does not parse is left as it is.
        const bool broken = c.vui == Vui::CutHrd || c.vui == Vui::HugeHrd;
        ASSERT_EQ(!broken, rewrote);
        if (broken) continue;
        const std::vector<SequenceInfo> again = nymedia_impl::h264SequenceSets(rewritten.data(), rewritten.size());
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(176u, again[0].width);
        EXPECT_EQ(sets[0].fpsNum, again[0].fpsNum);
        EXPECT_EQ(sets[0].fpsDen, again[0].fpsDen);
        EXPECT_EQ(c.pocType, again[0].pocType);
        EXPECT_TRUE(again[0].reorderSignalled);
        EXPECT_EQ(0u, again[0].reorderDepth);
        // The units around it stay.
        EXPECT_TRUE(std::equal(au.begin(), au.begin() + 6, rewritten.begin()));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), rewritten.end() - long(tail.size())));
    }
    // Nothing to rewrite: no set, or none that parses.
    std::vector<uint8_t> out = {7};
    const Bytes none = {0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 1, 0x67};
    EXPECT_FALSE(nymedia_impl::h264WithoutReordering(none.data(), none.size(), &out));
    EXPECT_FALSE(nymedia_impl::h264WithoutReordering(nullptr, 0, &out));
    EXPECT_EQ(std::vector<uint8_t>{7}, out);
}
