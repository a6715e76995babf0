// h264_reader.cpp - Annex-B unit splitter over windows of the file, read forward.
//
// The scan looks for 0x01 bytes with memchr and decides from the run of zero
// bytes in front of each one whether it ends a start code. Only the length of
// that run up to three matters (two make a start code, at most three belong
// to the unit it opens), so the run is counted with a cap, across window
// edges, and only from where the scan began.

#include "readers/h264_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace nyvex {
namespace readers {

namespace {

constexpr unsigned kMaxLeadingZeros = 3;

// The run of zero bytes that ends the `n` bytes at `p`, capped at three;
// when all `n` bytes are zero it continues the run of `before` zeros.
unsigned zeroRun(const uint8_t* p, size_t n, unsigned before) {
    unsigned t = 0;
    while (t < kMaxLeadingZeros && t < n && p[n - 1 - t] == 0) ++t;
    if (t == n) return std::min(kMaxLeadingZeros, before + t);
    return t;
}

}  // namespace

// Where a scan stopped: at the 0x01 of a start code (`found`), or at the end
// of the file (`offset` is then the file's size).
struct H264Reader::Hit {
    uint64_t offset = 0;
    unsigned zeros = 0;  // zero bytes before the 0x01 (at most three)
    bool found = false;
};

H264Reader::H264Reader(std::string path, size_t maxUnitSize, size_t windowSize)
    : path_(std::move(path)),
      maxUnit_(maxUnitSize),
      windowCap_(std::max<size_t>(windowSize, 1)) {}

void H264Reader::init() {
    release();
    pos_ = 0;
    refused_ = false;
    readError_ = 0;
    stopped_ = false;
    file_ = fileio::openRead(path_.c_str(), onInterrupt_);
    if (!file_ && errno == fileio::kStopped) {
        stopped_ = true;
        return;
    }
    unit_.reset(new uint8_t[std::max<size_t>(maxUnit_, 1)]);
    window_.reset(new uint8_t[kMaxLeadingZeros + windowCap_]);
}

void H264Reader::release() {
    file_.reset();
    unit_.reset();
    window_.reset();
    winOff_ = 0;
    winLen_ = 0;
    phase_ = Phase::kIdle;
}

// Makes the window hold `offset`; false at the end of the file or where a
// read failed (readError_). The file is only read forward: at the window's
// end the next read goes behind the window's last three bytes, which are
// kept. No unit ends further back than that: its end lies at most three
// zero bytes before the 0x01 found in the window. A read that the hook
// stopped (stopped_) leaves the window at its kept bytes, ready for the
// same offset again.
bool H264Reader::window(uint64_t offset) {
    if (offset >= winOff_ && offset - winOff_ < winLen_) return true;
    if (offset != winOff_ + winLen_) return false;
    const size_t keep = std::min<size_t>(kMaxLeadingZeros, winLen_);
    std::memmove(window_.get(), window_.get() + winLen_ - keep, keep);
    winOff_ += winLen_ - keep;
    winLen_ = keep;
    const fileio::Moved got = fileio::readSome(file_.get(), window_.get() + keep, windowCap_, onInterrupt_);
    stopped_ = got.error == fileio::kStopped;
    if (!stopped_) readError_ = got.error;
    winLen_ += got.count;
    return got.count > 0;
}

// Scans on from `at` to the next start code or the end of the file, copying
// the bytes passed (the 0x01 included) to `copy` while `room` lasts (`at`
// counts them). Gives up once the scan has passed `limit` without a start
// code. `at` follows the scan, so a scan that a stopped read ended goes on
// from there when called again.
H264Reader::Scanned H264Reader::scan(Scan& at, uint64_t limit, uint8_t* copy, size_t room, Hit& hit) {
    for (;;) {
        if (at.offset > limit) return Scanned::kPastLimit;
        if (!window(at.offset)) {
            if (stopped_) return Scanned::kStopped;
            hit = Hit{at.offset, 0, false};
            return Scanned::kHit;
        }
        const size_t from = static_cast<size_t>(at.offset - winOff_);
        const uint8_t* p = window_.get() + from;
        const size_t n = winLen_ - from;
        const auto* one = static_cast<const uint8_t*>(std::memchr(p, 0x01, n));
        const size_t before = one ? static_cast<size_t>(one - p) : n;
        const size_t passed = one ? before + 1 : n;
        at.zeros = zeroRun(p, before, at.zeros);
        if (at.copied < room) {
            const size_t c = std::min(passed, room - at.copied);
            std::memcpy(copy + at.copied, p, c);
            at.copied += c;
        }
        at.offset += passed;
        if (one) {
            if (at.zeros >= 2) {
                hit = Hit{at.offset - 1, at.zeros, true};
                return Scanned::kHit;
            }
            at.zeros = 0;
        }
    }
}

bool H264Reader::failed() {
    std::fprintf(stderr, "Failed to read %s: %s\n", path_.c_str(), std::strerror(readError_));
    file_.reset();
    return false;
}

bool H264Reader::getStream(H264Unit& unit) {
    stopped_ = false;
    if (!file_ || !unit_) return false;
    if (refused_) {
        std::fputs("NAL does not fit provided buffer\n", stderr);
        return false;
    }

    if (phase_ == Phase::kIdle) {
        scan_ = Scan{pos_, 0, 0};
        phase_ = Phase::kHead;
    }
    if (phase_ == Phase::kHead) {
        Hit head;
        if (scan(scan_, std::numeric_limits<uint64_t>::max(), nullptr, 0, head) == Scanned::kStopped) return false;
        phase_ = Phase::kIdle;
        if (readError_ != 0) return failed();
        if (!head.found) return false;
        start_ = head.offset - head.zeros;

        // The start code goes first; the bytes after it are copied as the
        // scan for the next start code passes them.
        const uint8_t code[] = {0, 0, 0, 1};
        const size_t codeLen = head.zeros + 1;
        const size_t codeCopied = std::min(codeLen, maxUnit_);
        std::memcpy(unit_.get(), code + (sizeof code - codeLen), codeCopied);
        scan_ = Scan{head.offset + 1, 0, codeCopied};
        phase_ = Phase::kTail;
    }

    // Past `limit` the unit can no longer end within maxUnit_ bytes: its end
    // lies at most three zero bytes before the scan position.
    const uint64_t limit = start_ + maxUnit_ + kMaxLeadingZeros;
    Hit tail;
    const Scanned scanned = scan(scan_, limit, unit_.get(), maxUnit_, tail);
    if (scanned == Scanned::kStopped) return false;
    phase_ = Phase::kIdle;
    if (readError_ != 0) return failed();
    const uint64_t end = tail.found ? tail.offset - tail.zeros : tail.offset;
    if (scanned == Scanned::kPastLimit || end - start_ > maxUnit_) {
        // The reader stays in front of the unit: every later call refuses it
        // again (without reading the file back, which a pipe cannot).
        std::fputs("NAL does not fit provided buffer\n", stderr);
        pos_ = start_;
        refused_ = true;
        return false;
    }
    pos_ = end;
    unit.data = unit_.get();
    unit.size = static_cast<uint32_t>(end - start_);
    unit.pts = counter_++;
    return true;
}

}  // namespace readers
}  // namespace nyvex
