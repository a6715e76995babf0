// nysim_models.cpp - test control of the card's model registry and of the
// pre-process DSP records it hands out.
#include <nysim/nysim.h>

#include <cstring>
#include <mutex>

#include "sim_card.h"

namespace nysim {

namespace {

// Appends the raw bytes of `value`, growing the vector by `sizeof(T)`. Padding bytes are copied as
// they are, which is why the record builders below zero each struct with memset before filling it
// in.
template <typename T>
void append(std::vector<uint8_t>& bytes, const T& value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Mixes one 64-bit input into a well-spread 64-bit word. `modelOutput` calls it once per 8-byte
// output word, with the word's index added to the seed.
uint64_t splitmix64(uint64_t x) {
    uint64_t z = x + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

// Returns 0 for an invalid device before any lock is taken. The device's exclusive lock keeps its
// block map and model registry still while the card registers the model. A name that is already
// loaded gets its existing address back.
uint64_t loadModel(uint32_t dev, const std::string& realName, const std::string& modelName,
                   const std::vector<uint64_t>& inputBytes, const std::vector<uint64_t>& outputBytes) {
    auto& c = nydevrt_sim::card();
    if (!c.validDevice(dev)) return 0;
    auto lock = c.lockDevice(dev);
    return c.loadModel(dev, realName, modelName, inputBytes, outputBytes);
}

// Uses the same guard and exclusive lock as `loadModel`. It returns false for an invalid device or
// a name that is not loaded.
bool unloadModel(uint32_t dev, const std::string& realName) {
    auto& c = nydevrt_sim::card();
    if (!c.validDevice(dev)) return false;
    auto lock = c.lockDevice(dev);
    return c.unloadModel(dev, realName);
}

// Gives the same bytes for the same inputs and index. The index is hashed first, then every byte
// of every sample input in order, so input boundaries do not count: {ab},{c} hashes like {a},{bc}.
// With outputBytes 10, bytes 0..7 come from word 0 and bytes 8..9 from the two low bytes of word
// 1.
std::vector<uint8_t> modelOutput(const std::vector<std::vector<uint8_t>>& sampleInputs, uint32_t outputIndex,
                                 uint64_t outputBytes) {
    uint64_t seed = 0xcbf29ce484222325ull;
    auto mix = [&seed](uint8_t byte) {
        seed ^= byte;
        seed *= 0x100000001b3ull;
    };
    // Folds the index in little-endian byte order, so different outputs of the same inputs differ.
    for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(outputIndex >> (8 * i)));
    for (const auto& input : sampleInputs) {
        for (uint8_t byte : input) mix(byte);
    }
    std::vector<uint8_t> out(outputBytes);
    // The inner bound stops the last word early when outputBytes is not a multiple of 8.
    for (uint64_t at = 0; at < outputBytes; at += 8) {
        const uint64_t word = splitmix64(seed + at / 8);
        for (uint64_t k = 0; k < 8 && at + k < outputBytes; ++k) out[at + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return out;
}

// Runs under the card's control mutex. Zero bytes with num 0 removes the model's entry instead of
// storing an empty one. Any other pair replaces both fields, with num taken as given.
void setDspRecords(const std::string& modelName, const std::vector<uint8_t>& bytes, uint32_t num) {
    auto& c = nydevrt_sim::card();
    std::lock_guard<std::mutex> lock(c.control);
    if (num == 0 && bytes.empty()) {
        c.dspRecords.erase(modelName);
        return;
    }
    nydevrt_sim::DspRecords& records = c.dspRecords[modelName];
    records.bytes = bytes;
    records.num = num;
}

// Returns a zeroed header followed by a zero-filled body. With bodyBytes 8, the vector is sizeof
// head + 8 bytes long and `len` holds that same total.
std::vector<uint8_t> dspCommonRecord(uint8_t opcode, uint8_t opcodeExt, uint32_t bodyBytes) {
    dsp_op_common_t head;
    std::memset(&head, 0, sizeof head);
    head.opcode = opcode;
    head.opcode_ext = opcodeExt;
    head.len = static_cast<uint32_t>(sizeof head) + bodyBytes;
    std::vector<uint8_t> bytes;
    append(bytes, head);
    bytes.resize(bytes.size() + bodyBytes, 0);
    return bytes;
}

// Lays out the header, then the output addresses starting at output_offset, then the quant entries
// starting at quant_offset. `len` equals the number of bytes appended, so it matches the returned
// vector's size.
std::vector<uint8_t> dspQuantRecord(uint8_t opcode, uint8_t opcodeExt, const std::vector<dsp_addr>& outputs,
                                    const std::vector<quant_addr>& quants) {
    dsp_quant_t head;
    std::memset(&head, 0, sizeof head);
    head.common.opcode = opcode;
    head.common.opcode_ext = opcodeExt;
    head.common.output_num = static_cast<uint32_t>(outputs.size());
    head.common.output_offset = static_cast<uint32_t>(sizeof head);
    head.quant_offset = static_cast<uint32_t>(sizeof head + outputs.size() * sizeof(dsp_addr));
    head.common.len = static_cast<uint32_t>(head.quant_offset + quants.size() * sizeof(quant_addr));
    std::vector<uint8_t> bytes;
    append(bytes, head);
    for (const dsp_addr& out : outputs) append(bytes, out);
    for (const quant_addr& q : quants) append(bytes, q);
    return bytes;
}

dsp_addr dspAddr(uint16_t precision, uint64_t address) {
    dsp_addr out;
    std::memset(&out, 0, sizeof out);
    out.addr = address;
    out.precision = precision;
    return out;
}

// The clamp bounds are always the signed 8-bit range. Only the scale, bias and quant flag come
// from the caller.
quant_addr quantAddr(bool isQuant, float scale, float bias) {
    quant_addr q;
    std::memset(&q, 0, sizeof q);
    q.is_quant = isQuant ? 1u : 0u;
    q.quant_scale = scale;
    q.quant_bias = bias;
    q.quant_min = -128;
    q.quant_max = 127;
    return q;
}

}  // namespace nysim
