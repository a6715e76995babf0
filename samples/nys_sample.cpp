// Sample program: talks to the simulated card through the base runtime and
// the device runtime.
#include <cstdio>
#include <cstring>
#include <vector>

#include "nybase.h"
#include "nydevrt.h"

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
    nybaseUninitialize();
    return 0;
}
