// nys_alloc_fail.cpp - the allocation sweeps' injection (nys_alloc_fail.h):
// this program's malloc family and operator new/delete. Each forwards to the
// allocator that comes next in the lookup order (libc's, or the sanitizer
// runtime's, which then still sees every block); an armed point fails one
// allocation of the chosen threads.
//
// The next allocator is looked up with dlsym on the first call; calls made
// while it is looked up (dlsym may allocate) are served from a small static
// arena, whose blocks are never given back.
//
// A thread's allocations count from the start of its own function: the
// program's pthread_create here wraps it, so that what the C library and a
// sanitizer's runtime allocate to set a thread up (before its function
// runs) never fails; a sanitizer cannot go on without it, and it is not the
// program's.
#include "nys_alloc_fail.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using MemalignFn = int (*)(void**, size_t, size_t);
using AlignedFn = void* (*)(size_t, size_t);
using PageFn = void* (*)(size_t);

struct Next {
    MallocFn malloc = nullptr;
    FreeFn free = nullptr;
    CallocFn calloc = nullptr;
    ReallocFn realloc = nullptr;
    MemalignFn posixMemalign = nullptr;
    AlignedFn alignedAlloc = nullptr;
    AlignedFn memalign = nullptr;
    PageFn valloc = nullptr;
    PageFn pvalloc = nullptr;
};
Next gNext;
std::atomic<bool> gResolved{false};
std::atomic<bool> gResolving{false};

alignas(64) unsigned char gArena[256 * 1024];
std::atomic<size_t> gArenaUsed{0};

bool inArena(const void* block) {
    auto* p = static_cast<const unsigned char*>(block);
    return p >= gArena && p < gArena + sizeof(gArena);
}

void* arenaAllocate(size_t size, size_t alignment = 16) {
    size_t used = gArenaUsed.load();
    for (;;) {
        const size_t start = (used + alignment - 1) / alignment * alignment;
        if (start > sizeof(gArena) || size > sizeof(gArena) - start) return nullptr;
        if (gArenaUsed.compare_exchange_weak(used, start + size)) return gArena + start;
    }
}

template <typename Fn>
void lookUp(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Looks the next allocator up once; false while that is under way on this
// or another thread (the caller then uses the arena).
bool resolved() {
    if (gResolved.load(std::memory_order_acquire)) return true;
    bool expected = false;
    if (!gResolving.compare_exchange_strong(expected, true)) return false;
    Next next;
    lookUp(next.malloc, "malloc");
    lookUp(next.free, "free");
    lookUp(next.calloc, "calloc");
    lookUp(next.realloc, "realloc");
    lookUp(next.posixMemalign, "posix_memalign");
    lookUp(next.alignedAlloc, "aligned_alloc");
    lookUp(next.memalign, "memalign");
    lookUp(next.valloc, "valloc");
    lookUp(next.pvalloc, "pvalloc");
    if (next.malloc == nullptr || next.free == nullptr || next.calloc == nullptr || next.realloc == nullptr ||
        next.posixMemalign == nullptr) {
        static const char text[] = "nys_alloc: the next allocator cannot be found\n";
        (void)!write(2, text, sizeof(text) - 1);
        std::abort();
    }
    gNext = next;
    gResolved.store(true, std::memory_order_release);
    return true;
}

// The armed state. `gArmed` is read by every allocation; the rest only
// while it is set.
std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gNth{0};
std::atomic<uint64_t> gCount{0};
std::atomic<bool> gFailed{false};
std::atomic<int> gThreads{0};
std::atomic<pthread_t> gArmer{};
constexpr int kMaxFrames = 32;
void* gFrames[kMaxFrames];
int gFrameCount = 0;
thread_local int tlInside = 0;  // inside the injection's own work on this thread
// The thread runs its own function (set by the wrapper of every thread the
// program starts); the main thread runs main's.
thread_local bool tlStarted = false;
bool gMainStarted = false;  // set by a constructor, before main

// The dynamic loader's code: LeakSanitizer passes over the blocks the loader
// allocates (it keeps them where a scan does not look), telling them by the
// caller of malloc, which is now this file; they are marked ignored here.
uintptr_t gLoaderStart = 0, gLoaderEnd = 0;
extern "C" void __lsan_ignore_object(const void*) __attribute__((weak));

int findLoader(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/ld-linux") == nullptr) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        gLoaderStart = info->dlpi_addr + segment.p_vaddr;
        gLoaderEnd = gLoaderStart + segment.p_memsz;
    }
    return 1;
}

__attribute__((constructor)) void mainStarts() {
    if (__lsan_ignore_object != nullptr) dl_iterate_phdr(&findLoader, nullptr);
    gMainStarted = true;
}

void* loaders(void* block, const void* caller) {
    const auto at = reinterpret_cast<uintptr_t>(caller);
    if (block != nullptr && at >= gLoaderStart && at < gLoaderEnd && __lsan_ignore_object != nullptr) {
        __lsan_ignore_object(block);
    }
    return block;
}
pthread_t gMain = pthread_self();

bool running() { return tlStarted || (gMainStarted && pthread_equal(pthread_self(), gMain)); }

bool chosen() {
    switch (static_cast<nys_alloc::Threads>(gThreads.load(std::memory_order_relaxed))) {
        case nys_alloc::Threads::others:
            return !pthread_equal(pthread_self(), gArmer.load(std::memory_order_relaxed));
        case nys_alloc::Threads::caller:
            return pthread_equal(pthread_self(), gArmer.load(std::memory_order_relaxed)) != 0;
        case nys_alloc::Threads::all:
            return true;
    }
    return false;
}

// Whether this allocation is the one to fail; counts it if its thread is
// chosen.
__attribute__((noinline)) bool failHere() {
    if (!gArmed.load(std::memory_order_acquire) || tlInside != 0 || !running() || !chosen()) return false;
    const uint64_t n = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != gNth.load(std::memory_order_relaxed) || gFailed.exchange(true)) return false;
    ++tlInside;
    gFrameCount = backtrace(gFrames, kMaxFrames);
    char line[96];
    const int length = std::snprintf(line, sizeof(line), "nys_alloc: allocation %llu of the armed threads fails\n",
                                     static_cast<unsigned long long>(n));
    if (length > 0) (void)!write(2, line, static_cast<size_t>(length));
    --tlInside;
    return true;
}

void* allocate(size_t size) {
    if (!resolved()) return arenaAllocate(size);
    if (failHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return gNext.malloc(size);
}

void* allocateAligned(size_t alignment, size_t size) {
    if (!resolved()) return arenaAllocate(size, alignment);
    if (failHere()) return nullptr;
    void* block = nullptr;
    if (gNext.posixMemalign(&block, alignment, size) != 0) return nullptr;
    return block;
}

void release(void* block) {
    if (block == nullptr || inArena(block)) return;
    if (!resolved()) return;  // only a block of the arena can exist before the look-up
    gNext.free(block);
}

// operator new's loop: the new handler is called while a real allocation
// fails; a failure injected here is final.
void* newBlock(size_t size, size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        if (resolved() && failHere()) throw std::bad_alloc();
        void* block = nullptr;
        if (!resolved()) {
            block = arenaAllocate(size, alignment < 16 ? 16 : alignment);
        } else if (alignment <= alignof(std::max_align_t)) {
            block = gNext.malloc(size);
        } else if (gNext.posixMemalign(&block, alignment, size) != 0) {
            block = nullptr;
        }
        if (block != nullptr) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* newBlockNoThrow(size_t size, size_t alignment) noexcept {
    try {
        return newBlock(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return loaders(allocate(size), __builtin_return_address(0)); }

void free(void* block) noexcept { release(block); }

void* calloc(size_t count, size_t size) noexcept {
    if (!resolved()) {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return arenaAllocate(count * size);  // the arena is zero and never reused
    }
    if (failHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return loaders(gNext.calloc(count, size), __builtin_return_address(0));
}

void* realloc(void* block, size_t size) noexcept {
    if (block != nullptr && inArena(block)) {
        // Moves an arena block to the next allocator (its old size is not
        // kept: copy what fits in what is left of the arena after it).
        void* moved = allocate(size);
        if (moved != nullptr) {
            const size_t room = static_cast<size_t>(gArena + sizeof(gArena) - static_cast<unsigned char*>(block));
            std::memcpy(moved, block, size < room ? size : room);
        }
        return moved;
    }
    if (!resolved()) return arenaAllocate(size);
    if (failHere()) {
        errno = ENOMEM;
        return nullptr;
    }
    return loaders(gNext.realloc(block, size), __builtin_return_address(0));
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (!resolved()) {
        *out = arenaAllocate(size, alignment);
        return *out != nullptr ? 0 : ENOMEM;
    }
    if (failHere()) return ENOMEM;
    return gNext.posixMemalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return allocateAligned(alignment, size); }

void* memalign(size_t alignment, size_t size) noexcept { return allocateAligned(alignment, size); }

void* valloc(size_t size) noexcept { return allocateAligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return allocateAligned(page, (size + page - 1) / page * page);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
    void* (*function)(void*);
    void* argument;
};

static void* threadStarts(void* given) {
    const ThreadStart start = *static_cast<ThreadStart*>(given);
    ++tlInside;
    free(given);
    --tlInside;
    tlStarted = true;
    void* result = start.function(start.argument);
    tlStarted = false;
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                   void* argument) noexcept {
    static CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr) return EAGAIN;
    // The start record is the caller's allocation: it counts, and may fail.
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) return EAGAIN;
    *start = ThreadStart{function, argument};
    const int rc = next(thread, attributes, &threadStarts, start);
    if (rc != 0) {
        ++tlInside;
        free(start);
        --tlInside;
    }
    return rc;
}

}  // extern "C"

void* operator new(size_t size) { return newBlock(size, 0); }
void* operator new[](size_t size) { return newBlock(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return newBlockNoThrow(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return newBlockNoThrow(size, 0); }
void* operator new(size_t size, std::align_val_t alignment) { return newBlock(size, static_cast<size_t>(alignment)); }
void* operator new[](size_t size, std::align_val_t alignment) {
    return newBlock(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return newBlockNoThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return newBlockNoThrow(size, static_cast<size_t>(alignment));
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

namespace nys_alloc {

void arm(uint64_t nth, Threads threads) {
    gArmed.store(false, std::memory_order_release);
    // The unwinder is loaded here, not inside the allocation that fails.
    void* warm[2];
    ++tlInside;
    (void)backtrace(warm, 2);
    --tlInside;
    gNth.store(nth, std::memory_order_relaxed);
    gCount.store(0, std::memory_order_relaxed);
    gFailed.store(false, std::memory_order_relaxed);
    gFrameCount = 0;
    gThreads.store(static_cast<int>(threads), std::memory_order_relaxed);
    gArmer.store(pthread_self(), std::memory_order_relaxed);
    gArmed.store(true, std::memory_order_release);
}

Outcome disarm() {
    gArmed.store(false, std::memory_order_release);
    Outcome outcome;
    outcome.counted = gCount.load(std::memory_order_relaxed);
    outcome.nth = gNth.load(std::memory_order_relaxed);
    outcome.failed = gFailed.load(std::memory_order_acquire);
    if (outcome.failed) {
        // The first two frames are failHere and the allocation function.
        for (int i = 2; i < gFrameCount; ++i) {
            Dl_info info{};
            const auto address = reinterpret_cast<uintptr_t>(gFrames[i]) - 1;  // inside the call
            if (dladdr(gFrames[i], &info) == 0 || info.dli_fbase == nullptr) {
                outcome.frames.emplace_back("?", address);
                continue;
            }
            std::string file = info.dli_fname != nullptr ? info.dli_fname : "";
            if (file.empty()) file = "/proc/self/exe";
            outcome.frames.emplace_back(file, address - reinterpret_cast<uintptr_t>(info.dli_fbase));
        }
    }
    return outcome;
}

std::string Outcome::where() const {
    if (!failed) return "(no allocation failed)";
    std::string text;
    for (const auto& [file, offset] : frames) {
        const auto slash = file.rfind('/');
        char at[64];
        std::snprintf(at, sizeof(at), "+0x%llx", static_cast<unsigned long long>(offset));
        const std::string object = (slash == std::string::npos ? file : file.substr(slash + 1)) + at;
        // addr2line answers a function and its file:line per level, the
        // functions inlined there first.
        std::vector<std::string> lines;
        if (file != "?" && file.find('\'') == std::string::npos) {
            char command[4200];
            std::snprintf(command, sizeof(command), "addr2line -f -C -i -e '%s' 0x%llx 2>/dev/null", file.c_str(),
                          static_cast<unsigned long long>(offset));
            if (FILE* pipe = popen(command, "r")) {
                char buffer[2048];
                while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
                    std::string line = buffer;
                    while (!line.empty() && line.back() == '\n') line.pop_back();
                    lines.push_back(line);
                }
                pclose(pipe);
            }
        }
        if (lines.size() < 2) {
            text += "  ? (" + object + ")\n";
            continue;
        }
        for (size_t i = 0; i + 1 < lines.size(); i += 2) {
            const std::string function = lines[i] == "??" ? "?" : lines[i];
            const std::string place = lines[i + 1].rfind("??", 0) == 0 ? "?" : lines[i + 1];
            text += "  " + function + " at " + place + " (" + object + ")\n";
        }
    }
    return text;
}

std::vector<uint64_t> points(uint64_t count, uint64_t defaultStep) {
    uint64_t step = defaultStep == 0 ? 1 : defaultStep;
    if (const char* given = std::getenv("NYS_ALLOC_STEP")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(given, &end, 10);
        if (errno != 0 || end == given || *end != '\0' || value == 0) {
            std::fprintf(stderr, "NYS_ALLOC_STEP must be a whole number from 1, not '%s'\n", given);
            std::abort();
        }
        step = value;
    }
    std::vector<uint64_t> chosen;
    for (uint64_t n = 1; n <= count; n += step) chosen.push_back(n);
    if (count != 0 && chosen.back() != count) chosen.push_back(count);
    return chosen;
}

}  // namespace nys_alloc
