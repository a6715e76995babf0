// nyop_types.cpp - nyop enumerations, records, constants and getVersion.
#include "nyop_types.h"

#include <cstring>

#include "defines.h"

namespace nystream {

namespace {

// Members of the Python enumeration E, from (name, number) rows.
template <class E>
py::enum_<E> defineNyopEnum(py::module_& m, const char* name,
                            std::initializer_list<std::pair<const char*, int32_t>> rows) {
    py::enum_<E> e(m, name);
    for (const auto& row : rows) e.value(row.first, static_cast<E>(row.second));
    return e;
}

void defineEnums(py::module_& m) {
    defineNyopEnum<NyopImageType>(m, "imageType",
                                  {{"nyopIMG_YUV_NV12", 0},
                                   {"nyopIMG_YUV_I420", 1},
                                   {"nyopIMG_RGB_PLANAR", 5000},
                                   {"nyopIMG_RGB888", 5002},
                                   {"nyopIMG_BGR888", 5003},
                                   {"nyopIMG_GRAY", 5004},
                                   {"nyopIMG_FORMAT_BUTT", 5005}});
    defineNyopEnum<NyopOpType>(m, "opType",
                               {{"nyopOP_MEM_COPY_OP", 10},
                                {"nyopOP_CUSTOMIZED_OP", 20},
                                {"nyopOP_RESIZE", 21},
                                {"nyopOP_CROP", 22},
                                {"nyopOP_CVT_COLOR", 23},
                                {"nyopOP_BATCH_CROP_RESIZE", 24},
                                {"nyopOP_WARP_AFFINE", 25},
                                {"nyopOP_FLIP", 26},
                                {"nyopOP_SCALE", 27},
                                {"nyopOP_COPY_MAKE_BORDER", 28},
                                {"nyopOP_FUSION_OP_YUV_NV12_RESIZE_2RGB_NORM_TENSOR", 100},
                                {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR", 101},
                                {"nyopOP_FUSION_OP_YUV_NV12_RESIZE_CVTCOLOR_CROP_NORM_TENSOR", 102},
                                {"nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR", 103},
                                {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_CROP_NORM_TENSOR", 104},
                                {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_LETTERBOX_NORM_TENSOR", 105},
                                {"nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR", 106},
                                {"nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR", 107},
                                {"nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_NORM_TENSOR", 108},
                                {"nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_CROP_NORM_TENSOR", 109},
                                {"nyopOP_FUSION_OP_RGB_CROP_RESIZE_CVTCOLOR_NORM_TENSOR", 110},
                                {"nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR", 111},
                                {"nyopOP_FUSION_OP_MAX_NUM", 255}});
    defineNyopEnum<NyopResizeType>(m, "resizeType",
                                   {{"nyopRESIZE_NO_RESIZE", 0},
                                    {"nyopRESIZE_BILINEAR", 1},
                                    {"nyopRESIZE_NEAREST", 2},
                                    {"nyopRESIZE_BICUBIC", 3},
                                    {"nyopRESIZE_LANCZOS", 4},
                                    {"nyopRESIZE_BILINEAR_PILLOW", 5},
                                    {"nyopRESIZE_BILINEAR_CV", 6},
                                    {"nyopRESIZE_LANCZOS_PILLOW", 7},
                                    {"nyopRESIZE_LANCZOS_CV", 8},
                                    {"nyopRESIZE_BOX_PILLOW", 9},
                                    {"nyopRESIZE_HAMMING_PILLOW", 10},
                                    {"nyopRESIZE_BICUBIC_PILLOW", 11},
                                    {"nyopRESIZE_NEAREST_CV", 12},
                                    {"nyopRESIZE_BUTT", 13}});
    defineNyopEnum<NyopColorCvtCode>(m, "colorCvtCode",
                                     {{"nyopCOLOR_YUV2RGB_NV12", 0},
                                      {"nyopCOLOR_YUV2BGR_NV12", 1},
                                      {"nyopCOLOR_NO_CHANGE", 2},
                                      {"nyopCOLOR_BGR2RGB", 3},
                                      {"nyopCOLOR_RGB2BGR", 3},
                                      {"nyopCOLOR_BGR2RGB_INTERLEAVE2PLANAR", 4},
                                      {"nyopCOLOR_RGB2BGR_INTERLEAVE2PLANAR", 5},
                                      {"nyopCOLOR_BGR2BGR_INTERLEAVE2PLANAR", 6},
                                      {"nyopCOLOR_RGB2RGB_INTERLEAVE2PLANAR", 7},
                                      {"nyopCOLOR_YUV2GRAY_NV12", 8},
                                      {"nyopCOLOR_BGR2GRAY_INTERLEAVE", 9},
                                      {"nyopCOLOR_BGR2GRAY_PLANAR", 10},
                                      {"nyopCOLOR_RGB2GRAY_INTERLEAVE", 11},
                                      {"nyopCOLOR_RGB2GRAY_PLANAR", 12},
                                      {"nyopCOLOR_RGB2YUV_NV12_PLANAR", 13},
                                      {"nyopCOLOR_BGR2YUV_NV12_PLANAR", 14},
                                      {"nyopCOLOR_CVT_CODE_BUTT", 15}});
    defineNyopEnum<NyopColorSpace>(
        m, "colorSpace", {{"nyopCOLOR_SPACE_BT709", 0}, {"nyopCOLOR_SPACE_BT601", 1}, {"nyopCOLOR_SPACE_BUTT", 2}});
    defineNyopEnum<NyopFlipType>(m, "flipType",
                                 {{"nyopFLIP_X_AXIS", 0}, {"nyopFLIP_Y_AXIS", 1}, {"nyopFLIP_BOTH_AXES", 2}});
    defineNyopEnum<NyopPaddingType>(m, "paddingType",
                                    {{"nyopEDGE_PADDING_TYPE_CONSTANT", 0},
                                     {"nyopEDGE_PADDING_REPLICATE", 1},
                                     {"nyopEDGE_PADDING_TYPE_REFLECT", 2},
                                     {"nyopEDGE_PADDING_TYPE_BUTT", 3}});
    defineNyopEnum<NyopWarpAffineMode>(
        m, "warpAffineMode",
        {{"nyopWARP_AFFINE_MODE_NEAREST", 0}, {"nyopWARP_AFFINE_MODE_BILINEAR", 1}, {"nyopWARP_AFFINE_MODE_BUTT", 17}});
    defineNyopEnum<NyopDataType>(m, "dataType",
                                 {{"nyopDT_INT", 1},
                                  {"nyopDT_UINT_8", 2},
                                  {"nyopDT_UINT_16", 3},
                                  {"nyopDT_UINT_32", 4},
                                  {"nyopDT_UINT_64", 5},
                                  {"nyopDT_FLOAT", 6},
                                  {"nyopDT_FLOAT_16", 7},
                                  {"nyopDT_DOUBLE", 8}});
    defineNyopEnum<NyopParamType>(m, "paramType",
                                  {{"nyopPARAM_ELEMENT", 1}, {"nyopPARAM_ARRAY", 2}, {"nyopPARAM_TENSOR", 3}});
    defineNyopEnum<NyopNormType>(m, "normType",
                                 {{"nyopNORM_NORMALIZATION_NONE", 0},
                                  {"nyopNORM_EQUAL", 1},
                                  {"nyopNORM_MINUSMEAN", 2},
                                  {"nyopNORM_MINUSMEAN_DIVSTD", 3},
                                  {"nyopNORM_DIV255_MINUSMEAN_DIVSTD", 4},
                                  {"nyopNORM_DIV1275_MINUSONE", 5},
                                  {"nyopNORM_DIV255", 6},
                                  {"nyopNORM_NORMALIZATION_NONE_BUTT", 7}});
    defineNyopEnum<NyopTensorizationType>(m, "tensorizationType",
                                          {{"nyopTENSORIZATION_NONE", 0},
                                           {"nyopTENSORIZATION_UINT8", 1},
                                           {"nyopTENSORIZATION_UINT8_INTERLEAVE", 2},
                                           {"nyopTENSORIZATION_FP16", 3},
                                           {"nyopTENSORIZATION_FP16_INTERLEAVE", 4},
                                           {"nyopTENSORIZATION_FP16_INTERLEAVE_RGB", 5},
                                           {"nyopTENSORIZATION_TYPE_BUTT", 6}});
}

void defineRecords(py::module_& m) {
    static_assert(sizeof(nyopImageDesc) == 20, "nyopImageDesc is 20 bytes");
    static_assert(sizeof(nyopCropRect) == 16, "cropRect is 16 bytes");
    static_assert(sizeof(nyopPaddingEdges) == 16, "nyopPaddingEdges is 16 bytes");

    // The format field holds the library's 32-bit enumeration; it is copied
    // as bytes so that any value of the Python enumeration fits.
    py::class_<nyopImageDesc>(m, "imageDesc")
        .def(py::init([]() { return nyopImageDesc{}; }))
        .def_readwrite("width", &nyopImageDesc::imageWidth)
        .def_readwrite("height", &nyopImageDesc::imageHeight)
        .def_readwrite("widthPitch", &nyopImageDesc::imageWidthPitch)
        .def_readwrite("heightPitch", &nyopImageDesc::imageHeightPitch)
        .def_property(
            "format",
            [](const nyopImageDesc& d) {
                int32_t v = 0;
                std::memcpy(&v, &d.imageFormat, sizeof v);
                return static_cast<NyopImageType>(v);
            },
            [](nyopImageDesc& d, NyopImageType t) {
                const int32_t v = static_cast<int32_t>(t);
                std::memcpy(&d.imageFormat, &v, sizeof v);
            });

    py::class_<nyopCropRect>(m, "cropRect")
        .def(py::init([]() { return nyopCropRect{}; }))
        .def_readwrite("start_x", &nyopCropRect::start_x)
        .def_readwrite("start_y", &nyopCropRect::start_y)
        .def_readwrite("width", &nyopCropRect::width)
        .def_readwrite("height", &nyopCropRect::height);

    py::class_<nyopPaddingEdges>(m, "paddingEdges")
        .def(py::init([]() { return nyopPaddingEdges{}; }))
        .def_readwrite("top", &nyopPaddingEdges::edgeTop)
        .def_readwrite("bottom", &nyopPaddingEdges::edgeBottom)
        .def_readwrite("left", &nyopPaddingEdges::edgeLeft)
        .def_readwrite("right", &nyopPaddingEdges::edgeRight);

    py::class_<nyopPaddingValuesPy>(m, "paddingValuesPy")
        .def(py::init<>())
        .def_readwrite("value", &nyopPaddingValuesPy::value);

    py::class_<nyopAffineMatrixPy>(m, "affineMatrixPy")
        .def(py::init<>())
        .def_readwrite("matrix", &nyopAffineMatrixPy::matrix);
}

void defineConstants(py::module_& m) {
    m.attr("OPNAME_MAX_LEN") = OPNAME_MAX_LEN;
    m.attr("nyopER_SUCCESS") = static_cast<int>(nyopER_SUCCESS);
    m.attr("nyopER_BASE") = static_cast<int>(nyopER_BASE);
}

uint32_t getVersion() {
    const char* text = nullptr;
    uint32_t major = 0, minor = 0, rev = 0, bn = 0;
    nyopGetVersion(&text, &major, &minor, &rev, &bn);
    return bn;
}

template <size_t N, class T>
void copyList(const std::vector<T>& list, T (&record)[N], const char* what) {
    if (list.size() != N) {
        throw py::type_error(formatErrorText("%s should hold %zu values, not %zu.", what, N, list.size()));
    }
    for (size_t i = 0; i < N; ++i) record[i] = list[i];
}

}  // namespace

nyopPaddingValues toRecord(const nyopPaddingValuesPy& values) {
    nyopPaddingValues record{};
    copyList(values.value, record.value, "paddingValuesPy.value");
    return record;
}

nyopAffineMatrix toRecord(const nyopAffineMatrixPy& matrix) {
    nyopAffineMatrix record{};
    copyList(matrix.matrix, record.matrix, "affineMatrixPy.matrix");
    return record;
}

void defineNyopTypes(py::module_& m) {
    defineEnums(m);
    defineRecords(m);
    defineConstants(m);
    m.def("getVersion", &getVersion, "Get the build number of the nyvex preprocess op library.");
}

}  // namespace nystream
