// vdsp_process_info.h - parameter records read by the device DSP kernels.
//
// Every record is copied byte for byte into its own block of device memory.
// Layouts are little-endian with natural alignment and contain no compiler
// padding: where the device format has alignment bytes they are spelled out
// as reserved members. Each record is pinned below with static_assert on its
// size, alignment and field offsets. Enumerations stored in records are
// 32-bit signed unless a narrower field type is named.
//
// The runtime library includes this header as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Pins a device record: exact size, no stricter alignment than natural,
// plain data that may be copied byte for byte.
#define VDSP_RECORD_SIZE(T, size)                                                       \
    static_assert(sizeof(T) == (size), #T " size");                                     \
    static_assert(alignof(T) <= 8, #T " alignment");                                    \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value, \
                  #T " is plain data")
#define VDSP_FIELD_AT(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field " offset")

// ---------------------------------------------------------------------------
// Device kernel ids (the opTypeId of an op instruction).
// ---------------------------------------------------------------------------
enum VDSP_OP_TYPE : int32_t {
    YUV_NV12_RESIZE_2RGB_NORMALIZATION_TENSORIZATION_U8 = 107,
    YUV_NV12_LETTERBOX_2RGB_NORMALIZATION_TENSORIZATION_U8 = 115,
    YUV_NV12_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8 = 116,
    YUV_NV12_CVTCOLOR_RESIZE_CROP_NORMALIZATION_TENSORIZATION_U8 = 117,
    YUV_NV12_CVTCOLOR_LETTERBOX_NORMALIZATION_TENSORIZATION_U8 = 118,
    YUV_NV12_CVTCOLOR_RESIZE_NORMALIZATION_TENSORIZATION_U8 = 119,
    YUV_NV12_CROP_CVTCOLOR_RESIZE_NORMALIZATION_TENSORIZATION_U8 = 121,
    YUV_NV12_SCALE_U8 = 200,
    RGB_RESIZE_CVTCOLOR_CROP_NORMALIZATION_TENSORIZATION_U8 = 300,
    RGB_RESIZE_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8 = 301,
    RGB_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8 = 302,
    RGB_LETTERBOX_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8 = 303,
    RGB_CROP_RESIZE_CVTCOLOR_NORMALIZATION_TENSORIZATION_U8 = 305,
    YUV_NV12_FLIP_U8 = 1100,
    COPY_MEM = 1200,
    TENSOR_COPY = COPY_MEM,
    CVTCOLOR_U8 = 2000,
    LETTERBOX_U8 = 2001,
    BATCH_CROP_RESIZE_U8 = 2002,
    WARPAFFINE_YUV_NV12_U8 = 2003,
    CROP_U8 = 2005,
    RESIZE_U8 = 2006,
    RUN_MODEL = 20000
};
static_assert(sizeof(VDSP_OP_TYPE) == 4, "VDSP_OP_TYPE is 32-bit");

// ---------------------------------------------------------------------------
// Enumerations stored in the records.
// ---------------------------------------------------------------------------

// Interpolation method of a resize stage.
enum RESIZE_TYPE : int32_t {
    NO_RESIZE = 0,
    BILINEAR = 1,
    NEAREST = 2,
    BICUBIC = 3,
    LANCZOS = 4,
    BILINEAR_PILLOW = 5,
    BILINEAR_CV = 6,
    LANCZOS_PILLOW = 7,
    LANCZOS_CV = 8,
    BOX_PILLOW = 9,
    HAMMING_PILLOW = 10,
    BICUBIC_PILLOW = 11,
    RESIZE_BUTT = 12
};

// Colour-conversion codes (stored in 16 bits).
enum ColorCvtCode_enum : int32_t {
    COLOR_YUV2RGB_NV12 = 0,
    COLOR_YUV2BGR_NV12 = 1,
    COLOR_NO_CHANGE = 2,
    COLOR_BGR2RGB = 3,
    COLOR_RGB2BGR = COLOR_BGR2RGB,
    COLOR_BGR2RGB_INTERLEAVE2PLANAR = 4,
    COLOR_RGB2BGR_INTERLEAVE2PLANAR = 5,
    COLOR_BGR2BGR_INTERLEAVE2PLANAR = 6,
    COLOR_RGB2RGB_INTERLEAVE2PLANAR = 7,
    COLOR_YUV2GRAY_NV12 = 8,
    COLOR_BGR2GRAY_INTERLEAVE = 9,
    COLOR_BGR2GRAY_PLANAR = 10,
    COLOR_RGB2GRAY_INTERLEAVE = 11,
    COLOR_RGB2GRAY_PLANAR = 12,
    COLOR_RGB2YUV_NV12_PLANAR = 13,
    COLOR_BGR2YUV_NV12_PLANAR = 14,
    COLOR_CVT_CODE_BUTT = 15
};
typedef uint16_t ColorCvtCodeUint16_t;

// Colour spaces (stored in 16 bits).
enum ColorSpace_enum : int32_t {
    COLOR_SPACE_BT709 = 0,
    COLOR_SPACE_BT601 = 1,
    COLOR_SPACE_BUTT = 2
};
typedef uint16_t ColorSpaceUint16_t;

// Border kinds of a letterbox (stored in 32 bits).
enum EdgePaddingType_enum : int32_t {
    EDGE_PADDING_TYPE_CONSTANT = 0,
    EDGE_PADDING_REPLICATE = 1,
    EDGE_PADDING_TYPE_REFLECT = 2,
    EDGE_PADDING_TYPE_BUTT = 3
};
typedef uint32_t EdgePaddingTypeUint32_t;

// Per-channel normalisation (x a pixel value; mean, std from mean_std_t).
enum NORMALIZATION_TYPE : int32_t {
    NORMALIZATION_NONE = 0,       // none
    EQUAL = 1,                    // x
    MINUSMEAN = 2,                // x - mean
    MINUSMEAN_DIVSTD = 3,         // (x - mean) / std
    DIV255_MINUSMEAN_DIVSTD = 4,  // (x / 255 - mean) / std
    DIV1275_MINUSONE = 5,         // x / 127.5 - 1
    DIV255 = 6,                   // x / 255
    NORMALIZATION_NONE_BUTT = 7
};

// Layout and element type of an output tensor.
enum TENSORIZATION_TYPE : int32_t {
    TENSORIZATION_NONE = 0,
    TENSORIZATION_UINT8 = 1,
    TENSORIZATION_UINT8_INTERLEAVE = 2,
    TENSORIZATION_FP16 = 3,
    TENSORIZATION_FP16_INTERLEAVE = 4,
    TENSORIZATION_FP16_INTERLEAVE_RGB = 5,
    TENSORIZATION_TYPE_BUTT = 6
};

// Input image format; uploaded by itself as a 4-byte format record.
enum ImageFormat_enum : int32_t {
    YUV_NV12 = 0,
    YUV_I420 = 1,
    RGB_PLANAR = 5000,
    BGR_PLANAR = 5001,
    RGB888 = 5002,  // interleaved three-byte pixels
    BGR888 = 5003,  // interleaved three-byte pixels
    IMAGE_FORMAT_BUTT = 5004
};

// Rounding of the quantisation step.
// "RroundMode" (sic): the record's established type name, kept on purpose.
enum RroundMode : int32_t {
    ROUND_MODE_TO_NEAREST = 0,
    ROUND_MODE_TOWARDS_ZERO = 1,
    ROUND_MODE_UPWARD = 2,
    ROUND_MODE_DOWNWARD = 3,
    ROUND_MODE_BUTT = 4
};

static_assert(sizeof(RESIZE_TYPE) == 4 && sizeof(ColorCvtCode_enum) == 4 && sizeof(ColorSpace_enum) == 4 &&
                  sizeof(EdgePaddingType_enum) == 4 && sizeof(NORMALIZATION_TYPE) == 4 &&
                  sizeof(TENSORIZATION_TYPE) == 4 && sizeof(ImageFormat_enum) == 4 && sizeof(RroundMode) == 4,
              "record enumerations are 32-bit");

// ---------------------------------------------------------------------------
// Records of the fused operators (also uploaded by the classic resize and
// resize-with-border operators).
// ---------------------------------------------------------------------------

// Resize stage, and the resize part of a letterbox.
struct image_resize_t {
    int32_t iimage_width;
    int32_t iimage_height;
    int32_t oimage_width;
    int32_t oimage_height;
    uint32_t iimage_width_pitch;
    uint32_t iimage_height_pitch;  // rows per plane
    uint32_t oimage_width_pitch;
    uint32_t oimage_height_pitch;
    RESIZE_TYPE resize_type;
};
VDSP_RECORD_SIZE(image_resize_t, 36);
VDSP_FIELD_AT(image_resize_t, iimage_width, 0);
VDSP_FIELD_AT(image_resize_t, iimage_height, 4);
VDSP_FIELD_AT(image_resize_t, oimage_width, 8);
VDSP_FIELD_AT(image_resize_t, oimage_height, 12);
VDSP_FIELD_AT(image_resize_t, iimage_width_pitch, 16);
VDSP_FIELD_AT(image_resize_t, iimage_height_pitch, 20);
VDSP_FIELD_AT(image_resize_t, oimage_width_pitch, 24);
VDSP_FIELD_AT(image_resize_t, oimage_height_pitch, 28);
VDSP_FIELD_AT(image_resize_t, resize_type, 32);

// Crop stage: window (x, y, width, height) in the stage's input.
struct image_crop_t {
    uint32_t x;
    uint32_t y;
    uint32_t oimage_width;
    uint32_t oimage_height;
    uint32_t oimage_width_pitch;
    uint32_t oimage_height_pitch;
    uint32_t iimage_width;
    uint32_t iimage_height;
    uint32_t iimage_width_pitch;
    uint32_t iimage_height_pitch;
};
VDSP_RECORD_SIZE(image_crop_t, 40);
VDSP_FIELD_AT(image_crop_t, x, 0);
VDSP_FIELD_AT(image_crop_t, y, 4);
VDSP_FIELD_AT(image_crop_t, oimage_width, 8);
VDSP_FIELD_AT(image_crop_t, oimage_height, 12);
VDSP_FIELD_AT(image_crop_t, oimage_width_pitch, 16);
VDSP_FIELD_AT(image_crop_t, oimage_height_pitch, 20);
VDSP_FIELD_AT(image_crop_t, iimage_width, 24);
VDSP_FIELD_AT(image_crop_t, iimage_height, 28);
VDSP_FIELD_AT(image_crop_t, iimage_width_pitch, 32);
VDSP_FIELD_AT(image_crop_t, iimage_height_pitch, 36);

// Input image of an operator without a geometry stage.
struct image_layout_t {
    uint32_t image_width;
    uint32_t image_height;
    uint32_t image_width_pitch;
    uint32_t image_height_pitch;
};
VDSP_RECORD_SIZE(image_layout_t, 16);
VDSP_FIELD_AT(image_layout_t, image_width, 0);
VDSP_FIELD_AT(image_layout_t, image_height, 4);
VDSP_FIELD_AT(image_layout_t, image_width_pitch, 8);
VDSP_FIELD_AT(image_layout_t, image_height_pitch, 12);

// Colour-conversion stage and its destination (intermediate) buffer.
struct image_cvt_color_t {
    ColorCvtCodeUint16_t color_cvt_code;  // a ColorCvtCode_enum value
    ColorSpaceUint16_t color_space;       // a ColorSpace_enum value
    uint32_t dst_image_buf_size;
    uint64_t dst_image_buf_addr;
    uint32_t dst_image_buf_valid_flag;  // 1 when the op supplied the buffer
    uint8_t rsvd_align[4];              // tail alignment bytes, uploaded with the record
};
VDSP_RECORD_SIZE(image_cvt_color_t, 24);
VDSP_FIELD_AT(image_cvt_color_t, color_cvt_code, 0);
VDSP_FIELD_AT(image_cvt_color_t, color_space, 2);
VDSP_FIELD_AT(image_cvt_color_t, dst_image_buf_size, 4);
VDSP_FIELD_AT(image_cvt_color_t, dst_image_buf_addr, 8);
VDSP_FIELD_AT(image_cvt_color_t, dst_image_buf_valid_flag, 16);
VDSP_FIELD_AT(image_cvt_color_t, rsvd_align, 20);

// Border of a letterbox.
struct image_edge_padding_t {
    uint8_t edge_padding_flag;  // 1: borders are added
    uint8_t padding_value_r;
    uint8_t padding_value_g;
    uint8_t padding_value_b;
    uint32_t edge_top;
    uint32_t edge_bottom;
    uint32_t edge_left;
    uint32_t edge_right;
    EdgePaddingTypeUint32_t edge_padding_type;  // an EdgePaddingType_enum value
};
VDSP_RECORD_SIZE(image_edge_padding_t, 24);
VDSP_FIELD_AT(image_edge_padding_t, edge_padding_flag, 0);
VDSP_FIELD_AT(image_edge_padding_t, padding_value_r, 1);
VDSP_FIELD_AT(image_edge_padding_t, padding_value_g, 2);
VDSP_FIELD_AT(image_edge_padding_t, padding_value_b, 3);
VDSP_FIELD_AT(image_edge_padding_t, edge_top, 4);
VDSP_FIELD_AT(image_edge_padding_t, edge_bottom, 8);
VDSP_FIELD_AT(image_edge_padding_t, edge_left, 12);
VDSP_FIELD_AT(image_edge_padding_t, edge_right, 16);
VDSP_FIELD_AT(image_edge_padding_t, edge_padding_type, 20);

struct normalization_t {
    NORMALIZATION_TYPE norma_type;
};
VDSP_RECORD_SIZE(normalization_t, 4);
VDSP_FIELD_AT(normalization_t, norma_type, 0);

// Per-channel mean and standard deviation, binary16 bits (float2half).
struct mean_std_t {
    uint16_t meanr;
    uint16_t meang;
    uint16_t meanb;
    uint16_t stdr;
    uint16_t stdg;
    uint16_t stdb;
};
VDSP_RECORD_SIZE(mean_std_t, 12);
VDSP_FIELD_AT(mean_std_t, meanr, 0);
VDSP_FIELD_AT(mean_std_t, meang, 2);
VDSP_FIELD_AT(mean_std_t, meanb, 4);
VDSP_FIELD_AT(mean_std_t, stdr, 6);
VDSP_FIELD_AT(mean_std_t, stdg, 8);
VDSP_FIELD_AT(mean_std_t, stdb, 10);

// Per-channel scale factors, binary16 bits.
struct scalefactor_f16_u8_t {
    uint16_t scaler;
    uint16_t scaleg;
    uint16_t scaleb;
};
VDSP_RECORD_SIZE(scalefactor_f16_u8_t, 6);
VDSP_FIELD_AT(scalefactor_f16_u8_t, scaler, 0);
VDSP_FIELD_AT(scalefactor_f16_u8_t, scaleg, 2);
VDSP_FIELD_AT(scalefactor_f16_u8_t, scaleb, 4);

struct tensorization_t {
    TENSORIZATION_TYPE tensor_type;
};
VDSP_RECORD_SIZE(tensorization_t, 4);
VDSP_FIELD_AT(tensorization_t, tensor_type, 0);

// The format record of the RGB fused operators is an ImageFormat_enum
// uploaded by itself (4 bytes).
static_assert(sizeof(ImageFormat_enum) == 4, "format record is 4 bytes");

// ---------------------------------------------------------------------------
// Quantisation record of the copy-memory step.
// ---------------------------------------------------------------------------
struct quant_config_t {
    uint8_t quant_enable;
    uint8_t round_mode;  // a RroundMode value
    int16_t rsvd;
    float quant_scale;
    int16_t quant_min;
    int16_t quant_max;
};
VDSP_RECORD_SIZE(quant_config_t, 12);
VDSP_FIELD_AT(quant_config_t, quant_enable, 0);
VDSP_FIELD_AT(quant_config_t, round_mode, 1);
VDSP_FIELD_AT(quant_config_t, rsvd, 2);
VDSP_FIELD_AT(quant_config_t, quant_scale, 4);
VDSP_FIELD_AT(quant_config_t, quant_min, 8);
VDSP_FIELD_AT(quant_config_t, quant_max, 10);

// ===========================================================================
// classic operator records
//
// Records of the classic image operators go below this line. VDSP_OP_TYPE
// above already lists every kernel id; pin each record with
// VDSP_RECORD_SIZE and VDSP_FIELD_AT.
// ===========================================================================

// Device tile format of the crop and batch crop-resize kernels.
enum img_format_t : int32_t {
    _XI_TILE_YUV_NV12_TYPE_ = 0,
    _XI_TILE_YUV_I420_TYPE_ = 1,
    _XI_TILE_RGB888_TYPE_ = 2,      // interleaved three-channel
    _XI_TILE_RGB_PLANER_TYPE_ = 3   // planar three-channel
};

// Interpolation filter of the batch crop-resize kernel.
enum img_interpolate_method_t : int32_t {
    PILLOW_FILTER_BOX = 0x1000,
    PILLOW_FILTER_BILINEAR = 0x1001,
    PILLOW_FILTER_BICUBIC = 0x1002,
    PILLOW_FILTER_LANCZOS = 0x1003,
    CV_FILTER_BILINEAR = 0x2000,
    CV_FILTER_LANCZOS = 0x2001
};
static_assert(sizeof(img_format_t) == 4 && sizeof(img_interpolate_method_t) == 4,
              "classic record enumerations are 32-bit");

// Geometry of one image: rows, pixels per row, and both as allocated.
struct image_shape_layout_t {
    int32_t height;
    int32_t width;
    int32_t h_pitch;
    int32_t w_pitch;
};
VDSP_RECORD_SIZE(image_shape_layout_t, 16);
VDSP_FIELD_AT(image_shape_layout_t, height, 0);
VDSP_FIELD_AT(image_shape_layout_t, width, 4);
VDSP_FIELD_AT(image_shape_layout_t, h_pitch, 8);
VDSP_FIELD_AT(image_shape_layout_t, w_pitch, 12);

// The same geometry as the NV12 kernels name it.
struct yuv_nv12_shape_t {
    int32_t height;
    int32_t width;
    int32_t h_pitch;
    int32_t w_pitch;
};
VDSP_RECORD_SIZE(yuv_nv12_shape_t, 16);
VDSP_FIELD_AT(yuv_nv12_shape_t, height, 0);
VDSP_FIELD_AT(yuv_nv12_shape_t, width, 4);
VDSP_FIELD_AT(yuv_nv12_shape_t, h_pitch, 8);
VDSP_FIELD_AT(yuv_nv12_shape_t, w_pitch, 12);

// Crop (CROP_U8): the output is the window (x, y, output width, output height).
struct crop_para_t {
    img_format_t img_type;
    image_shape_layout_t iimage_shape;
    image_shape_layout_t oimage_shape;
    int32_t x;
    int32_t y;
};
VDSP_RECORD_SIZE(crop_para_t, 44);
VDSP_FIELD_AT(crop_para_t, img_type, 0);
VDSP_FIELD_AT(crop_para_t, iimage_shape, 4);
VDSP_FIELD_AT(crop_para_t, oimage_shape, 20);
VDSP_FIELD_AT(crop_para_t, x, 36);
VDSP_FIELD_AT(crop_para_t, y, 40);

// Colour conversion (CVTCOLOR_U8).
struct cvt_color_t {
    int32_t iimage_width;
    int32_t iimage_height;
    int32_t oimage_width;
    int32_t oimage_height;
    uint32_t iimage_width_pitch;
    uint32_t iimage_height_pitch;
    uint32_t oimage_width_pitch;
    uint32_t oimage_height_pitch;
    ColorCvtCode_enum cvt_type;
    ColorSpaceUint16_t color_space;  // a ColorSpace_enum value
    uint16_t rsvd;
};
VDSP_RECORD_SIZE(cvt_color_t, 40);
VDSP_FIELD_AT(cvt_color_t, iimage_width, 0);
VDSP_FIELD_AT(cvt_color_t, iimage_height, 4);
VDSP_FIELD_AT(cvt_color_t, oimage_width, 8);
VDSP_FIELD_AT(cvt_color_t, oimage_height, 12);
VDSP_FIELD_AT(cvt_color_t, iimage_width_pitch, 16);
VDSP_FIELD_AT(cvt_color_t, iimage_height_pitch, 20);
VDSP_FIELD_AT(cvt_color_t, oimage_width_pitch, 24);
VDSP_FIELD_AT(cvt_color_t, oimage_height_pitch, 28);
VDSP_FIELD_AT(cvt_color_t, cvt_type, 32);
VDSP_FIELD_AT(cvt_color_t, color_space, 36);
VDSP_FIELD_AT(cvt_color_t, rsvd, 38);

// NV12 flip (YUV_NV12_FLIP_U8); direction is a nyopFlipType value.
struct yuv_nv12_flip_t {
    yuv_nv12_shape_t iimage_shape;
    yuv_nv12_shape_t oimage_shape;
    int32_t direction;
};
VDSP_RECORD_SIZE(yuv_nv12_flip_t, 36);
VDSP_FIELD_AT(yuv_nv12_flip_t, iimage_shape, 0);
VDSP_FIELD_AT(yuv_nv12_flip_t, oimage_shape, 16);
VDSP_FIELD_AT(yuv_nv12_flip_t, direction, 32);

// NV12 scale into up to 16 outputs (YUV_NV12_SCALE_U8).
#define IMAGE_SCALE_MAX_OUTPUTS 16
struct image_scale_t {
    yuv_nv12_shape_t iimage_shape;
    int32_t oimage_cnt;
    uint32_t resize_type;  // a RESIZE_TYPE value
    yuv_nv12_shape_t oimage_shape[IMAGE_SCALE_MAX_OUTPUTS];
};
VDSP_RECORD_SIZE(image_scale_t, 280);
VDSP_FIELD_AT(image_scale_t, iimage_shape, 0);
VDSP_FIELD_AT(image_scale_t, oimage_cnt, 16);
VDSP_FIELD_AT(image_scale_t, resize_type, 20);
VDSP_FIELD_AT(image_scale_t, oimage_shape, 24);

// Batch crop-resize (BATCH_CROP_RESIZE_U8): block 0; one rect_t block per rectangle follows.
#define BATCH_CROP_RESIZE_MAX_RECTS 256
struct batch_crop_resize_para_t {
    img_format_t img_type;
    img_interpolate_method_t method;
    image_shape_layout_t iimage_shape;
    image_shape_layout_t oimage_shape;
    uint32_t rect_num;
};
VDSP_RECORD_SIZE(batch_crop_resize_para_t, 44);
VDSP_FIELD_AT(batch_crop_resize_para_t, img_type, 0);
VDSP_FIELD_AT(batch_crop_resize_para_t, method, 4);
VDSP_FIELD_AT(batch_crop_resize_para_t, iimage_shape, 8);
VDSP_FIELD_AT(batch_crop_resize_para_t, oimage_shape, 24);
VDSP_FIELD_AT(batch_crop_resize_para_t, rect_num, 40);

struct rect_t {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};
VDSP_RECORD_SIZE(rect_t, 16);
VDSP_FIELD_AT(rect_t, x, 0);
VDSP_FIELD_AT(rect_t, y, 4);
VDSP_FIELD_AT(rect_t, width, 8);
VDSP_FIELD_AT(rect_t, height, 12);

// NV12 warp-affine (WARPAFFINE_YUV_NV12_U8).
struct image_warpaffine_para_t {
    yuv_nv12_shape_t iimage_shape;
    yuv_nv12_shape_t oimage_shape;
    double M[6];             // affine coefficients, passed through untouched
    int32_t flags;           // interpolation mode
    int32_t borderMode;      // border treatment
    int32_t borderValue[3];  // per channel, 0 to 255
    uint8_t rsvd_align[4];   // tail alignment bytes, uploaded with the record
};
VDSP_RECORD_SIZE(image_warpaffine_para_t, 104);
VDSP_FIELD_AT(image_warpaffine_para_t, iimage_shape, 0);
VDSP_FIELD_AT(image_warpaffine_para_t, oimage_shape, 16);
VDSP_FIELD_AT(image_warpaffine_para_t, M, 32);
VDSP_FIELD_AT(image_warpaffine_para_t, flags, 80);
VDSP_FIELD_AT(image_warpaffine_para_t, borderMode, 84);
VDSP_FIELD_AT(image_warpaffine_para_t, borderValue, 88);
VDSP_FIELD_AT(image_warpaffine_para_t, rsvd_align, 100);
