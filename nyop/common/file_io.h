// file_io.h - whole reads and writes of files that may be pipes, FIFOs or
// devices as well as regular files.
//
// read(2) and write(2) may move fewer bytes than asked (a pipe hands over
// what it holds), or none, failing with EINTR, when a signal comes while
// they wait for the other end and its handler was installed without
// SA_RESTART (as Python installs its handlers, and as a watchdog's or
// profiler's periodic timer may be). Neither is the end of the file. The
// loops here go on until the count is done, a read meets the end of the
// file (0 bytes) or a call fails for another reason. stdio does not do this:
// glibc's fread and fwrite give up at EINTR and leave the stream in error,
// indistinguishable from a short file.
//
// Shared by the op library (the device-operator ELF reader) and the Python
// module (its file readers and file helpers); header-only, nothing exported.
//
// A caller whose program must act on the signal before the call goes on (the
// Python module runs the interpreter's handlers, which only note the signal
// until they run) passes an OnInterrupt hook; without one an interrupted
// call is simply made again.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace nyvex {
namespace fileio {

// An open file descriptor, closed when reset or destroyed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or the errno of a failed close (a write error that
    // only the close reports). The descriptor is gone either way, also after
    // EINTR, which is therefore no failure.
    int close() {
        const int fd = release();
        if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

// What the calls below do when a signal interrupted one of their system
// calls (EINTR): by default they make it again at once. With a hook they ask
// it first: where it answers true they stop there, failing with EINTR, what
// moved until then counted, so that the caller can go on later from where
// they stopped. The loops that move a count ask it too before they call
// again after a call that moved fewer bytes than asked: a signal that comes
// while a write waits for room ends the write with what it moved, not with
// EINTR, and one that comes between two reads interrupts neither. The hook
// runs on the calling thread and must not throw.
class OnInterrupt {
public:
    using Stop = bool (*)(void* context);

    constexpr OnInterrupt() = default;
    constexpr explicit OnInterrupt(Stop stop, void* context = nullptr) : stop_(stop), context_(context) {}

    bool stop() const { return stop_ != nullptr && stop_(context_); }

private:
    Stop stop_ = nullptr;
    void* context_ = nullptr;
};

// The error of a call that its OnInterrupt hook stopped (no other call fails
// with it: they go on after EINTR).
constexpr int kStopped = EINTR;

// Opens `path` (close-on-exec), again where a signal interrupted the open
// (opening a FIFO waits for its other end) unless `onInterrupt` stops it.
// Without a descriptor on failure, errno set.
inline Fd openFile(const char* path, int flags, mode_t mode = 0666, OnInterrupt onInterrupt = {}) {
    for (;;) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return Fd(fd);
        if (onInterrupt.stop()) {
            errno = kStopped;  // the hook may have changed it
            return Fd();
        }
    }
}

inline Fd openRead(const char* path, OnInterrupt onInterrupt = {}) {
    return openFile(path, O_RDONLY, 0666, onInterrupt);
}

// Created, or cut to length 0.
inline Fd openWrite(const char* path, OnInterrupt onInterrupt = {}) {
    return openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, onInterrupt);
}

// A regular file (or a link to one) opened for reading, its size in `size`.
// Anything else is refused without being opened: a FIFO, a device or a
// directory gives no descriptor, errno EINVAL (EISDIR for a directory). The
// path is looked at before it is opened, so that a FIFO's writer waiting in
// its own open is left waiting: an open would let it through and the close
// that follows leave it without a reader, its first write killed by
// SIGPIPE. It is opened without waiting (a path that became a FIFO since
// must not block the open) and looked at again. Reads then wait as usual.
inline Fd openRegular(const char* path, uint64_t* size = nullptr) {
    struct stat st {};
    if (::stat(path, &st) != 0) return Fd();
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return Fd();
    }
    Fd fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
        return fd;
    }
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return fd;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// What a read or write moved: `count` bytes, then `error`, the errno of the
// call that failed, or 0. A read that moved fewer bytes than asked without
// an error met the end of the file.
struct Moved {
    size_t count = 0;
    int error = 0;
};

// One call moves at most this much (read(2) and write(2) take no more than
// SSIZE_MAX, Linux no more than about 2 GiB).
constexpr size_t kMaxCall = size_t{1} << 30;

// What one read(2) gives, again where a signal interrupted it (unless
// `onInterrupt` stops it): at least one byte, or none at the end of the file
// or on an error.
inline Moved readSome(int fd, void* buffer, size_t size, OnInterrupt onInterrupt = {}) {
    const size_t ask = size < kMaxCall ? size : kMaxCall;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, ask);
        if (n >= 0) return Moved{static_cast<size_t>(n), 0};
        if (errno != EINTR) return Moved{0, errno};
        if (onInterrupt.stop()) return Moved{0, kStopped};
    }
}

// `size` bytes, fewer where the file ends first, a read fails or
// `onInterrupt` stops one.
inline Moved readFull(int fd, void* buffer, size_t size, OnInterrupt onInterrupt = {}) {
    Moved done;
    auto* at = static_cast<unsigned char*>(buffer);
    while (done.count < size) {
        const Moved some = readSome(fd, at + done.count, size - done.count, onInterrupt);
        done.count += some.count;
        done.error = some.error;
        if (some.count == 0) break;
        if (done.count < size && onInterrupt.stop()) {
            done.error = kStopped;
            break;
        }
    }
    return done;
}

// All `size` bytes, fewer only where a write fails or `onInterrupt` stops
// one.
inline Moved writeFull(int fd, const void* buffer, size_t size, OnInterrupt onInterrupt = {}) {
    Moved done;
    const auto* at = static_cast<const unsigned char*>(buffer);
    while (done.count < size) {
        const size_t left = size - done.count;
        const ssize_t n = ::write(fd, at + done.count, left < kMaxCall ? left : kMaxCall);
        if (n > 0) {
            done.count += static_cast<size_t>(n);
            if (done.count < size && onInterrupt.stop()) {
                done.error = kStopped;
                break;
            }
        } else if (n == 0) {
            done.error = EIO;  // no progress and no error: do not spin
            break;
        } else if (errno != EINTR) {
            done.error = errno;
            break;
        } else if (onInterrupt.stop()) {
            done.error = kStopped;
            break;
        }
    }
    return done;
}

}  // namespace fileio
}  // namespace nyvex
