// nyop_helpers.cpp - MD5 digests of files and host buffers, and device memory
// saved to a raw file (nyop.genFileMd5sum, genBufferMd5sum, saveHandelToImage).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "md5.h"

namespace nystream {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Files are digested in chunks, so their size is not limited by memory or by
// the 32-bit length of one digest update.
constexpr size_t kMd5Chunk = 1 << 20;

std::string genFileMd5sum(const FilePath& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::fprintf(stderr, "failed to open %s\n", path.c_str());
        raiseRuntime("failed to open %s", path.c_str());
    }
    std::vector<unsigned char> chunk(kMd5Chunk);
    md5::MD5 digest;
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        digest.update(chunk.data(), static_cast<md5::MD5::size_type>(n));
    }
    if (std::ferror(file.get())) raiseRuntime("failed to read %s", path.c_str());
    return digest.finalize().hexdigest();
}

std::string genBufferMd5sum(void* handle, int32_t size) {
    if (handle == nullptr || size <= 0) raiseRuntime("generate buffer md5 sum error: null handle or size %d.", size);
    return md5::digestString(handle, static_cast<unsigned int>(size));
}

void saveHandelToImage(int32_t size, void* handle, const FilePath& path) {
    if (size < 0) raiseRuntime("save image error: negative size %d.", size);
    std::vector<unsigned char> buffer(static_cast<size_t>(size), 0);
    // The copy comes first, so a failed copy leaves an existing file alone.
    check(nybaseMemcpy(handle, buffer.data(), static_cast<uint64_t>(size), nybaseCT_COPY_FROM_DEVICE),
          "memcpy error, ret: %d.");
    // Each failure names the file and says why (a full disk, a file-size
    // limit: the errno of the failed call), whatever the path's length.
    const auto failed = [&path](const char* what) {
        throw std::runtime_error(std::string(what) + " " + path.c_str() + ": " + std::strerror(errno));
    };
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) failed("failed to open");
    if (std::fwrite(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) failed("failed to write");
    if (std::fclose(file.release()) != 0) failed("failed to write");  // (what stayed in the file's buffer)
}

}  // namespace

void defineNyopHelpers(py::module_& nyop) {
    nyop.def("genFileMd5sum", &genFileMd5sum, "generate file md5 sum", positional("path"));
    nyop.def("genBufferMd5sum", &genBufferMd5sum, "generate buffer md5 sum", positional("handle", "size"));
    nyop.def("saveHandelToImage", &saveHandelToImage, "save device handle to image file",
             positional("size", "handle", "path"));
}

}  // namespace nystream
