/* Compiled as C: the public headers of the op library must be valid C. */
#include "nyop_api.h"
#include "nyop_def.h"

/* Called from the C++ tests so the object is linked in. */
int nyopDefCCheck(void);

int nyopDefCCheck(void) {
    nyopImageDesc desc = {1920, 1080, 1920, 1080, nyopIMG_YUV_NV12};
    cropRect rect = {0, 0, 16, 16};
    nyopCropRect rect2 = rect;
    CustomizedOpCallback callback = {0, 0, 0, 0, 0, 0, 0, 0};
    nyopOp* op = 0;
    (void)op;
    (void)callback;
    return desc.imageWidth + rect2.width + OPNAME_MAX_LEN + (int)sizeof(nyopErr);
}
