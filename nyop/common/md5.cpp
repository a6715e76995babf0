// md5.cpp - MD5 message digest (RFC 1321).

#include "md5.h"

#include <cstdio>
#include <cstring>

namespace md5 {

namespace {

// c is always one of the step shifts, 4 to 23, so neither shift reaches the 32-bit width.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// MD5 reads its message words and writes its digest little-endian whatever the host's byte order;
// building them byte by byte keeps that and needs no aligned access.
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The four auxiliary functions of RFC 1321 (F and G in their cheaper forms).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// In one step, a takes the round function of the other three plus a message word and a constant,
// is rotated by s, and gets b added. The calls rotate the roles a,b,c,d to d,a,b,c, so each step
// updates the next register.
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
    do {                                  \
        (a) += f((b), (c), (d)) + (xk) + (t); \
        (a) = rotl((a), (s)) + (b);       \
    } while (0)

// Only the first byte is set and the rest are zero: the single 1 bit MD5 appends after the
// message, then zero bytes.
const uint8_t kPadding[64] = {0x80};

}  // namespace

MD5::MD5() { init(); }

MD5::MD5(const std::string& text) {
    init();
    update(text.data(), size_type(text.size()));
    finalize();
}

// All three constructors start from init; the two that take data also finalize, so their digest is
// ready and any later update is ignored.
MD5::MD5(const void* data, unsigned int length) {
    init();
    update(static_cast<const unsigned char*>(data), length);
    finalize();
}

// count holds the message length in bits as a 64-bit number split into two words, count[0] being
// the low one; buffer holds the bytes of an incomplete block.
void MD5::init() {
    finalized = false;
    std::memset(buffer, 0, sizeof buffer);
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    std::memset(digestRaw, 0, sizeof digestRaw);
}

// The block's sixteen little-endian words pass through four rounds of sixteen steps, each round
// with its own function, word order and shifts.
void MD5::transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the previous state rather than stored over it, which chains
    // the blocks; each block must pass here in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5::update(const unsigned char* input, size_type length) {
    // A finalized digest stays as it is.
    if (finalized || length == 0 || input == nullptr) return;

    // For example, after 63 bytes count[0] is 504 bits and index is 63. A call with 10 bytes has
    // partLen 1, so one byte completes and transforms the buffer. The loop runs no whole block,
    // since 1 + 64 > 10, and the other 9 bytes start the new buffer.
    size_type index = (count[0] >> 3) & 0x3F;  // bytes already in the buffer
    uint32_t bits = length << 3;
    count[0] += bits;
    // A wrap of the low word shows up as count[0] < bits and carries into count[1]; length >> 29
    // adds the bits of length * 8 that the 32-bit shift lost.
    if (count[0] < bits) ++count[1];
    count[1] += length >> 29;

    size_type partLen = blocksize - index;
    size_type i = 0;
    if (length >= partLen) {
        std::memcpy(&buffer[index], input, partLen);
        transform(buffer);
        for (i = partLen; i + blocksize <= length; i += blocksize) transform(&input[i]);
        index = 0;
    }
    std::memcpy(&buffer[index], &input[i], length - i);
}

void MD5::update(const char* input, size_type length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    if (finalized) return *this;

    // The length is taken before padding, because the padding goes through update and raises
    // count.
    uint8_t bits[8];
    storeLe32(bits, count[0]);
    storeLe32(bits + 4, count[1]);

    // Pad to 56 bytes modulo 64, then append the bit count.
    size_type index = (count[0] >> 3) & 0x3F;
    // The padding leaves the last 8 bytes of a block for the length. At index 0 it is 56 bytes. At
    // index 60 there is no room, so 60 bytes run into a second block: 60 + 60 + 8 = 128.
    size_type padLen = (index < 56) ? (56 - index) : (120 - index);
    update(kPadding, padLen);
    update(bits, 8);

    // The digest comes from state here; buffer and count are cleared next, and update does nothing
    // more until init runs again.
    for (int i = 0; i < 4; ++i) storeLe32(digestRaw + 4 * i, state[i]);

    std::memset(buffer, 0, sizeof buffer);
    count[0] = 0;
    count[1] = 0;
    finalized = true;
    return *this;
}

std::string MD5::hexdigest() const {
    // An unfinalized object gives an empty string, not a partial digest.
    if (!finalized) return std::string();
    char buf[33];
    // Each snprintf writes two hex digits and a terminator that the next call overwrites; buf has
    // room for the last terminator, and only 32 characters go into the string.
    for (int i = 0; i < 16; ++i) std::snprintf(buf + i * 2, 3, "%02x", digestRaw[i]);
    return std::string(buf, 32);
}

// A null pointer gives an empty string, the same as an unfinalized digest; a non-null pointer with
// length 0 gives the digest of no bytes.
std::string digestString(const void* data, unsigned int length) {
    if (data == nullptr) return std::string();
    return MD5(data, length).hexdigest();
}

std::string digestString(const std::string& text) { return MD5(text).hexdigest(); }

std::string digest(const void* data, unsigned int length) {
    if (data == nullptr) return std::string();
    MD5 m(data, length);
    // The 16 raw bytes may contain zeros, so the string is built with an explicit length and not
    // read as a C string.
    std::string raw(reinterpret_cast<const char*>(m.digestRaw), sizeof m.digestRaw);
    return raw;
}

std::string digest(const std::string& text) { return digest(text.data(), unsigned(text.size())); }

}  // namespace md5
