// nys_open_watch.h - counts the opens of a path (inotify's IN_OPEN), for
// tests of calls that must look at a path without opening it (a FIFO whose
// writer waits in its own open).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace nys_test {

class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return watching_; }

    // The opens of the path since the last call: the kernel queues the event
    // within the open itself, so a call that returned has all of its opens
    // counted here.
    int opens() {
        int count = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
            for (const char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN) ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int fd_;
    bool watching_ = false;
};

}  // namespace nys_test
