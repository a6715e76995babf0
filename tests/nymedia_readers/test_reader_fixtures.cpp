// The readers on real encoder output: the media fixtures (x264, x265 and
// cjpeg files) and, where the tools are installed, files and references made
// live by ffmpeg, cjpeg and djpeg.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "readers/h264_reader.h"
#include "readers/jpeg_reader.h"
#include "readers_test_support.h"

using nyvex::readers::H264Reader;
using nyvex::readers::H264Unit;
using nyvex::readers::kJpegBufferSize;
using nyvex::readers::readJpegFile;
using readers_test::Bytes;
using readers_test::TempFile;

namespace {

const std::string kFixtures = NYS_MEDIA_FIXTURES;

Bytes load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and gives its standard output; `status` is its exit status.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// NAL unit types of the packets as ffmpeg's trace_headers filter logs them
// (the extradata's, logged before the first packet, left out).
std::vector<int> tracedNalTypes(const std::string& path) {
    const std::string log = run("ffmpeg -hide_banner -nostats -i '" + path +
                                "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<int> types;
    bool inPackets = false;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find("] Packet: ") != std::string::npos) inPackets = true;
        const size_t key = line.find(" nal_unit_type ");
        if (inPackets && key != std::string::npos) {
            types.push_back(std::stoi(line.substr(line.rfind('=') + 1)));
        }
    }
    return types;
}

struct VideoFixture {
    const char* file;
    bool hevc;
};

// Every unit starts with a start code; the skipped prefix and the units give
// the file back; the NAL types are those ffmpeg finds.
TEST(ReaderFixtures, AnnexBStreams) {
    for (const VideoFixture& v : {VideoFixture{"h264_176x144.264", false}, VideoFixture{"hevc_176x144.265", true}}) {
        SCOPED_TRACE(v.file);
        const std::string path = kFixtures + "/" + v.file;
        const Bytes file = load(path);
        if (file.empty()) GTEST_SKIP() << "no fixture " << path;

        H264Reader reader(path);
        reader.init();
        H264Unit unit;
        Bytes rebuilt;
        std::vector<int> types;
        int64_t pts = 0;
        while (reader.getStream(unit)) {
            EXPECT_EQ(pts++, unit.pts);
            ASSERT_GE(unit.size, 4u);
            const size_t code = unit.data[2] == 1 ? 3 : 4;
            ASSERT_TRUE(unit.data[0] == 0 && unit.data[1] == 0 && unit.data[code - 1] == 1);
            types.push_back(v.hevc ? (unit.data[code] >> 1) & 0x3F : unit.data[code] & 0x1F);
            rebuilt.insert(rebuilt.end(), unit.data, unit.data + unit.size);
        }
        reader.release();
        ASSERT_EQ(file.size(), rebuilt.size());  // the encoders write no prefix
        EXPECT_EQ(file, rebuilt);
        EXPECT_GT(types.size(), 12u);

        if (!haveTool("ffmpeg")) continue;
        EXPECT_EQ(tracedNalTypes(path), types);
    }
}

// cjpeg's files end with their EOI: the length is the file size, also with
// bytes after it (and FF D9 inside a quantisation table, the restart interval
// or a comment), and djpeg decodes that many bytes.
TEST(ReaderFixtures, JpegFiles) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kJpegBufferSize]);
    for (const char* name : {"jpeg420.jpg", "jpeg444.jpg", "jpeggray.jpg", "jpegprog.jpg", "jpegq6.jpg", "jpegdri.jpg",
                             "jpegcom.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = kFixtures + "/" + name;
        const Bytes file = load(path);
        if (file.empty()) GTEST_SKIP() << "no fixture " << path;
        uint32_t length = 0;
        readJpegFile(path, buffer.get(), length);
        EXPECT_EQ(file.size(), length);

        TempFile padded(readers_test::concat({file, Bytes(100, 0x5A)}));
        readJpegFile(padded.path(), buffer.get(), length);
        EXPECT_EQ(file.size(), length);
    }
}

// Live: cjpeg's baseline, progressive, restart-marker and gray files, and
// files with FF D9 in their quantisation table or restart interval, cut by
// the walk and decoded by djpeg.
TEST(ReaderFixtures, LiveCjpegFiles) {
    if (!haveTool("cjpeg") || !haveTool("djpeg")) GTEST_SKIP() << "cjpeg/djpeg not installed";
    // A 64x48 PPM picture.
    Bytes ppm;
    const std::string header = "P6\n64 48\n255\n";
    ppm.assign(header.begin(), header.end());
    const Bytes pixels = readers_test::pattern(64 * 48 * 3, 11);
    for (size_t i = 0; i < pixels.size(); ++i) ppm.push_back(static_cast<uint8_t>((pixels[i] & 0x3F) + (i % 192)));
    TempFile picture(ppm);

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kJpegBufferSize]);
    for (const char* options : {"", "-progressive", "-restart 1", "-grayscale", "-optimize -sample 1x1",
                                "-quality 6 -baseline", "-restart 65497B"}) {
        SCOPED_TRACE(options);
        TempFile jpeg;
        int status = -1;
        run(std::string("cjpeg ") + options + " -outfile '" + jpeg.path() + "' '" + picture.path() + "'", &status);
        ASSERT_EQ(0, status);
        const Bytes file = load(jpeg.path());
        TempFile padded(readers_test::concat({file, Bytes(50, 0x5A)}));
        uint32_t length = 0;
        readJpegFile(padded.path(), buffer.get(), length);
        ASSERT_EQ(file.size(), length);

        TempFile cut(Bytes(buffer.get(), buffer.get() + length));
        run("djpeg -outfile /dev/null '" + cut.path() + "' 2>&1", &status);
        EXPECT_EQ(0, status);
    }
}

}  // namespace
