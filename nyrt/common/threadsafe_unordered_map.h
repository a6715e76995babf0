// threadsafe_unordered_map.h - a hash map whose every operation holds the
// map's lock for its own duration.
//
// A sequence of calls is atomic only under the caller's write_guard(); the
// lock is re-entrant for its holder, so the map's own operations can be used
// inside the guard. The lock is a mutex: a thread that finds it held sleeps
// until it is free (operations are short, so it seldom has to). Iterators and references are used after the call
// returns, unlocked: they stay valid while their element is not erased.
// Outside a write_guard() sequence use the value-returning tryGet and take.
#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace nyvex {
namespace nyrt {

template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Pred = std::equal_to<Key>,
          typename Alloc = std::allocator<std::pair<const Key, Value>>>
class threadsafe_unordered_map {
public:
    using map_type = std::unordered_map<Key, Value, Hash, Pred, Alloc>;
    using key_type = typename map_type::key_type;
    using mapped_type = typename map_type::mapped_type;
    using value_type = typename map_type::value_type;
    using hasher = typename map_type::hasher;
    using key_equal = typename map_type::key_equal;
    using allocator_type = typename map_type::allocator_type;
    using iterator = typename map_type::iterator;
    using const_iterator = typename map_type::const_iterator;
    using local_iterator = typename map_type::local_iterator;
    using const_local_iterator = typename map_type::const_local_iterator;
    using size_type = typename map_type::size_type;

    threadsafe_unordered_map() = default;
    ~threadsafe_unordered_map() = default;
    threadsafe_unordered_map(const threadsafe_unordered_map&) = delete;
    threadsafe_unordered_map& operator=(const threadsafe_unordered_map&) = delete;

    iterator find(const Key& key) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return map.find(key);
    }
    iterator end() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return map.end();
    }
    Value& operator[](const Key& key) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return map[key];
    }
    Value& operator[](Key&& key) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return map[std::move(key)];
    }
    size_type erase(const Key& key) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return map.erase(key);
    }
    void clear() {
        std::lock_guard<std::recursive_mutex> guard(lock);
        map.clear();
    }

    // Copies the value of `key` into *out; false (and *out untouched) when absent.
    bool tryGet(const Key& key, Value* out) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto it = map.find(key);
        if (it == map.end()) return false;
        *out = it->second;
        return true;
    }
    // Moves the value of `key` into *out and removes the element; false (and
    // *out untouched) when absent.
    bool take(const Key& key, Value* out) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto it = map.find(key);
        if (it == map.end()) return false;
        *out = std::move(it->second);
        map.erase(it);
        return true;
    }

    std::unique_lock<std::recursive_mutex> write_guard() { return std::unique_lock<std::recursive_mutex>(lock); }

private:
    map_type map;
    std::recursive_mutex lock;
};

}  // namespace nyrt
}  // namespace nyvex
