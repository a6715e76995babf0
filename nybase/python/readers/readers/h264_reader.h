// h264_reader.h - cuts an Annex-B elementary stream file (H.264, HEVC) into
// NAL units, one unit per call.
//
// A start code is two or more 0x00 bytes followed by 0x01. A unit is the
// byte range from its start code (with at most three of the zero bytes
// before the 0x01; extra zeros stay at the tail of the unit before) to the
// start code of the next unit, or to the end of the file. Bytes before the
// first start code are never delivered. A unit longer than the unit buffer
// (16 MiB) is refused with "NAL does not fit provided buffer" on standard
// error; the reader stays in front of it, so every later call refuses it
// again.
//
// The file is read forward only, so it may be a pipe or a FIFO: the reader
// keeps the bytes of a start code that a window edge cut instead of seeking
// back to them. A read that a signal interrupted is read again; only the end
// of the file ends the last unit. A read that fails ends the stream with
// "Failed to read <path>: <reason>" on standard error.
//
// With an OnInterrupt hook (onInterrupt()), a read or the open that the hook
// stops ends the call at once, with stopped() true. Nothing read is lost: a
// stopped getStream keeps its scan and the bytes of the unit it copied, and
// the next one goes on from there (the unit keeps its time stamp); a stopped
// init leaves the reader without a file, as one whose file did not open,
// until init is called again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_io.h"
#include "readers/stream_data.h"

namespace nyvex {
namespace readers {

// One unit handed out (in the reader's unit buffer).
using H264Unit = StreamData;

class H264Reader {
public:
    static constexpr size_t kMaxUnitSize = 0x1000000;  // 16 MiB
    static constexpr size_t kWindowSize = 1 << 20;

    // `maxUnitSize` and `windowSize` only differ from the defaults in tests
    // and fuzzers, which drive the refusal and the window edges with small
    // files.
    explicit H264Reader(std::string path, size_t maxUnitSize = kMaxUnitSize,
                        size_t windowSize = kWindowSize);
    ~H264Reader() = default;
    H264Reader(const H264Reader&) = delete;
    H264Reader& operator=(const H264Reader&) = delete;

    // Opens the file for reading and allocates the unit buffer, after
    // releasing what an earlier init took. A file that does not open is not
    // reported: the reader then reads as empty. Throws std::bad_alloc.
    void init();

    // Delivers the next unit and advances the time stamp counter; false at
    // the end of the file, for a refused unit, after a failed read, or
    // without a successful init.
    // `unit` is left unchanged when false is returned.
    bool getStream(H264Unit& unit);

    // Frees the buffers and closes the file. The counter is kept.
    void release();

    // Asked when a signal interrupts the open or a read (see above).
    void onInterrupt(nyvex::fileio::OnInterrupt hook) { onInterrupt_ = hook; }

    // Whether the last init or getStream ended because the hook stopped it.
    bool stopped() const { return stopped_; }

    int64_t counter() const { return counter_; }

private:
    struct Hit;
    // A scan under way: where it goes on, the run of zero bytes in front of
    // that (at most three), the bytes copied so far.
    struct Scan {
        uint64_t offset = 0;
        unsigned zeros = 0;
        size_t copied = 0;
    };
    enum class Scanned { kHit, kPastLimit, kStopped };
    enum class Phase { kIdle, kHead, kTail };  // what a stopped getStream was scanning for

    Scanned scan(Scan& at, uint64_t limit, uint8_t* copy, size_t room, Hit& hit);
    bool window(uint64_t offset);
    bool failed();

    std::string path_;
    size_t maxUnit_;
    size_t windowCap_;
    nyvex::fileio::Fd file_;
    std::unique_ptr<uint8_t[]> unit_;    // the unit handed out
    // File bytes [winOff_, winOff_ + winLen_): the last bytes of the window
    // before (up to three, the zeros of a start code whose 0x01 the next read
    // brings), then what the last read gave.
    std::unique_ptr<uint8_t[]> window_;
    uint64_t winOff_ = 0;
    size_t winLen_ = 0;
    uint64_t pos_ = 0;                   // where the next scan begins
    bool refused_ = false;               // the unit at pos_ does not fit
    int readError_ = 0;                  // errno of a failed read
    int64_t counter_ = 0;
    nyvex::fileio::OnInterrupt onInterrupt_;
    bool stopped_ = false;
    Phase phase_ = Phase::kIdle;
    Scan scan_;                          // the scan a stopped call left
    uint64_t start_ = 0;                 // the unit's start, while its tail is scanned for
};

}  // namespace readers
}  // namespace nyvex
