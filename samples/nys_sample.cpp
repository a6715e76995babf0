// Sample program of the kit on the simulated card: device memory through the
// base runtime, the op library's version and attributes, a one-shot resize,
// then the small sample model loaded by the runtime and run behind a fused
// pre-processing op as a stream whose reports reach a callback.
//
//   nys_sample [model folder]     (default: the folder "model" next to the program)
//
// Built with the kit (build/bin/nys_sample) and from an installed kit:
//   cmake -S <prefix>/share/nystream/samples -B build -DCMAKE_PREFIX_PATH=<prefix>
//   cmake --build build && build/nys_sample
//
// Whatever the way out (a failure, Ctrl-C, SIGTERM, SIGHUP, the reader of its
// output gone), what was made is released first: nys_samples.h.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_undoc.h"
#include "nys_samples.h"

namespace {

using namespace sample;  // check, say, Defer, waitFor: nys_samples.h

// "[1, 3, 32, 32]"
std::string shapeText(const nybaseShape& shape) {
    std::string text = "[";
    for (uint32_t d = 0; d < shape.ndims && d < NYBASE_MAX_DIMS; ++d) {
        text += (d ? ", " : "") + std::to_string(shape.shapes[d]);
    }
    return text + "]";
}

// The sizes of a dataset's buffers, "3072, 16".
std::string bufferSizes(nybaseDataset dataset, uint32_t* count) {
    *count = 0;
    nybaseGetDatasetBufferCount(dataset, count);
    std::string sizes;
    for (uint32_t i = 0; i < *count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        uint64_t size = 0;
        nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer);
        nybaseGetDataBufferSize(buffer, &size);
        sizes += (i ? ", " : "") + std::to_string(size);
    }
    return sizes;
}

// Frees the device memory of a dataset's buffers.
void freeBufferMemory(nybaseDataset dataset) {
    uint32_t count = 0;
    nybaseGetDatasetBufferCount(dataset, &count);
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        nybaseDataHandle memory = nullptr;
        nybaseGetDatasetBuffer(dataset, static_cast<int32_t>(i), &buffer);
        nybaseGetDataBufferAddr(buffer, &memory);
        nybaseFree(memory);
    }
}

// What the report callback of the pipeline received: a line per report,
// which main says once the stream finished (a line that cannot be written
// must stop main, not the card's thread).
struct PipelineReports {
    nyopOp* runModel = nullptr;
    nyopOp* copy = nullptr;
    std::mutex mutex;
    std::vector<std::string> lines;
};

void onPipelineReport(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                      void* user) {
    auto* reports = static_cast<PipelineReports*>(user);
    uint32_t count = 0;
    const std::string sizes = bufferSizes(output, &count);
    char line[256];
    std::snprintf(line, sizeof line,
                  "  report of the %s op for input dataset %p: %u output buffer(s) of %s bytes, error %u%s\n",
                  op == reports->copy ? "copy-memory" : op == reports->runModel ? "run-model" : "fused",
                  static_cast<void*>(input), count, sizes.c_str(), status->errorCode,
                  status->isStreamEnd ? ", stream end" : "");
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        reports->lines.emplace_back(line);
    }
    // One report, one release: the copy-memory op's outputs are the caller's
    // buffers, the other ops' were made for the report.
    if (op == reports->copy) {
        nybaseDestroyDataset(output);
    } else {
        nybaseDestroyDatasetAll(output);
    }
}

// input op -> fused RGB pre-processing op -> run-model op of the loaded
// model -> copy-memory op (compact copies of the model's outputs), as a
// stream: eight asynchronous inputs in batches of the cache number, the
// run-model and copy-memory ops reported to a subscribed callback.
void runPipeline(nyrtModel* model) {
    nyrtOpGraph* graph = nullptr;
    nyopOp *input = nullptr, *fused = nullptr, *runModel = nullptr, *copy = nullptr;
    check(nyrtCreateOpGraph(&graph), "nyrtCreateOpGraph");
    Defer destroyGraph([&] {
        ok(nyrtDestroyOpGraph(graph), "nyrtDestroyOpGraph");
        for (nyopOp* op : {input, fused, runModel, copy}) {
            if (op != nullptr) nyopDestroyOp(op);
        }
    });
    check(nyrtCreateGraphInputOp(graph, 1, &input), "nyrtCreateGraphInputOp");
    check(nyopCreateOp(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR, &fused), "nyopCreateOp");
    // A 32x24 RGB image to the model's uint8 input: tensor type 1 rounds
    // width and height up to 8 and writes 4 bytes per pixel, 32 x 24 x 4 =
    // 3072 bytes, the size of the model's 1x3x32x32 input. Pixels become
    // (x - mean) / std per channel.
    const struct {
        const char* name;
        int value;
    } ints[] = {{"iimage_width", 32},
                {"iimage_height", 24},
                {"iimage_width_pitch", 32},
                {"iimage_height_pitch", 24},
                {"color_cvt_code", nyopCOLOR_BGR2RGB},
                {"color_space", nyopCOLOR_SPACE_BT709},
                {"norma_type", nyopNORM_MINUSMEAN_DIVSTD},
                {"tensor_type0", nyopTENSORIZATION_UINT8}};
    const struct {
        const char* name;
        double value;
    } floats[] = {{"mean0", 123.675}, {"mean1", 116.28}, {"mean2", 103.53},
                  {"std0", 58.395},   {"std1", 57.12},   {"std2", 57.375}};
    for (const auto& a : ints) check(nyopSetOpAttr(fused, a.name, nyopDT_INT, nyopPARAM_ELEMENT, a.value), a.name);
    for (const auto& a : floats) check(nyopSetOpAttr(fused, a.name, nyopDT_FLOAT, nyopPARAM_ELEMENT, a.value), a.name);
    check(nyrtConnectOps(input, fused), "nyrtConnectOps (fused op)");
    check(nyrtCreateRunModelOp(model, &runModel), "nyrtCreateRunModelOp");
    check(nyrtConnectOps(fused, runModel), "nyrtConnectOps (run-model op)");
    // Connecting the run-model op wrote the model's pre-processing settings
    // into the fused op above it.
    float scale = 0.0f;
    int tensorType = 0;
    nyopGetOpAttr(fused, "scale0", nyopDT_FLOAT, &scale);
    nyopGetOpAttr(fused, "tensor_type0", nyopDT_INT, &tensorType);
    say("graph: input op -> fused op %d -> run-model op; fused op scale0 %g, tensor_type0 %d\n",
        static_cast<int>(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR), static_cast<double>(scale), tensorType);
    check(nyopCreateOp(nyopOP_MEM_COPY_OP, &copy), "nyopCreateOp");
    check(nyrtConnectOps(runModel, copy), "nyrtConnectOps (copy-memory op)");

    PipelineReports reports;
    reports.runModel = runModel;
    reports.copy = copy;
    nyrtStream* stream = nullptr;
    std::vector<nybaseDataHandle> memory;
    std::vector<nybaseDataset> inputs, outputs;
    check(nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream), "nyrtCreateOpStream");
    Defer destroyStream([&] {
        ok(nyrtDestroyOpStream(stream), "nyrtDestroyOpStream");
        // Inputs the stream did not report (a stop midway) are the card's
        // until the device is idle.
        if (nyrtSynchronizeDevice(0, kTimeout) != 0) return;
        for (nybaseDataset out : outputs) {
            freeBufferMemory(out);
            nybaseDestroyDatasetAll(out);
        }
        for (nybaseDataset in : inputs) nybaseDestroyDatasetAll(in);
        for (nybaseDataHandle mem : memory) nybaseFree(mem);
    });
    check(nyrtSubscribeStreamReport(stream, onPipelineReport, &reports), "nyrtSubscribeStreamReport");
    check(nyrtRegisterGetOutput(stream, runModel), "nyrtRegisterGetOutput");
    check(nyrtBuildStream(stream), "nyrtBuildStream");
    uint32_t cache = 0;
    check(nyrtGetStreamCacheNumber(stream, &cache), "nyrtGetStreamCacheNumber");
    say("stream built: cache number (the input op's loop count) %u\n", cache);

    // Eight 32x24 RGB images, each with the output dataset the stream asks for.
    const uint64_t bytes = 32 * 24 * 3;
    for (int n = 0; n < 8; ++n) {
        nybaseDataHandle mem = nullptr;
        nybaseDataBuffer buffer = nullptr;
        nybaseDataset in = nullptr, out = nullptr;
        std::vector<unsigned char> image(bytes, static_cast<unsigned char>(n * 29));
        check(nybaseMalloc(bytes, &mem), "nybaseMalloc");
        memory.push_back(mem);
        check(nybaseMemcpy(image.data(), mem, bytes, nybaseCT_COPY_TO_DEVICE), "nybaseMemcpy");
        check(nybaseCreateDataset(nybaseDM_BUFFER, &in), "nybaseCreateDataset");
        inputs.push_back(in);
        check(nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, mem, bytes, &buffer),
              "nybaseCreateDataBuffer");
        if (!ok(nybaseAddDatasetBuffer(in, buffer), "nybaseAddDatasetBuffer")) {
            nybaseDestroyDataBuffer(buffer);
            throw Failure{};
        }
        check(nyrtRequestOutputDataset(stream, &out), "nyrtRequestOutputDataset");
        outputs.push_back(out);
    }
    for (size_t n = 0; n < inputs.size(); ++n) {
        const unsigned ret = nyrtRunStreamAsync(stream, inputs[n], outputs[n]);
        say("nyrtRunStreamAsync of input %zu returned %u\n", n + 1, ret);
        if (ret != nyrtER_WAIT_MORE_INPUT) check(ret, "nyrtRunStreamAsync");
    }
    const unsigned synced = waitFor(nyrtER_STREAM_SYNC_TIMEOUT,
                                    [&](uint32_t slice) { return nyrtSynchronizeStream(stream, slice); });
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        lines = reports.lines;
    }
    for (const std::string& line : lines) say("%s", line.c_str());
    say("nyrtSynchronizeStream returned %u after %zu report callback(s)\n", synced, lines.size());
    check(synced, "nyrtSynchronizeStream");
}

// The program; each thing made is followed by the Defer step that releases it.
int run(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        return usage("[model folder]   (default: the folder \"model\" next to the program)");
    }
    const std::string dir = argc == 2 ? argv[1] : defaultModelFolder();
    const ModelFiles files = modelFiles(dir);
    check(nybaseInitialize(nullptr), "nybaseInitialize");
    Defer base([] { nybaseUninitialize(); });
    uint32_t devices = 0;
    check(nydevrt_get_device_count(&devices), "nydevrt_get_device_count");
    uint32_t dev = 0;
    check(nybaseGetDevice(&dev), "nybaseGetDevice");
    say("simulated devices: %u, current device: %u\n", devices, dev);

    // Round trip of 1 KiB through device memory.
    std::vector<unsigned char> in(1024), out(1024);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
    {
        nybaseDataHandle mem = nullptr;
        check(nybaseMalloc(in.size(), &mem), "nybaseMalloc");
        Defer freeMemory([&] { nybaseFree(mem); });
        check(nybaseMemcpy(in.data(), mem, in.size(), nybaseCT_COPY_TO_DEVICE), "nybaseMemcpy");
        check(nybaseMemcpy(mem, out.data(), out.size(), nybaseCT_COPY_FROM_DEVICE), "nybaseMemcpy");
        say("device round trip of %zu bytes at %p: %s\n", in.size(), mem,
            std::memcmp(in.data(), out.data(), in.size()) == 0 ? "ok" : "MISMATCH");
    }

    // The op library: version, and one op configured through its attributes.
    const char* version = nullptr;
    uint32_t major = 0, minor = 0, rev = 0, bn = 0;
    check(nyopGetVersion(&version, &major, &minor, &rev, &bn), "nyopGetVersion");
    say("%s\n", version);
    {
        nyopOp* op = nullptr;
        check(nyopCreateOp(nyopOP_MEM_COPY_OP, &op), "nyopCreateOp");
        Defer destroyOp([&] { nyopDestroyOp(op); });
        check(nyopSetOpAttr(op, "quant_scale", nyopDT_FLOAT, nyopPARAM_ELEMENT, 127.5), "nyopSetOpAttr");
        float scale = 0.0f;
        float mean = 0.0f;
        uint32_t uid = 0;
        nyopGetOpAttr(op, "quant_scale", nyopDT_FLOAT, &scale);
        nyopGetOpAttr(op, "mean0_pre", nyopDT_FLOAT, &mean);
        nyopGetOpAttr(op, "uid", nyopDT_UINT_32, &uid);
        say("copy-memory op uid %u: quant_scale %.1f, mean0_pre %.9g (stored as half)\n", uid, scale, mean);
    }

    // One-shot resize of a 1920x1080 NV12 image to 640x360 on the card. The
    // card checks the instruction, its records and every address they name;
    // with NYBASE_LOG_LEVEL=DEBUG the op library prints the instruction dump.
    {
        nybaseDataHandle inImage = nullptr, outImage = nullptr;
        Defer freeImages([&] {
            if (inImage != nullptr) nybaseFree(inImage);
            if (outImage != nullptr) nybaseFree(outImage);
        });
        check(nybaseMalloc(1920 * 1080 * 3 / 2, &inImage), "nybaseMalloc");
        check(nybaseMalloc(640 * 360 * 3 / 2, &outImage), "nybaseMalloc");
        nyopImageDesc inDesc = {1920, 1080, 1920, 1080, nyopIMG_YUV_NV12};
        nyopImageDesc outDesc = {640, 360, 640, 360, nyopIMG_YUV_NV12};
        const unsigned ret = nyopResize(nyopRESIZE_BILINEAR_PILLOW, inDesc, inImage, outDesc, outImage);
        say("nyopResize 1920x1080 -> 640x360 NV12 returned %u\n", ret);
        check(ret, "nyopResize");
    }

    // The runtime library: version, and an op graph created and destroyed.
    const char* rtVersion = nullptr;
    check(nyrtGetVersion(&rtVersion, nullptr, nullptr, nullptr, nullptr), "nyrtGetVersion");
    say("%s\n", rtVersion);
    nyrtOpGraph* graph = nullptr;
    check(nyrtCreateOpGraph(&graph), "nyrtCreateOpGraph");
    check(nyrtDestroyOpGraph(graph), "nyrtDestroyOpGraph");
    say("op graph created and destroyed\n");

    // The small sample model (graph JSON, parameter blob, stand-in library),
    // loaded with a batch size of 4.
    say("model folder: %s\n", dir.c_str());
    nyrtModel* model = nullptr;
    check(nyrtCreateModel(files.library.c_str(), files.graph.c_str(), files.params.c_str(), nullptr, &model),
          "loading the model in " + dir);
    Defer destroyModel([&] { ok(nyrtDestroyModel(model), "nyrtDestroyModel"); });
    uint32_t batch = 4;
    check(nyrtSetModelBatchSize(model, &batch), "nyrtSetModelBatchSize");
    uint32_t inputs = 0, outputs = 0;
    check(nyrtGetModelInputCount(model, &inputs), "nyrtGetModelInputCount");
    check(nyrtGetModelOutputCount(model, &outputs), "nyrtGetModelOutputCount");
    say("model: batch size %u, %u input(s), %u output(s)\n", batch, inputs, outputs);
    for (uint32_t i = 0; i < inputs; ++i) {
        nybaseShape shape{};
        nyrtGetModelInputShapeByIndex(model, static_cast<int32_t>(i), &shape);
        say("  input %u: shape %s\n", i, shapeText(shape).c_str());
    }
    for (uint32_t i = 0; i < outputs; ++i) {
        nybaseShape shape{};
        uint64_t size = 0, aligned = 0;
        nyrtGetModelOutputShapeByIndex(model, static_cast<int32_t>(i), &shape);
        nyrtGetModelOutputSizeByIndex(model, static_cast<int32_t>(i), &size);
        nyrtGetModelAlignOutputSizeByIndex(model, static_cast<int32_t>(i), &aligned);
        say("  output %u: shape %s, %llu bytes (%llu aligned)\n", i, shapeText(shape).c_str(),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(aligned));
    }
    uint64_t address = 0;
    check(nyrtGetModelAddress(model, &address), "nyrtGetModelAddress");
    say("  model address 0x%llx\n", static_cast<unsigned long long>(address));
    runPipeline(model);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return sample::main(argc, argv, "nys_sample", run); }
