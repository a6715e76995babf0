// nyrt_api_checks.h - argument checks of the model and graph-op functions of the C API:
// a failed check logs "Invalid parameter: <condition>" and returns 301002.
#pragma once

#include <cstddef>

#include "nyrt_api_impl.h"
#include "nyrt_def.h"
#include "nyrt_log.h"

#define NYRT_CHECK_ARGS(condition, text)            \
    if (!(condition)) {                             \
        NYRT_LOG_ERROR("Invalid parameter: " text); \
        return nyrtER_INVALID_PARAM;                \
    }

// A handle of that kind issued by the runtime (logged otherwise, see
// issuedHandle); its object may be gone.
#define NYRT_ISSUED(handle, kind) \
    nyvex::nyrt::issuedHandle((handle), nyvex::nyrt::HandleKind::kind, __func__)

#define NYRT_MODEL_OK(m) (NULL != (m) && NYRT_ISSUED(m, model) && NULL != (m)->ptr_)
#define NYRT_GRAPH_OK(g) (NULL != (g) && NYRT_ISSUED(g, graph) && NULL != (g)->ptr_)
#define NYRT_STREAM_OK(s) (NULL != (s) && NYRT_ISSUED(s, stream) && NULL != (s)->ptr_)

// The model handle, its object and one out-pointer.
#define NYRT_CHECK_MODEL_AND(out) \
    NYRT_CHECK_ARGS(NYRT_MODEL_OK(model) && NULL != (out), "NULL != model && NULL != model->ptr_ && NULL != " #out)
