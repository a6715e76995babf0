// raii.h - a scope guard: runs an acquire action at construction and a release
// action at destruction (while committed).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace nyvex {
namespace nyrt {

class raii {
public:
    using fun_type = std::function<void()>;

    // Stores the release action, then runs `acquire`; when `acquire` throws the
    // guard does not exist and `release` is never called.
    raii(fun_type release, fun_type acquire, bool default_com)
        : _commit(default_com), _release(std::move(release)) {
        if (acquire) acquire();
    }
    // Runs the release action when committed; an exception escaping from it
    // ends the process (a destructor never throws).
    ~raii() noexcept {
        if (_commit && _release) _release();
    }

    // Returned only as a prvalue (guaranteed elision): never copied or moved.
    raii(const raii&) = delete;
    raii& operator=(const raii&) = delete;

private:
    bool _commit;
    fun_type _release;
};

// A guard whose actions call the member functions `rel` and `acq` of `res`;
// `acq` runs here. A missing member function stops the process.
template <typename RES, typename M_REL, typename M_ACQ>
raii make_raii(RES& res, M_REL rel, M_ACQ acq, bool default_com = true) {
    if (!(nullptr != rel && nullptr != acq)) {
        std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__,
                     "nullptr!=rel&&nullptr!=acq");
        std::abort();
    }
    return raii([&res, rel] { (res.*rel)(); }, [&res, acq] { (res.*acq)(); }, default_com);
}

}  // namespace nyrt
}  // namespace nyvex
