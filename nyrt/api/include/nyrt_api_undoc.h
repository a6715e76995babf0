/*
 * nyrt_api_undoc.h - functions of the runtime library outside its documented
 * C API.
 */
#ifndef NYRT_API_UNDOC_H
#define NYRT_API_UNDOC_H

#include "nyrt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device's aligned byte size of output `index` of a loaded model. */
NYRT_API nyrtErr nyrtGetModelAlignOutputSizeByIndex(nyrtModel* model, int32_t index, uint64_t* size);

#ifdef __cplusplus
}
#endif

#endif /* NYRT_API_UNDOC_H */
