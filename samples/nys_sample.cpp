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
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_api.h"
#include "nyrt_api_undoc.h"

static int fail(const char* what, unsigned code) {
    char text[256] = {0};
    nybaseGetErrDesc(code, text, sizeof(text));
    std::fprintf(stderr, "%s failed: %u (%s)\n", what, code, text);
    return 1;
}

// "[1, 3, 32, 32]"
static std::string shapeText(const nybaseShape& shape) {
    std::string text = "[";
    for (uint32_t d = 0; d < shape.ndims && d < NYBASE_MAX_DIMS; ++d) {
        text += (d ? ", " : "") + std::to_string(shape.shapes[d]);
    }
    return text + "]";
}

// The folder "model" next to this program (found through /proc/self/exe).
static std::string defaultModelFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "model";
    std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "model";
}

// What a report callback of the pipeline received, printed on the card's
// callback thread.
struct PipelineReports {
    nyopOp* fused = nullptr;
    nyopOp* runModel = nullptr;
    nyopOp* copy = nullptr;
    std::mutex mutex;
    int calls = 0;
};

static void printPipelineReport(nyopOp* op, nybaseDataset input, nybaseDataset output, nyrtCallbackStatus* status,
                                void* user) {
    auto* reports = static_cast<PipelineReports*>(user);
    uint32_t count = 0;
    nybaseGetDatasetBufferCount(output, &count);
    std::string sizes;
    for (uint32_t i = 0; i < count; ++i) {
        nybaseDataBuffer buffer = nullptr;
        uint64_t size = 0;
        nybaseGetDatasetBuffer(output, static_cast<int32_t>(i), &buffer);
        nybaseGetDataBufferSize(buffer, &size);
        sizes += (i ? ", " : "") + std::to_string(size);
    }
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        ++reports->calls;
        std::printf("  report of the %s op for input dataset %p: %u output buffer(s) of %s bytes, error %u%s\n",
                    op == reports->copy ? "copy-memory" : op == reports->runModel ? "run-model" : "fused",
                    static_cast<void*>(input), count, sizes.c_str(),
                    status->errorCode, status->isStreamEnd ? ", stream end" : "");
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
static int runPipeline(nyrtModel* model) {
    nyrtOpGraph* graph = nullptr;
    nyopOp* input = nullptr;
    nyopOp* fused = nullptr;
    nyopOp* runModel = nullptr;
    nyopOp* copy = nullptr;
    nybaseErr ret = nyrtCreateOpGraph(&graph);
    if (ret == 0) ret = nyrtCreateGraphInputOp(graph, 1, &input);
    if (ret == 0) ret = nyopCreateOp(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR, &fused);
    if (ret != 0) return fail("pipeline graph", ret);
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
    for (const auto& a : ints) {
        if ((ret = nyopSetOpAttr(fused, a.name, nyopDT_INT, nyopPARAM_ELEMENT, a.value)) != 0) return fail(a.name, ret);
    }
    for (const auto& a : floats) {
        if ((ret = nyopSetOpAttr(fused, a.name, nyopDT_FLOAT, nyopPARAM_ELEMENT, a.value)) != 0)
            return fail(a.name, ret);
    }
    if ((ret = nyrtConnectOps(input, fused)) != 0) return fail("nyrtConnectOps", ret);
    if ((ret = nyrtCreateRunModelOp(model, &runModel)) != 0) return fail("nyrtCreateRunModelOp", ret);
    if ((ret = nyrtConnectOps(fused, runModel)) != 0) return fail("nyrtConnectOps", ret);
    // Connecting the run-model op wrote the model's pre-processing settings
    // into the fused op above it.
    float scale = 0.0f;
    int tensorType = 0;
    nyopGetOpAttr(fused, "scale0", nyopDT_FLOAT, &scale);
    nyopGetOpAttr(fused, "tensor_type0", nyopDT_INT, &tensorType);
    std::printf("graph: input op -> fused op %d -> run-model op; fused op scale0 %g, tensor_type0 %d\n",
                static_cast<int>(nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR), static_cast<double>(scale), tensorType);
    if ((ret = nyopCreateOp(nyopOP_MEM_COPY_OP, &copy)) != 0) return fail("nyopCreateOp", ret);
    if ((ret = nyrtConnectOps(runModel, copy)) != 0) return fail("nyrtConnectOps", ret);

    PipelineReports reports;
    reports.fused = fused;
    reports.runModel = runModel;
    reports.copy = copy;
    nyrtStream* stream = nullptr;
    if ((ret = nyrtCreateOpStream(graph, nyrtBM_ONCE, &stream)) != 0) return fail("nyrtCreateOpStream", ret);
    if ((ret = nyrtSubscribeStreamReport(stream, printPipelineReport, &reports)) != 0)
        return fail("nyrtSubscribeStreamReport", ret);
    if ((ret = nyrtRegisterGetOutput(stream, runModel)) != 0) return fail("nyrtRegisterGetOutput", ret);
    if ((ret = nyrtBuildStream(stream)) != 0) return fail("nyrtBuildStream", ret);
    uint32_t cache = 0;
    nyrtGetStreamCacheNumber(stream, &cache);
    std::printf("stream built: cache number (the input op's loop count) %u\n", cache);

    // Eight 32x24 RGB images, each with the output dataset the stream asks for.
    const uint64_t bytes = 32 * 24 * 3;
    std::vector<nybaseDataHandle> memory;
    std::vector<nybaseDataset> inputs, outputs;
    for (int n = 0; n < 8 && ret == 0; ++n) {
        nybaseDataHandle mem = nullptr;
        nybaseDataBuffer buffer = nullptr;
        nybaseDataset in = nullptr, out = nullptr;
        std::vector<unsigned char> image(bytes, static_cast<unsigned char>(n * 29));
        ret = nybaseMalloc(bytes, &mem);
        if (ret == 0) memory.push_back(mem);
        if (ret == 0) ret = nybaseMemcpy(image.data(), mem, bytes, nybaseCT_COPY_TO_DEVICE);
        if (ret == 0) ret = nybaseCreateDataBuffer(nybaseDeviceInfo{nybaseDE_NYDEV, 0}, mem, bytes, &buffer);
        if (ret == 0) ret = nybaseCreateDataset(nybaseDM_BUFFER, &in);
        if (ret == 0) inputs.push_back(in);
        if (ret == 0) ret = nybaseAddDatasetBuffer(in, buffer);
        if (ret == 0) ret = nyrtRequestOutputDataset(stream, &out);
        if (ret == 0) outputs.push_back(out);
    }
    if (ret != 0) return fail("pipeline datasets", ret);
    for (size_t n = 0; n < inputs.size(); ++n) {
        ret = nyrtRunStreamAsync(stream, inputs[n], outputs[n]);
        std::printf("nyrtRunStreamAsync of input %zu returned %u\n", n + 1, ret);
        if (ret != 0 && ret != nyrtER_WAIT_MORE_INPUT) return fail("nyrtRunStreamAsync", ret);
    }
    ret = nyrtSynchronizeStream(stream, 10000);
    std::printf("nyrtSynchronizeStream returned %u after %d report callback(s)\n", ret, reports.calls);
    if (ret != 0) return fail("nyrtSynchronizeStream", ret);

    if ((ret = nyrtDestroyOpStream(stream)) != 0) return fail("nyrtDestroyOpStream", ret);
    for (nybaseDataset out : outputs) {
        uint32_t count = 0;
        nybaseGetDatasetBufferCount(out, &count);
        for (uint32_t i = 0; i < count; ++i) {
            nybaseDataBuffer buffer = nullptr;
            nybaseDataHandle addr = nullptr;
            nybaseGetDatasetBuffer(out, static_cast<int32_t>(i), &buffer);
            nybaseGetDataBufferAddr(buffer, &addr);
            nybaseFree(addr);
        }
        nybaseDestroyDatasetAll(out);
    }
    for (nybaseDataset in : inputs) nybaseDestroyDatasetAll(in);
    for (nybaseDataHandle mem : memory) nybaseFree(mem);
    if ((ret = nyrtDestroyOpGraph(graph)) != 0) return fail("nyrtDestroyOpGraph", ret);
    for (nyopOp* op : {input, fused, runModel, copy}) nyopDestroyOp(op);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s [model folder]   (default: the folder \"model\" next to the program)\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argc == 2 ? argv[1] : defaultModelFolder();
    nybaseErr ret = nybaseInitialize(nullptr);
    if (ret != nybaseER_SUCCESS) return fail("nybaseInitialize", ret);
    uint32_t devices = 0;
    nydevrt_get_device_count(&devices);
    uint32_t dev = 0;
    nybaseGetDevice(&dev);
    std::printf("simulated devices: %u, current device: %u\n", devices, dev);

    // Round trip of 1 KiB through device memory.
    std::vector<unsigned char> in(1024), out(1024);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
    nybaseDataHandle mem = nullptr;
    if ((ret = nybaseMalloc(in.size(), &mem)) != 0) return fail("nybaseMalloc", ret);
    if ((ret = nybaseMemcpy(in.data(), mem, in.size(), nybaseCT_COPY_TO_DEVICE)) != 0) return fail("nybaseMemcpy", ret);
    if ((ret = nybaseMemcpy(mem, out.data(), out.size(), nybaseCT_COPY_FROM_DEVICE)) != 0)
        return fail("nybaseMemcpy", ret);
    std::printf("device round trip of %zu bytes at %p: %s\n", in.size(), mem,
                std::memcmp(in.data(), out.data(), in.size()) == 0 ? "ok" : "MISMATCH");
    nybaseFree(mem);

    // The op library: version, and one op configured through its attributes.
    const char* version = nullptr;
    uint32_t major = 0, minor = 0, rev = 0, bn = 0;
    nyopGetVersion(&version, &major, &minor, &rev, &bn);
    std::printf("%s\n", version);

    nyopOp* op = nullptr;
    if ((ret = nyopCreateOp(nyopOP_MEM_COPY_OP, &op)) != 0) return fail("nyopCreateOp", ret);
    if ((ret = nyopSetOpAttr(op, "quant_scale", nyopDT_FLOAT, nyopPARAM_ELEMENT, 127.5)) != 0)
        return fail("nyopSetOpAttr", ret);
    float scale = 0.0f;
    float mean = 0.0f;
    uint32_t uid = 0;
    nyopGetOpAttr(op, "quant_scale", nyopDT_FLOAT, &scale);
    nyopGetOpAttr(op, "mean0_pre", nyopDT_FLOAT, &mean);
    nyopGetOpAttr(op, "uid", nyopDT_UINT_32, &uid);
    std::printf("copy-memory op uid %u: quant_scale %.1f, mean0_pre %.9g (stored as half)\n", uid, scale, mean);
    nyopDestroyOp(op);

    // One-shot resize of a 1920x1080 NV12 image to 640x360 on the card. The
    // card checks the instruction, its records and every address they name;
    // with NYBASE_LOG_LEVEL=DEBUG the op library prints the instruction dump.
    nybaseDataHandle inImage = nullptr, outImage = nullptr;
    if ((ret = nybaseMalloc(1920 * 1080 * 3 / 2, &inImage)) != 0) return fail("nybaseMalloc", ret);
    if ((ret = nybaseMalloc(640 * 360 * 3 / 2, &outImage)) != 0) return fail("nybaseMalloc", ret);
    nyopImageDesc inDesc = {1920, 1080, 1920, 1080, nyopIMG_YUV_NV12};
    nyopImageDesc outDesc = {640, 360, 640, 360, nyopIMG_YUV_NV12};
    ret = nyopResize(nyopRESIZE_BILINEAR_PILLOW, inDesc, inImage, outDesc, outImage);
    std::printf("nyopResize 1920x1080 -> 640x360 NV12 returned %u\n", ret);
    nybaseFree(inImage);
    nybaseFree(outImage);
    if (ret != 0) return 1;

    // The runtime library: version, and an op graph created and destroyed.
    const char* rtVersion = nullptr;
    nyrtGetVersion(&rtVersion, nullptr, nullptr, nullptr, nullptr);
    std::printf("%s\n", rtVersion);
    nyrtOpGraph* graph = nullptr;
    if ((ret = nyrtCreateOpGraph(&graph)) != 0) return fail("nyrtCreateOpGraph", ret);
    if ((ret = nyrtDestroyOpGraph(graph)) != 0) return fail("nyrtDestroyOpGraph", ret);
    std::printf("op graph created and destroyed\n");

    // The small sample model (graph JSON, parameter blob, stand-in library),
    // loaded with a batch size of 4.
    std::printf("model folder: %s\n", dir.c_str());
    const std::string lib = dir + "/model.so";
    const std::string graphFile = dir + "/model.json";
    const std::string params = dir + "/model.params";
    nyrtModel* model = nullptr;
    if ((ret = nyrtCreateModel(lib.c_str(), graphFile.c_str(), params.c_str(), nullptr, &model)) != 0)
        return fail("nyrtCreateModel", ret);
    uint32_t batch = 4;
    if ((ret = nyrtSetModelBatchSize(model, &batch)) != 0) return fail("nyrtSetModelBatchSize", ret);
    uint32_t inputs = 0, outputs = 0;
    nyrtGetModelInputCount(model, &inputs);
    nyrtGetModelOutputCount(model, &outputs);
    std::printf("model: batch size %u, %u input(s), %u output(s)\n", batch, inputs, outputs);
    for (uint32_t i = 0; i < inputs; ++i) {
        nybaseShape shape{};
        nyrtGetModelInputShapeByIndex(model, static_cast<int32_t>(i), &shape);
        std::printf("  input %u: shape %s\n", i, shapeText(shape).c_str());
    }
    for (uint32_t i = 0; i < outputs; ++i) {
        nybaseShape shape{};
        uint64_t size = 0, aligned = 0;
        nyrtGetModelOutputShapeByIndex(model, static_cast<int32_t>(i), &shape);
        nyrtGetModelOutputSizeByIndex(model, static_cast<int32_t>(i), &size);
        nyrtGetModelAlignOutputSizeByIndex(model, static_cast<int32_t>(i), &aligned);
        std::printf("  output %u: shape %s, %llu bytes (%llu aligned)\n", i, shapeText(shape).c_str(),
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(aligned));
    }
    uint64_t address = 0;
    if ((ret = nyrtGetModelAddress(model, &address)) != 0) return fail("nyrtGetModelAddress", ret);
    std::printf("  model address 0x%llx\n", static_cast<unsigned long long>(address));
    if (runPipeline(model) != 0) return 1;
    if ((ret = nyrtDestroyModel(model)) != 0) return fail("nyrtDestroyModel", ret);

    nybaseUninitialize();
    return 0;
}
