// nymedia_internal.h - shared machinery of the simulated media library:
// the call guard (failure injection, captured arguments, no exception leaves
// a C entry point), the library state and the channel classes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "nymedia.h"
#include "nymedia_sim.h"

struct AVCodec;
struct AVCodecContext;

namespace nymedia_impl {

class DecoderChannel;
class EncoderChannel;

// ---- the call guard ----

// A record the guard copies on entry (for the test control).
struct Capture {
    nymediaSimRecord kind;
    const void* data;  // null: the caller passed no such record
    size_t size;
};

template <class T>
Capture capture(nymediaSimRecord kind, const T* record) {
    return Capture{kind, record, sizeof(T)};
}

template <class T>
uint64_t arg(const T& v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> raw{};
        std::memcpy(&raw, &v, sizeof raw);
        return static_cast<uint64_t>(static_cast<int64_t>(raw));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? 1u : 0u;
    } else {
        return static_cast<uint64_t>(v);
    }
}

enum class Needs { Nothing, Init };

// Runs one entry point: counts and captures the call, answers an armed
// failure, refuses calls before initialisation when asked to, runs the body
// and turns an escaping exception into a status. The body knows its entry
// point's name as the thread's current call (heldHere).
nymediaErr runGuarded(const char* name, Needs needs, std::initializer_list<uint64_t> args,
                      std::initializer_list<Capture> captures, nymediaErr (*body)(void*), void* context);

template <class F>
nymediaErr guarded(const char* name, Needs needs, std::initializer_list<uint64_t> args,
                   std::initializer_list<Capture> captures, F&& body) {
    return runGuarded(name, needs, args, captures,
                      [](void* ctx) -> nymediaErr { return (*static_cast<std::remove_reference_t<F>*>(ctx))(); },
                      &body);
}

// Counts a call of `function` as waiting in a channel (nymediaSimWaitingCalls)
// for its lifetime: made with the channel's lock held, just before the wait
// that lets the lock go, and ended with the lock held again.
class WaitingCall {
public:
    explicit WaitingCall(const char* function);
    ~WaitingCall();
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;

private:
    std::atomic<int64_t>* count_;
};

// Where a call that takes a channel has it (found in the table; a create's
// made and about to go in) and has done nothing with it yet. A call that the
// test control holds (nymediaSimHoldCalls) waits here until released; any
// other goes on at once, without a lock.
void heldHere();

// Makes a thread of the library's own running `body` into `out`; 402011
// where none can be had (the process at its thread limit, no room for a
// stack; or the test control's failure, nymediaSimFailThreads), `out` then
// untouched. `body` answers its own failures (an exception leaving it would
// end the process): a decoder's worker ends its run with the failure's
// status.
nymediaErr startThread(std::thread& out, std::function<void()> body);

// ---- FFmpeg's messages ----

// Installs (once per process) FFmpeg's log callback: messages about a context
// adopted below go to the base runtime's log on the media channel, at the
// matching level; any other context's go to FFmpeg's default handler.
void routeCodecLogs();
void adoptLogContext(const void* context);
// Once for each adoption, after the context is freed (its closing messages
// still go to the log).
void dropLogContext(const void* context);

// Codec contexts of the library's own, adopted for the log while they live
// (a parser logs through the codec context it is given).
struct CodecDeleter {
    void operator()(AVCodecContext* c) const;
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
CodecPtr newCodecContext(const AVCodec* codec);

// ---- fork ----

// Forks that made this process, counted in the child's handler (registered
// when the library loads).
uint64_t forks();

// Marks a channel with the process that made it. In a child forked since,
// the channel is the parent's: its worker is a thread the child does not
// have, a thread of the parent may have held its locks or waited on its
// condition at the fork (a wait or a wake-up there would wait for good), and
// its frames and codec are the parent's. The child touches none of it: the
// calls on such a channel answer at once (see endDecoder, withDecoder).
class ForkMark {
public:
    // Whether this process is a child forked since the channel was made.
    bool inherited() const { return forks_ != forks(); }

private:
    const uint64_t forks_ = forks();
};

// ---- library state ----

constexpr uint32_t kChannels = NYMEDIA_MAX_CHANNELS;

// Line pitch of new frames (test control; default 1).
uint32_t pitchAlignment();
// Byte that new host buffers start filled with (test control; -1: none).
int hostFill();
// Process-wide identities of frames and streams handed out.
uint64_t nextIdentity();

// Channel tables. Lookups hand out shared references so a channel outlives a
// call that races its destruction; such a call finds the channel shut down
// (closed under the channel's lock) and answers 402002. A channel goes into
// its table only while the library is initialised (402008 otherwise), and
// the uninitialisation takes every channel out together with the flag, so a
// create either comes before it (and its channel is destroyed by it) or
// after it.
std::shared_ptr<DecoderChannel> decoder(uint32_t channel);
std::shared_ptr<EncoderChannel> encoder(uint32_t channel);
nymediaErr installDecoder(uint32_t channel, std::shared_ptr<DecoderChannel> ch);
nymediaErr installEncoder(uint32_t channel, std::shared_ptr<EncoderChannel> ch);
std::shared_ptr<DecoderChannel> removeDecoder(uint32_t channel);
std::shared_ptr<EncoderChannel> removeEncoder(uint32_t channel);
uint32_t freeDecoderSlots();
uint32_t freeEncoderSlots();
// Ends the initialisation and destroys every channel of both directions.
void uninitialize();
// Ends a channel taken out of its table: shuts it down for good (worker
// joined, memory freed); in a forked child, leaves one the parent made as it
// is, kept for the life of the process (keepInherited).
void endDecoder(std::shared_ptr<DecoderChannel> ch);
void endEncoder(std::shared_ptr<EncoderChannel> ch);
// Keeps a channel the parent made for the life of a child: its destruction
// would end a worker the child does not have and free the parent's frames.
void keepInherited(std::shared_ptr<void> ch);
uint32_t liveFrames(DecoderChannel& ch);
bool waitDecoderIdle(DecoderChannel& ch, uint32_t timeoutMs);
uint32_t liveStreams(EncoderChannel& ch);

}  // namespace nymedia_impl
