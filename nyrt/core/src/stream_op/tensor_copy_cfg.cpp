// tensor_copy_cfg.cpp - the copy kernel's configuration of a model output,
// derived from its data type, real shape and per-core shapes; its dumps.
#include "stream_op/tensor_copy_cfg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nyrt_log.h"

namespace nyvex {
namespace nyrt {

namespace {

using Shape = std::vector<int64_t>;

// DLPack type code compared against to detect bfloat.
constexpr uint8_t kDLBfloatCode = 4;

// Element product; unsigned so that a nonsense shape wraps instead of overflowing.
uint64_t product(const int64_t* dims, size_t count) {
    uint64_t p = 1;
    for (size_t i = 0; i < count; ++i) p *= static_cast<uint64_t>(dims[i]);
    return p;
}

// Shorter shapes are padded in front with 1s; longer ones keep their first four dimensions.
void fit4(const int64_t* dims, size_t count, int32_t out[4]) {
    const size_t kept = std::min<size_t>(count, 4);
    const size_t pad = 4 - kept;
    for (size_t i = 0; i < pad; ++i) out[i] = 1;
    for (size_t i = 0; i < kept; ++i) out[pad + i] = static_cast<int32_t>(dims[i]);
}

void fit4(const Shape& shape, int32_t out[4]) { fit4(shape.data(), shape.size(), out); }

// Each value is narrowed to int32 by a plain cast.
void set4(int32_t out[4], int64_t a, int64_t b, int64_t c, int64_t d) {
    out[0] = static_cast<int32_t>(a);
    out[1] = static_cast<int32_t>(b);
    out[2] = static_cast<int32_t>(c);
    out[3] = static_cast<int32_t>(d);
}

// Example: 13 gives 16, 16 gives 16, 0 gives 0.
int64_t roundUp8(int64_t v) { return static_cast<int64_t>((static_cast<uint64_t>(v) + 7) / 8 * 8); }

}  // namespace

// Fills the copy record for one output. The copy type is chosen by the number of dimensions in the
// first core shape. It returns false for missing or 1-D core shapes, too many cores, an a×b shape,
// or a 4-D core with a real shape under 4 dimensions.
bool buildTensorCopyCfgInfo(int32_t index, const DLDataType& type, const nybaseShape& realShape,
                            const std::vector<Shape>& coreShapes, tensor_copy_cfg_info_t& info) {
    if (coreShapes.empty() || coreShapes[0].size() < 2) {
        NYRT_LOG_ERROR("Invalid output shape for index %d, skipped.\n", index);
        return false;
    }
    // The record holds one piece per core.
    if (coreShapes.size() > kTensorCopyMaxCores) {
        NYRT_LOG_ERROR("Invalid output shape for index %d.\n", index);
        return false;
    }
    // ndims is clamped to the array's capacity, so a bad count cannot read past shapes.
    const size_t realDims = std::min<size_t>(realShape.ndims, sizeof(realShape.shapes) / sizeof(realShape.shapes[0]));
    const int64_t* real = realShape.shapes;

    // L[0] is the first core shape, L[1..] the core shapes, then padding
    // shapes {1, 0, ...} up to one entry per core.
    std::vector<Shape> shapes;
    // shapes[0] repeats the first core shape, so that shapes[k] for k ≥ 1 is the piece of core
    // k-1.
    shapes.push_back(coreShapes[0]);
    shapes.insert(shapes.end(), coreShapes.begin(), coreShapes.end());
    // The padding {1,0,...} has a product of 0, which stops the size loop below. Example: with two
    // core shapes, shapes[1] and shapes[2] are counted, shapes[3] is padding, and realCoreNum is
    // 2. A core shape with a zero dimension also ends the count early.
    Shape padding(coreShapes[0].size(), 0);
    padding[0] = 1;
    shapes.resize(kTensorCopyMaxCores + 1, padding);

    // Whole bytes per element, as the card lays elements out: a 1-bit or
    // 4-bit element takes one byte.
    const uint32_t elementBits = static_cast<uint32_t>(type.lanes) * type.bits;
    // Example: float32 gives 4 bytes, a 4-bit or 1-bit element gives 1.
    const uint8_t eleByte = static_cast<uint8_t>((elementBits + 7) / 8);
    // bfloat16 pieces are laid out with 32 bits per element.
    const uint32_t pieceBits = (type.code == kDLBfloatCode && type.bits == 16) ? type.lanes * 32u : elementBits;
    const uint64_t pieceElementBytes = (pieceBits + 7) / 8;
    std::vector<uint64_t> pieceSizes;
    for (size_t k = 1; k <= kTensorCopyMaxCores; ++k) {
        const uint64_t elements = product(shapes[k].data(), shapes[k].size());
        if (elements == 0) break;
        pieceSizes.push_back(elements * pieceElementBytes);
    }
    const size_t realCoreNum = pieceSizes.size();
    const uint64_t realSizes = product(real, realDims);
    // The real byte count uses eleByte, not the piece element size, so for bfloat16 the two
    // differ.
    const uint64_t realBytes = eleByte * realSizes;
    const Shape& first = shapes[0];
    const size_t dimsNum = first.size();

    tensor_info_t& out = info.tensor_core_out;
    // Both output shapes are the real shape padded to 4 dimensions; the 3-D case overwrites them.
    fit4(real, realDims, out.shape_real);
    fit4(real, realDims, out.shape_align);
    out.tensor_core_addr_offset = 0;
    info.element_byte = eleByte;
    // One bit per counted piece: 2 pieces give 0b11 = 3; no pieces give 0.
    info.core_in_mask = static_cast<uint8_t>((1u << realCoreNum) - 1);

    tensor_info_t* pieces = info.tensor_core_in;
    // No countable piece: one piece is described from the first core shape with the real shape,
    // and the mask stays 0.
    if (realCoreNum == 0) {
        info.tensor_copy_type = TENSOR_COPY_TYPE_CONCAT;
        info.concat_dim_index = 0;
        pieces[0].tensor_core_addr_offset = 0;
        fit4(shapes[1], pieces[0].shape_align);
        fit4(real, realDims, pieces[0].shape_real);
    } else if (dimsNum == 2 && first[0] == 1) {
        // 1 x N: the pieces hold consecutive runs of the row; the piece where
        // the real data ends carries the real length it holds.
        info.tensor_copy_type = TENSOR_COPY_TYPE_CONCAT;
        info.concat_dim_index = 3;
        uint64_t offset = 0;
        // Example: real 1×100 float32 is 400 bytes, and 1×64 pieces are 256 bytes each. Piece 0
        // ends at 256, below 400. Piece 1 ends at 512, so it holds 256 − 112 = 144 bytes, a real
        // length of 36. The loop stops there.
        for (size_t i = 0; i < realCoreNum; ++i) {
            pieces[i].tensor_core_addr_offset = offset;
            offset += pieceSizes[i];
            fit4(shapes[i + 1], pieces[i].shape_align);
            if (offset >= realBytes) {
                const uint64_t held = pieceSizes[i] - (offset - realBytes);
                set4(pieces[i].shape_real, 1, 1, 1, eleByte == 0 ? 0 : static_cast<int64_t>(held / eleByte));
                break;
            }
        }
    } else if (dimsNum == 2) {
        NYRT_LOG_ERROR("Not support axb yet.\n");
        return false;
    } else if (dimsNum == 4) {
        // Channel-split layout: every piece holds a_ch aligned channels; the
        // last one holds what remains of the real channels.
        if (realDims < 4) {
            NYRT_LOG_ERROR("Invalid output shape for index %d.\n", index);
            return false;
        }
        info.tensor_copy_type = TENSOR_COPY_TYPE_DLC_TO_NCHW_CONCAT;
        info.concat_dim_index = 1;
        // Example: real {1,10,30,30}, first core {1,8,30,30}, two pieces. Align H and W are 32.
        // Piece 0 is real {1,8,30,30}, piece 1 is real {1,2,30,30}, both aligned {1,8,32,32}.
        // Offsets advance by pieceSizes, not by the aligned shapes.
        const int64_t channelNum = real[1];
        const int64_t alignH = roundUp8(first[2]);
        const int64_t alignW = roundUp8(first[3]);
        const int64_t aCh = first[1];
        uint64_t offset = 0;
        int64_t channels = 0;
        for (size_t i = 0; i < realCoreNum; ++i) {
            pieces[i].tensor_core_addr_offset = offset;
            offset += pieceSizes[i];
            const int64_t rCh = (i + 1 == realCoreNum) ? channelNum - channels : aCh;
            channels += aCh;
            set4(pieces[i].shape_align, 1, aCh, alignH, alignW);
            set4(pieces[i].shape_real, 1, rCh, real[2], real[3]);
        }
    } else if (dimsNum == 3) {
        // A 3-D output is flattened into a single run of realSizes elements, in piece 0 and in the
        // output alike.
        info.tensor_copy_type = TENSOR_COPY_TYPE_CONCAT;
        info.concat_dim_index = 3;
        pieces[0].tensor_core_addr_offset = 0;
        const auto n = static_cast<int64_t>(realSizes);
        set4(pieces[0].shape_align, 1, 1, 1, n);
        set4(pieces[0].shape_real, 1, 1, 1, n);
        set4(out.shape_align, 1, 1, 1, n);
        set4(out.shape_real, 1, 1, 1, n);
    }
    return true;
}

// The header is followed directly by the records, copied in order. calloc zeroes every byte the
// copy does not fill. The caller owns the buffer and releases it with free. An empty list gives a
// header with inout_cnt 0.
tensor_copy_cfg_t* makeTensorCopyCfg(const std::vector<tensor_copy_cfg_info_t>& infos, uint64_t& size) {
    const uint64_t bytes = tensorCopyCfgSize(infos.size());
    auto* cfg = static_cast<tensor_copy_cfg_t*>(std::calloc(1, bytes));
    if (cfg == nullptr) return nullptr;
    cfg->inout_cnt = static_cast<int32_t>(infos.size());
    if (!infos.empty()) {
        std::memcpy(reinterpret_cast<uint8_t*>(cfg) + sizeof(tensor_copy_cfg_t), infos.data(),
                    infos.size() * sizeof(tensor_copy_cfg_info_t));
    }
    size = bytes;
    return cfg;
}

namespace {

std::string joined(const int32_t v[4]) {
    return std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " +
           std::to_string(v[3]);
}

std::string describePiece(const tensor_info_t& t) {
    return "      shape real: [" + joined(t.shape_real) + "]\n" + "      shape align: [" + joined(t.shape_align) +
           "]\n" + "      offset: " + std::to_string(t.tensor_core_addr_offset) + "\n";
}

std::string describeInfo(const tensor_copy_cfg_info_t& info) {
    std::string text;
    // Only pieces whose mask bit is set are described.
    for (uint32_t i = 0; i < kTensorCopyMaxCores; ++i) {
        if ((info.core_in_mask & (1u << i)) == 0) continue;
        text += "    In shape core info: " + std::to_string(i) + "\n" + describePiece(info.tensor_core_in[i]);
    }
    const quant_config_t& q = info.quant_config;
    text += "    Out shape core info: \n" + describePiece(info.tensor_core_out);
    text += "    concat index: " + std::to_string(info.concat_dim_index) + "\n";
    text += "    core in mask: " + std::to_string(info.core_in_mask) + "\n";
    text += "    element byte: " + std::to_string(info.element_byte) + "\n";
    text += "    copy type:    " + std::to_string(info.tensor_copy_type) + "\n";
    text += "    quant config:\n";
    text += "        enable: " + std::to_string(q.quant_enable) + "\n";
    text += "        round_mode: " + std::to_string(q.round_mode) + "\n";
    // The scale is cast to int64 before printing, so only its integer part appears.
    text += "        scale: " + std::to_string(static_cast<int64_t>(q.quant_scale)) + "\n";
    text += "        min: " + std::to_string(q.quant_min) + "\n";
    text += "        max: " + std::to_string(q.quant_max) + "\n";
    return text;
}

}  // namespace

// Nothing is printed for a null buffer or one smaller than the header.
std::string describeTensorCopyCfg(const tensor_copy_cfg_t* cfg, uint64_t size) {
    if (cfg == nullptr || size < sizeof(tensor_copy_cfg_t)) return {};
    std::string text = "CopyMem Op Configuration: \n  In/Out shape count: " + std::to_string(cfg->inout_cnt) + "\n";
    const uint64_t held = (size - sizeof(tensor_copy_cfg_t)) / sizeof(tensor_copy_cfg_info_t);
    // The record count is the smaller of what the size can hold and inout_cnt, with a negative
    // count read as 0, so a header that claims too many records cannot read past the buffer.
    const uint64_t count = std::min<uint64_t>(held, cfg->inout_cnt < 0 ? 0 : static_cast<uint64_t>(cfg->inout_cnt));
    const auto* bytes = reinterpret_cast<const uint8_t*>(cfg) + sizeof(tensor_copy_cfg_t);
    for (uint64_t j = 0; j < count; ++j) {
        tensor_copy_cfg_info_t info;
        // Each record is copied into a local before it is read, because the bytes after the header
        // need not be aligned for the record type.
        std::memcpy(&info, bytes + j * sizeof(info), sizeof(info));
        text += "  In/Out shape index: " + std::to_string(j) + "\n" + describeInfo(info) + "\n";
    }
    return text;
}

// Prints 16 bytes per line with "- " between the 8th and 9th. Example: 20 bytes give one full
// line, then a line of 4. Null data gives only the heading.
std::string hexDumpTensorCopyCfg(const void* data, uint64_t size) {
    std::string text = "CopyMem Op Configuration dump: " + std::to_string(size) + " bytes\n";
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; bytes != nullptr && i < size; ++i) {
        if (i % 16 == 0 && i != 0) text += "\n";
        if (i % 16 == 8) text += "- ";
        char hex[4];
        // "%02x " is three characters plus the terminator, which exactly fills hex.
        std::snprintf(hex, sizeof(hex), "%02x ", bytes[i]);
        text += hex;
    }
    return text + "\n";
}

}  // namespace nyrt
}  // namespace nyvex
