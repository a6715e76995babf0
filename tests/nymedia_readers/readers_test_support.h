// readers_test_support.h - temporary files and FIFOs for the file reader
// tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nys_wait_support.h"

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

// A FIFO under the test temp folder that a thread fills with `data`, `piece`
// bytes at a time, for a reader on the thread that made the feed. With
// `interrupt`, after each piece the feed waits until that thread sleeps in
// read(2) on the drained FIFO, then sends it SIGUSR1, handled without
// SA_RESTART, and waits for the handler: each such read fails with EINTR, as
// reads do under a program's periodic timer. Make the feed before the
// reader and let the reader close the FIFO first: a reader that stops early
// then ends the feed's writes (EPIPE).
class FifoFeed {
public:
    FifoFeed(Bytes data, size_t piece, bool interrupt)
        : data_(std::move(data)), piece_(std::max<size_t>(piece, 1)), interrupt_(interrupt) {
        path_ = ::testing::TempDir() + "nys_readers_fifo_" + std::to_string(getpid()) + "_" +
                std::to_string(serial()++);
        if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        struct sigaction action {};
        action.sa_handler = [](int) { handled().fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGUSR1, &action, &previous_);
        handled() = 0;
        thread_ = std::thread([this] { feed(); });
    }
    ~FifoFeed() {
        finish();
        sigaction(SIGUSR1, &previous_, nullptr);
        std::remove(path_.c_str());
    }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    const std::string& path() const { return path_; }

    // Ends the feed; the reads it interrupted.
    int finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return handled().load();
    }

    // The signals handled so far.
    static int signalsHandled() { return handled().load(); }

private:
    static int& serial() {
        static int n = 0;
        return n;
    }
    static std::atomic<int>& handled() {
        static std::atomic<int> n{0};
        return n;
    }

    // The reader sleeps in read(2): its thread is asleep (S) in that call.
    bool readerWaits() const {
        const std::string task = "/proc/self/task/" + std::to_string(readerTid_);
        std::ifstream statFile(task + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
        long call = -1;
        std::ifstream(task + "/syscall") >> call;
        return call == SYS_read;
    }

    void feed() {
        // A reader that closed early makes the writes fail with EPIPE
        // instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = -1;
        nys_test::eventually([&] {
            fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once a reader opened it
            return fd >= 0 || errno != ENXIO || done_;
        });
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int sent = 0;
        for (size_t at = 0; at < data_.size() && !done_;) {
            const size_t n = std::min(piece_, data_.size() - at);
            const ssize_t put = ::write(fd, data_.data() + at, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            at += static_cast<size_t>(put);
            if (!interrupt_) continue;
            const bool waits = nys_test::eventually([&] {
                int queued = 0;
                return done_ || (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && readerWaits());
            });
            if (!waits || done_) break;
            pthread_kill(reader_, SIGUSR1);
            ++sent;
            nys_test::eventually([&] { return handled().load() >= sent; });
        }
        ::close(fd);
    }

    Bytes data_;
    size_t piece_;
    bool interrupt_;
    std::string path_;
    pthread_t reader_ = pthread_self();
    pid_t readerTid_ = static_cast<pid_t>(syscall(SYS_gettid));
    struct sigaction previous_ {};
    std::atomic<bool> done_{false};
    std::thread thread_;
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
