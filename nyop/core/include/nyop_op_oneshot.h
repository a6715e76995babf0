// nyop_op_oneshot.h - one-shot image calls: run one classic image operator
// once on the current device without an op handle.
#pragma once

#include "nyop_def.h"

namespace nyvex {
namespace nyop {

// Resizes the input image into the output image with the interpolation that resizeType selects;
// each image comes as a descriptor passed by value plus a data handle.
nyopErr nyopResize(nyopResizeType resizeType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                   nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
// Copies the area that cropRect describes out of the input image into the output image.
nyopErr nyopCrop(nyopCropRect* cropRect, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                 nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
nyopErr nyopYuvFlip(nyopFlipType flipType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                    nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
// Warps the input through the affine matrix; borderMode and borderValues decide how pixels outside
// the source are filled.
nyopErr nyopWarpAffine(nyopAffineMatrix* affineMatrix, nyopWarpAffineMode warpAffineMode, nyopPaddingType borderMode,
                       nyopPaddingValues* borderValues, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                       nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
// Converts the input's colour layout; cvtType names the conversion and cvtColorSpace the colour
// space it uses.
nyopErr nyopCvtColor(nyopColorCvtCode cvtType, nyopColorSpace cvtColorSpace, nyopImageDesc inputImageDesc,
                     nybaseDataHandle inputHandle, nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
// Resizes and pads in one call; paddingEdges gives the border widths, and paddingType and
// paddingValues the fill.
nyopErr nyopResizeCopyMakeBorder(nyopResizeType resizeType, nyopPaddingType paddingType,
                                 nyopPaddingValues* paddingValues, nyopPaddingEdges* paddingEdges,
                                 nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                 nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle);
// cropRects points to cropNum rectangles; outputHandles holds one handle per rectangle, all
// sharing the single output descriptor.
nyopErr nyopBatchCropResize(nyopCropRect* cropRects, int cropNum, nyopResizeType resizeType,
                            nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                            nyopImageDesc outputImageDesc, nybaseDataHandle* outputHandles);
// Writes outputCount resized copies of the input; outputImageDesc and outputHandles each hold
// outputCount entries, one per copy.
nyopErr nyopScale(nyopResizeType resizeType, int outputCount, nyopImageDesc inputImageDesc,
                  nybaseDataHandle inputHandle, nyopImageDesc* outputImageDesc, nybaseDataHandle* outputHandles);

}  // namespace nyop
}  // namespace nyvex
