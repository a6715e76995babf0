// nymedia_log.cpp - FFmpeg's messages about the library's own contexts go
// to the base runtime's log; those about anyone else's to FFmpeg's default
// handler, as if the library were not there.
//
// Fork: the lock of the library's contexts is bracketed with pthread_atfork
// like the base runtime's log (taken before a fork, let go after it on both
// sides), so that a child can log. Its bracket is registered after the base
// log's: prepare handlers run in reverse order of registration, so a fork
// takes this lock first and the base log's second, the order in which a
// thread would hold both. FFmpeg's default handler keeps a mutex of its own
// while it prints, which no bracket of ours reaches.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "fork_bracket.h"
#include "nybase.h"
#include "nymedia_internal.h"
#include "nymedia_sim.h"

namespace nymedia_impl {
namespace {

// The contexts FFmpeg may name in a message about the library's work, with
// the number of adoptions of each address: a context is dropped only after
// it is freed (a codec logs while it closes), so another thread may already
// have made and adopted a new context at the same address.
struct Owned {
    std::mutex mutex;  // bracketed by forks
    std::unordered_map<const void*, size_t> contexts;
    // Test control (nymedia_sim.h).
    std::atomic<void (*)(void)> lookupHook{nullptr};
    std::atomic<void (*)(void)> forkHook{nullptr};
};

Owned& owned() {
    static Owned* o = [] {
        // The base log's bracket first (see the top of this file): asking
        // its filter makes the base log (a call that no test fault stops).
        nybaseBool enabled = nybaseFALSE;
        (void)nybaseLogLevelEnabled(nybaseLC_MD, nybaseLL_FATAL, &enabled);
        auto* made = new Owned;  // lives for the whole process: FFmpeg may log from any thread
        nys_platform::ForkBracket<Owned>::install(made);  // a fork waits for a look-up in progress
        return made;
    }();
    return *o;
}

bool isOwned(const void* context) {
    if (context == nullptr) return false;
    Owned& o = owned();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (void (*hook)(void) = o.lookupHook.load()) hook();
    return o.contexts.count(context) != 0;
}

nybaseLogLevel levelOf(int avLevel) {
    if (avLevel <= AV_LOG_FATAL) return nybaseLL_FATAL;
    if (avLevel <= AV_LOG_ERROR) return nybaseLL_ERROR;
    if (avLevel <= AV_LOG_WARNING) return nybaseLL_WARN;
    if (avLevel <= AV_LOG_INFO) return nybaseLL_INFO;
    if (avLevel <= AV_LOG_DEBUG) return nybaseLL_DEBUG;
    return nybaseLL_TRACE;
}

void route(void* context, int level, const char* format, va_list args) {
    if (!isOwned(context)) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    if (level < AV_LOG_PANIC || format == nullptr) return;  // AV_LOG_QUIET
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0 || (n == 1 && text[0] == '\n')) return;
    // Every logging context starts with its class; FFmpeg names the context by it.
    const AVClass* cls = *static_cast<const AVClass* const*>(context);
    const char* name = cls != nullptr && cls->item_name != nullptr ? cls->item_name(context) : "ffmpeg";
    nybaseLogMessage(nybaseLC_MD, levelOf(level), __func__, __FILE__, __LINE__, "[%s] %s", name, text);
}

}  // namespace

void routeCodecLogs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(route); });
}

void adoptLogContext(const void* context) {
    if (context == nullptr) return;
    Owned& o = owned();
    std::lock_guard<std::mutex> lock(o.mutex);
    ++o.contexts[context];
}

void dropLogContext(const void* context) {
    if (context == nullptr) return;
    Owned& o = owned();
    std::lock_guard<std::mutex> lock(o.mutex);
    auto it = o.contexts.find(context);
    if (it != o.contexts.end() && --it->second == 0) o.contexts.erase(it);
}

void CodecDeleter::operator()(AVCodecContext* c) const {
    if (c == nullptr) return;
    // Dropped after the free: a codec's closing messages (libx264's
    // statistics) are about the context being freed.
    const void* const context = c;
    const void* const priv = c->priv_data;
    avcodec_free_context(&c);
    dropLogContext(priv);
    dropLogContext(context);
}

CodecPtr newCodecContext(const AVCodec* codec) {
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (ctx) {
        adoptLogContext(ctx.get());
        adoptLogContext(ctx->priv_data);  // some codecs log about their private context
    }
    return ctx;
}

}  // namespace nymedia_impl

extern "C" {

void nymediaSimSetLogLookupHook(void (*hook)(void)) { nymedia_impl::owned().lookupHook.store(hook); }

void nymediaSimSetLogForkHook(void (*hook)(void)) { nymedia_impl::owned().forkHook.store(hook); }

}  // extern "C"
