#include "fused_support.h"

namespace fused_test {

nyopErr apply(nyopOp* op, const Setting& s) {
    switch (s.kind) {
        case Setting::Int:
            return nyopSetOpAttr(op, s.name, nyopDT_INT, nyopPARAM_ELEMENT, static_cast<int>(s.value));
        case Setting::U8:
            return nyopSetOpAttr(op, s.name, nyopDT_UINT_8, nyopPARAM_ELEMENT, static_cast<int>(s.value));
        case Setting::Float:
            return nyopSetOpAttr(op, s.name, nyopDT_FLOAT, nyopPARAM_ELEMENT, s.value);
    }
    return nyopER_INVALID_PARAM;
}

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
    if (op_ == nullptr) return;
    if (configure) {
        for (const Setting& s : runnableSettings(key)) EXPECT_EQ(0u, apply(op_, s)) << key << " " << s.name;
    }
    for (const Setting& s : overrides) EXPECT_EQ(0u, apply(op_, s)) << key << " " << s.name;
}

FusedHandle::~FusedHandle() { nyopDestroyOp(op_); }

nyvex::nyop::FusedOp* FusedHandle::op() const { return dynamic_cast<nyvex::nyop::FusedOp*>(op_->ptr_); }

int FusedHandle::setInt(const char* name, int value) {
    return static_cast<int>(nyopSetOpAttr(op_, name, nyopDT_INT, nyopPARAM_ELEMENT, value));
}

int FusedHandle::getInt(const char* name) {
    int32_t value = -12345;
    EXPECT_EQ(0u, nyopGetOpAttr(op_, name, nyopDT_INT, &value)) << name;
    return value;
}

uint64_t FusedHandle::bufferAddress() {
    uint64_t value = 0;
    if (nyopGetOpAttrArray(op_, "buffer_address", nyopDT_UINT_64, 0, &value) != 0) return 0;
    return value;
}

uint64_t Datasets::liveSharedBlocks = 0;

Datasets::Datasets(uint64_t bytes) {
    EXPECT_EQ(0u, nybaseCreateDataset(nybaseDM_BUFFER, &input));
    EXPECT_EQ(0u, nybaseCreateDataset(nybaseDM_BUFFER, &output));
    for (int i = 0; i < 2; ++i) {
        nybaseDataHandle mem = nullptr;
        EXPECT_EQ(0u, nybaseMalloc(bytes, &mem));
        nybaseDataBuffer buffer = nullptr;
        EXPECT_EQ(0u, nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, mem, bytes, &buffer));
        memory_.push_back(mem);
        buffers_.push_back(buffer);
        EXPECT_EQ(0u, nybaseAddDatasetBuffer(i == 0 ? input : output, buffer));
        (i == 0 ? inputAddr : outputAddr) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mem));
    }
    liveSharedBlocks += memory_.size();
    nysim::clearJournal();
}

Datasets::~Datasets() {
    for (nybaseDataHandle mem : memory_) nybaseFree(mem);
    liveSharedBlocks -= memory_.size();
    for (nybaseDataBuffer buffer : buffers_) nybaseDestroyDataBuffer(buffer);
    nybaseDestroyDataset(input);
    nybaseDestroyDataset(output);
}

std::vector<std::vector<uint8_t>> lastRunRecords(const std::vector<size_t>& sizes, uint64_t* inputAddr,
                                                 uint64_t* outputAddr) {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<nysim::RunSnapshot> runs = nysim::snapshots();
    if (runs.empty() || runs.back().arguments.empty()) return out;
    const nysim::RunSnapshot& run = runs.back();
    const std::vector<uint8_t>& args = run.arguments.front();
    auto addressAt = [&args](size_t i) {
        uint64_t a = 0;
        if (24 + 8 * (i + 1) <= args.size()) std::memcpy(&a, args.data() + 24 + 8 * i, 8);
        return a;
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

std::vector<nysim::Call> calls(const std::string& function) {
    std::vector<nysim::Call> out;
    for (const nysim::Call& c : nysim::journal()) {
        if (c.function == function) out.push_back(c);
    }
    return out;
}

std::vector<std::string> FusedTest::errors() {
    std::vector<std::string> out;
    for (const nysim::LogRecord& r : nysim::logRecords()) {
        if (r.channel == nybaseLC_OP && r.level >= nybaseLL_ERROR) out.push_back(r.text);
    }
    return out;
}

bool FusedTest::loggedError(const std::string& text) {
    for (const std::string& e : errors()) {
        if (e.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace fused_test
