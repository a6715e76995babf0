// md5.h - MD5 message digest (RFC 1321).
//
// Shared by the op library and the runtime library, which both build this
// source into themselves and export the class and the free functions under
// their namespace-qualified names.
#pragma once

#include <cstdint>
#include <string>

#ifndef NYCOMMON_EXPORT
#define NYCOMMON_EXPORT __attribute__((visibility("default")))
#endif

namespace md5 {

class NYCOMMON_EXPORT MD5 {
public:
    typedef unsigned int size_type;  // one call hashes at most 2^32 - 1 bytes

    MD5();
    explicit MD5(const std::string& text);
    MD5(const void* data, unsigned int length);

    void update(const unsigned char* input, size_type length);
    void update(const char* input, size_type length);
    MD5& finalize();
    // 32 lowercase hex characters; empty while not finalized.
    std::string hexdigest() const;

private:
    friend std::string digest(const void* data, unsigned int length);

    void init();
    void transform(const uint8_t block[64]);

    enum { blocksize = 64 };

    bool finalized;
    uint8_t buffer[blocksize];  // bytes not yet consumed
    uint32_t count[2];          // message length in bits, low word first
    uint32_t state[4];          // A, B, C, D
    uint8_t digestRaw[16];
};

// Hex digest of `length` bytes; empty when data is NULL.
NYCOMMON_EXPORT std::string digestString(const void* data, unsigned int length);
NYCOMMON_EXPORT std::string digestString(const std::string& text);
// The 16 raw digest bytes; empty when data is NULL.
NYCOMMON_EXPORT std::string digest(const void* data, unsigned int length);
NYCOMMON_EXPORT std::string digest(const std::string& text);

}  // namespace md5
