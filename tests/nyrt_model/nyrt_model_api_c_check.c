/* The model functions' headers must stay usable from C. */
#include "nyrt_api.h"
#include "nyrt_api_undoc.h"

/* Calls five model functions through the C headers and ORs their answers, so the result is zero
   only when every call answered zero; size takes both the aligned output size and the address. */
nyrtErr nyrt_c_check_model(nyrtModel* model) {
    nybaseShape shape;
    nybaseDType type;
    uint64_t size = 0;
    uint32_t batch = 1;
    nyrtErr ret = nyrtSetModelBatchSize(model, &batch);
    ret |= nyrtGetModelOutputShapeByIndex(model, 0, &shape);
    ret |= nyrtGetModelOutputDataTypeByIndex(model, 0, &type);
    ret |= nyrtGetModelAlignOutputSizeByIndex(model, 0, &size);
    return ret | nyrtGetModelAddress(model, &size);
}
