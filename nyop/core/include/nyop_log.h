// nyop_log.h - logging of the op library: one record per event on the op
// library's channel of the base runtime's logger, tagged with the calling
// function, source file and line.
#pragma once

#include "nybase.h"

#define NYOP_LOG(level, ...) \
    ::nybaseLogMessage(nybaseLC_OP, (level), __func__, __FILE__, static_cast<uint32_t>(__LINE__), __VA_ARGS__)

#define NYOP_LOG_TRACE(...) NYOP_LOG(nybaseLL_TRACE, __VA_ARGS__)
#define NYOP_LOG_DEBUG(...) NYOP_LOG(nybaseLL_DEBUG, __VA_ARGS__)
#define NYOP_LOG_INFO(...) NYOP_LOG(nybaseLL_INFO, __VA_ARGS__)
#define NYOP_LOG_WARN(...) NYOP_LOG(nybaseLL_WARN, __VA_ARGS__)
#define NYOP_LOG_ERROR(...) NYOP_LOG(nybaseLL_ERROR, __VA_ARGS__)
