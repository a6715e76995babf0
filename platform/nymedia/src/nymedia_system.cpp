// nymedia_system.cpp - library state, the call guard, system calls and the
// test control of the simulated media library.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fork_bracket.h"
#include "nymedia_internal.h"

namespace nymedia_impl {
namespace {

// Incremented only by the child handler below, so it counts the forks this process was born from,
// through every generation. The parent's count never changes. Relaxed order is enough because the
// value is read as a plain count.
std::atomic<uint64_t> gForks{0};

void countFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any channel is made.
const bool kForksCounted = [] {
    // The third argument of pthread_atfork is the handler that runs in the child. Registration
    // happens during static initialisation, and the process aborts if it fails.
    if (pthread_atfork(nullptr, nullptr, &countFork) != 0) std::abort();
    return true;
}();

// The size of the per-call record arrays; storeCapture ignores any capture kind at or past it. Up
// to 4096 bytes of JPEG user data are kept.
constexpr size_t kRecordKinds = 7;
constexpr uint32_t kUserDataCopy = 4096;

// A name's position here is its index in waitingCounts, toHold, held and releases, so reordering
// the names moves every one of those counters.
const char* const kFunctions[] = {
    "nymediaSystemInitialize", "nymediaSystemUninitialize", "nymediaGetVersion",
    "nymediaCreateDecoderChannel", "nymediaDestroyDecoderChannel", "nymediaStartDecoder", "nymediaResetDecoder",
    "nymediaStopDecoder", "nymediaSendStreamToDecoder", "nymediaReceiveFrameFromDecoder", "nymediaJpegSyncDecoder",
    "nymediaTransferFrameFromDecoder", "nymediaDecReleaseFrame", "nymediaGetJpegInfo", "nymediaGetVideoInfo",
    "nymediaGetStreamInfoFromDecoder", "nymediaGetDecoderStatus", "nymediaJpegDecGetCaps", "nymediaVideoDecGetCaps",
    "nymediaGetDecoderAvailableChannels", "nymediaCreateEncoderChannel", "nymediaDestroyEncoderChannel",
    "nymediaStartEncoder", "nymediaResetEncoder", "nymediaStopEncoder", "nymediaSendFrameToEncoder",
    "nymediaReceiveStreamFromEncoder", "nymediaJpegSyncEncoder", "nymediaEncReleaseStream",
    "nymediaGetEncoderAvailableChannels"};

constexpr size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

// The index of `function` in kFunctions; kFunctionCount for an unknown name.
size_t functionIndex(const char* function) {
    // A null or unknown name yields kFunctionCount, which every caller treats as "not a function".
    if (function == nullptr) return kFunctionCount;
    for (size_t i = 0; i < kFunctionCount; ++i) {
        if (std::strcmp(kFunctions[i], function) == 0) return i;
    }
    return kFunctionCount;
}

// Calls of each function waiting in a channel now (WaitingCall). A reset
// destroys the channels, which ends every wait, so it leaves them.
std::array<std::atomic<int64_t>, kFunctionCount>& waitingCounts() {
    static auto* counts = new std::array<std::atomic<int64_t>, kFunctionCount>();  // lives for the whole process
    return *counts;
}

// One entry per entry point: the call count, whether it has run since the last reset, the last
// status, the last arguments, and one optional byte record per capture kind.
struct CallRecord {
    int64_t count = 0;
    bool called = false;
    // Set to -1 when a call starts and to its result when it returns, so nymediaSimLastStatus
    // reads -1 while a call is running.
    int64_t status = -1;
    std::vector<uint64_t> args;
    std::array<bool, kRecordKinds> has{};
    std::array<std::vector<uint8_t>, kRecordKinds> records;
};

struct Control {
    std::mutex mutex;
    std::map<std::string, CallRecord> calls;
    // Function name -> status returned in place of running the body. It stays armed until
    // nymediaSimFailCall clears it with status 0 or a reset.
    std::map<std::string, uint32_t> failures;
    bool nullVersion = false;
    // The pitch rounding applied to host pictures; 1 means lines are not padded.
    uint32_t alignment = 1;
    int hostFill = -1;  // -1: host memory as the allocator hands it
    // Calls held where they have their channel (heldHere), per function:
    // the calls still to hold, those held now, and the releases so far (a
    // held call goes on at the next).
    std::array<uint32_t, kFunctionCount> toHold{};
    std::array<int64_t, kFunctionCount> held{};
    std::array<uint64_t, kFunctionCount> releases{};
    std::condition_variable released;
    std::atomic<void (*)(void)> forkHook{nullptr};  // nymediaSimSetLockForkHook

    // Every name gets an entry up front, so findCall finds each one and nymediaSimFailCall refuses
    // names that are not entry points.
    Control() {
        for (const char* f : kFunctions) calls.emplace(f, CallRecord{});
    }
};

// Every call takes the control's lock, and the tables' lock finds its
// channel: each is taken briefly, alone, and bracketed by forks (a fork waits
// for the critical section in progress), so a forked child can always call.
Control& control() {
    static Control* const c = [] {
        auto* made = new Control;  // lives for the whole process
        nys_platform::ForkBracket<Control>::install(made);
        return made;
    }();
    return *c;
}

// The slots hold shared_ptrs, so a call that fetched a channel keeps it alive after the slot is
// emptied by a remove or an uninitialize.
struct Tables {
    std::mutex mutex;
    bool initialized = false;
    std::array<std::shared_ptr<DecoderChannel>, kChannels> decoders;
    std::array<std::shared_ptr<EncoderChannel>, kChannels> encoders;
    // In a forked child: the parent's channels it destroyed (keepInherited).
    std::vector<std::shared_ptr<void>> inherited;
    std::atomic<void (*)(void)> forkHook{nullptr};  // nymediaSimSetLockForkHook
};

Tables& tables() {
    static Tables* const t = [] {
        auto* made = new Tables;  // lives for the whole process
        nys_platform::ForkBracket<Tables>::install(made);
        return made;
    }();
    return *t;
}

// The first identity handed out is 1, and each call gets the next value.
std::atomic<uint64_t> identities{1};

// The entry point that this thread runs (runGuarded), for heldHere.
thread_local const char* currentCall = nullptr;
// Functions with calls still to hold (Control::toHold): heldHere looks no
// further while there is none.
std::atomic<int> holdsArmed{0};
// Thread creations still to fail (nymediaSimFailThreads).
std::atomic<uint32_t> threadFailures{0};
// Called inside the call guard's and the tables' lock (nymediaSimSetLockHook).
std::atomic<void (*)(int)> lockHook{nullptr};

void insideLock(int lock) {
    if (void (*hook)(int) = lockHook.load()) hook(lock);
}

// One of the failures armed by nymediaSimFailThreads, if any is left.
bool takeThreadFailure() {
    // The compare-exchange loop decrements only while the count is positive; a failed exchange
    // reloads `left`. Example: with 2 armed, two thread creations fail and the third succeeds.
    uint32_t left = threadFailures.load();
    while (left > 0 && !threadFailures.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// Lets the held calls of function `i` go on and holds no more of them.
void releaseHolds(Control& c, size_t i) {
    // holdsArmed counts the functions that have holds left, so it drops only if this one had any.
    // Bumping releases[i] wakes every waiter that recorded an earlier value.
    if (c.toHold[i] > 0) holdsArmed.fetch_sub(1);
    c.toHold[i] = 0;
    ++c.releases[i];
    c.released.notify_all();
}

// Argument 1 tells the lock hook this is the tables' lock; runGuarded passes 0 for the control's
// lock.
bool isInitialized() {
    std::lock_guard<std::mutex> lock(tables().mutex);
    insideLock(1);
    return tables().initialized;
}

// A capture with null data clears the earlier record of its kind and marks it absent.
void storeCapture(CallRecord& rec, const Capture& cap) {
    const auto k = static_cast<size_t>(cap.kind);
    if (k >= kRecordKinds) return;
    rec.has[k] = cap.data != nullptr;
    rec.records[k].clear();
    if (cap.data == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(cap.data);
    rec.records[k].assign(bytes, bytes + cap.size);
    // The parameter struct is copied out by memcpy, so a capture of this kind must carry at least
    // sizeof(nymediaEncChannelParameters) bytes. Its JPEG user data is copied up to 4096 bytes,
    // and a non-JPEG capture clears any user data recorded earlier.
    if (cap.kind == NYMEDIA_SIM_ENC_PARAMS) {
        nymediaEncChannelParameters params;
        std::memcpy(&params, cap.data, sizeof params);
        const size_t u = static_cast<size_t>(NYMEDIA_SIM_USER_DATA);
        rec.records[u].clear();
        rec.has[u] = params.codecType == NYMEDIA_CODEC_ENC_JPEG && params.jpegConfig.userData != nullptr;
        if (rec.has[u]) {
            const uint32_t n = std::min(params.jpegConfig.userDataLen, kUserDataCopy);
            rec.records[u].assign(params.jpegConfig.userData, params.jpegConfig.userData + n);
        }
    }
}

template <class T>
T* findCall(std::map<std::string, T>& calls, const char* function) {
    if (function == nullptr) return nullptr;
    auto it = calls.find(function);
    return it == calls.end() ? nullptr : &it->second;
}

}  // namespace

// The call is recorded under the control's lock, and that lock is released before the body runs.
// Because the mutex is not recursive, this lets the body call heldHere, pitchAlignment, hostFill
// or another guarded function. The status falls back to out-of-memory if recording throws.
nymediaErr runGuarded(const char* name, Needs needs, std::initializer_list<uint64_t> args,
                      std::initializer_list<Capture> captures, nymediaErr (*body)(void*), void* context) {
    nymediaErr status = nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    bool failed = false;
    try {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        insideLock(0);
        // An unlisted name gets a new record here; if that allocation throws, the call returns
        // out-of-memory.
        CallRecord& rec = c.calls[name];
        ++rec.count;
        rec.called = true;
        rec.status = -1;
        rec.args.assign(args.begin(), args.end());
        for (const Capture& cap : captures) storeCapture(rec, cap);
        auto f = c.failures.find(name);
        if (f != c.failures.end()) {
            // An armed failure skips the body and the initialisation check alike.
            status = f->second;
            failed = true;
        }
    } catch (...) {
        return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    }
    if (!failed) {
        // The outer name is saved and restored, so after a nested guarded call heldHere goes on
        // matching the outer entry point.
        const char* const outer = currentCall;
        currentCall = name;
        try {
            // The initialisation check takes the tables' lock on its own, with the control's lock
            // already released.
            if (needs == Needs::Init && !isInitialized()) {
                status = nymediaER_RSLT_ERR_NOT_INITIALIZED;
            } else {
                status = body(context);
            }
        } catch (const std::bad_alloc&) {
            status = nymediaER_RSLT_ERR_OUT_OF_MEMORY;
        } catch (...) {
            status = nymediaER_RSLT_ERR_CODEC;
        }
        currentCall = outer;
    }
    // The status is stored after the body has run; if storing it throws, the caller still gets the
    // status.
    try {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.calls[name].status = status;
    } catch (...) {
    }
    return status;
}

// The atomic check keeps calls cheap while nothing is armed. Example: holding 2 calls of a
// function blocks the first two that reach here and lets the third pass. One releaseHolds then
// bumps releases[i] and wakes both blocked calls.
void heldHere() {
    if (holdsArmed.load() == 0) return;
    const size_t i = functionIndex(currentCall);
    if (i == kFunctionCount) return;
    Control& c = control();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.toHold[i] == 0) return;
    if (--c.toHold[i] == 0) holdsArmed.fetch_sub(1);
    ++c.held[i];
    const uint64_t release = c.releases[i];
    // The release number is read under the same lock that releaseHolds takes, so any later release
    // changes it. The predicate also absorbs spurious wakeups.
    c.released.wait(lock, [&] { return c.releases[i] != release; });
    --c.held[i];
}

nymediaErr startThread(std::thread& out, std::function<void()> body) {
    try {
        // An armed failure throws the same error type std::thread throws when it cannot create a
        // thread, so both cases take the same path. `out` is untouched on failure.
        if (takeThreadFailure()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread made(std::move(body));
        out = std::move(made);
        return nymediaER_SUCCESS;
    } catch (const std::system_error&) {
        return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return nymediaER_RSLT_ERR_OUT_OF_MEMORY;
    }
}

// A name outside kFunctions counts nothing, and the destructor then leaves every counter alone.
WaitingCall::WaitingCall(const char* function) : count_(nullptr) {
    const size_t i = functionIndex(function);
    if (i == kFunctionCount) return;
    count_ = &waitingCounts()[i];
    count_->fetch_add(1);
}

WaitingCall::~WaitingCall() {
    if (count_ != nullptr) count_->fetch_sub(1);
}

// Read under the lock because the test control can change it at any time.
uint32_t pitchAlignment() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().alignment;
}

int hostFill() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().hostFill;
}

uint64_t nextIdentity() { return identities.fetch_add(1); }

uint64_t forks() { return gForks.load(std::memory_order_relaxed); }

// The list is only ever appended to here, and neither a reset nor an uninitialize clears it.
void keepInherited(std::shared_ptr<void> ch) {
    std::lock_guard<std::mutex> lock(tables().mutex);
    tables().inherited.push_back(std::move(ch));
}

// The range check comes before the lock. The copy that is returned keeps the channel alive even if
// it is removed at once.
std::shared_ptr<DecoderChannel> decoder(uint32_t channel) {
    if (channel >= kChannels) return nullptr;
    std::lock_guard<std::mutex> lock(tables().mutex);
    return tables().decoders[channel];
}

std::shared_ptr<EncoderChannel> encoder(uint32_t channel) {
    if (channel >= kChannels) return nullptr;
    std::lock_guard<std::mutex> lock(tables().mutex);
    return tables().encoders[channel];
}

// `channel` must already be below kChannels, because no range check is made here. The
// initialisation check and the install share the lock that uninitialize takes. A racing create
// therefore either installs before the swap, and its channel is ended there, or it sees the
// library uninitialised.
nymediaErr installDecoder(uint32_t channel, std::shared_ptr<DecoderChannel> ch) {
    std::lock_guard<std::mutex> lock(tables().mutex);
    if (!tables().initialized) return nymediaER_RSLT_ERR_NOT_INITIALIZED;
    if (tables().decoders[channel]) return nymediaER_RSLT_ERR_CHANNEL_TAKEN;
    tables().decoders[channel] = std::move(ch);
    return nymediaER_SUCCESS;
}

nymediaErr installEncoder(uint32_t channel, std::shared_ptr<EncoderChannel> ch) {
    std::lock_guard<std::mutex> lock(tables().mutex);
    if (!tables().initialized) return nymediaER_RSLT_ERR_NOT_INITIALIZED;
    if (tables().encoders[channel]) return nymediaER_RSLT_ERR_CHANNEL_TAKEN;
    tables().encoders[channel] = std::move(ch);
    return nymediaER_SUCCESS;
}

// Moving out of the slot leaves it empty. The result is null for an empty or out-of-range slot.
std::shared_ptr<DecoderChannel> removeDecoder(uint32_t channel) {
    if (channel >= kChannels) return nullptr;
    std::lock_guard<std::mutex> lock(tables().mutex);
    return std::move(tables().decoders[channel]);
}

std::shared_ptr<EncoderChannel> removeEncoder(uint32_t channel) {
    if (channel >= kChannels) return nullptr;
    std::lock_guard<std::mutex> lock(tables().mutex);
    return std::move(tables().encoders[channel]);
}

uint32_t freeDecoderSlots() {
    std::lock_guard<std::mutex> lock(tables().mutex);
    return static_cast<uint32_t>(std::count(tables().decoders.begin(), tables().decoders.end(), nullptr));
}

uint32_t freeEncoderSlots() {
    std::lock_guard<std::mutex> lock(tables().mutex);
    return static_cast<uint32_t>(std::count(tables().encoders.begin(), tables().encoders.end(), nullptr));
}

// The channels are ended only after the tables' lock is released, so ending a channel never runs
// with that lock held.
void uninitialize() {
    std::array<std::shared_ptr<DecoderChannel>, kChannels> decoders;
    std::array<std::shared_ptr<EncoderChannel>, kChannels> encoders;
    {
        // One step: a create that finds the library initialised when its
        // channel goes in comes before it, and its channel is taken here.
        std::lock_guard<std::mutex> lock(tables().mutex);
        tables().initialized = false;
        decoders.swap(tables().decoders);
        encoders.swap(tables().encoders);
    }
    for (uint32_t i = 0; i < kChannels; ++i) {
        if (decoders[i]) endDecoder(std::move(decoders[i]));
        if (encoders[i]) endEncoder(std::move(encoders[i]));
    }
}

}  // namespace nymedia_impl

using namespace nymedia_impl;

extern "C" {

nymediaErr nymediaSystemInitialize(void) {
    // Repeated calls succeed without redoing anything. The flag and the log routing are set under
    // the same lock, and routeCodecLogs itself runs only once per process.
    return guarded("nymediaSystemInitialize", Needs::Nothing, {}, {}, []() -> nymediaErr {
        std::lock_guard<std::mutex> lock(tables().mutex);
        if (!tables().initialized) {
            routeCodecLogs();
            tables().initialized = true;
        }
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaSystemUninitialize(void) {
    // Needs::Init: a second uninitialise returns the not-initialised error before the body runs.
    return guarded("nymediaSystemUninitialize", Needs::Init, {}, {}, []() -> nymediaErr {
        uninitialize();
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaGetVersion(const char** text, uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build) {
    return guarded("nymediaGetVersion", Needs::Init, {arg(text), arg(major), arg(minor), arg(patch), arg(build)}, {},
                   [&]() -> nymediaErr {
                       if (text == nullptr || major == nullptr || minor == nullptr || patch == nullptr ||
                           build == nullptr) {
                           return nymediaER_RSLT_ERR_NULL_POINTER;
                       }
                       // Built once; `build` reports libavcodec's packed version number.
                       static const std::string version =
                           "nymedia 1.0.0 (simulated card, libavcodec " AV_STRINGIFY(LIBAVCODEC_VERSION) ")";
                       bool nullText = false;
                       {
                           std::lock_guard<std::mutex> lock(control().mutex);
                           // The body runs outside runGuarded's lock, so taking the control's lock
                           // here cannot deadlock.
                           nullText = control().nullVersion;
                       }
                       *text = nullText ? nullptr : version.c_str();
                       *major = 1;
                       *minor = 0;
                       *patch = 0;
                       *build = LIBAVCODEC_VERSION_INT;
                       return nymediaER_SUCCESS;
                   });
}

nymediaErr nymediaGetDecoderAvailableChannels(uint32_t* count) {
    return guarded("nymediaGetDecoderAvailableChannels", Needs::Init, {arg(count)}, {}, [&]() -> nymediaErr {
        if (count == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
        *count = freeDecoderSlots();
        return nymediaER_SUCCESS;
    });
}

nymediaErr nymediaGetEncoderAvailableChannels(uint32_t* count) {
    return guarded("nymediaGetEncoderAvailableChannels", Needs::Init, {arg(count)}, {}, [&]() -> nymediaErr {
        if (count == nullptr) return nymediaER_RSLT_ERR_NULL_POINTER;
        *count = freeEncoderSlots();
        return nymediaER_SUCCESS;
    });
}

// ---- test control ----

void nymediaSimReset(void) {
    // Order matters: held calls are let go first, then the channels are ended, and only then are
    // the records and settings cleared. Any exception is swallowed.
    try {
        {
            // A held call may hold a channel: it goes on first.
            Control& c = control();
            std::lock_guard<std::mutex> lock(c.mutex);
            for (size_t i = 0; i < kFunctionCount; ++i) releaseHolds(c, i);
        }
        uninitialize();
        threadFailures.store(0);
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto& [name, rec] : c.calls) rec = CallRecord{};
        c.failures.clear();
        c.nullVersion = false;
        c.alignment = 1;
        c.hostFill = -1;
        // Clears the log module's test hooks along with this file's own.
        nymediaSimSetLogLookupHook(nullptr);
        nymediaSimSetLogForkHook(nullptr);
        lockHook.store(nullptr);
        c.forkHook.store(nullptr);
        tables().forkHook.store(nullptr);
    } catch (...) {
    }
}

void nymediaSimSetLockHook(void (*hook)(int lock)) { lockHook.store(hook); }

void nymediaSimSetLockForkHook(void (*hook)(void)) {
    control().forkHook.store(hook);
    tables().forkHook.store(hook);
}

// A count of 0 lets the function's held calls go on and disarms it. Any other count replaces the
// number still to hold, and holdsArmed rises only when the function was not already armed. Calls
// already held stay held.
int nymediaSimHoldCalls(const char* function, uint32_t count) {
    const size_t i = functionIndex(function);
    if (i == kFunctionCount) return -1;
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (count == 0) {
        releaseHolds(c, i);
    } else {
        if (c.toHold[i] == 0) holdsArmed.fetch_add(1);
        c.toHold[i] = count;
    }
    return 0;
}

int64_t nymediaSimHeldCalls(const char* function) {
    const size_t i = functionIndex(function);
    if (i == kFunctionCount) return -1;
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().held[i];
}

void nymediaSimFailThreads(uint32_t count) { threadFailures.store(count); }

// Status 0 clears an armed failure. Any other value arms it and replaces the earlier one. An
// unknown name gives -1.
int nymediaSimFailCall(const char* function, uint32_t status) {
    try {
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (findCall(c.calls, function) == nullptr) return -1;
        if (status == 0) {
            c.failures.erase(function);
        } else {
            c.failures[function] = status;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void nymediaSimSetNullVersion(int enabled) {
    std::lock_guard<std::mutex> lock(control().mutex);
    control().nullVersion = enabled != 0;
}

int nymediaSimSetPitchAlignment(uint32_t alignment) {
    // Accepts powers of two from 1 to 4096: 64 & 63 is 0 and passes, while 48 & 47 is 32 and
    // fails.
    if (alignment == 0 || alignment > 4096 || (alignment & (alignment - 1)) != 0) return -1;
    std::lock_guard<std::mutex> lock(control().mutex);
    control().alignment = alignment;
    return 0;
}

int nymediaSimSetHostFill(int value) {
    // -1 turns filling off; 0..255 is the byte allocHost writes.
    if (value < -1 || value > 255) return -1;
    std::lock_guard<std::mutex> lock(control().mutex);
    control().hostFill = value;
    return 0;
}

int64_t nymediaSimCallCount(const char* function) {
    std::lock_guard<std::mutex> lock(control().mutex);
    const CallRecord* rec = findCall(control().calls, function);
    return rec == nullptr ? -1 : rec->count;
}

int64_t nymediaSimWaitingCalls(const char* function) {
    const size_t i = functionIndex(function);
    return i == kFunctionCount ? -1 : waitingCounts()[i].load();
}

// Copies at most `capacity` arguments but returns how many were recorded. Example: 5 recorded with
// capacity 3 copies 3 and returns 5, and a null `args` copies none. -1 means the name is unknown
// or the function has not run.
int nymediaSimLastArgs(const char* function, uint64_t* args, uint32_t capacity) {
    std::lock_guard<std::mutex> lock(control().mutex);
    const CallRecord* rec = findCall(control().calls, function);
    if (rec == nullptr || !rec->called) return -1;
    const size_t n = std::min<size_t>(rec->args.size(), args == nullptr ? 0 : capacity);
    std::copy_n(rec->args.begin(), n, args == nullptr ? nullptr : args);
    return static_cast<int>(rec->args.size());
}

int64_t nymediaSimLastStatus(const char* function) {
    std::lock_guard<std::mutex> lock(control().mutex);
    const CallRecord* rec = findCall(control().calls, function);
    return rec == nullptr ? -1 : rec->status;
}

// -1 for an unknown or uncalled function or a bad kind. 0 when nothing of that kind was captured.
// Otherwise the number of bytes copied, cut to `size`.
int64_t nymediaSimLastRecord(const char* function, nymediaSimRecord kind, void* out, uint32_t size) {
    std::lock_guard<std::mutex> lock(control().mutex);
    const CallRecord* rec = findCall(control().calls, function);
    const auto k = static_cast<size_t>(kind);
    if (rec == nullptr || !rec->called || k >= kRecordKinds) return -1;
    if (!rec->has[k]) return 0;
    const std::vector<uint8_t>& bytes = rec->records[k];
    const size_t n = std::min<size_t>(bytes.size(), out == nullptr ? 0 : size);
    if (n > 0) std::memcpy(out, bytes.data(), n);
    return static_cast<int64_t>(n);
}

// Each slot is fetched under its own lock, so the sum is not one consistent snapshot while
// channels come and go.
uint32_t nymediaSimLiveFrames(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kChannels; ++i) {
        if (auto d = decoder(i)) n += liveFrames(*d);
    }
    return n;
}

// 0 only when the channel exists and goes idle within the timeout; -1 otherwise, an exception
// included.
int nymediaSimWaitDecoderIdle(uint32_t channel, uint32_t timeoutMs) {
    try {
        std::shared_ptr<DecoderChannel> d = decoder(channel);
        return d && waitDecoderIdle(*d, timeoutMs) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

uint32_t nymediaSimLiveStreams(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kChannels; ++i) {
        if (auto e = encoder(i)) n += liveStreams(*e);
    }
    return n;
}

}  // extern "C"
