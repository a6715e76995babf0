// The media library's test control and its system calls.
#include "media_support.h"

using namespace media_test;

// The simulator's hooks can alter a call's answer: a version text forced to null, and a status
// forced on a named call until that status is set back to 0.
TEST_F(MediaTest, VersionAndFailures) {
    const char* text = nullptr;
    uint32_t major = 0, minor = 0, patch = 0, build = 0;
    ASSERT_EQ(0u, nymediaGetVersion(&text, &major, &minor, &patch, &build));
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, std::strstr(text, "libavcodec"));
    // From here the version call still answers 0 but hands back a null text.
    nymediaSimSetNullVersion(1);
    ASSERT_EQ(0u, nymediaGetVersion(&text, &major, &minor, &patch, &build));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(nymediaER_RSLT_ERR_NULL_POINTER, nymediaGetVersion(nullptr, &major, &minor, &patch, &build));

    // A forced status of 402077 holds for every later call of that name, as the two calls below
    // show, until it is armed again with 0.
    ASSERT_EQ(0, nymediaSimFailCall("nymediaGetDecoderAvailableChannels", 402077));
    // A name the library does not know is refused with -1 and arms nothing.
    EXPECT_EQ(-1, nymediaSimFailCall("nymediaNoSuchCall", 1));
    uint32_t count = 0;
    EXPECT_EQ(402077u, nymediaGetDecoderAvailableChannels(&count));
    EXPECT_EQ(402077u, nymediaGetDecoderAvailableChannels(&count));
    ASSERT_EQ(0, nymediaSimFailCall("nymediaGetDecoderAvailableChannels", 0));
    EXPECT_EQ(0u, nymediaGetDecoderAvailableChannels(&count));
    // Three calls: the two that failed count as well as the one that succeeded.
    EXPECT_EQ(3, nymediaSimCallCount("nymediaGetDecoderAvailableChannels"));
    EXPECT_EQ(0, nymediaSimLastStatus("nymediaGetDecoderAvailableChannels"));
}

// The last call's arguments and copies of its records, user data included.
TEST_F(MediaTest, CapturedArguments) {
    const char user[] = "abc";
    nymediaEncChannelParameters p{};
    p.codecType = NYMEDIA_CODEC_ENC_JPEG;
    p.jpegConfig.codingWidth = 64;
    p.jpegConfig.codingHeight = 64;
    p.jpegConfig.frameType = NYMEDIA_PIX_FMT_YUV420P;
    p.jpegConfig.userData = reinterpret_cast<uint8_t*>(const_cast<char*>(user));
    // Four bytes take in the terminating null of "abc", so the copy read back below compares as a
    // string.
    p.jpegConfig.userDataLen = 4;
    ASSERT_EQ(0u, nymediaCreateEncoderChannel(&p, 9));
    uint64_t args[4] = {};
    // The answer is the call's argument count; a pointer argument is kept as its address.
    ASSERT_EQ(2, nymediaSimLastArgs("nymediaCreateEncoderChannel", args, 4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&p), args[0]);
    EXPECT_EQ(9u, args[1]);
    nymediaEncChannelParameters seen{};
    ASSERT_EQ(int64_t(sizeof seen), nymediaSimLastRecord("nymediaCreateEncoderChannel", NYMEDIA_SIM_ENC_PARAMS, &seen, sizeof seen));
    EXPECT_EQ(4u, seen.jpegConfig.userDataLen);
    char bytes[8] = {};
    ASSERT_EQ(4, nymediaSimLastRecord("nymediaCreateEncoderChannel", NYMEDIA_SIM_USER_DATA, bytes, sizeof bytes));
    EXPECT_STREQ("abc", bytes);

    // YUV420P at 64x64: 4096 luma bytes, then two 1024-byte chroma planes starting at 4096 and
    // 5120, so 6144 bytes in all.
    Bytes frameBytes(64 * 64 * 3 / 2, 128);
    nymediaFrame f{};
    f.data[0] = frameBytes.data();
    f.data[1] = frameBytes.data() + 64 * 64;
    f.data[2] = frameBytes.data() + 64 * 64 * 5 / 4;
    f.stride[0] = 64;
    f.stride[1] = f.stride[2] = 32;
    f.width = f.height = 64;
    f.dataSize = uint32_t(frameBytes.size());
    f.memoryType = NYMEDIA_MEM_HOST;
    nymediaEncExtendedParams ext{};
    ext.forceIDR = 1;
    ext.roi[1].qpValue = -3;
    ext.resetStream = 1;
    nymediaStream s{};
    ASSERT_EQ(0u, nymediaJpegSyncEncoder(9, &f, &s, &ext, 5));
    nymediaEncExtendedParams seenExt{};
    ASSERT_EQ(int64_t(sizeof seenExt), nymediaSimLastRecord("nymediaJpegSyncEncoder", NYMEDIA_SIM_EXTENDED_PARAMS, &seenExt, sizeof seenExt));
    EXPECT_EQ(-3, seenExt.roi[1].qpValue);
    EXPECT_EQ(1u, seenExt.resetStream);
    ASSERT_EQ(0u, nymediaJpegSyncEncoder(9, &f, &s, nullptr, 5));
    // Without extended parameters, the last call keeps an empty record of that kind, so the copy
    // answers 0.
    EXPECT_EQ(0, nymediaSimLastRecord("nymediaJpegSyncEncoder", NYMEDIA_SIM_EXTENDED_PARAMS, &seenExt, sizeof seenExt));
    // Each successful encode above leaves one stream live, and none has been released.
    EXPECT_EQ(2u, nymediaSimLiveStreams());
    EXPECT_EQ(-1, nymediaSimLastRecord("nymediaStopEncoder", NYMEDIA_SIM_FRAME, &f, sizeof f));
}
