// nyop_types.cpp - nyop enumerations, records, constants and getVersion.
#include "nyop_types.h"

#include <cstring>

#include "defines.h"

namespace nystream {

namespace {

void defineEnums(py::module_& m) {
    {
        using E = NyopImageType;
        defineEnum<E>(m, "imageType",
                      {{"nyopIMG_YUV_NV12", E{0}},
                       {"nyopIMG_YUV_I420", E{1}},
                       {"nyopIMG_RGB_PLANAR", E{5000}},
                       {"nyopIMG_RGB888", E{5002}},
                       {"nyopIMG_BGR888", E{5003}},
                       {"nyopIMG_GRAY", E{5004}},
                       {"nyopIMG_FORMAT_BUTT", E{5005}}});
    }
    {
        using E = NyopOpType;
        defineEnum<E>(m, "opType",
                      {{"nyopOP_MEM_COPY_OP", E{10}},
                       {"nyopOP_CUSTOMIZED_OP", E{20}},
                       {"nyopOP_RESIZE", E{21}},
                       {"nyopOP_CROP", E{22}},
                       {"nyopOP_CVT_COLOR", E{23}},
                       {"nyopOP_BATCH_CROP_RESIZE", E{24}},
                       {"nyopOP_WARP_AFFINE", E{25}},
                       {"nyopOP_FLIP", E{26}},
                       {"nyopOP_SCALE", E{27}},
                       {"nyopOP_COPY_MAKE_BORDER", E{28}},
                       {"nyopOP_FUSION_OP_YUV_NV12_RESIZE_2RGB_NORM_TENSOR", E{100}},
                       {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR", E{101}},
                       {"nyopOP_FUSION_OP_YUV_NV12_RESIZE_CVTCOLOR_CROP_NORM_TENSOR", E{102}},
                       {"nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR", E{103}},
                       {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_CROP_NORM_TENSOR", E{104}},
                       {"nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_LETTERBOX_NORM_TENSOR", E{105}},
                       {"nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR", E{106}},
                       {"nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR", E{107}},
                       {"nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_NORM_TENSOR", E{108}},
                       {"nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_CROP_NORM_TENSOR", E{109}},
                       {"nyopOP_FUSION_OP_RGB_CROP_RESIZE_CVTCOLOR_NORM_TENSOR", E{110}},
                       {"nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR", E{111}},
                       {"nyopOP_FUSION_OP_MAX_NUM", E{255}}});
    }
    {
        using E = NyopResizeType;
        defineEnum<E>(m, "resizeType",
                      {{"nyopRESIZE_NO_RESIZE", E{0}},
                       {"nyopRESIZE_BILINEAR", E{1}},
                       {"nyopRESIZE_NEAREST", E{2}},
                       {"nyopRESIZE_BICUBIC", E{3}},
                       {"nyopRESIZE_LANCZOS", E{4}},
                       {"nyopRESIZE_BILINEAR_PILLOW", E{5}},
                       {"nyopRESIZE_BILINEAR_CV", E{6}},
                       {"nyopRESIZE_LANCZOS_PILLOW", E{7}},
                       {"nyopRESIZE_LANCZOS_CV", E{8}},
                       {"nyopRESIZE_BOX_PILLOW", E{9}},
                       {"nyopRESIZE_HAMMING_PILLOW", E{10}},
                       {"nyopRESIZE_BICUBIC_PILLOW", E{11}},
                       {"nyopRESIZE_NEAREST_CV", E{12}},
                       {"nyopRESIZE_BUTT", E{13}}});
    }
    {
        using E = NyopColorCvtCode;
        defineEnum<E>(m, "colorCvtCode",
                      {{"nyopCOLOR_YUV2RGB_NV12", E{0}},
                       {"nyopCOLOR_YUV2BGR_NV12", E{1}},
                       {"nyopCOLOR_NO_CHANGE", E{2}},
                       {"nyopCOLOR_BGR2RGB", E{3}},
                       {"nyopCOLOR_RGB2BGR", E{3}},
                       {"nyopCOLOR_BGR2RGB_INTERLEAVE2PLANAR", E{4}},
                       {"nyopCOLOR_RGB2BGR_INTERLEAVE2PLANAR", E{5}},
                       {"nyopCOLOR_BGR2BGR_INTERLEAVE2PLANAR", E{6}},
                       {"nyopCOLOR_RGB2RGB_INTERLEAVE2PLANAR", E{7}},
                       {"nyopCOLOR_YUV2GRAY_NV12", E{8}},
                       {"nyopCOLOR_BGR2GRAY_INTERLEAVE", E{9}},
                       {"nyopCOLOR_BGR2GRAY_PLANAR", E{10}},
                       {"nyopCOLOR_RGB2GRAY_INTERLEAVE", E{11}},
                       {"nyopCOLOR_RGB2GRAY_PLANAR", E{12}},
                       {"nyopCOLOR_RGB2YUV_NV12_PLANAR", E{13}},
                       {"nyopCOLOR_BGR2YUV_NV12_PLANAR", E{14}},
                       {"nyopCOLOR_CVT_CODE_BUTT", E{15}}});
    }
    {
        using E = NyopColorSpace;
        defineEnum<E>(
            m, "colorSpace",
            {{"nyopCOLOR_SPACE_BT709", E{0}}, {"nyopCOLOR_SPACE_BT601", E{1}}, {"nyopCOLOR_SPACE_BUTT", E{2}}});
    }
    {
        using E = NyopFlipType;
        defineEnum<E>(m, "flipType",
                      {{"nyopFLIP_X_AXIS", E{0}}, {"nyopFLIP_Y_AXIS", E{1}}, {"nyopFLIP_BOTH_AXES", E{2}}});
    }
    {
        using E = NyopPaddingType;
        defineEnum<E>(m, "paddingType",
                      {{"nyopEDGE_PADDING_TYPE_CONSTANT", E{0}},
                       {"nyopEDGE_PADDING_REPLICATE", E{1}},
                       {"nyopEDGE_PADDING_TYPE_REFLECT", E{2}},
                       {"nyopEDGE_PADDING_TYPE_BUTT", E{3}}});
    }
    {
        using E = NyopWarpAffineMode;
        defineEnum<E>(m, "warpAffineMode",
                      {{"nyopWARP_AFFINE_MODE_NEAREST", E{0}},
                       {"nyopWARP_AFFINE_MODE_BILINEAR", E{1}},
                       {"nyopWARP_AFFINE_MODE_BUTT", E{17}}});
    }
    {
        using E = NyopDataType;
        defineEnum<E>(m, "dataType",
                      {{"nyopDT_INT", E{1}},
                       {"nyopDT_UINT_8", E{2}},
                       {"nyopDT_UINT_16", E{3}},
                       {"nyopDT_UINT_32", E{4}},
                       {"nyopDT_UINT_64", E{5}},
                       {"nyopDT_FLOAT", E{6}},
                       {"nyopDT_FLOAT_16", E{7}},
                       {"nyopDT_DOUBLE", E{8}}});
    }
    {
        using E = NyopParamType;
        defineEnum<E>(m, "paramType",
                      {{"nyopPARAM_ELEMENT", E{1}}, {"nyopPARAM_ARRAY", E{2}}, {"nyopPARAM_TENSOR", E{3}}});
    }
    {
        using E = NyopNormType;
        defineEnum<E>(m, "normType",
                      {{"nyopNORM_NORMALIZATION_NONE", E{0}},
                       {"nyopNORM_EQUAL", E{1}},
                       {"nyopNORM_MINUSMEAN", E{2}},
                       {"nyopNORM_MINUSMEAN_DIVSTD", E{3}},
                       {"nyopNORM_DIV255_MINUSMEAN_DIVSTD", E{4}},
                       {"nyopNORM_DIV1275_MINUSONE", E{5}},
                       {"nyopNORM_DIV255", E{6}},
                       {"nyopNORM_NORMALIZATION_NONE_BUTT", E{7}}});
    }
    {
        using E = NyopTensorizationType;
        defineEnum<E>(m, "tensorizationType",
                      {{"nyopTENSORIZATION_NONE", E{0}},
                       {"nyopTENSORIZATION_UINT8", E{1}},
                       {"nyopTENSORIZATION_UINT8_INTERLEAVE", E{2}},
                       {"nyopTENSORIZATION_FP16", E{3}},
                       {"nyopTENSORIZATION_FP16_INTERLEAVE", E{4}},
                       {"nyopTENSORIZATION_FP16_INTERLEAVE_RGB", E{5}},
                       {"nyopTENSORIZATION_TYPE_BUTT", E{6}}});
    }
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
