// libFuzzer target: the attribute protocol and the one-shot image calls,
// driven the way a C caller could drive them: any op key, attribute name,
// data and param type, value, element index, image description, rectangle,
// count and enum value; then executions on datasets whose buffers mostly
// fit the op's sizes. After each input the card's ledger must be back at its
// baseline: no stream or shared block left, no bad free.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nybase.h"
#include "nyop_api.h"
#include "nysim/nysim.h"

namespace {

// Op keys offered half the time in opSession; the other half any int is used, and 0, 255 and -1
// sit in the list so that keys nyopCreateOp may refuse or throw on come up often.
const int kKeys[] = {1,   2,   10,  20,  21,  22,  23,  24,  25,  26,  27,  28,  100, 101,
                     102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 0,   255, -1};

// Attribute names pickName offers half the time; "update_config_list" is deliberately absent, and
// handsOverDeviceMemory also drops it when a random string happens to equal it.
const char* const kNames[] = {
    "iimage_width", "iimage_height", "iimage_width_pitch", "iimage_height_pitch", "iimage_format",
    "oimage_width", "oimage_height", "oimage_width_pitch", "oimage_height_pitch", "oimage_format",
    "oimage_cnt", "resize_type", "resize_width", "resize_height", "crop_x", "crop_y", "crop_width",
    "crop_height", "crop_num", "color_cvt_code", "color_space", "direction", "flags", "borderMode",
    "borderValue0", "borderValue1", "borderValue2", "M0", "M1", "M2", "M3", "M4", "M5", "edge_padding_type",
    "edge_top", "edge_bottom", "edge_left", "edge_right", "padding0", "padding1", "padding2", "mean0", "mean1",
    "mean2", "std0", "std1", "std2", "scale0", "scale1", "scale2", "norma_type", "tensor_type0", "do_norm",
    "do_quant", "do_detensor", "quant_scale", "quant_min", "quant_max", "round_mode", "model_addr",
    "input_count", "output_count", "input_size", "output_size", "input_shape", "output_shape", "uid",
    "op_type", "type_id", "device_id", "config_count", "config_address", "buffer_count", "buffer_address",
    "is_runmodel_input", "is_all_properties_configured", "name"};

// "update_config_list" builds the op's records on the card and hands them
// to the caller (the runtime frees them after its run): not a leak, so not
// something this target may ask for.
bool handsOverDeviceMemory(const std::string& name) { return name == "update_config_list"; }

// Size of every Buffers block, of each dataset buffer not sized by the op, and the fallback when
// bufferBytes gets no usable answer.
constexpr uint64_t kBufferBytes = 4096;
// The largest buffer made for an op's own size: above it the run is refused.
constexpr uint64_t kMaxSizedBufferBytes = 4ull << 20;
// Bounds the input and output counts of one execution (0..4 each) and the number of blocks oneShot
// allocates; longer handle arrays reuse these blocks.
constexpr int kMaxBuffers = 4;
// Length of the rectangle and output-handle arrays in oneShot's batch crop; the count passed is
// drawn from -1..kMaxCrops, so it never exceeds the arrays.
constexpr int kMaxCrops = 300;
// Same for nyopScale: 17 descriptions and 17 handles, with the count drawn from -1..17.
constexpr int kMaxScaleOutputs = 17;

using fuzz_support::check;

// Runs once per process, through the static in LLVMFuzzerTestOneInput.
void setUp() {
    fuzz_support::quietCard();
    nysim::setSnapshotsEnabled(false);
}

class Buffers {
public:
    // A failed nybaseMalloc is skipped, so fewer than `count` blocks may exist, possibly none.
    explicit Buffers(int count) {
        for (int i = 0; i < count; ++i) {
            nybaseDataHandle mem = nullptr;
            if (nybaseMalloc(kBufferBytes, &mem) == 0) mem_.push_back(mem);
        }
    }
    ~Buffers() {
        for (nybaseDataHandle mem : mem_) nybaseFree(mem);
    }
    // The index wraps, so with 4 blocks at(299) gives mem_[3]; with no blocks every handle is
    // null, and callers then pass null to the library.
    nybaseDataHandle at(size_t i) const { return mem_.empty() ? nullptr : mem_[i % mem_.size()]; }

private:
    std::vector<nybaseDataHandle> mem_;
};

// The op's size of input (or output) `index` when it answers one up to the
// limit; otherwise the usual size.
uint64_t bufferBytes(nyopOp* op, bool output, int index) {
    // Asks element `index` of the op's "input_size" or "output_size" array; a failed call, a 0, or
    // more than 4 MiB (4194304 bytes) all give 4096, while an answer of 6000 gives 6000.
    uint32_t size = 0;
    if (nyopGetOpAttrArray(op, output ? "output_size" : "input_size", nyopDT_UINT_32, index, &size) != 0 ||
        size == 0 || size > kMaxSizedBufferBytes) {
        return kBufferBytes;
    }
    return size;
}

class Datasets {
public:
    // Buffers of the usual size, or, where `sized` says so, of the op's own.
    Datasets(nyopOp* op, int inputs, int outputs, const std::vector<bool>& sized) {
        // Creation results are not checked; a failed create leaves the handle null, which the
        // destructor guards against.
        nybaseCreateDataset(nybaseDM_BUFFER, &input);
        nybaseCreateDataset(nybaseDM_BUFFER, &output);
        // Indices below `inputs` are inputs and the rest are outputs numbered from 0: with 2
        // inputs and 3 outputs, i = 3 is output 1. `sized` must hold at least inputs + outputs
        // entries.
        for (int i = 0; i < inputs + outputs; ++i) {
            const bool isOutput = i >= inputs;
            const uint64_t bytes = sized[static_cast<size_t>(i)]
                                       ? bufferBytes(op, isOutput, isOutput ? i - inputs : i)
                                       : kBufferBytes;
            nybaseDataHandle mem = nullptr;
            // A failed allocation drops that buffer, so a dataset may hold fewer buffers than
            // asked for.
            if (nybaseMalloc(bytes, &mem) != 0) continue;
            nybaseDataBuffer buffer = nullptr;
            // The block is freed at once here because it is not yet recorded in mem_, so the
            // destructor would never free it.
            if (nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, mem, bytes, &buffer) != 0) {
                nybaseFree(mem);
                continue;
            }
            // Only pairs whose allocation and wrapping both succeeded are recorded and added.
            mem_.push_back(mem);
            buffers_.push_back(buffer);
            nybaseAddDatasetBuffer(isOutput ? output : input, buffer);
        }
    }
    // Datasets go first, then the buffer descriptors, then the memory they wrap: the reverse of
    // the building order.
    ~Datasets() {
        if (input != nullptr) nybaseDestroyDataset(input);
        if (output != nullptr) nybaseDestroyDataset(output);
        for (nybaseDataBuffer b : buffers_) nybaseDestroyDataBuffer(b);
        for (nybaseDataHandle m : mem_) nybaseFree(m);
    }
    nybaseDataset input = nullptr;
    nybaseDataset output = nullptr;

private:
    std::vector<nybaseDataHandle> mem_;
    std::vector<nybaseDataBuffer> buffers_;
};

std::string pickName(FuzzedDataProvider& in) {
    // Half the time a known name; otherwise up to 40 arbitrary bytes.
    if (in.ConsumeBool()) return in.PickValueInArray(kNames);
    return in.ConsumeRandomLengthString(40);
}

void setAttr(FuzzedDataProvider& in, nyopOp* op) {
    const std::string name = pickName(in);
    // Checked after pickName, so a random string equal to the name is dropped too.
    if (handsOverDeviceMemory(name)) return;
    // The data type comes from -1..9. The param type is 1 or 2 half the time and any int
    // otherwise, so unusual combinations reach nyopSetOpAttr.
    const int type = in.ConsumeIntegralInRange<int>(-1, 9);
    const int shape = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, 2) : in.ConsumeIntegral<int>();
    const auto t = static_cast<nyopDataType>(type);
    const auto s = static_cast<nyopParamType>(shape);
    const int index = in.ConsumeIntegralInRange<int>(-2, 20);
    // The value goes as the type says (a double for the floating types, a
    // uint64 for UINT_64, an int otherwise), followed by the element index.
    if (shape == nyopPARAM_TENSOR) {
        // Static, so the pointer stays valid past this call for the rest of the run.
        static uint8_t block[64];
        (void)nyopSetOpAttr(op, name.c_str(), t, s, static_cast<void*>(block));
    } else if (type == nyopDT_FLOAT || type == nyopDT_FLOAT_16 || type == nyopDT_DOUBLE) {
        (void)nyopSetOpAttr(op, name.c_str(), t, s, in.ConsumeFloatingPoint<double>(), index);
    } else if (type == nyopDT_UINT_64) {
        (void)nyopSetOpAttr(op, name.c_str(), t, s, in.ConsumeIntegral<uint64_t>(), index);
    } else {
        (void)nyopSetOpAttr(op, name.c_str(), t, s, in.ConsumeIntegral<int>(), index);
    }
}

void getAttr(FuzzedDataProvider& in, nyopOp* op) {
    const std::string name = pickName(in);
    const auto t = static_cast<nyopDataType>(in.ConsumeIntegralInRange<int>(-1, 9));
    // Zeroed, 8-aligned, 16 bytes: the destination for whatever data type was drawn.
    alignas(8) uint8_t value[16] = {};
    // Half the calls read a scalar; the others read one array element at an index in -2..20.
    if (in.ConsumeBool()) {
        (void)nyopGetOpAttr(op, name.c_str(), t, value);
    } else {
        (void)nyopGetOpAttrArray(op, name.c_str(), t, in.ConsumeIntegralInRange<int>(-2, 20), value);
    }
}

// Builds one op, then runs up to 40 steps on it in the ratio set : get : execute = 2 : 1 : 1, and
// destroys it.
void opSession(FuzzedDataProvider& in) {
    const int key = in.ConsumeBool() ? in.PickValueInArray(kKeys) : in.ConsumeIntegral<int>();
    nyopOp* op = nullptr;
    // Only std::invalid_argument is caught; any other exception propagates out of the fuzz target.
    try {
        if (nyopCreateOp(static_cast<nyopOpType>(key), &op) != 0) return;
    } catch (const std::invalid_argument&) {
        return;  // an unregistered key: the documented exception
    }
    const int steps = in.ConsumeIntegralInRange<int>(0, 40);
    // Stops once input runs out, since every later Consume call would only return defaults.
    for (int i = 0; i < steps && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
            case 1:
                setAttr(in, op);
                break;
            case 2:
                getAttr(in, op);
                break;
            default: {
                const int inputs = in.ConsumeIntegralInRange<int>(0, kMaxBuffers);
                const int outputs = in.ConsumeIntegralInRange<int>(0, kMaxBuffers);
                // Mostly buffers the op's sizes fit, sometimes the usual ones.
                std::vector<bool> sized;
                // Each buffer is sized by the op with odds 3 in 4 (draws 1..3 out of 0..3).
                for (int k = 0; k < inputs + outputs; ++k) sized.push_back(in.ConsumeIntegralInRange<int>(0, 3) != 0);
                // Lives only for this case block, so its buffers and datasets are released before
                // the next step.
                Datasets data(op, inputs, outputs, sized);
                (void)nyopExecuteOp(op, data.input, data.output);
                break;
            }
        }
    }
    nyopDestroyOp(op);
}

// Width and height come from -2..5000; each pitch equals its dimension half the time and is any
// int32 otherwise; the format is one of the listed values half the time and any int otherwise.
nyopImageDesc imageDesc(FuzzedDataProvider& in) {
    nyopImageDesc d;
    d.imageWidth = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    d.imageHeight = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    d.imageWidthPitch = in.ConsumeBool() ? d.imageWidth : in.ConsumeIntegral<int32_t>();
    d.imageHeightPitch = in.ConsumeBool() ? d.imageHeight : in.ConsumeIntegral<int32_t>();
    const int formats[] = {0, 1, 5000, 5001, 5002, 5003, 5004};
    d.imageFormat = static_cast<nyopImageType>(in.ConsumeBool() ? in.PickValueInArray(formats) : in.ConsumeIntegral<int>());
    return d;
}

nyopCropRect cropRect(FuzzedDataProvider& in) {
    nyopCropRect r;
    r.start_x = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    r.start_y = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    r.width = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    r.height = in.ConsumeIntegralInRange<int32_t>(-2, 5000);
    // Sometimes start_x is any int32, far outside the image or negative.
    if (in.ConsumeBool()) r.start_x = in.ConsumeIntegral<int32_t>();
    return r;
}

template <typename E>
E anyEnum(FuzzedDataProvider& in, int usualMax) {
    // Half the time a value in 0..usualMax, else any int: anyEnum<nyopResizeType>(in, 12) may give
    // 5 or -7.
    return static_cast<E>(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, usualMax) : in.ConsumeIntegral<int>());
}

void oneShot(FuzzedDataProvider& in) {
    // Allocated afresh for each call and freed when oneShot returns.
    Buffers buffers(kMaxBuffers);
    const nyopImageDesc src = imageDesc(in);
    const nyopImageDesc dst = imageDesc(in);
    // The input handle is null half the time. The output is always a block, unless every
    // allocation failed.
    nybaseDataHandle inH = in.ConsumeBool() ? buffers.at(0) : nullptr;
    nybaseDataHandle outH = buffers.at(1);
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            (void)nyopResize(anyEnum<nyopResizeType>(in, 12), src, inH, dst, outH);
            break;
        case 1: {
            nyopCropRect r = cropRect(in);
            (void)nyopCrop(in.ConsumeBool() ? &r : nullptr, src, inH, dst, outH);
            break;
        }
        case 2:
            (void)nyopYuvFlip(anyEnum<nyopFlipType>(in, 3), src, inH, dst, outH);
            break;
        case 3: {
            nyopAffineMatrix m;
            // Any finite doubles, extreme magnitudes included.
            for (double& v : m.matrix) v = in.ConsumeFloatingPoint<double>();
            nyopPaddingValues pv{{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()}};
            (void)nyopWarpAffine(in.ConsumeBool() ? &m : nullptr, anyEnum<nyopWarpAffineMode>(in, 3),
                                 anyEnum<nyopPaddingType>(in, 4), in.ConsumeBool() ? &pv : nullptr, src, inH, dst,
                                 outH);
            break;
        }
        case 4:
            (void)nyopCvtColor(anyEnum<nyopColorCvtCode>(in, 15), anyEnum<nyopColorSpace>(in, 2), src, inH, dst, outH);
            break;
        case 5: {
            nyopPaddingValues pv{{1, 2, 3}};
            // The first edge takes any uint32, the other three 0..64.
            nyopPaddingEdges pe{in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 64),
                                in.ConsumeIntegralInRange<uint32_t>(0, 64), in.ConsumeIntegralInRange<uint32_t>(0, 64)};
            (void)nyopResizeCopyMakeBorder(anyEnum<nyopResizeType>(in, 12), anyEnum<nyopPaddingType>(in, 4),
                                           in.ConsumeBool() ? &pv : nullptr, in.ConsumeBool() ? &pe : nullptr, src,
                                           inH, dst, outH);
            break;
        }
        case 6: {
            std::vector<nyopCropRect> rects(kMaxCrops);
            // Once input runs out, the remaining rectangles are fixed 8x8 ones at the origin.
            for (auto& r : rects) r = in.remaining_bytes() > 0 ? cropRect(in) : nyopCropRect{0, 0, 8, 8};
            std::vector<nybaseDataHandle> outs(kMaxCrops);
            // The 300 handles cycle over the 4 blocks, so many outputs share a block.
            for (size_t i = 0; i < outs.size(); ++i) outs[i] = buffers.at(i);
            (void)nyopBatchCropResize(rects.data(), in.ConsumeIntegralInRange<int>(-1, kMaxCrops),
                                      anyEnum<nyopResizeType>(in, 12), src, inH, dst, outs.data());
            break;
        }
        default: {
            std::vector<nyopImageDesc> descs(kMaxScaleOutputs);
            // Each description consumes input; after exhaustion they get the provider's defaults.
            for (auto& d : descs) d = imageDesc(in);
            std::vector<nybaseDataHandle> outs(kMaxScaleOutputs);
            for (size_t i = 0; i < outs.size(); ++i) outs[i] = buffers.at(i);
            (void)nyopScale(anyEnum<nyopResizeType>(in, 12), in.ConsumeIntegralInRange<int>(-1, kMaxScaleOutputs),
                            src, inH, descs.data(), outs.data());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression runs setUp exactly once, on the first input.
    static bool ready = (setUp(), true);
    (void)ready;
    FuzzedDataProvider in(data, size);
    // Each round is one op session or one one-shot call, chosen by a byte, until the input is used
    // up.
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeBool()) {
            opSession(in);
        } else {
            oneShot(in);
        }
    }
    // Checked after every Buffers and Datasets has gone out of scope, so only blocks the library
    // itself kept remain counted.
    const nysim::ZoneCounts live = nysim::liveBlocks();
    check(live.stream == 0, "a stream block was left on the card");
    check(live.share == 0, "a shared block was left on the card");
    check(nysim::badFrees() == 0, "a block was freed twice or by the wrong call");
    return 0;
}
