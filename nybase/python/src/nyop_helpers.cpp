// nyop_helpers.cpp - MD5 digests of files and host buffers, and device memory
// saved to a raw file (nyop.genFileMd5sum, genBufferMd5sum, saveHandelToImage).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "conventions.h"
#include "defines.h"
#include "file_io.h"
#include "md5.h"

namespace nystream {

namespace fileio = nyvex::fileio;

namespace {

// Files are digested in chunks, so their size is not limited by memory or by
// the 32-bit length of one digest update.
constexpr size_t kMd5Chunk = 1 << 20;

// The file may be a pipe: it is read to its end, whatever its size says. A
// signal handler that raises while the open or a read waits ends the call
// with its exception (what was read is dropped); so for the save below.
std::string genFileMd5sum(const FilePath& path) {
    const fileio::Fd file = fileio::openRead(path.c_str(), pythonSignals());
    if (!file && errno == fileio::kStopped) raisePending();
    if (!file) {
        std::fprintf(stderr, "failed to open %s\n", path.c_str());
        raiseRuntime("failed to open %s", path.c_str());
    }
    std::vector<unsigned char> chunk(kMd5Chunk);
    md5::MD5 digest;
    for (;;) {
        const fileio::Moved got = fileio::readSome(file.get(), chunk.data(), chunk.size(), pythonSignals());
        if (got.error == fileio::kStopped) raisePending();
        if (got.error != 0) raiseRuntime("failed to read %s", path.c_str());
        if (got.count == 0) break;
        digest.update(chunk.data(), static_cast<md5::MD5::size_type>(got.count));
    }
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
    const auto failed = [&path](const char* what, int error) {
        throw std::runtime_error(std::string(what) + " " + path.c_str() + ": " + std::strerror(error));
    };
    fileio::Fd file = fileio::openWrite(path.c_str(), pythonSignals());
    if (!file && errno == fileio::kStopped) raisePending();
    if (!file) failed("failed to open", errno);
    const fileio::Moved put = fileio::writeFull(file.get(), buffer.data(), buffer.size(), pythonSignals());
    if (put.error == fileio::kStopped) raisePending();
    if (put.error != 0) failed("failed to write", put.error);
    if (const int error = file.close()) failed("failed to write", error);
}

}  // namespace

void defineNyopHelpers(py::module_& nyop) {
    nyop.def("genFileMd5sum", &genFileMd5sum, "generate file md5 sum", positional("path"));
    nyop.def("genBufferMd5sum", &genBufferMd5sum, "generate buffer md5 sum", positional("handle", "size"));
    nyop.def("saveHandelToImage", &saveHandelToImage, "save device handle to image file",
             positional("size", "handle", "path"));
}

}  // namespace nystream
