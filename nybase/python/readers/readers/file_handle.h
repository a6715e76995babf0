// file_handle.h - the buffered file handle the readers share.
#pragma once

#include <cstdio>
#include <memory>

namespace nyvex {
namespace readers {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// An open stdio stream; closed when reset or destroyed.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace readers
}  // namespace nyvex
