// readers_test_support.h - temporary files for the file reader tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace readers_test {

using Bytes = std::vector<uint8_t>;

// A file of its own under the test temp folder, removed at the end.
class TempFile {
public:
    TempFile() {
        std::string tmpl = ::testing::TempDir() + "nys_readers_XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = tmpl;
    }
    explicit TempFile(const Bytes& bytes) : TempFile() { write(bytes); }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const Bytes& bytes) const {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        if (!bytes.empty()) {
            ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        }
        std::fclose(f);
    }

    // A sparse file of `size` bytes: `head` at its start, `tail` at its end
    // and zeros (a hole) between.
    void sparse(uint64_t size, const Bytes& head, const Bytes& tail = {}) const {
        write(head);
        ASSERT_EQ(0, truncate(path_.c_str(), static_cast<off_t>(size)));
        if (tail.empty()) return;
        std::FILE* f = std::fopen(path_.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, fseeko(f, static_cast<off_t>(size - tail.size()), SEEK_SET));
        ASSERT_EQ(tail.size(), std::fwrite(tail.data(), 1, tail.size(), f));
        std::fclose(f);
    }

private:
    std::string path_;
};

inline std::string missingPath() { return ::testing::TempDir() + "nys_readers_no_such_dir/none.bin"; }

// Bytes from 0 to 255 in a fixed pseudo-random order.
inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace readers_test
