// nyop_api_image.cpp - exported one-shot image calls; each forwards to the
// namespace function of the same name. No exception leaves these functions.
#include "nyop_image_api.h"

#include "nyop_api_guard.h"
#include "nyop_op_oneshot.h"

using nyvex::nyop::guarded;

extern "C" {

// Pattern for every call below: the by-value arguments live in this frame, a lambda captures them
// by reference and guarded runs it at once, so they outlive the synchronous call; an exception
// escaping the namespace function becomes nyopER_OPERATION_FAILED (200012) and never crosses the C
// boundary.
NYOP_API nyopErr nyopResize(nyopResizeType resizeType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                            nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        // A status the namespace call returns, success or error, passes out unchanged; only a
        // thrown exception becomes the fallback code.
        return nyvex::nyop::nyopResize(resizeType, inputImageDesc, inputHandle, outputImageDesc, outputHandle);
    });
}

// cropRect is forwarded as given, null included; this wrapper makes no check of it.
NYOP_API nyopErr nyopCrop(nyopCropRect* cropRect, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                          nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopCrop(cropRect, inputImageDesc, inputHandle, outputImageDesc, outputHandle);
    });
}

// flipType is forwarded unchanged, out-of-range ints included, since under C++ the enumeration's
// underlying type is int.
NYOP_API nyopErr nyopYuvFlip(nyopFlipType flipType, nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                             nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopYuvFlip(flipType, inputImageDesc, inputHandle, outputImageDesc, outputHandle);
    });
}

// The matrix and border-value pointers pass through unchecked here; a thrown exception and, per
// the header, an execution failure both surface as 200012.
NYOP_API nyopErr nyopWarpAffine(nyopAffineMatrix* affineMatrix, nyopWarpAffineMode warpAffineMode,
                                nyopPaddingType borderMode, nyopPaddingValues* borderValues,
                                nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopWarpAffine(affineMatrix, warpAffineMode, borderMode, borderValues, inputImageDesc,
                                           inputHandle, outputImageDesc, outputHandle);
    });
}

// Both enumeration values are forwarded as the caller's ints; this wrapper checks neither range.
NYOP_API nyopErr nyopCvtColor(nyopColorCvtCode cvtType, nyopColorSpace cvtColorSpace, nyopImageDesc inputImageDesc,
                              nybaseDataHandle inputHandle, nyopImageDesc outputImageDesc,
                              nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopCvtColor(cvtType, cvtColorSpace, inputImageDesc, inputHandle, outputImageDesc,
                                         outputHandle);
    });
}

// paddingValues and paddingEdges are forwarded as pointers; the wrapper neither reads nor checks
// them.
NYOP_API nyopErr nyopResizeCopyMakeBorder(nyopResizeType resizeType, nyopPaddingType paddingType,
                                          nyopPaddingValues* paddingValues, nyopPaddingEdges* paddingEdges,
                                          nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                          nyopImageDesc outputImageDesc, nybaseDataHandle outputHandle) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopResizeCopyMakeBorder(resizeType, paddingType, paddingValues, paddingEdges,
                                                     inputImageDesc, inputHandle, outputImageDesc, outputHandle);
    });
}

// cropRects and outputHandles each hold cropNum entries, one output handle per rectangle; the
// single outputImageDesc, passed by value, serves all of them.
NYOP_API nyopErr nyopBatchCropResize(nyopCropRect* cropRects, int cropNum, nyopResizeType resizeType,
                                     nyopImageDesc inputImageDesc, nybaseDataHandle inputHandle,
                                     nyopImageDesc outputImageDesc, nybaseDataHandle* outputHandles) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopBatchCropResize(cropRects, cropNum, resizeType, inputImageDesc, inputHandle,
                                                outputImageDesc, outputHandles);
    });
}

// outputImageDesc and outputHandles are parallel arrays of outputCount entries, e.g. outputCount 2
// means two descriptions and two handles; the wrapper forwards the pointers without reading them.
NYOP_API nyopErr nyopScale(nyopResizeType resizeType, int outputCount, nyopImageDesc inputImageDesc,
                           nybaseDataHandle inputHandle, nyopImageDesc* outputImageDesc,
                           nybaseDataHandle* outputHandles) {
    return guarded(__func__, nyopER_OPERATION_FAILED, [&] {
        return nyvex::nyop::nyopScale(resizeType, outputCount, inputImageDesc, inputHandle, outputImageDesc,
                                      outputHandles);
    });
}

}  // extern "C"
