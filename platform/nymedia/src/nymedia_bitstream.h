// nymedia_bitstream.h - header parsing of the streams the decoder takes: the
// first H.264 / HEVC sequence parameter set and a JPEG's frame header.
// Every length and count read from the data is checked against the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "nymedia.h"

namespace nymedia_impl {

struct SequenceInfo {
    uint32_t width = 0;  // decoded picture size
    uint32_t height = 0;
    bool cropped = false;
    uint32_t cropLeft = 0, cropTop = 0, cropWidth = 0, cropHeight = 0;
    uint32_t fpsNum = 0, fpsDen = 0;  // 0/0 when the stream carries no timing
    uint32_t chromaFormat = 1;        // 0 4:0:0, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t bitDepth = 8;
    // H.264 only: the set's id, its picture order count type (2: output
    // order is decode order) and the reordering depth its VUI bitstream
    // restriction signals, when it carries one.
    uint32_t spsId = 0;
    uint32_t pocType = 0;
    bool reorderSignalled = false;
    uint32_t reorderDepth = 0;
    // Where a bitstream restriction goes (bit of the payload after the NAL
    // header: the VUI flag, or the restriction flag of a VUI; 0 for a VUI
    // whose HRD parameters do not parse), and the reference frames, which
    // bound the DPB the restriction may name.
    bool vuiPresent = false;
    size_t restrictionBit = 0;
    uint32_t maxRefFrames = 0;
};

// The first sequence parameter set of an Annex-B H.264 or HEVC stream that
// parses; a set cut off by the end of the data counts only when `complete`.
std::optional<SequenceInfo> parseFirstSps(const uint8_t* data, size_t size, bool hevc, bool complete);

// Every H.264 sequence parameter set of complete Annex-B units (an access
// unit, say) that parses, in order.
std::vector<SequenceInfo> h264SequenceSets(const uint8_t* data, size_t size);

// The Annex-B bytes with every H.264 sequence parameter set that parses
// rewritten to signal that no picture is reordered (a VUI bitstream
// restriction with max_num_reorder_frames 0); false, leaving `out` alone,
// when the bytes hold no such set.
bool h264WithoutReordering(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

struct JpegHeader {
    uint32_t width = 0, height = 0;
    uint32_t xDensity = 0, yDensity = 0;
    nymediaChromaFormat chroma = NYMEDIA_CHROMA_FMT_NONE;
    nymediaJpegCodingMode mode = NYMEDIA_JPEG_NONE;
};

// Walks the markers of one JPEG up to its first scan (SOF0, SOF1, SOF2 and
// APP0 are read).
std::optional<JpegHeader> parseJpegHeader(const uint8_t* data, size_t size);

// Follows the marker structure of JPEG bytes fed in pieces: marker segments
// are passed by their length field, entropy-coded data up to its next marker
// (stuffed FF 00 and restart markers stay inside it). So FF D9 inside a
// quantisation table, a restart interval, a comment or an APPn thumbnail is
// no end of image.
class JpegStructure {
public:
    // Feeds the next piece; true when the bytes fed so far end exactly on an
    // end-of-image marker.
    bool feed(const uint8_t* data, size_t size);
    void reset() { *this = JpegStructure(); }

private:
    enum class State { Data, Marker, LengthHigh, LengthLow, Segment };
    State state_ = State::Data;
    uint32_t lengthHigh_ = 0;
    uint32_t left_ = 0;  // segment bytes still to pass
    bool atEnd_ = false;
};

// The pixel format of the planes a sequence decodes to.
nymediaPixelFormat sequencePixelFormat(uint32_t chromaFormat, uint32_t bitDepth);

// Offset of the header byte of the first picture (VCL) NAL unit in an
// Annex-B access unit; 0 when none is found.
size_t firstPictureNal(const uint8_t* data, size_t size, bool hevc);

}  // namespace nymedia_impl
