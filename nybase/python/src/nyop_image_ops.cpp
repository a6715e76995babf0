// nyop_image_ops.cpp - the one-shot image functions.
#include <vector>

#include "defines.h"
#include "nyop_types.h"

namespace nystream {

namespace {

// List items are taken as In<> so that a None item raises RuntimeError('').
using Descs = std::vector<In<nyopImageDesc>>;
using Rects = std::vector<In<nyopCropRect>>;
using Handles = std::vector<void*>;

// The contiguous C array of a list of records, in list order.
template <class T>
std::vector<T> toArray(const std::vector<In<T>>& items) {
    // The records are copied by value into one contiguous array. reserve sizes the array once, so
    // the library gets a pointer to exactly items.size() records in list order.
    std::vector<T> array;
    array.reserve(items.size());
    for (const In<T>& item : items) array.push_back(item.get());
    return array;
}

// Python passes device buffers as addresses; this casts one to the library's data-handle type
// without checking it.
nybaseDataHandle data(void* handle) { return asHandle<nybaseDataHandle>(handle); }

// The library takes the handle array as nybaseDataHandle*; both are void*.
static_assert(std::is_same_v<nybaseDataHandle, void*>, "data handles are void pointers");

// The image descs are dereferenced and passed to the library by value. The data handles are not
// checked, and the library's status is returned as is.
uint32_t resize(In<NyopResizeType> type, In<nyopImageDesc> inDesc, void* in, In<nyopImageDesc> outDesc, void* out) {
    return nyopResize(toLibrary<nyopResizeType>(type), *inDesc, data(in), *outDesc, data(out));
}

// Unlike the descs, the crop rect is not wrapped in In<>: the pointer to the Python-held record
// goes straight to the library.
uint32_t crop(nyopCropRect* rect, In<nyopImageDesc> inDesc, void* in, In<nyopImageDesc> outDesc, void* out) {
    return nyopCrop(rect, *inDesc, data(in), *outDesc, data(out));
}

uint32_t yuvFlip(In<NyopFlipType> type, In<nyopImageDesc> inDesc, void* in, In<nyopImageDesc> outDesc, void* out) {
    return nyopYuvFlip(toLibrary<nyopFlipType>(type), *inDesc, data(in), *outDesc, data(out));
}

// The matrix and the border values are converted from their Python-side types into library records
// on this stack frame. The pointers to these locals stay valid only for this call.
uint32_t warpAffine(In<nyopAffineMatrixPy> matrix, In<NyopWarpAffineMode> mode, In<NyopPaddingType> borderMode,
                    In<nyopPaddingValuesPy> borderValues, In<nyopImageDesc> inDesc, void* in, In<nyopImageDesc> outDesc,
                    void* out) {
    nyopAffineMatrix matrixRecord = toRecord(*matrix);
    nyopPaddingValues valuesRecord = toRecord(*borderValues);
    return nyopWarpAffine(&matrixRecord, toLibrary<nyopWarpAffineMode>(mode), toLibrary<nyopPaddingType>(borderMode),
                          &valuesRecord, *inDesc, data(in), *outDesc, data(out));
}

// Both the conversion code and the color space are mapped to the library's enums before the call.
uint32_t cvtColor(In<NyopColorCvtCode> code, In<NyopColorSpace> space, In<nyopImageDesc> inDesc, void* in,
                  In<nyopImageDesc> outDesc, void* out) {
    return nyopCvtColor(toLibrary<nyopColorCvtCode>(code), toLibrary<nyopColorSpace>(space), *inDesc, data(in),
                        *outDesc, data(out));
}

// The padding values are converted to a local record, while the edges record is passed by its
// Python-held pointer without conversion.
uint32_t resizeCopyMakeBorder(In<NyopResizeType> type, In<NyopPaddingType> paddingType, In<nyopPaddingValuesPy> values,
                              nyopPaddingEdges* edges, In<nyopImageDesc> inDesc, void* in, In<nyopImageDesc> outDesc,
                              void* out) {
    nyopPaddingValues valuesRecord = toRecord(*values);
    return nyopResizeCopyMakeBorder(toLibrary<nyopResizeType>(type), toLibrary<nyopPaddingType>(paddingType),
                                    &valuesRecord, edges, *inDesc, data(in), *outDesc, data(out));
}

// Each crop rect pairs with one output handle.
uint32_t batchCropResize(Rects rects, In<NyopResizeType> type, In<nyopImageDesc> inDesc, void* in,
                         In<nyopImageDesc> outDesc, Handles outs) {
    std::vector<nyopCropRect> rectArray = toArray(rects);
    // A count mismatch raises TypeError naming both sizes: 3 rects and 2 handles give "... size 3
    // != output handles size 2.".
    if (rectArray.size() != outs.size()) {
        throw py::type_error(
            formatErrorText("nyop batchCropResize error. Crop rects size %zu != output handles size %zu.",
                            rectArray.size(), outs.size()));
    }
    // The count is narrowed to int. outs.data() is a void**, which the static_assert above makes
    // the same type as nybaseDataHandle*.
    return nyopBatchCropResize(rectArray.data(), static_cast<int>(rectArray.size()), toLibrary<nyopResizeType>(type),
                               *inDesc, data(in), *outDesc, outs.data());
}

// One output desc per output handle, in the same order.
uint32_t scale(In<NyopResizeType> type, In<nyopImageDesc> inDesc, void* in, Descs outDescs, Handles outs) {
    std::vector<nyopImageDesc> descArray = toArray(outDescs);
    // A count mismatch raises TypeError; unlike batchCropResize, its text gives no sizes.
    if (descArray.size() != outs.size()) {
        throw py::type_error("nyop scale error. Output imageDescs size != output handles size.");
    }
    // The shared count is passed as an int; the library then reads descArray and outs in parallel.
    return nyopScale(toLibrary<nyopResizeType>(type), static_cast<int>(descArray.size()), *inDesc, data(in),
                     descArray.data(), outs.data());
}

}  // namespace

// Registers the one-shot image functions under the given argument names.
void defineNyopImageOps(py::module_& m) {
    m.def("resize", &resize, "Resize nyvex preprocess op.",
          positional("resizeType", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandle"));
    m.def("crop", &crop, "Crop nyvex preprocess op.",
          positional("cropRect", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandle"));
    m.def("yuvFlip", &yuvFlip, "YuvFlip nyvex preprocess op.",
          positional("flipType", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandle"));
    m.def("warpAffine", &warpAffine, "WarpAffine nyvex preprocess op.",
          positional("affineMatrix", "warpAffineMode", "borderMode", "borderValues", "inputImageDesc", "inputHandle",
                     "outputImageDesc", "outputHandle"));
    m.def("cvtColor", &cvtColor, "cvtColor nyvex preprocess op.",
          positional("cvtType", "cvtColorSpace", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandle"));
    m.def("resizeCopyMakeBorder", &resizeCopyMakeBorder, "ResizeCopyMakeBorder nyvex preprocess op.",
          positional("resizeType", "paddingType", "paddingValues", "paddingEdges", "inputImageDesc", "inputHandle",
                     "outputImageDesc", "outputHandle"));
    m.def("batchCropResize", &batchCropResize, "BatchCropResize nyvex preprocess op.",
          positional("cropRects", "resizeType", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandles"));
    m.def("scale", &scale, "Scale nyvex preprocess op.",
          positional("resizeType", "inputImageDesc", "inputHandle", "outputImageDesc", "outputHandles"));
}

}  // namespace nystream
