// libFuzzer target: model files as a caller hands them to the runtime. Each
// input is written to files in a private folder and loaded through the C API
// (nyrtCreateModel or nyrtCreateDynamicModel), then shaped, sized and
// queried like a caller would, and destroyed. After each input the card's
// ledger must be back at its baseline: no device block left, no bad free.
//
// Input layout (so that seeds can be written by hand): one flag byte, then
// up to four sections separated by "\n#%\n":
//   flags bit 0: a dynamic model (section 2 is its suite description, whose
//                modules name the files "lib.so", "p.params" and "g.json");
//   flags bit 1: a static model with section 2 as its hardware configuration;
//   flags bit 2: section 1 lists parameter names, one a line, written as a
//                well-formed parameter blob (each parameter one float32), so
//                that blobs naming graph nodes get past the blob's parser;
//   section 0: the graph JSON ("g.json"), section 1: the parameter blob
//   ("p.params") as raw bytes, section 3: the settings (batch size, then
//   input shapes).
// The library file is a fixed stand-in ("lib.so").

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nybase.h"
#include "nys_model_files.h"
#include "nyrt_api.h"
#include "nyrt_api_undoc.h"
#include "nysim/nysim.h"

namespace {

using fuzz_support::check;

const std::string kSeparator = "\n#%\n";
constexpr uint32_t kMaxShapes = 4;
constexpr int32_t kMaxOutputs = 16;

// The private folder of this process, removed with its files at exit (the
// text is never destroyed, so the exit handler can still read it).
std::string folder() {
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nys_fuzz_model_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        auto* path = new std::string(buf.data());
        std::atexit([] {
            for (const char* name : {"lib.so", "g.json", "p.params", "s.json", "hw.json"}) {
                ::unlink((folder() + "/" + name).c_str());
            }
            ::rmdir(folder().c_str());
        });
        return path;
    }();
    return *dir;
}

std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A parameter blob naming each line of `lines` (none for an empty text),
// each parameter one float32.
std::string namedParamBlob(const std::string& lines) {
    nys_test::ModelSpec spec;
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        spec.params.push_back({lines.substr(start, end - start), {1}, "float32"});
        start = end + 1;
    }
    return nys_test::paramBlob(spec);
}

std::vector<std::string> sections(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() < 3) {
        const size_t at = text.find(kSeparator, start);
        if (at == std::string::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + kSeparator.size();
    }
    out.push_back(text.substr(start));
    out.resize(4);
    return out;
}

// Shapes, batch size and queries of a created model, as a caller could ask.
void exercise(nyrtModel* model, bool dynamic, const std::string& settings) {
    FuzzedDataProvider data(reinterpret_cast<const uint8_t*>(settings.data()), settings.size());
    uint32_t batch = data.ConsumeIntegralInRange<uint32_t>(0, 20);
    if (dynamic) {
        const uint32_t count = data.ConsumeIntegralInRange<uint32_t>(1, kMaxShapes);
        std::vector<nybaseShape> shapes(count);
        for (nybaseShape& s : shapes) {
            s.ndims = data.ConsumeIntegralInRange<uint32_t>(0, 7);
            // Small dimensions mostly, any 64-bit value sometimes.
            for (int64_t& d : s.shapes) {
                d = data.ConsumeBool() ? data.ConsumeIntegral<int64_t>() : data.ConsumeIntegralInRange<int64_t>(0, 64);
            }
        }
        uint32_t max = 0;
        nyrtGetDynamicModelMaxBatchSize(model, shapes.data(), count, &max);
        nyrtSetDynamicModelInputShape(model, shapes.data(), count);
    }
    uint32_t value = 0;
    nyrtGetModelMaxBatchSize(model, &value);
    nyrtSetModelBatchSize(model, &batch);
    nyrtGetModelBatchSize(model, &value);
    nyrtGetModelInputCount(model, &value);
    uint32_t outputs = 0;
    nyrtGetModelOutputCount(model, &outputs);
    uint64_t address = 0;
    nyrtGetModelAddress(model, &address);
    nybaseShape shape{};
    nyrtGetModelInputShapeByIndex(model, 0, &shape);
    for (int32_t i = -1; i <= static_cast<int32_t>(outputs) && i < kMaxOutputs; ++i) {
        uint64_t size = 0;
        nyrtGetModelOutputSizeByIndex(model, i, &size);
        nyrtGetModelAlignOutputSizeByIndex(model, i, &size);
        nyrtGetModelOutputShapeByIndex(model, i, &shape);
        nybaseDType type = nybaseDT_ANY;
        nyrtGetModelOutputDataTypeByIndex(model, i, &type);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quietCard();
    nysim::setSnapshotsEnabled(false);
    write("lib.so", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16) + "model library");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = bytes[0];
    const std::vector<std::string> parts = sections(std::string(reinterpret_cast<const char*>(bytes) + 1, size - 1));
    const bool dynamic = (flags & 1) != 0;
    const bool withHw = !dynamic && (flags & 2) != 0;
    const bool framedParams = (flags & 4) != 0;
    const uint64_t baseline = nysim::liveBlocks().total();

    const std::string graph = write("g.json", parts[0]);
    const std::string params = write("p.params", framedParams ? namedParamBlob(parts[1]) : parts[1]);
    const std::string lib = folder() + "/lib.so";
    nyrtModel* model = nullptr;
    nyrtErr ret = 0;
    if (dynamic) {
        const std::string suite = write("s.json", parts[2]);
        ret = nyrtCreateDynamicModel(suite.c_str(), nullptr, &model);
    } else {
        const std::string hw = write("hw.json", parts[2]);
        ret = nyrtCreateModel(lib.c_str(), graph.c_str(), params.c_str(), withHw ? hw.c_str() : nullptr, &model);
    }
    check((ret == 0) == (model != nullptr), "a model is handed out exactly on success");
    if (model != nullptr) {
        exercise(model, dynamic, parts[3]);
        check(nyrtDestroyModel(model) == 0, "a created model is destroyed");
    }
    check(nysim::liveBlocks().total() == baseline, "every device block of the model is freed");
    check(nysim::badFrees() == 0, "no bad free");
    return 0;
}
