// What the C++ samples share: how they start, say what went wrong and end.
//
// - main is `return sample::main(argc, argv, "name", run);`: run(argc, argv)
//   is the sample, which stops where anything fails by throwing
//   sample::Failure (fail and check do), once it said why; what it made is
//   released on every way out by Defer steps, and the exit status is then 1
//   (0 when run returns 0 and nothing failed).
// - SIGINT (Ctrl-C), SIGTERM, SIGHUP (its terminal closed, an ssh session
//   lost) and SIGPIPE (the reader of stdout went away) stop the program at
//   its next step (stopIfSignalled: a wait of waitFor, a line of say, a
//   checked call that failed), also one waiting to write a line into a full
//   pipe; a checked call that succeeded goes on to the Defer step that
//   releases what it made, whenever the signal came. Once all is
//   released it ends by that signal, as without a handler (a shell shows
//   130, 143, 129 or 141); one that comes once all is released ends it as
//   without a handler too. A signal the program was started with ignored
//   stays ignored: SIGINT in a shell's background job, SIGHUP under nohup;
//   SIGPIPE where the parent wants a write without a reader to fail as
//   others do (a line says so).
// - The other signals of a terminal and of job control keep their default
//   actions: SIGQUIT (Ctrl-\) ends the program at once with a core dump, as
//   it is meant to, leaving things as they were for the post-mortem (its
//   temporary files too); SIGTSTP (Ctrl-Z) and SIGCONT (fg, bg) stop and
//   resume it, and it runs on; SIGKILL cannot be handled.
// - SIGXFSZ is ignored, so that a write past a file-size limit (`ulimit -f`)
//   fails with EFBIG and the sample says so, instead of being killed with
//   the file cut.
// - Started without file descriptor 0, 1 or 2 (`>&-`), the sample puts a
//   descriptor on /dev/null, open for reading only, in its place: no file it
//   opens can take the number and get its lines or the kit's log records,
//   and a line it writes fails with EBADF ("Bad file descriptor").
// - Lines on stdout go through say(), one write each, checked: a line that
//   cannot be written (a full disk, no stdout) stops the program with
//   "<name>: writing to stdout failed: <reason>".
// - A file it reads is read as given, a pipe or FIFO too (/dev/stdin,
//   <(...), mkfifo): openToRead opens it without waiting for a FIFO's
//   writer, readSome waits for its bytes in slices, on a thread main stops.
//   The files of a model, which the kit reads by their paths, are looked at
//   by path (readable), never opened: a FIFO is refused, its writer left as
//   it was.
// - A failed call of the kit is said with what its code means (the table of
//   status codes below, written from the kit's headers; the base runtime's
//   codes from nybaseGetErrDesc).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "nybase.h"

namespace sample {

// Thrown where the program stops, once it said why.
struct Failure {};

inline const char* name = "sample";                // the program's, at the start of its lines on stderr
inline volatile std::sig_atomic_t stopSignal = 0;  // the first SIGINT, SIGTERM, SIGHUP or SIGPIPE that came
inline std::atomic<bool> anyFailed{false};         // a step failed (a clean-up step too): the status is 1

constexpr uint32_t kTimeout = 5000;  // milliseconds a wait of the kit may take
constexpr uint32_t kSlice = 100;     // milliseconds of a wait between looks for a signal

// What a status code of the kit means.
inline std::string statusText(unsigned code) {
    static const struct {
        unsigned code;
        const char* meaning;
    } kMeanings[] = {
        // status codes: begin (written by nys_readme_tables)
        {200002, "device memory of a run could not be freed"},
        {200003, "a null pointer, unknown name, wrong type or refused value"},
        {200004, "the customized ops were loaded on another device"},
        {200005, "a required attribute of the op is not set"},
        {200009, "no op of that type or customized-op name could be made"},
        {200010, "the op's records could not be written to device memory"},
        {200011, "the customized-op ELF file could not be loaded"},
        {200012, "the device run or another step of the call failed"},
        {301002, "a required pointer is null; an unknown graph"},
        {301005, "a model query or setting failed"},
        {301006, "a model file is missing, unreadable or lacks a key"},
        {301007, "the graph runtime could not create the model"},
        {301010, "the graph already has its input op"},
        {301011, "the parent op belongs to no graph"},
        {301012, "the node is already in the graph"},
        {301013, "the ops cannot be connected; when the child is a run-model op whose model has no batch size yet, a last ERROR record says to set it first (nyrtSetModelBatchSize, Python nyrt.setModelBatchSize; a dynamic model: its input shape, then its batch size)"},
        {301014, "the op library gave no op"},
        {301015, "parent and child are the same op"},
        {301016, "the child already belongs to a graph"},
        {301021, "a stream is still bound to the graph"},
        {301022, "the op is not a node of the stream's graph"},
        {301023, "the stream is already built"},
        {301024, "the stream is not built yet"},
        {301025, "no such stream"},
        {301030, "the device stream could not be created"},
        {301031, "the stream build failed"},
        {301032, "adding an input to the run-stream instruction failed"},
        {301033, "building the run-stream instruction failed"},
        {301034, "a stream run failed"},
        {301035, "no such stream to destroy"},
        {301041, "input accepted, the batch is not complete yet (not a failure)"},
        {301052, "a stream did not finish in time"},
        {301053, "a stream of the device did not finish in time"},
        {401001, "more data: nothing ready before the time-out (a warning, not a failure)"},
        {401002, "eos: end of stream reached (a warning, not a failure)"},
        {402001, "null pointer"},
        {402002, "bad channel: out of range or not created"},
        {402003, "channel taken: created already"},
        {402004, "wrong state"},
        {402005, "bad parameter"},
        {402006, "unknown frame: not handed out, or released already"},
        {402007, "unknown stream: not handed out, or released already"},
        {402008, "not initialized"},
        {402009, "busy: no room before the time-out"},
        {402010, "codec: the codec refused the data"},
        {402011, "out of memory"},
        {402012, "device: device memory could not be reached"},
        // status codes: end
    };
    for (const auto& row : kMeanings) {
        if (row.code == code) return row.meaning;
    }
    char text[256] = {0};  // the base runtime's own codes
    if (nybaseGetErrDesc(code, text, sizeof text) != 0) return "no description";
    return std::string(text, strnlen(text, sizeof text));
}

// Says why the program stops, after its name, on stderr, and stops it.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    throw Failure{};
}

// Says what failed and what the code means; true when `status` is 0.
inline bool ok(unsigned status, const std::string& what) {
    if (status == 0) return true;
    std::fprintf(stderr, "%s: %s failed: %u (%s)\n", name, what.c_str(), status, statusText(status).c_str());
    anyFailed = true;
    return false;
}

inline void stopIfSignalled() {
    if (stopSignal != 0) throw Failure{};
}

// A step of the program: stops it where `status` says the call failed,
// quietly where a signal came (it may have cut the call short), else with
// a line saying what failed. A call that succeeded goes on, also where a
// signal came meanwhile: what it made gets its Defer step first, and the
// program stops at its next line or wait. (The clean-up steps use ok().)
inline void check(unsigned status, const std::string& what) {
    if (status == 0) return;
    stopIfSignalled();
    ok(status, what);
    throw Failure{};
}

// Waits up to kTimeout for `call(slice)` to answer other than `busy`, in
// slices of kSlice, so that a signal stops the wait within one.
inline unsigned waitFor(unsigned busy, const std::function<unsigned(uint32_t)>& call) {
    unsigned status = busy;
    for (uint32_t waited = 0; status == busy && waited < kTimeout; waited += kSlice) {
        stopIfSignalled();
        status = call(kSlice);
    }
    return status;
}

// Writes a line on stdout at once, also through a pipe, in one write. A line
// that cannot be written stops the program: by the signal that came (the
// reader went away: SIGPIPE), else with a line saying why. What the program
// would write later goes to /dev/null.
__attribute__((format(printf, 1, 2))) inline void say(const char* format, ...) {
    stopIfSignalled();
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    for (size_t done = 0; done < line.size();) {
        const ssize_t written = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (written >= 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        const int error = errno;
        if (error == EINTR && stopSignal == 0) continue;  // (no signal of ours: a debugger's, say)
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0 && dup2(devnull, STDOUT_FILENO) >= 0) close(devnull);
        stopIfSignalled();
        fail("writing to stdout failed: %s", std::strerror(error));
    }
}

// A clean-up step, run where its scope ends: on success, on a Failure and
// on an early return alike.
class Defer {
public:
    explicit Defer(std::function<void()> step) : step_(std::move(step)) {}
    ~Defer() { step_(); }
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;

private:
    std::function<void()> step_;
};

// The folder "model" next to this program.
inline std::string defaultModelFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "model";
    const std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "model";
}

// Stops the program, naming `path` and why, unless it is a regular file it
// may read: for the files the kit's calls take by path and read whole (a
// model's). It looks at the path only (stat, access): a FIFO is not opened,
// which would wait for its writer, or leave the writer without a reader.
inline void readable(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) fail("no file %s: it is a folder", path.c_str());
    if (!S_ISREG(status.st_mode)) {
        fail("no file %s: it is %s, and the kit reads a model only from regular files", path.c_str(),
             S_ISFIFO(status.st_mode) ? "a pipe or FIFO" : S_ISSOCK(status.st_mode) ? "a socket" : "a device");
    }
}

// Opens `path` to read as it is given: a file, or a pipe or FIFO
// (/dev/stdin, <(...), mkfifo) whose writer readSome() waits for. The open
// itself never waits for a FIFO's writer (O_NONBLOCK). A path it may not
// read, or a folder, stops the program with a line naming it and why. The
// descriptor is the caller's to close.
inline int openToRead(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        fail("no file %s: it is a folder", path.c_str());
    }
    return fd;
}

// Reads up to `size` bytes of `fd` (from openToRead) into `data`: the bytes
// read, 0 at the end of the file, -1 where the read failed (errno). A pipe's
// writer is waited for as long as it takes, in slices of kSlice, until
// `stop` is set (then -1, errno ECANCELED): for a thread of the program's
// own, which main stops so (a signal stops main).
inline ssize_t readSome(int fd, void* data, size_t size, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop) {
            errno = ECANCELED;
            return -1;
        }
        // (A FIFO that never had a writer reads as ended: it is read only once poll says so.)
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, kSlice);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;  // no writer yet, or nothing sent for now
        if (polled < 0) return -1;
        const ssize_t n = read(fd, data, size);
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    }
}

// The files of the model in `folder` (library, graph, parameters), each
// checked to be a file it may read.
struct ModelFiles {
    std::string library, graph, params;
};

inline ModelFiles modelFiles(const std::string& folder) {
    ModelFiles files{folder + "/model.so", folder + "/model.json", folder + "/model.params"};
    for (const std::string* file : {&files.library, &files.graph, &files.params}) readable(*file);
    return files;
}

// The usage line on stderr, status 2.
inline int usage(const char* text) {
    std::fprintf(stderr, "usage: %s %s\n", name, text);
    return 2;
}

inline void onStopSignal(int number) {
    if (stopSignal == 0) stopSignal = number;
}

// Runs the sample as the notes at the top of this file say.
inline int main(int argc, char** argv, const char* programName, int (*run)(int, char**)) {
    name = programName;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int devnull = open("/dev/null", O_RDONLY);  // takes the lowest number free: fd
            if (devnull != fd) return 1;                      // (a lower one is not free: cannot be)
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    bool handled[std::size(stopSignals)] = {};
    for (size_t i = 0; i < std::size(stopSignals); ++i) {
        struct sigaction action{};
        sigaction(stopSignals[i], nullptr, &action);
        if (action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = onStopSignal;  // no SA_RESTART: a write waiting on a full pipe returns
        sigemptyset(&action.sa_mask);
        handled[i] = sigaction(stopSignals[i], &action, nullptr) == 0;
    }
    int status = 1;
    try {
        status = run(argc, argv);  // every Defer step ran
        if (status == 0 && anyFailed) status = 1;
    } catch (const Failure&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
    }
    // Everything is released: from here a signal ends the program at once,
    // as without a handler, and one that came already ends it now. (A signal
    // after the last step is not lost to a status 0.)
    for (size_t i = 0; i < std::size(stopSignals); ++i) {
        if (handled[i]) std::signal(stopSignals[i], SIG_DFL);
    }
    if (stopSignal != 0) std::raise(stopSignal);
    return status;
}

}  // namespace sample
