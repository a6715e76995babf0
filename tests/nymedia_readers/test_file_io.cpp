// The file layer's OnInterrupt hook (nyop/common/file_io.h) at a read or
// write that moved fewer bytes than asked: a signal can come there (a write
// into a pipe that waits for room ends with what it moved when one comes),
// so the loop asks the hook before it calls again. On a non-blocking pipe
// the call after the short one fails with EAGAIN at once, which shows
// whether the hook was asked; without a hook the loops go on as before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_io.h"

namespace {

namespace fileio = nyvex::fileio;

// A pipe whose ends are non-blocking, with room for kPipeRoom bytes.
constexpr int kPipeRoom = 4096;

struct NonBlockingPipe {
    int fds[2] = {-1, -1};
    NonBlockingPipe() {
        EXPECT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
        EXPECT_EQ(kPipeRoom, fcntl(fds[1], F_SETPIPE_SZ, kPipeRoom));
    }
    ~NonBlockingPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

int gAsked = 0;
bool stopWhenAsked(void*) {
    ++gAsked;
    return true;
}

struct ShortCase {
    std::string name;
    size_t moved;  // by the short call
    std::function<fileio::Moved(NonBlockingPipe& p, fileio::OnInterrupt hook)> run;
};

TEST(FileIoHook, AskedBeforeGoingOnAfterAShortCall) {
    const std::vector<ShortCase> cases = {
        {"a read that gives fewer bytes than asked", 10,
         [](NonBlockingPipe& p, fileio::OnInterrupt hook) {
             EXPECT_EQ(10, ::write(p.fds[1], "0123456789", 10));
             char buffer[20];
             return fileio::readFull(p.fds[0], buffer, sizeof buffer, hook);
         }},
        {"a write that moves fewer bytes than asked", kPipeRoom,
         [](NonBlockingPipe& p, fileio::OnInterrupt hook) {
             const std::vector<char> data(2 * kPipeRoom, 'x');
             return fileio::writeFull(p.fds[1], data.data(), data.size(), hook);
         }},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            NonBlockingPipe p;
            gAsked = 0;
            const fileio::Moved got = c.run(p, fileio::OnInterrupt(&stopWhenAsked));
            EXPECT_EQ(1, gAsked);
            EXPECT_EQ(c.moved, got.count);
            EXPECT_EQ(fileio::kStopped, got.error) << std::strerror(got.error);
        }
        {
            NonBlockingPipe p;
            const fileio::Moved got = c.run(p, fileio::OnInterrupt());
            EXPECT_EQ(c.moved, got.count);
            EXPECT_EQ(EAGAIN, got.error) << std::strerror(got.error);
        }
    }
}

}  // namespace
