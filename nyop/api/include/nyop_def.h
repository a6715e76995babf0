/*
 * nyop_def.h - public types and enumerations of the op library (libnyop).
 *
 * Plain C: a C program may include this header. The one declaration that
 * needs C++ (a record passed by reference) is visible to C++ callers only.
 */
#ifndef NYOP_DEF_H
#define NYOP_DEF_H

#include <stddef.h>
#include <stdint.h>

#include "nybase.h"

/* Marks the functions the library exports. */
#if defined(__GNUC__)
#define NYOP_API __attribute__((visibility("default")))
#else
#define NYOP_API
#endif

/* Under C++ every enumeration below has the underlying type int: the type
 * and size a C caller passes, so any int a C caller hands over (an
 * out-of-range value included) is a value of the enumeration that the
 * library can refuse. Nothing changes for C callers. */
#ifdef __cplusplus
#define NYOP_ENUM_INT : int
#else
#define NYOP_ENUM_INT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */
typedef uint32_t nyopErr;

enum NYOP_ENUM_INT {
    nyopER_SUCCESS = 0,
    nyopER_BASE = 200000,             /* the base of the op library's codes, never returned */
    nyopER_FREE_DEVICE_MEMORY = 200002, /* device memory of a run could not be freed */
    nyopER_INVALID_PARAM = 200003,    /* a null pointer, unknown name, wrong type or refused value */
    nyopER_DEVICE_MISMATCH = 200004,  /* the customized ops were loaded on another device */
    nyopER_OP_NOT_CONFIGURED = 200005, /* a required attribute of the op is not set */
    nyopER_CREATE_OP = 200009,        /* no op of that type or customized-op name could be made */
    nyopER_UPLOAD = 200010,           /* the op's records could not be written to device memory */
    nyopER_LOAD_ELF = 200011,         /* the customized-op ELF file could not be loaded */
    nyopER_OPERATION_FAILED = 200012  /* the device run or another step of the call failed */
};

/* ---- handles ---- */
/* An op handle: a box around one op object, made by nyopCreateOp and
 * released by nyopDestroyOp. */
typedef struct nyopOp nyopOp;
/* A loaded set of customized device operators. */
#ifdef __cplusplus
class nyopCustomizedOpInfo;
#else
typedef struct nyopCustomizedOpInfo nyopCustomizedOpInfo;
#endif

/* ---- op types (factory keys) ----
 * Keys 1 (graph input op) and 2 (run-model op) are registered as well but
 * have no enumerator; nyopOP_FUSION_OP_MAX_NUM is a bound, not an op. */
typedef enum nyopOpType NYOP_ENUM_INT {
    nyopOP_MEM_COPY_OP = 10,
    nyopOP_CUSTOMIZED_OP = 20,
    nyopOP_RESIZE = 21,
    nyopOP_CROP = 22,
    nyopOP_CVT_COLOR = 23,
    nyopOP_BATCH_CROP_RESIZE = 24,
    nyopOP_WARP_AFFINE = 25,
    nyopOP_FLIP = 26,
    nyopOP_SCALE = 27,
    nyopOP_COPY_MAKE_BOARDER = 28, /* "BOARDER" (sic): the published name, kept on purpose */
    nyopOP_FUSION_OP_YUV_NV12_RESIZE_2RGB_NORM_TENSOR = 100,
    nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR = 101,
    nyopOP_FUSION_OP_YUV_NV12_RESIZE_CVTCOLOR_CROP_NORM_TENSOR = 102,
    nyopOP_FUSION_OP_YUV_NV12_CROP_CVTCOLOR_RESIZE_NORM_TENSOR = 103,
    nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_CROP_NORM_TENSOR = 104,
    nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_LETTERBOX_NORM_TENSOR = 105,
    nyopOP_FUSION_OP_YUV_NV12_LETTERBOX_2RGB_NORM_TENSOR = 106,
    nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR = 107,
    nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_NORM_TENSOR = 108,
    nyopOP_FUSION_OP_RGB_RESIZE_CVTCOLOR_CROP_NORM_TENSOR = 109,
    nyopOP_FUSION_OP_RGB_CROP_RESIZE_CVTCOLOR_NORM_TENSOR = 110,
    nyopOP_FUSION_OP_RGB_LETTERBOX_CVTCOLOR_NORM_TENSOR = 111,
    nyopOP_FUSION_OP_MAX_NUM = 255
} nyopOpType;

/* ---- attribute value types and shapes ---- */
typedef enum nyopDataType NYOP_ENUM_INT {
    nyopDT_INT = 1,
    nyopDT_UINT_8 = 2,
    nyopDT_UINT_16 = 3,
    nyopDT_UINT_32 = 4,
    nyopDT_UINT_64 = 5,
    nyopDT_FLOAT = 6,
    nyopDT_FLOAT_16 = 7,
    nyopDT_DOUBLE = 8
} nyopDataType;

typedef enum nyopParamType NYOP_ENUM_INT {
    nyopPARAM_ELEMENT = 1,
    nyopPARAM_ARRAY = 2,
    nyopPARAM_TENSOR = 3
} nyopParamType;

/* ---- image formats, interpolation, colour conversion ---- */
typedef enum nyopImageType NYOP_ENUM_INT {
    nyopIMG_YUV_NV12 = 0,
    nyopIMG_YUV_I420 = 1,
    nyopIMG_RGB_PLANAR = 5000,
    nyopIMG_BGR_PLANAR = 5001,
    nyopIMG_RGB888 = 5002,
    nyopIMG_BGR888 = 5003,
    nyopIMG_GRAY = 5004,
    nyopIMG_FORMAT_BUTT = 5005
} nyopImageType;

typedef enum nyopResizeType NYOP_ENUM_INT {
    nyopRESIZE_NO_RESIZE = 0,
    nyopRESIZE_BILINEAR = 1,
    nyopRESIZE_NEAREST = 2,
    nyopRESIZE_BICUBIC = 3,
    nyopRESIZE_LANCOZ = 4, /* "LANCOZ" (sic): the published name, kept on purpose */
    nyopRESIZE_BILINEAR_PILLOW = 5,
    nyopRESIZE_BILINEAR_CV = 6,
    nyopRESIZE_LANCZOS_PILLOW = 7,
    nyopRESIZE_LANCZOS_CV = 8,
    nyopRESIZE_BOX_PILLOW = 9,
    nyopRESIZE_HAMMING_PILLOW = 10,
    nyopRESIZE_BICUBIC_PILLOW = 11,
    nyopRESIZE_BUTT = 12
} nyopResizeType;

typedef enum nyopColorCvtCode NYOP_ENUM_INT {
    nyopCOLOR_YUV2RGB_NV12 = 0,
    nyopCOLOR_YUV2BGR_NV12 = 1,
    nyopCOLOR_NO_CHANGE = 2,
    nyopCOLOR_BGR2RGB = 3,
    nyopCOLOR_RGB2BGR = 3,
    nyopCOLOR_BGR2RGB_INTERLEAVE2PLANAR = 4,
    nyopCOLOR_RGB2BGR_INTERLEAVE2PLANAR = 5,
    nyopCOLOR_BGR2BGR_INTERLEAVE2PLANAR = 6,
    nyopCOLOR_RGB2RGB_INTERLEAVE2PLANAR = 7,
    nyopCOLOR_YUV2GRAY_NV12 = 8,
    nyopCOLOR_BGR2GRAY_INTERLEAVE = 9,
    nyopCOLOR_BGR2GRAY_PLANAR = 10,
    nyopCOLOR_RGB2GRAY_INTERLEAVE = 11,
    nyopCOLOR_RGB2GRAY_PLANAR = 12,
    nyopCOLOR_RGB2YUV_NV12_PLANAR = 13,
    nyopCOLOR_BGR2YUV_NV12_PLANAR = 14,
    nyopCOLOR_CVT_CODE_BUTT = 15
} nyopColorCvtCode;

typedef enum nyopColorSpace NYOP_ENUM_INT {
    nyopCOLOR_SPACE_BT709 = 0,
    nyopCOLOR_SPACE_BT601 = 1,
    nyopCOLOR_SPACE_BUTT = 2
} nyopColorSpace;

typedef enum nyopFlipType NYOP_ENUM_INT {
    nyopFLIP_X_AXIS = 0,
    nyopFLIP_Y_AXIS = 1,
    nyopFLIP_BOTH_AXES = 2
} nyopFlipType;

typedef enum nyopPaddingType NYOP_ENUM_INT {
    nyopEDGE_PADDING_TYPE_CONSTANT = 0,
    nyopEDGE_PADDING_REPLICATE = 1,
    nyopEDGE_PADDING_TYPE_REFLECT = 2,
    nyopEDGE_PADDING_TYPE_BUTT = 3
} nyopPaddingType;

typedef enum nyopWarpAffineMode NYOP_ENUM_INT {
    nyopWARP_AFFINE_MODE_NEAREST = 0,
    nyopWARP_AFFINE_MODE_BILINEAR = 1,
    nyopWARP_AFFINE_MODE_BUTT = 2
} nyopWarpAffineMode;

/* What a fused operator does to each pixel value x before it writes the
 * tensor (the values of its "norma_type" attribute); mean and std are the
 * op's "mean0".."mean2" and "std0".."std2". */
typedef enum nyopNormType NYOP_ENUM_INT {
    nyopNORM_NORMALIZATION_NONE = 0,       /* x */
    nyopNORM_EQUAL = 1,                    /* x */
    nyopNORM_MINUSMEAN = 2,                /* x - mean */
    nyopNORM_MINUSMEAN_DIVSTD = 3,         /* (x - mean) / std */
    nyopNORM_DIV255_MINUSMEAN_DIVSTD = 4,  /* (x / 255 - mean) / std */
    nyopNORM_DIV1275_MINUSONE = 5,         /* x / 127.5 - 1 */
    nyopNORM_DIV255 = 6,                   /* x / 255 */
    nyopNORM_NORMALIZATION_NONE_BUTT = 7
} nyopNormType;

/* Layout and element type of a fused operator's output tensor (the values of
 * its "tensor_type0" attribute). */
typedef enum nyopTensorizationType NYOP_ENUM_INT {
    nyopTENSORIZATION_NONE = 0,
    nyopTENSORIZATION_UINT8 = 1,
    nyopTENSORIZATION_UINT8_INTERLEAVE = 2,
    nyopTENSORIZATION_FP16 = 3,
    nyopTENSORIZATION_FP16_INTERLEAVE = 4,
    nyopTENSORIZATION_FP16_INTERLEAVE_RGB = 5,
    nyopTENSORIZATION_TYPE_BUTT = 6
} nyopTensorizationType;

/* ---- records of the one-shot calls ---- */
typedef struct nyopImageDesc {
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t imageWidthPitch;
    int32_t imageHeightPitch;
    nyopImageType imageFormat;
} nyopImageDesc;

typedef struct cropRect {
    int32_t start_x;
    int32_t start_y;
    int32_t width;
    int32_t height;
} cropRect, nyopCropRect;

typedef struct nyopPaddingValues {
    uint8_t value[3];
} nyopPaddingValues;

typedef struct nyopPaddingEdges {
    uint32_t edgeTop;
    uint32_t edgeBottom;
    uint32_t edgeLeft;
    uint32_t edgeRight;
} nyopPaddingEdges;

typedef struct nyopAffineMatrix {
    double matrix[6];
} nyopAffineMatrix;

/* ---- customized operators ---- */
/* Capacity in bytes of the caller's buffer for nyopGetCustomizedOpName. */
#define OPNAME_MAX_LEN 256

/* Callbacks of a customized op; each is called with the op's name. */
typedef uint32_t (*getOpInOutCount)(const char* opName);
typedef nybaseShape* (*getOpInOutShape)(const char* opName, uint32_t index);
typedef uint32_t (*getOpInOutSize)(const char* opName, uint32_t index);

typedef struct CustomizedOpCallback {
    getOpInOutCount getInputCount;
    getOpInOutShape getInputShape;
    getOpInOutCount getOutputCount;
    getOpInOutShape getOutputShape;
    getOpInOutSize getInputSize;
    getOpInOutSize getOutputSize;
    int isRunModelInput;
    int isDynamicInputShape;
} CustomizedOpCallback;

#ifdef __cplusplus
}  /* extern "C" */

/* Takes its record by reference, so it is visible to C++ callers only. */
extern "C" NYOP_API nyopErr nyopSetCustomizedOpCfgCallback(nyopOp* op, const CustomizedOpCallback& opCfgCallback);
#endif

#endif /* NYOP_DEF_H */
