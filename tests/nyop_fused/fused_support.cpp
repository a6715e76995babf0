/*
 * Builds and inspects fused-op handles for the tests. runnableSettings gives, for each op key, the
 * attribute values that make that op runnable. FusedHandle creates the op through the C API and
 * applies those defaults, then the caller's overrides, in order, so an override is the last write
 * to its name. The handle destroys the op on scope exit. lastRunRecords and calls read the
 * simulator's snapshot of the latest run and its call journal, so they are meaningful only after a
 * run.
 */
#include "fused_support.h"

namespace fused_test {

// Normalisation values are shared by all keys, then the input size, then extras per key. Keys 107
// and up get colour code 3, the rest 0. For example, key 101 adds a 32x32 resize and colour code
// 0, while 108 adds the same with code 3 plus iimage_format. A key not listed gets only the shared
// and input settings.
std::vector<Setting> runnableSettings(int key) {
    std::vector<Setting> s = {F("mean0", 0.485), F("mean1", 0.456), F("mean2", 0.406),
                              F("std0", 0.229),  F("std1", 0.224),  F("std2", 0.225),
                              I("norma_type", 3), I("tensor_type0", 1)};
    auto add = [&s](std::initializer_list<Setting> more) { s.insert(s.end(), more.begin(), more.end()); };
    const bool rgb = key >= 107;
    const int cvt = rgb ? 3 : 0;
    auto input = [&] {
        add({I("iimage_width", 64), I("iimage_height", 48), I("iimage_width_pitch", 64),
             I("iimage_height_pitch", 48)});
    };
    auto colour = [&] { add({I("color_cvt_code", cvt), I("color_space", 0)}); };
    auto padding = [&] {
        add({U8("padding0", 114), U8("padding1", 114), U8("padding2", 114), I("edge_padding_type", 0)});
    };
    input();
    switch (key) {
        case 100:
            add({I("oimage_width", 32), I("oimage_height", 32), I("resize_type", 1)});
            break;
        case 101:
        case 108:
            add({I("oimage_width", 32), I("oimage_height", 32), I("resize_type", 1)});
            colour();
            if (key == 108) add({I("iimage_format", 5000)});
            break;
        case 102:
        case 104:
        case 109:
            add({I("resize_type", 1), I("resize_width", 32), I("resize_height", 32), I("crop_x", 0),
                 I("crop_y", 0), I("oimage_width", 16), I("oimage_height", 16)});
            colour();
            if (key == 109) add({I("iimage_format", 5000)});
            break;
        case 103:
        case 110:
            add({I("crop_x", 0), I("crop_y", 0), I("crop_width", 32), I("crop_height", 24), I("oimage_width", 16),
                 I("oimage_height", 16), I("resize_type", 1)});
            colour();
            if (key == 110) add({I("iimage_format", 5000)});
            break;
        case 105:
        case 106:
        case 111:
            add({I("resize_type", 1), I("oimage_width", 32), I("oimage_height", 32)});
            padding();
            colour();
            if (key == 111) add({I("iimage_format", 5000)});
            break;
        case 107:
            colour();
            break;
        default:
            break;
    }
    return s;
}

FusedHandle::FusedHandle(int key, const std::vector<Setting>& overrides, bool configure) {
    EXPECT_EQ(0u, nyopCreateOp(static_cast<nyopOpType>(key), &op_));
    // A failed creation has already been recorded. op_ is null, so nothing is applied.
    if (op_ == nullptr) return;
    if (configure) {
        for (const Setting& s : runnableSettings(key)) EXPECT_EQ(0u, apply(op_, s)) << key << " " << s.name;
    }
    for (const Setting& s : overrides) EXPECT_EQ(0u, apply(op_, s)) << key << " " << s.name;
}

FusedHandle::~FusedHandle() { destroy(); }

// op_ is cleared so that the destructor's second call passes nullptr, which nyopDestroyOp accepts
// with 0.
void FusedHandle::destroy() {
    nyopDestroyOp(op_);
    op_ = nullptr;
}

// Yields null if the wrapped op is not a FusedOp.
nyvex::nyop::FusedOp* FusedHandle::op() const { return dynamic_cast<nyvex::nyop::FusedOp*>(op_->ptr_); }

int FusedHandle::setInt(const char* name, int value) {
    return static_cast<int>(nyopSetOpAttr(op_, name, nyopDT_INT, nyopPARAM_ELEMENT, value));
}

int FusedHandle::getInt(const char* name) {
    // The sentinel is what the caller sees if the read fails.
    int32_t value = -12345;
    EXPECT_EQ(0u, nyopGetOpAttr(op_, name, nyopDT_INT, &value)) << name;
    return value;
}

uint64_t FusedHandle::bufferAddress() {
    uint64_t value = 0;
    // Returns 0 when there is no buffer at index 0.
    if (nyopGetOpAttrArray(op_, "buffer_address", nyopDT_UINT_64, 0, &value) != 0) return 0;
    return value;
}

// Decodes the first argument block of the latest run. Addresses start at byte 24, 8 bytes each.
// For address i, the first sizes[i] bytes of its device block are copied out. The two addresses
// after the records are reported as input and output. The result is empty when there is no run or
// argument block, or when a block is missing or too short.
std::vector<std::vector<uint8_t>> lastRunRecords(const std::vector<size_t>& sizes, uint64_t* inputAddr,
                                                 uint64_t* outputAddr) {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<nysim::RunSnapshot> runs = nysim::snapshots();
    if (runs.empty() || runs.back().arguments.empty()) return out;
    const nysim::RunSnapshot& run = runs.back();
    const std::vector<uint8_t>& args = run.arguments.front();
    auto addressAt = [&args](size_t i) {
        // An address slot past the end of the argument bytes reads as 0.
        return 24 + 8 * (i + 1) <= args.size() ? nys_test::load64(args.data() + 24 + 8 * i) : 0;
    };
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto it = run.blocks.find(addressAt(i));
        if (it == run.blocks.end() || it->second.size() < sizes[i]) return {};
        out.emplace_back(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(sizes[i]));
    }
    if (inputAddr != nullptr) *inputAddr = addressAt(sizes.size());
    if (outputAddr != nullptr) *outputAddr = addressAt(sizes.size() + 1);
    return out;
}

// Keeps the journal entries for one function name, in journal order.
std::vector<nysim::Call> calls(const std::string& function) {
    std::vector<nysim::Call> out;
    for (const nysim::Call& c : nysim::journal()) {
        if (c.function == function) out.push_back(c);
    }
    return out;
}

}  // namespace fused_test
