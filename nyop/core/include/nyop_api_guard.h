// nyop_api_guard.h - the boundary of every exported function of the op
// library: no exception leaves it.
#pragma once

#include <exception>

#include "nyop_def.h"
#include "nyop_log.h"

namespace nyvex {
namespace nyop {

// Runs `call` (the body of the exported function `function`) and answers
// its code. An exception that reaches the boundary (memory that cannot be
// had, a caller's callback that threw) is logged at ERROR as
// "<function>: <what>" and answers `failure`.
template <typename Call>
nyopErr guarded(const char* function, nyopErr failure, Call&& call) noexcept {
    try {
        return call();
    } catch (const std::exception& e) {
        ::nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, function, __FILE__, static_cast<uint32_t>(__LINE__),
                           "%s: %s", function, e.what());
    } catch (...) {
        ::nybaseLogMessage(nybaseLC_OP, nybaseLL_ERROR, function, __FILE__, static_cast<uint32_t>(__LINE__),
                           "%s: unknown exception", function);
    }
    return failure;
}

}  // namespace nyop
}  // namespace nyvex
