// nyrt_log.h - logging and the export boundary of the runtime library.
//
// NYRT_LOG writes one record per event on the runtime's channel of the base
// runtime's logger, tagged with the calling function, source file and line;
// the format is printf-checked.
//
// Every exported function runs its body between NYRT_API_BEGIN() and
// NYRT_API_END(failure): an exception that reaches the boundary is logged
// ("Caught exception in <function>: <text>") and the function returns its
// failure code instead.
#pragma once

#include <cstdint>
#include <exception>

#include "nybase.h"

#define NYRT_LOG(level, ...) \
    ::nybaseLogMessage(nybaseLC_MR, (level), __func__, __FILE__, static_cast<uint32_t>(__LINE__), __VA_ARGS__)

#define NYRT_LOG_TRACE(...) NYRT_LOG(nybaseLL_TRACE, __VA_ARGS__)
#define NYRT_LOG_DEBUG(...) NYRT_LOG(nybaseLL_DEBUG, __VA_ARGS__)
#define NYRT_LOG_INFO(...) NYRT_LOG(nybaseLL_INFO, __VA_ARGS__)
#define NYRT_LOG_WARN(...) NYRT_LOG(nybaseLL_WARN, __VA_ARGS__)
#define NYRT_LOG_ERROR(...) NYRT_LOG(nybaseLL_ERROR, __VA_ARGS__)

namespace nyvex {
namespace nyrt {

// Logs an exception caught at the boundary of `function`.
void logCaughtException(const char* function, const char* file, uint32_t line, const char* what) noexcept;

}  // namespace nyrt
}  // namespace nyvex

#define NYRT_API_BEGIN() try {
#define NYRT_API_END(failure)                                                                                   \
    }                                                                                                           \
    catch (const std::exception& e) {                                                                           \
        ::nyvex::nyrt::logCaughtException(__func__, __FILE__, static_cast<uint32_t>(__LINE__), e.what());      \
        return (failure);                                                                                       \
    }                                                                                                           \
    catch (...) {                                                                                               \
        ::nyvex::nyrt::logCaughtException(__func__, __FILE__, static_cast<uint32_t>(__LINE__), "unknown exception"); \
        return (failure);                                                                                       \
    }
