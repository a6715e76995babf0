// Sample program: talks to the simulated card through the base runtime and
// the device runtime.
#include <cstdio>
#include <cstring>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"
#include "nyop_api.h"
#include "nyrt_api.h"

static int fail(const char* what, unsigned code) {
    char text[256] = {0};
    nybaseGetErrDesc(code, text, sizeof(text));
    std::fprintf(stderr, "%s failed: %u (%s)\n", what, code, text);
    return 1;
}

int main() {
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

    nybaseUninitialize();
    return 0;
}
