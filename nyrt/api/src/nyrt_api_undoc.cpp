// nyrt_api_undoc.cpp - the runtime library's functions outside its
// documented C API.
#include "nyrt_api_undoc.h"

#include "model.h"
#include "nyrt_api_checks.h"
#include "nyrt_api_impl.h"

// Reads the model's aligned output size at `index` as a signed byte count and stores it in *size
// as unsigned; a failed lookup returns nyrtER_MODEL_OPERATION and leaves *size untouched.
nyrtErr nyrtGetModelAlignOutputSizeByIndex(nyrtModel* model, int32_t index, uint64_t* size) {
    NYRT_API_BEGIN();
    NYRT_CHECK_MODEL_AND(size);
    int64_t bytes = 0;
    if (!model->ptr_->getAlignOutPutSizeByIndex(index, bytes)) return nyrtER_MODEL_OPERATION;
    *size = static_cast<uint64_t>(bytes);
    return nyrtER_SUCCESS;
    NYRT_API_END(nyrtER_MODEL_OPERATION);
}
