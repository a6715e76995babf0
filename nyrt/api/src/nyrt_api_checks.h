// nyrt_api_checks.h - argument checks of the model and graph-op functions of the C API:
// a failed check logs "Invalid parameter: <condition>" and returns 301002.
#pragma once

#include <cstddef>

#include "nyrt_def.h"
#include "nyrt_log.h"

#define NYRT_CHECK_ARGS(condition, text)            \
    if (!(condition)) {                             \
        NYRT_LOG_ERROR("Invalid parameter: " text); \
        return nyrtER_INVALID_PARAM;                \
    }

#define NYRT_MODEL_OK(model) (NULL != (model) && NULL != (model)->ptr_)

// The model handle, its object and one out-pointer.
#define NYRT_CHECK_MODEL_AND(out) \
    NYRT_CHECK_ARGS(NYRT_MODEL_OK(model) && NULL != (out), "NULL != model && NULL != model->ptr_ && NULL != " #out)
