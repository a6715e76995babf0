// Logging: one record per call, filtered to stderr, optionally captured.
//
// Fork: the log's mutex is bracketed with pthread_atfork (taken before a
// fork, let go after it on both sides), so a fork waits for the record being
// written and no child starts with the mutex held by a thread it does not
// have. The record's time stamp is taken inside the bracket: glibc's
// localtime_r holds the time-zone lock, which glibc does not reset in a
// child. Other code's calls of localtime and friends stay out of reach.
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fork_bracket.h"
#include "nybase_internal.h"

namespace nybase_impl {
namespace {

int levelFromEnv() {
    const char* env = std::getenv("NYBASE_LOG_LEVEL");
    if (env == nullptr || *env == '\0') return nybaseLL_ERROR;
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"};
    for (int i = 0; i < 7; ++i) {
        if (strcasecmp(env, kNames[i]) == 0) return i;
    }
    if (env[0] >= '0' && env[0] <= '6' && env[1] == '\0') return env[0] - '0';
    return nybaseLL_ERROR;
}

struct Logger {
    std::atomic<int> level{levelFromEnv()};
    std::atomic<bool> capturing{false};
    std::mutex mutex;  // one record at a time, on stderr and in the capture; bracketed by forks
    std::vector<nysim::LogRecord> records;
    std::atomic<void (*)()> forkHook{nullptr};  // test control: a fork waits for a record
};

Logger& logger() {
    static Logger* l = [] {
        auto* made = new Logger;  // never destroyed: records may come during exit
        nys_platform::ForkBracket<Logger>::install(made);  // a fork waits for the record being written
        return made;
    }();
    return *l;
}

const char* levelName(int level) {
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"};
    return level >= 0 && level < 7 ? kNames[level] : "LEVEL?";
}

const char* channelName(int channel) {
    static const char* const kNames[] = {"APP", "BS", "OP", "MR", "MD", "MG", "RT", "NN", "TM"};
    return channel >= 0 && channel < 9 ? kNames[channel] : "CH?";
}

std::string formatText(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string timestamp() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tmv {};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace
}  // namespace nybase_impl

using namespace nybase_impl;

extern "C" {

nybaseErr nybaseInitLogger(void) {
    return guarded("nybaseInitLogger", []() -> nybaseErr {
        logger();
        return nybaseER_SUCCESS;
    });
}

nybaseErr nybaseLogMessage(nybaseLogChannel channel, nybaseLogLevel level, const char* function, const char* file,
                           uint32_t line, const char* format, ...) {
    try {
        Logger& lg = logger();
        const int lvl = static_cast<int>(raw(level));
        const bool write = lvl >= lg.level.load();
        const bool capture = lg.capturing.load();
        if (!write && !capture) return nybaseER_SUCCESS;

        va_list args;
        va_start(args, format);
        std::string text = formatText(format, args);
        va_end(args);

        std::string body;  // the record after its head
        if (write) {
            body = file != nullptr ? file : "?";
            body += ':';
            body += std::to_string(line);
            body += ' ';
            body += function != nullptr ? function : "?";
            body += ": ";
            body += text;
            while (!body.empty() && body.back() == '\n') body.pop_back();
            body += '\n';
        }

        std::lock_guard<std::mutex> lock(lg.mutex);
        if (capture && lg.capturing.load()) {
            nysim::LogRecord rec;
            rec.channel = static_cast<int>(raw(channel));
            rec.level = lvl;
            rec.function = function != nullptr ? function : "";
            rec.file = file != nullptr ? file : "";
            rec.line = line;
            rec.text = std::move(text);
            lg.records.push_back(std::move(rec));
        }
        if (write) {
            // Stamped inside the fork bracket (see the top of this file).
            char head[160];
            std::snprintf(head, sizeof head, "[%s] [%s] [%s] [%d:%ld] ", timestamp().c_str(), levelName(lvl),
                          channelName(static_cast<int>(raw(channel))), static_cast<int>(getpid()),
                          static_cast<long>(syscall(SYS_gettid)));
            const std::string out = head + body;
            std::fwrite(out.data(), 1, out.size(), stderr);
            std::fflush(stderr);
        }
        return nybaseER_SUCCESS;
    } catch (const std::bad_alloc&) {
        return nybaseER_OUT_OF_MEMORY;
    } catch (...) {
        return nybaseER_DEVICE_RUNTIME;
    }
}

nybaseErr nybaseLogLevelEnabled(nybaseLogChannel channel, nybaseLogLevel level, nybaseBool* enabled) {
    (void)channel;  // one filter for every channel
    if (enabled == nullptr) return nybaseER_INVALID_PARAM;
    *enabled = raw(level) >= logger().level.load() ? nybaseTRUE : nybaseFALSE;
    return nybaseER_SUCCESS;
}

}  // extern "C"

namespace nysim {

void captureLogs(bool enabled) { nybase_impl::logger().capturing.store(enabled); }

std::vector<LogRecord> logRecords() {
    nybase_impl::Logger& lg = nybase_impl::logger();
    std::lock_guard<std::mutex> lock(lg.mutex);
    return lg.records;
}

void clearLogs() {
    nybase_impl::Logger& lg = nybase_impl::logger();
    std::lock_guard<std::mutex> lock(lg.mutex);
    lg.records.clear();
}

void setLogLevel(int level) { nybase_impl::logger().level.store(level); }

void setLogForkHook(void (*hook)()) { nybase_impl::logger().forkHook.store(hook); }

namespace {
// nysim::reset() also puts the logger back as the environment set it, and
// drops the hooks of the model in/out list.
const bool kResetHookAdded = [] {
    addResetHook([] {
        captureLogs(false);
        clearLogs();
        setLogLevel(nybase_impl::levelFromEnv());
        setLogForkHook(nullptr);
        setInOutListHooks(nullptr, nullptr);
    });
    return true;
}();
}  // namespace

}  // namespace nysim
