/*
 * nymedia_sim.h - test control of the simulated media library.
 *
 * Not part of the library's API: tests reach it from C++ and, through ctypes,
 * from Python. Every call is thread-safe.
 */
#ifndef NYMEDIA_SIM_H
#define NYMEDIA_SIM_H

#include <stdint.h>

#include "nymedia.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lets every held call go on and holds no more, destroys every channel
 * (freeing its device and host memory), ends the system initialisation,
 * clears armed failures (of calls and of threads), the captured calls and
 * the counters, and restores the defaults (pitch alignment 1, no host fill,
 * version text). */
void nymediaSimReset(void);

/* Every later call of the named library function (e.g.
 * "nymediaGetDecoderAvailableChannels") returns `status` and does nothing
 * else; status 0 disarms it. Returns 0, or -1 for an unknown name. */
int nymediaSimFailCall(const char* function, uint32_t status);

/* The next `count` threads that the library would make (a decoder
 * channel's worker, made at its first start) cannot be had, as when the
 * process is at its thread limit; 0 disarms. */
void nymediaSimFailThreads(uint32_t count);

/* Holds the next `count` calls of the named function that takes a channel
 * (e.g. "nymediaStartDecoder"; not a destroy) where they have their channel
 * and have done nothing with it yet: found in the channel table (a create:
 * its channel made, about to go into the table; a call that finds no
 * channel answers at once). They wait there until a call with `count` 0,
 * which lets every held call of the function go on and holds no more. A
 * test ends the channel (its destroy, the library's uninitialisation) while
 * a call is held there. Returns 0, or -1 for an unknown name. */
int nymediaSimHoldCalls(const char* function, uint32_t count);

/* Calls of the named function held now (-1 for an unknown name). */
int64_t nymediaSimHeldCalls(const char* function);

/* nymediaGetVersion hands back a null text (with status 0) while set. */
void nymediaSimSetNullVersion(int enabled);

/* Line pitch of new frames: the line's bytes rounded up to a multiple of
 * `alignment` (1 to 4096, a power of two). Returns 0 or -1. */
int nymediaSimSetPitchAlignment(uint32_t alignment);

/* Host memory that the library allocates for pictures and streams (frame
 * bytes, the host copy of a transfer, encoded streams) starts with every byte
 * `value` (0 to 255), as if the heap had held it before; -1 (the default)
 * leaves it as the allocator hands it out. Returns 0 or -1. */
int nymediaSimSetHostFill(int value);

/* Calls of a library function since the reset (-1 for an unknown name). */
int64_t nymediaSimCallCount(const char* function);

/* Calls of a library function that wait now in a channel (-1 for an unknown
 * name): a send for room in its queue, a receive for a picture or a coded
 * unit. A call counts from just before it lets the channel's lock go to wait
 * until it has the lock back, so whatever ends its wait from then on (a
 * picture, room, a stop, a destroy) finds it waiting and wakes it. */
int64_t nymediaSimWaitingCalls(const char* function);

/* Integer arguments of the function's last call, in order (pointers as
 * addresses, enumerations as their values, a bool as 0 or 1). Copies at most
 * `capacity` and returns how many there were (-1 for an unknown name or no
 * call yet). */
int nymediaSimLastArgs(const char* function, uint64_t* args, uint32_t capacity);

/* Status returned by the function's last call (-1 for none). */
int64_t nymediaSimLastStatus(const char* function);

/* Copies of the records that the function's last call was given, taken on
 * entry. The record copied is the library record named by the kind; user
 * data are the bytes at a JPEG encoder configuration's userData pointer
 * (userDataLen of them, at most 4096). Returns the bytes copied into `out`
 * (at most `size`), 0 when that call passed no such record (a null pointer),
 * and -1 for an unknown name or no call yet. */
typedef enum nymediaSimRecord {
    NYMEDIA_SIM_FRAME = 0,              /* nymediaFrame */
    NYMEDIA_SIM_STREAM = 1,             /* nymediaStream */
    NYMEDIA_SIM_EXTENDED_PARAMS = 2,    /* nymediaEncExtendedParams */
    NYMEDIA_SIM_DEC_PARAMS = 3,         /* nymediaDecChannelParameters */
    NYMEDIA_SIM_ENC_PARAMS = 4,         /* nymediaEncChannelParameters */
    NYMEDIA_SIM_OUTPUT_OPTIONS = 5,     /* nymediaDecOutputOptions */
    NYMEDIA_SIM_USER_DATA = 6           /* bytes of the JPEG user data */
} nymediaSimRecord;
int64_t nymediaSimLastRecord(const char* function, nymediaSimRecord kind, void* out, uint32_t size);

/* Decoded frames handed out and not released, over all decoder channels;
 * encoded streams handed out and not released, over all encoder channels. */
uint32_t nymediaSimLiveFrames(void);
uint32_t nymediaSimLiveStreams(void);

/* Waits up to `timeoutMs` until the decoder channel's worker has taken every
 * stream buffer sent so far and waits for more, or reached the end of the
 * stream: by then every picture that the bytes sent can give is queued for
 * receive (the last access unit sent stays open until the next one starts or
 * the stream ends). A worker that waits for room (every frame held) is not
 * idle. Returns 0, or -1 for a channel that is not running or when the time
 * ran out. */
int nymediaSimWaitDecoderIdle(uint32_t channel, uint32_t timeoutMs);

/* FFmpeg's messages and fork. The routing of FFmpeg's messages looks each
 * message's context up under a lock, and a fork waits for a look-up in
 * progress (a child never starts with that lock held by a thread it does not
 * have). The look-up hook is called inside every look-up, the lock held; the
 * fork hook on a forking thread that finds a look-up in progress, just
 * before it waits for it. Null (the default) for none; nymediaSimReset
 * clears them. */
void nymediaSimSetLogLookupHook(void (*hook)(void));
void nymediaSimSetLogForkHook(void (*hook)(void));

/* The library's own locks and fork. Every call takes the call guard's lock
 * (to count and record it) and the channel tables' lock (to see that the
 * library is initialised, and to find its channel), each briefly and alone,
 * and a fork waits for a critical section of either in progress: a child
 * never starts with one held by a thread it does not have. The lock hook is
 * called inside the call guard's first critical section of every call
 * (`lock` 0) and inside the tables' critical section where a call sees the
 * initialisation (`lock` 1), the lock held; the fork hook on a forking
 * thread that finds either lock held, just before it waits for it. Null
 * (the default) for none; nymediaSimReset clears them. */
void nymediaSimSetLockHook(void (*hook)(int lock));
void nymediaSimSetLockForkHook(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif /* NYMEDIA_SIM_H */
