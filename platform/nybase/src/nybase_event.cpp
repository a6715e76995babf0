// Latched events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <unordered_map>

#include "nybase_internal.h"

// An event's state. signalled and destroyed are read and written only under mutex, and cv wakes
// the waiters when either changes.
struct nybaseEventRec {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    bool destroyed = false;
    uint32_t flags = 0;
};

namespace nybase_impl {
namespace {

// A waiter holds its own reference, so destroying an event that another
// thread waits on wakes that thread instead of pulling the record away.
struct Events {
    std::mutex mutex;
    // Keyed by the raw pointer handed out as the handle, and owning the record. A handle is valid
    // exactly while it is listed here.
    std::unordered_map<nybaseEventRec*, std::shared_ptr<nybaseEventRec>> live;
};
Events& events() {
    // Allocated and never deleted, so the registry outlives static destruction and later calls can
    // still use it.
    static auto* e = new Events;
    return *e;
}

// nybaseWaitEvent calls inside their wait (nysim::eventWaiters), changed
// under the event's lock.
std::atomic<uint32_t> waiters{0};

// Returns a shared owner taken under the registry lock. The record stays usable after the lock is
// released, even if it is destroyed concurrently.
std::shared_ptr<nybaseEventRec> findEvent(nybaseEvent event) {
    if (event == nullptr) return nullptr;
    Events& ev = events();
    std::lock_guard<std::mutex> lock(ev.mutex);
    auto it = ev.live.find(event);
    return it == ev.live.end() ? nullptr : it->second;
}

}  // namespace
}  // namespace nybase_impl

using namespace nybase_impl;

extern "C" {

nybaseErr nybaseCreateEvent(uint32_t flags, nybaseEvent* event) {
    return guarded(
        "nybaseCreateEvent",
        [&]() -> nybaseErr {
            if (event == nullptr) return nybaseER_INVALID_PARAM;
            auto rec = std::make_shared<nybaseEventRec>();
            rec->flags = flags;
            Events& ev = events();
            std::lock_guard<std::mutex> lock(ev.mutex);
            // The map holds the record's only owning reference, and the caller gets just the raw
            // pointer.
            ev.live.emplace(rec.get(), rec);
            *event = rec.get();
            return nybaseER_SUCCESS;
        },
        flags, event);
}

nybaseErr nybaseSetEvent(nybaseEvent event) {
    return guarded(
        "nybaseSetEvent",
        [&]() -> nybaseErr {
            std::shared_ptr<nybaseEventRec> rec = findEvent(event);
            if (!rec) return nybaseER_INVALID_HANDLE;
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                // Setting an event that is already set leaves it set: sets latch and are not
                // counted.
                rec->signalled = true;
            }
            // Notifying after the lock is released lets woken waiters take the mutex at once.
            rec->cv.notify_all();
            return nybaseER_SUCCESS;
        },
        event);
}

nybaseErr nybaseWaitEvent(nybaseEvent event, int32_t timeout) {
    return guarded(
        "nybaseWaitEvent",
        [&]() -> nybaseErr {
            std::shared_ptr<nybaseEventRec> rec = findEvent(event);
            if (!rec) return nybaseER_INVALID_HANDLE;
            std::unique_lock<std::mutex> lock(rec->mutex);
            auto ready = [&]() -> nybaseErr { return rec->signalled || rec->destroyed; };
            bool came = true;
            ++waiters;
            // A negative timeout waits without limit, while 0 only tests the current state.
            if (timeout < 0) {
                rec->cv.wait(lock, ready);
            } else {
                // wait_for returns the predicate's result, so a set arriving right at the deadline
                // still counts as success.
                came = rec->cv.wait_for(lock, std::chrono::milliseconds(timeout), ready);
            }
            --waiters;
            if (!came) return nybaseER_WAIT_TIMEOUT;
            // signalled is checked first, so an event set before it was destroyed still gives
            // success.
            if (!rec->signalled) return nybaseER_INVALID_HANDLE;  // destroyed while waiting
            // With notify_all every waiter wakes, but the first one to retake the lock clears the
            // flag. The others then see the predicate false and keep waiting.
            rec->signalled = false;                               // a wait consumes the set
            return nybaseER_SUCCESS;
        },
        event, timeout);
}

nybaseErr nybaseDestroyEvent(nybaseEvent event) {
    return guarded(
        "nybaseDestroyEvent",
        [&]() -> nybaseErr {
            std::shared_ptr<nybaseEventRec> rec;
            {
                Events& ev = events();
                std::lock_guard<std::mutex> lock(ev.mutex);
                auto it = ev.live.find(event);
                // A null handle, a handle never created, or one already destroyed all give
                // INVALID_HANDLE, so a second destroy fails.
                if (event == nullptr || it == ev.live.end()) return nybaseER_INVALID_HANDLE;
                // Moving the owner out keeps the record alive until this call and any waiters drop
                // their references.
                rec = std::move(it->second);
                ev.live.erase(it);
            }
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                rec->destroyed = true;
            }
            rec->cv.notify_all();
            return nybaseER_SUCCESS;
        },
        event);
}

}  // extern "C"

namespace nysim {

// The count of threads currently blocked in nybaseWaitEvent.
uint32_t eventWaiters() { return nybase_impl::waiters.load(); }

}  // namespace nysim
