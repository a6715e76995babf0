// MD5 digests against RFC 1321 and at the block boundaries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "md5.h"

namespace {

// Each digest is 32 lowercase hex characters, compared as a string with the hex results.
struct Vector {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Byte i is the low eight bits of i*7+3. For example, byte 0 is 3, byte 1 is 10, and byte 37 is
// 262 mod 256 = 6, so a given length always yields the same bytes.
std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// Each string goes through three entry points: pointer with length, std::string, and the MD5 class
// built from a string, whose hexdigest is expected to be ready without a finalize call.
TEST(Md5, Rfc1321Suite) {
    for (const auto& v : kRfc1321) {
        std::string text(v.input);
        EXPECT_EQ(md5::digestString(text.data(), unsigned(text.size())), v.digest) << '"' << v.input << '"';
        EXPECT_EQ(md5::digestString(text), v.digest);
        EXPECT_EQ(md5::MD5(text).hexdigest(), v.digest);
    }
}

// Padding adds 0x80 and an 8-byte length, so 55 bytes is the longest message that fits one 64-byte
// block. From 56 bytes a second block is needed, and 119/120 repeat that boundary one block later.
TEST(Md5, BlockBoundaryLengthsAndSplits) {
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {127, "acce2474d6cc8302120d09c818d17ef7"}, {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
        {129, "03fefbbcebe2959cf2270241aafe0250"}, {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> data = pattern(c.length);
        EXPECT_EQ(md5::digestString(data.data(), unsigned(data.size())), c.digest) << c.length;
        // Two updates split anywhere give the same digest as one.
        for (size_t cut = 0; cut <= c.length; ++cut) {
            md5::MD5 m;
            m.update(data.data(), unsigned(cut));
            // Only the second half is cast to const char*, so the two halves reach update through
            // differently typed pointers.
            m.update(reinterpret_cast<const char*>(data.data()) + cut, unsigned(c.length - cut));
            // ASSERT ends the test at the first bad cut instead of reporting every later cut.
            ASSERT_EQ(m.finalize().hexdigest(), c.digest) << c.length << " cut at " << cut;
        }
    }
}

// 1000000 is exactly 15625 blocks of 64, so all the padding lands in an extra block.
TEST(Md5, MillionA) {
    std::string a(1000000, 'a');
    EXPECT_EQ(md5::digestString(a), "7707d6ae4e027c70eea2a935c2296f21");
}

// 0x90 and 0x72 are the first and last bytes of the hex digest of "abc" from the RFC suite.
TEST(Md5, RawDigestNullAndUnfinalized) {
    std::string raw = md5::digest(std::string("abc"));
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x90);
    EXPECT_EQ(static_cast<unsigned char>(raw[15]), 0x72);
    EXPECT_EQ(md5::digest("abc", 3), raw);

    // A null pointer gives an empty string even with a nonzero length, and so does a
    // never-finalized object.
    EXPECT_EQ(md5::digestString(nullptr, 5), "");
    EXPECT_EQ(md5::digest(nullptr, 5), "");
    md5::MD5 fresh;
    EXPECT_EQ(fresh.hexdigest(), "");

    // finalize twice and updates after it leave the digest as it is.
    md5::MD5 m;
    m.update("abc", 3);
    m.finalize();
    // After finalize, this update and the second finalize do not change the digest.
    m.update("more", 4);
    m.finalize();
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
