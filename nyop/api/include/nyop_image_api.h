/*
 * nyop_image_api.h - one-shot image calls of the op library (libnyop).
 *
 * Each call runs one image operator once, synchronously, on the current
 * device, on the caller's device buffers (the handles are device addresses),
 * without an op handle. All return 0 on success; 200003 for a bad argument,
 * a rejected attribute or image sizes the op cannot compute (4 GiB or more),
 * 200012 when the op could not be created or the current device not queried,
 * otherwise the execution's own code. The handles carry no size: the caller
 * makes each buffer as large as its image.
 */
#ifndef NYOP_IMAGE_API_H
#define NYOP_IMAGE_API_H

#include "nyop_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* resizeType: nyopRESIZE_BILINEAR_PILLOW, nyopRESIZE_BILINEAR_CV, nyopRESIZE_LANCZOS_PILLOW,
 * nyopRESIZE_BOX_PILLOW, nyopRESIZE_HAMMING_PILLOW or nyopRESIZE_BICUBIC_PILLOW. */
NYOP_API nyopErr nyopResize(nyopResizeType resizeType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                            nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
/* The output description gives the crop's width and height; cropRect gives its origin. */
NYOP_API nyopErr nyopCrop(nyopCropRect* cropRect, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                          nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
/* NV12 only; flipType nyopFLIP_X_AXIS or nyopFLIP_Y_AXIS. */
NYOP_API nyopErr nyopYuvFlip(nyopFlipType flipType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                             nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
/* NV12 only; any execution failure answers 200012. */
NYOP_API nyopErr nyopWarpAffine(nyopAffineMatrix* affineMatrix, nyopWarpAffineMode warpAffineMode,
                                nyopPaddingType borderMode, nyopPaddingValues* borderValues,
                                nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
NYOP_API nyopErr nyopCvtColor(nyopColorCvtCode cvtType, nyopColorSpace cvtColorSpace, nyopImageDesc inputImageDesc,
                              nybaseDataHandle inputHandle, nyopImageDesc outputImageDesc,
                              nybaseDataHandle outputHandle);
/* NV12 or BGR888; the output size includes the borders. resizeType: nyopRESIZE_NO_RESIZE
 * to nyopRESIZE_BILINEAR_CV (0 to 6). */
NYOP_API nyopErr nyopResizeCopyMakeBorder(nyopResizeType resizeType, nyopPaddingType paddingType,
                                          nyopPaddingValues* paddingValues, nyopPaddingEdges* paddingEdges,
                                          nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                          nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
/* cropNum (1 to 256) rectangles and output handles; one output description serves all.
 * resizeType: nyopRESIZE_BILINEAR_PILLOW to nyopRESIZE_BICUBIC_PILLOW (5 to 11) except
 * nyopRESIZE_LANCZOS_CV. */
NYOP_API nyopErr nyopBatchCropResize(nyopCropRect* cropRects, int cropNum, nyopResizeType resizeType,
                                     nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                     nyopImageDesc outputImageDesc, nybaseDataHandle* outputHandles);
/* NV12 only; outputCount (1 to 16) output descriptions and handles. resizeType:
 * nyopRESIZE_BILINEAR only. */
NYOP_API nyopErr nyopScale(nyopResizeType resizeType, int outputCount, nyopImageDesc inputImageDesc,
                           nybaseDataHandle inputHandle, nyopImageDesc* outputImageDesc,
                           nybaseDataHandle* outputHandles);

#ifdef __cplusplus
}
#endif

#endif /* NYOP_IMAGE_API_H */
