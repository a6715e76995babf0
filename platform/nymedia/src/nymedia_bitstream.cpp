// nymedia_bitstream.cpp - SPS and JPEG header parsing.
#include "nymedia_bitstream.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace nymedia_impl {
namespace {

// Start of the next start code (00 00 01) at or after `from`; `size` when none.
size_t nextStartCode(const uint8_t* d, size_t size, size_t from) {
    // Only positions with three bytes left are tested, so for size 5 the scan looks at i = 0, 1
    // and 2; a start code cut off by the end is not found and `size` comes back.
    for (size_t i = from; i + 2 < size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return size;
}

// Reads bits of an RBSP (emulation prevention bytes removed first). Reading
// past the end sets `bad` and yields zeros.
class BitReader {
public:
    // Drops each 0x03 that follows two zero bytes and resets the zero count, so 00 00 03 01
    // becomes the RBSP bytes 00 00 01; every later bit position refers to these unescaped bytes.
    BitReader(const uint8_t* nal, size_t size) {
        rbsp_.reserve(size);
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    // Most significant bit first; n may be up to 32, and bits past the end read as 0 with `bad`
    // set.
    uint32_t u(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb: counts leading zero bits, then adds the next `zeros` bits to 2^zeros - 1. For
    // example, bits 0 0 1 1 1 give zeros 2, then the bits 11 = 3, so the value is 3 + 3 = 6.
    // Running off the end makes bit() return 0 and set `bad`, which ends the loop; more than 31
    // zeros could not fit and also sets `bad`.
    uint32_t ue() {
        unsigned zeros = 0;
        while (bit() == 0) {
            if (bad || ++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
    }
    // Maps codes 1, 2, 3, 4 to 1, -1, 2, -2: odd codes are positive and even codes negative.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    void skip(unsigned n) {
        for (unsigned i = 0; i < n; ++i) bit();
    }
    // Bits consumed in the unescaped RBSP; parseH264Sps stores it as restrictionBit so that a
    // rewrite can copy that many bits verbatim.
    size_t position() const { return pos_; }
    // The RBSP bit at `at` (< the bits read so far).
    uint32_t bitAt(size_t at) const { return (rbsp_[at / 8] >> (7 - at % 8)) & 1; }
    // Public so that the skip helpers can mark out-of-range values and readH264VuiTail can clear a
    // failure it tolerates.
    bool bad = false;

private:
    // Past the end it yields 0 and sets `bad` instead of reading, so callers check `bad` once
    // after a run of reads.
    uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            bad = true;
            return 0;
        }
        const uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

// Frames per second as a reduced fraction.
void setRate(SequenceInfo* s, uint64_t num, uint64_t den) {
    // Reduces by the gcd, so 50/2 becomes 25/1. A fraction whose reduced terms do not both fit in
    // 32 bits leaves fpsNum/fpsDen unchanged. The callers pass a den that is never 0.
    const uint64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num <= UINT32_MAX && den <= UINT32_MAX) {
        s->fpsNum = static_cast<uint32_t>(num);
        s->fpsDen = static_cast<uint32_t>(den);
    }
}

// The crop window (offsets in chroma units) on the decoded size; false
// when it leaves no picture.
bool setCrop(SequenceInfo* s, uint32_t l, uint32_t r, uint32_t t, uint32_t b, uint32_t subW, uint32_t subH) {
    // Computed in 64 bits so that huge ue() offsets cannot wrap. For 4:2:0 1920x1088 with a bottom
    // offset of 4, cropY = 4 * 2 = 8 and cropHeight becomes 1080.
    const uint64_t cropX = (uint64_t{l} + r) * subW, cropY = (uint64_t{t} + b) * subH;
    // A window that removes the whole width or height rejects the set.
    if (cropX >= s->width || cropY >= s->height) return false;
    s->cropped = cropX != 0 || cropY != 0;
    s->cropLeft = static_cast<uint32_t>(uint64_t{l} * subW);
    s->cropTop = static_cast<uint32_t>(uint64_t{t} * subH);
    s->cropWidth = s->width - static_cast<uint32_t>(cropX);
    s->cropHeight = s->height - static_cast<uint32_t>(cropY);
    return true;
}

// The VUI fields both codecs start with: aspect ratio, overscan, video
// signal type, chroma location.
void skipVuiHead(BitReader& br) {
    // aspect_ratio_info_present_flag, then aspect_ratio_idc; 255 (Extended_SAR) is followed by a
    // 16-bit sar_width and sar_height. The && means the idc is read only when the flag is set.
    if (br.u(1) && br.u(8) == 255) br.skip(32);
    if (br.u(1)) br.skip(1);
    // video_signal_type_present_flag: video_format and full range take 4 bits;
    // colour_description_present adds three 8-bit fields.
    if (br.u(1)) {
        br.skip(4);
        if (br.u(1)) br.skip(24);
    }
    // chroma_loc_info_present_flag, followed by the top and bottom field sample locations.
    if (br.u(1)) {
        br.ue();
        br.ue();
    }
}

// VUI timing: the frame rate is time_scale / (ticksPerFrame * num_units_in_tick).
void readTiming(BitReader& br, SequenceInfo* s, uint32_t ticksPerFrame) {
    // num_units_in_tick comes before time_scale. For example, H.264 with units 1001, scale 60000
    // and ticksPerFrame 2 gives 60000/2002, which reduces to 30000/1001.
    const uint32_t units = br.u(32);
    const uint32_t scale = br.u(32);
    // A zero field or a truncated read leaves the rate unset without failing the parse.
    if (units != 0 && scale != 0 && !br.bad) setRate(s, scale, uint64_t{ticksPerFrame} * units);
}

// A delta_scale outside -128..127 makes the header malformed.
void skipH264ScalingList(BitReader& br, int size) {
    // A delta only follows while next is nonzero; once next reaches 0, the remaining entries reuse
    // `last` and read nothing.
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && !br.bad; ++j) {
        if (next != 0) {
            const int32_t delta = br.se();
            if (delta < -128 || delta > 127) {
                br.bad = true;
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// HRD parameters: their counts are bounded by the syntax (at most 32
// schedules).
void skipHrd(BitReader& br) {
    // cpb_cnt_minus1 + 1. Each schedule has bit_rate_value_minus1, cpb_size_value_minus1 and
    // cbr_flag.
    const uint32_t count = br.ue() + 1;
    if (count > 32) {
        br.bad = true;
        return;
    }
    br.skip(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && !br.bad; ++i) {
        br.ue();
        br.ue();
        br.skip(1);
    }
    br.skip(20);  // four delay and length fields of 5 bits
}

// The H.264 VUI after the timing: the HRDs and the bitstream restriction.
// A tail that does not parse leaves the set without a reordering hint (its
// picture size and rate still stand).
void readH264VuiTail(BitReader& br, SequenceInfo* s) {
    // Zero stays zero whenever the HRDs fail to parse, and spsWithoutReordering refuses to rewrite
    // such a set.
    s->restrictionBit = 0;  // known again only once the HRDs parsed
    const bool nal = br.u(1) != 0;
    if (nal) skipHrd(br);
    const bool vcl = br.u(1) != 0;
    if (vcl) skipHrd(br);
    // low_delay_hrd_flag is present only when at least one HRD is.
    if (nal || vcl) br.skip(1);  // low_delay_hrd_flag
    br.skip(1);                  // pic_struct_present_flag
    // The failure is cleared so that parseH264Sps still returns the set with its size and rate.
    if (br.bad) {
        br.bad = false;
        return;
    }
    // Marks the bitstream_restriction_flag itself; a rewrite copies every bit before it and writes
    // a new restriction from here on.
    s->restrictionBit = br.position();
    // Without a restriction, reorderSignalled keeps its default.
    if (!br.u(1)) {  // bitstream_restriction_flag
        br.bad = false;
        return;
    }
    br.skip(1);  // motion_vectors_over_pic_boundaries_flag
    br.ue();     // max_bytes_per_pic_denom
    br.ue();     // max_bits_per_mb_denom
    br.ue();     // log2_max_mv_length_horizontal
    br.ue();     // log2_max_mv_length_vertical
    const uint32_t reorder = br.ue();
    const uint32_t buffering = br.ue();
    // A depth beyond the largest DPB (16 frames) or beyond the buffering is
    // no hint.
    if (!br.bad && reorder <= 16 && reorder <= buffering) {
        s->reorderSignalled = true;
        s->reorderDepth = reorder;
    }
    // A truncated restriction also leaves the set valid, only without a hint.
    br.bad = false;
}

// Expects the payload after the one-byte NAL header. Profiles outside the list carry no
// chroma_format_idc or bit depth, so their chromaFormat and bitDepth keep SequenceInfo's defaults.
std::optional<SequenceInfo> parseH264Sps(BitReader& br) {
    SequenceInfo s;
    const uint32_t profile = br.u(8);
    br.skip(16);  // constraint flags, level
    s.spsId = br.ue();
    // seq_parameter_set_id ranges from 0 to 31.
    if (s.spsId > 31) return std::nullopt;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        s.chromaFormat = br.ue();
        if (s.chromaFormat > 3) return std::nullopt;
        // separate_colour_plane_flag.
        if (s.chromaFormat == 3) br.skip(1);
        s.bitDepth = br.ue() + 8;
        br.ue();      // bit_depth_chroma_minus8
        br.skip(1);   // qpprime_y_zero_transform_bypass_flag
        if (br.u(1)) {  // seq_scaling_matrix_present_flag
            // 12 lists for 4:4:4 and 8 otherwise; the first six are 4x4 (16 entries) and the rest
            // 8x8 (64).
            for (int i = 0; i < (s.chromaFormat != 3 ? 8 : 12); ++i) {
                if (br.u(1)) skipH264ScalingList(br, i < 6 ? 16 : 64);
            }
        }
    }
    br.ue();  // log2_max_frame_num_minus4
    // Type 0 carries log2_max_pic_order_cnt_lsb_minus4. Type 1 carries a flag, two offsets and a
    // cycle of offsets. Type 2 carries nothing, and any other type rejects the set.
    const uint32_t pocType = br.ue();
    s.pocType = pocType;
    if (pocType == 0) {
        br.ue();
    } else if (pocType == 1) {
        br.skip(1);
        br.se();
        br.se();
        const uint32_t cycle = br.ue();
        // num_ref_frames_in_pic_order_cnt_cycle is bounded at 255.
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) br.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    s.maxRefFrames = br.ue();
    // Bounded at 16; the rewrite also writes it as max_dec_frame_buffering.
    if (s.maxRefFrames > 16) return std::nullopt;
    br.skip(1);   // gaps_in_frame_num_value_allowed_flag
    // Widths are in macroblocks and heights in map units, each stored minus one.
    const uint32_t widthMbs = br.ue() + 1;
    const uint32_t heightUnits = br.ue() + 1;
    const uint32_t frameMbsOnly = br.u(1);
    // mb_adaptive_frame_field_flag exists only for field coding.
    if (!frameMbsOnly) br.skip(1);
    br.skip(1);  // direct_8x8_inference_flag
    // The 1024 cap keeps width and height within 16384 and 32768 samples.
    if (widthMbs > 1024 || heightUnits > 1024) return std::nullopt;
    s.width = widthMbs * 16;
    // With field coding a map unit is a macroblock pair, so the height doubles. For 1080p,
    // widthMbs 120 gives 1920 and heightUnits 68 gives 1088.
    s.height = heightUnits * 16 * (2 - frameMbsOnly);
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    // frame_cropping_flag, with left, right, top and bottom offsets.
    if (br.u(1)) {
        cl = br.ue();
        cr = br.ue();
        ct = br.ue();
        cb = br.ue();
    }
    // Crop units: 2 horizontally for 4:2:0 and 4:2:2, 2 vertically for 4:2:0, and doubled
    // vertically for field coding; 4:0:0 and 4:4:4 use 1.
    const uint32_t subW = (s.chromaFormat == 1 || s.chromaFormat == 2) ? 2 : 1;
    const uint32_t subH = (s.chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    if (!setCrop(&s, cl, cr, ct, cb, subW, subH)) return std::nullopt;
    // Points at vui_parameters_present_flag; a set without VUI keeps this position, so a rewrite
    // inserts a whole VUI here.
    s.restrictionBit = br.position();
    if (br.u(1)) {  // vui_parameters_present_flag
        s.vuiPresent = true;
        skipVuiHead(br);
        if (br.u(1)) {
            // H.264 time_scale counts fields, so one frame spans two ticks.
            readTiming(br, &s, 2);  // two fields per frame
            br.skip(1);             // fixed_frame_rate_flag
        }
        // Errors in the VUI head or timing reject the set, while errors after them are tolerated
        // by readH264VuiTail.
        if (br.bad) return std::nullopt;
        readH264VuiTail(br, &s);
    }
    if (br.bad) return std::nullopt;
    return s;
}

// The general profile fields take 88 bits. Each sub-layer then has a profile-present and a
// level-present bit, and with any sub-layers the list is padded to eight 2-bit entries.
void skipProfileTierLevel(BitReader& br, uint32_t maxSubLayersMinus1) {
    br.skip(88);  // general profile space .. general_inbld / reserved
    br.skip(8);   // general_level_idc
    // Sized by the caller's value, which parseHevcSps has already bounded at 6.
    std::vector<uint32_t> profilePresent(maxSubLayersMinus1), levelPresent(maxSubLayersMinus1);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.u(1);
        levelPresent[i] = br.u(1);
    }
    if (maxSubLayersMinus1 > 0) {
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) br.skip(2);
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) br.skip(88);
        if (levelPresent[i]) br.skip(8);
    }
}

// sizeId 3 has only matrices 0 and 3. A matrix that is not coded explicitly reads only
// pred_matrix_id_delta; a coded one has 16 or 64 coefficients, plus a DC value for sizes 2 and 3.
void skipHevcScalingListData(BitReader& br) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            if (!br.u(1)) {
                br.ue();
            } else {
                const int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
                if (sizeId > 1) br.se();
                for (int i = 0; i < coefNum && !br.bad; ++i) br.se();
            }
        }
    }
}

// Expects the payload after the two-byte NAL header, starting with a 4-bit VPS id, a 3-bit
// sub-layer count and a nesting flag.
std::optional<SequenceInfo> parseHevcSps(BitReader& br) {
    SequenceInfo s;
    br.skip(4);  // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = br.u(3);
    if (maxSubLayersMinus1 > 6) return std::nullopt;
    br.skip(1);
    skipProfileTierLevel(br, maxSubLayersMinus1);
    br.ue();  // sps_seq_parameter_set_id
    s.chromaFormat = br.ue();
    if (s.chromaFormat > 3) return std::nullopt;
    if (s.chromaFormat == 3) br.skip(1);
    // HEVC codes the size directly in luma samples, not in macroblocks.
    s.width = br.ue();
    s.height = br.ue();
    if (s.width == 0 || s.height == 0 || s.width > 16888 || s.height > 16888) return std::nullopt;
    if (br.u(1)) {  // conformance_window_flag
        const uint32_t subW = (s.chromaFormat == 1 || s.chromaFormat == 2) ? 2 : 1;
        // Unlike H.264, the conformance window is not scaled for field coding.
        const uint32_t subH = s.chromaFormat == 1 ? 2 : 1;
        const uint32_t l = br.ue(), r = br.ue(), t = br.ue(), b = br.ue();
        if (!setCrop(&s, l, r, t, b, subW, subH)) return std::nullopt;
    }
    s.bitDepth = br.ue() + 8;
    br.ue();  // bit_depth_chroma_minus8
    // Also sets the width of each long-term lsb value skipped below.
    const uint32_t log2MaxPocLsb = br.ue() + 4;
    if (log2MaxPocLsb > 16) return std::nullopt;
    // When the flag is 0, only the highest sub-layer's three values (buffering, reordering,
    // latency) are present.
    const uint32_t orderingAll = br.u(1);
    for (uint32_t i = orderingAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        br.ue();
        br.ue();
        br.ue();
    }
    for (int i = 0; i < 6; ++i) br.ue();  // coding block and transform sizes and depths
    // sps_scaling_list_data_present_flag is read only when scaling lists are enabled.
    if (br.u(1) && br.u(1)) skipHevcScalingListData(br);
    br.skip(2);     // amp, sample_adaptive_offset
    // PCM: two 4-bit sample depths, two size fields and the loop-filter flag.
    if (br.u(1)) {  // pcm
        br.skip(8);
        br.ue();
        br.ue();
        br.skip(1);
    }
    const uint32_t numSets = br.ue();
    if (numSets > 64) return std::nullopt;
    // Keeps each set's delta count, because a predicted set reads one entry per delta of its
    // reference, plus one.
    std::vector<uint32_t> deltaPocs(numSets, 0);
    for (uint32_t idx = 0; idx < numSets && !br.bad; ++idx) {
        // Set 0 has no prediction flag.
        if (idx != 0 && br.u(1)) {  // inter_ref_pic_set_prediction_flag
            br.skip(1);             // delta_rps_sign
            br.ue();                // abs_delta_rps_minus1
            const uint32_t ref = idx - 1;
            uint32_t count = 0;
            // Counts the entries that stay in use, and that count becomes this set's size for any
            // set predicted from it.
            for (uint32_t j = 0; j <= deltaPocs[ref] && !br.bad; ++j) {
                const uint32_t used = br.u(1);
                const uint32_t useDelta = used ? 1 : br.u(1);
                count += (used || useDelta) ? 1 : 0;
            }
            deltaPocs[idx] = count;
        } else {
            // Both counts are bounded at 16; each entry is a ue delta and a used flag.
            const uint32_t neg = br.ue(), pos = br.ue();
            if (neg > 16 || pos > 16) return std::nullopt;
            for (uint32_t j = 0; j < neg + pos; ++j) {
                br.ue();
                br.skip(1);
            }
            deltaPocs[idx] = neg + pos;
        }
    }
    // Each long-term candidate is an lsb of log2MaxPocLsb bits and a used flag.
    if (br.u(1)) {  // long_term_ref_pics_present_flag
        const uint32_t n = br.ue();
        if (n > 32) return std::nullopt;
        for (uint32_t i = 0; i < n; ++i) br.skip(log2MaxPocLsb + 1);
    }
    // sps_temporal_mvp_enabled_flag and strong_intra_smoothing_enabled_flag.
    br.skip(2);     // temporal mvp, strong intra smoothing
    if (br.u(1)) {  // vui_parameters_present_flag
        skipVuiHead(br);
        br.skip(3);     // neutral chroma, field seq, frame field info
        // The display window offsets are read and dropped; only the conformance window crops.
        if (br.u(1)) {  // default display window
            for (int i = 0; i < 4; ++i) br.ue();
        }
        // HEVC counts one tick per picture. HEVC sets neither vuiPresent nor a restriction
        // position.
        if (br.u(1)) readTiming(br, &s, 1);
    }
    if (br.bad) return std::nullopt;
    return s;
}

// Big-endian 16-bit read.
uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

namespace {

// Calls `visit` with each sequence parameter set of the Annex-B bytes that
// parses, until it answers false; a set cut off by the end of the data
// counts only when `complete`.
template <class F>
void visitSps(const uint8_t* data, size_t size, bool hevc, bool complete, F&& visit) {
    // Null data visits nothing.
    if (data == nullptr) return;
    size_t sc = nextStartCode(data, size, 0);
    while (sc < size) {
        // The payload starts after a three-byte start code; the leading zero of a four-byte start
        // code stays at the end of the previous unit.
        const size_t nal = sc + 3;
        const size_t next = nextStartCode(data, size, nal);
        // A set whose bytes may still grow is not parsed until more data or `complete` makes it
        // final.
        if (next == size && !complete) return;  // the unit may go on
        const size_t header = hevc ? 2 : 1;
        // A unit shorter than its NAL header is skipped.
        if (nal + header <= next) {
            // H.264 keeps the type in the low 5 bits of its first byte, HEVC in bits 1 to 6; 7 and
            // 33 are the SPS types.
            const uint32_t type = hevc ? (data[nal] >> 1) & 0x3f : data[nal] & 0x1f;
            if (type == (hevc ? 33u : 7u)) {
                BitReader br(data + nal + header, next - nal - header);
                auto s = hevc ? parseHevcSps(br) : parseH264Sps(br);
                if (s) {
                    // Without cropping, the crop size is the full decoded size.
                    if (!s->cropped) {
                        s->cropWidth = s->width;
                        s->cropHeight = s->height;
                    }
                    if (!visit(*s)) return;
                }
            }
        }
        sc = next;
    }
}

}  // namespace

// Stops at the first set that parses; nullopt when none does.
std::optional<SequenceInfo> parseFirstSps(const uint8_t* data, size_t size, bool hevc, bool complete) {
    std::optional<SequenceInfo> first;
    visitSps(data, size, hevc, complete, [&](const SequenceInfo& s) {
        first = s;
        return false;
    });
    return first;
}

// Always treats the data as complete, and keeps every H.264 set in stream order, repeats included.
std::vector<SequenceInfo> h264SequenceSets(const uint8_t* data, size_t size) {
    std::vector<SequenceInfo> sets;
    visitSps(data, size, false, true, [&](const SequenceInfo& s) {
        sets.push_back(s);
        return true;
    });
    return sets;
}

namespace {

// Bits written one by one into an RBSP, then escaped into a NAL unit.
class BitWriter {
public:
    // Writes the low n bits of v, most significant first.
    void u(uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    }
    // k = v + 1 with n = floor(log2 k): n zeros, then k's n + 1 bits. For v = 16, k = 17 = 10001b,
    // giving 0000 10001; v = 0 gives a single 1.
    void ue(uint32_t v) {
        const uint64_t k = uint64_t{v} + 1;
        unsigned n = 0;
        while ((k >> (n + 1)) != 0) ++n;
        u(0, n);
        for (unsigned i = n + 1; i-- > 0;) bit(static_cast<uint32_t>((k >> i) & 1));
    }
    // Each new byte starts as 0, so only 1 bits need setting.
    void bit(uint32_t b) {
        if (bits_ % 8 == 0) rbsp_.push_back(0);
        if (b) rbsp_.back() = static_cast<uint8_t>(rbsp_.back() | (0x80 >> (bits_ % 8)));
        ++bits_;
    }
    // The stop bit and the alignment, then emulation prevention.
    void finish(std::vector<uint8_t>* out) {
        // rbsp_stop_one_bit; the rest of its byte is already zero, which gives the alignment.
        bit(1);
        int zeros = 0;
        for (uint8_t b : rbsp_) {
            // Inserts 03 before any byte from 00 to 03 that follows two zeros, so 00 00 01 becomes
            // 00 00 03 01 and no start code can appear inside the unit.
            if (zeros >= 2 && b <= 3) {
                out->push_back(3);
                zeros = 0;
            }
            out->push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t bits_ = 0;
};

// The payload of an H.264 SPS NAL unit (header byte excluded) rewritten with
// a bitstream restriction of max_num_reorder_frames 0 in its VUI; false when
// the set does not parse.
bool spsWithoutReordering(const uint8_t* payload, size_t size, std::vector<uint8_t>* out) {
    // Parses again to find the restriction position; restrictionBit 0 marks a set whose HRDs did
    // not parse.
    BitReader br(payload, size);
    const std::optional<SequenceInfo> s = parseH264Sps(br);
    if (!s || s->restrictionBit == 0) return false;
    BitWriter w;
    // Copies the unescaped bits up to the restriction flag, or up to the VUI flag when there is no
    // VUI.
    for (size_t i = 0; i < s->restrictionBit; ++i) w.bit(br.bitAt(i));
    // The eight zero bits are the absent-field flags listed; after them comes the restriction.
    if (!s->vuiPresent) {
        w.u(1, 1);  // vui_parameters_present_flag
        w.u(0, 8);  // aspect ratio, overscan, signal type, chroma location, timing, both HRDs, pic_struct
    }
    w.u(1, 1);  // bitstream_restriction_flag
    w.u(1, 1);  // motion_vectors_over_pic_boundaries_flag
    // Fixed restriction values with reordering 0 and buffering equal to max_num_ref_frames; any
    // bits the source had after this position are dropped.
    w.ue(2);    // max_bytes_per_pic_denom
    w.ue(1);    // max_bits_per_mb_denom
    w.ue(16);   // log2_max_mv_length_horizontal
    w.ue(16);   // log2_max_mv_length_vertical
    w.ue(0);    // max_num_reorder_frames
    w.ue(s->maxRefFrames);  // max_dec_frame_buffering
    // Appends to the caller's vector, which already holds the NAL header byte.
    w.finish(out);
    return true;
}

}  // namespace

// Rewrites every H.264 SPS that parses and copies every other byte unchanged. Returns false,
// leaving `out` untouched, for null data or when no set was rewritten.
bool h264WithoutReordering(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    if (data == nullptr) return false;
    std::vector<uint8_t> result;
    size_t copied = 0;  // bytes of `data` already in `result`
    size_t sc = nextStartCode(data, size, 0);
    while (sc < size) {
        const size_t nal = sc + 3;
        const size_t next = nextStartCode(data, size, nal);
        if (nal + 1 <= next && (data[nal] & 0x1f) == 7) {
            // The original header byte is kept, so nal_ref_idc carries over.
            std::vector<uint8_t> unit{data[nal]};
            if (spsWithoutReordering(data + nal + 1, next - nal - 1, &unit)) {
                size_t end = next;  // the zero bytes of a 4-byte start code stay
                while (end > nal + 1 && data[end - 1] == 0) --end;
                result.insert(result.end(), data + copied, data + nal);
                result.insert(result.end(), unit.begin(), unit.end());
                copied = end;
            }
        }
        sc = next;
    }
    // A rewritten set always moves `copied` past the start of its unit, so 0 means nothing was
    // rewritten.
    if (copied == 0) return false;
    result.insert(result.end(), data + copied, data + size);
    *out = std::move(result);
    return true;
}

// Walks JPEG markers incrementally. State and the remaining segment length persist between calls,
// so a marker, a length or a segment may be split across buffers. Returns true only when the last
// byte fed ends an EOI marker.
bool JpegStructure::feed(const uint8_t* d, size_t size) {
    size_t i = 0;
    while (i < size) {
        switch (state_) {
            case State::Data: {
                atEnd_ = false;  // every byte but an EOI's last one
                // Entropy-coded bytes are skipped with memchr until the next 0xFF; with none, this
                // buffer ends outside any EOI.
                const void* ff = std::memchr(d + i, 0xFF, size - i);
                if (ff == nullptr) return false;
                i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d) + 1;
                state_ = State::Marker;
                break;
            }
            case State::Marker: {
                const uint8_t m = d[i++];
                atEnd_ = false;
                // Further 0xFF bytes are fill, and the walker stays in Marker.
                if (m == 0xFF) break;  // fill byte
                if (m == 0xD9) {
                    atEnd_ = true;
                    state_ = State::Data;
                } else if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
                    state_ = State::Data;  // stuffed byte, TEM, SOI, RSTn: no length
                } else {
                    state_ = State::LengthHigh;
                }
                break;
            }
            case State::LengthHigh:
                lengthHigh_ = d[i++];
                state_ = State::LengthLow;
                break;
            case State::LengthLow: {
                // lengthHigh_ is stored in a member because the two length bytes may arrive in
                // separate calls. The length includes its own two bytes.
                const uint32_t length = (lengthHigh_ << 8) | d[i++];
                // A length below 2 is malformed: the walk goes on right after it.
                left_ = length > 2 ? length - 2 : 0;
                state_ = left_ > 0 ? State::Segment : State::Data;
                break;
            }
            case State::Segment: {
                // Skips as much of the segment as this buffer holds; left_ carries the rest to the
                // next call.
                const size_t n = std::min<size_t>(left_, size - i);
                i += n;
                left_ -= static_cast<uint32_t>(n);
                if (left_ == 0) state_ = State::Data;
                break;
            }
        }
    }
    // Feeding FF D9 returns true; any further byte, even in a later call, clears that.
    return atEnd_;
}

// Needs SOI first and then walks marker segments. It returns at the first SOS, or at EOI or the
// end of the data once a frame header has been seen.
std::optional<JpegHeader> parseJpegHeader(const uint8_t* d, size_t size) {
    if (d == nullptr || size < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    JpegHeader h;
    uint32_t components = 0;
    bool haveFrame = false;
    size_t i = 2;
    // A marker and its length take 4 bytes; a shorter tail ends the walk.
    while (i + 4 <= size) {
        // Outside a segment only a marker may follow, because scan data appears only after SOS,
        // which returns.
        if (d[i] != 0xFF) return std::nullopt;
        const uint8_t m = d[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // SOI, RSTn and TEM have no length.
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += 2;
            continue;
        }
        if (m == 0xD9) break;
        const uint32_t len = be16(d + i + 2);
        // The segment with its declared length must lie inside the data.
        if (len < 2 || i + 2 + len > size) return std::nullopt;
        const uint8_t* seg = d + i + 4;
        const uint32_t n = len - 2;
        // JFIF APP0: identifier (5 bytes), version (2) and units (1), then X and Y density at
        // offsets 8 and 10.
        if (m == 0xE0 && n >= 12 && std::memcmp(seg, "JFIF\0", 5) == 0) {
            h.xDensity = be16(seg + 8);
            h.yDensity = be16(seg + 10);
        } else if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (n < 6) return std::nullopt;
            h.height = be16(seg + 1);
            h.width = be16(seg + 3);
            components = seg[5];
            if (h.width == 0 || h.height == 0 || (components != 1 && components != 3) || n < 6 + 3 * components) {
                return std::nullopt;
            }
            h.mode = m == 0xC2 ? NYMEDIA_JPEG_PROGRESSIVE : NYMEDIA_JPEG_BASELINE;
            if (components == 1) {
                h.chroma = NYMEDIA_CHROMA_FMT_400;
            } else {
                const uint32_t hy = seg[7] >> 4, vy = seg[7] & 15, hc = seg[10] >> 4, vc = seg[10] & 15;
                // Luma factors must be multiples of the chroma factors. Y 0x22 with Cb 0x11 gives
                // ratios 2 and 2, which is 4:2:0; Y 0x21 with Cb 0x11 gives 4:2:2.
                if (hc == 0 || vc == 0 || hy % hc != 0 || vy % vc != 0) return std::nullopt;
                const uint32_t rh = hy / hc, rv = vy / vc;
                h.chroma = rh == 1 && rv == 1   ? NYMEDIA_CHROMA_FMT_444
                           : rh == 2 && rv == 1 ? NYMEDIA_CHROMA_FMT_422
                           : rh == 2 && rv == 2 ? NYMEDIA_CHROMA_FMT_420
                           : rh == 4 && rv == 1 ? NYMEDIA_CHROMA_FMT_411
                           : rh == 1 && rv == 2 ? NYMEDIA_CHROMA_FMT_440
                                                : NYMEDIA_CHROMA_FMT_NONE;
            }
            haveFrame = true;
        } else if (m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            return std::nullopt;  // lossless, hierarchical or arithmetic coding
        } else if (m == 0xDA) {
            // SOS before any frame header rejects the picture; seg[0] is the scan's component
            // count.
            if (!haveFrame || n < 1) return std::nullopt;
            // A sequential picture whose first scan carries fewer components
            // than the frame is coded non-interleaved.
            if (h.mode == NYMEDIA_JPEG_BASELINE && seg[0] < components) h.mode = NYMEDIA_JPEG_NONINTERLEAVED;
            return h;
        }
        // Skips the two marker bytes and the segment, whose length includes its own length field.
        i += 2 + len;
    }
    // Data that ends before any scan still yields the header when a frame header was parsed.
    if (!haveFrame) return std::nullopt;
    return h;
}

// Rows are chroma formats 0 to 3 (4:0:0, 4:2:0, 4:2:2, 4:4:4) and columns are depths 8, 10 and 12;
// anything else gives NONE. For example, chromaFormat 1 at depth 10 gives YUV420P10.
nymediaPixelFormat sequencePixelFormat(uint32_t chromaFormat, uint32_t bitDepth) {
    static const nymediaPixelFormat table[4][3] = {
        {NYMEDIA_PIX_FMT_GRAY8, NYMEDIA_PIX_FMT_GRAY10, NYMEDIA_PIX_FMT_GRAY12},
        {NYMEDIA_PIX_FMT_YUV420P, NYMEDIA_PIX_FMT_YUV420P10, NYMEDIA_PIX_FMT_YUV420P12},
        {NYMEDIA_PIX_FMT_YUV422P, NYMEDIA_PIX_FMT_YUV422P10, NYMEDIA_PIX_FMT_YUV422P12},
        {NYMEDIA_PIX_FMT_YUV444P, NYMEDIA_PIX_FMT_YUV444P10, NYMEDIA_PIX_FMT_YUV444P12}};
    const int depth = bitDepth == 8 ? 0 : bitDepth == 10 ? 1 : bitDepth == 12 ? 2 : -1;
    if (chromaFormat > 3 || depth < 0) return NYMEDIA_PIX_FMT_NONE;
    return table[chromaFormat][depth];
}

// Offset of the first slice NAL's header byte: H.264 types 1 to 5, or HEVC VCL types 0 to 31.
// Returns 0 when there is none; a real offset is at least 3.
size_t firstPictureNal(const uint8_t* data, size_t size, bool hevc) {
    size_t sc = nextStartCode(data, size, 0);
    while (sc < size) {
        const size_t nal = sc + 3;
        // A start code at the very end has no header byte to read.
        if (nal >= size) break;
        const uint32_t type = hevc ? (data[nal] >> 1) & 0x3f : data[nal] & 0x1f;
        if (hevc ? type <= 31 : (type >= 1 && type <= 5)) return nal;
        sc = nextStartCode(data, size, nal);
    }
    return 0;
}

}  // namespace nymedia_impl
