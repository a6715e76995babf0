// tensor_copy_cfg.h - the copy kernel's configuration (kernel id 1200): how
// the per-core pieces of each model output are joined into one compact
// tensor of the output's real shape, and the builder that derives it from
// what the model answers about an output.
//
// The records are read by the card byte for byte: little-endian, no padding.
#pragma once

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nybase.h"
#include "vdsp_process_info.h"  // quant_config_t, VDSP_RECORD_SIZE, VDSP_FIELD_AT

// Cores an output can be split over; one piece per core.
constexpr uint32_t kTensorCopyMaxCores = 8;

// One core piece of an output, or the compact output itself.
struct tensor_info_t {
    int32_t shape_real[4];
    int32_t shape_align[4];
    uint64_t tensor_core_addr_offset;  // byte offset of the piece in the model output buffer
};
VDSP_RECORD_SIZE(tensor_info_t, 40);
VDSP_FIELD_AT(tensor_info_t, shape_real, 0);
VDSP_FIELD_AT(tensor_info_t, shape_align, 16);
VDSP_FIELD_AT(tensor_info_t, tensor_core_addr_offset, 32);

enum tensor_op_t : uint8_t {
    TENSOR_COPY_TYPE_DLC_TO_NCHW_CONCAT = 0,
    TENSOR_COPY_TYPE_CONCAT = 1,
    TENSOR_COPY_TYPE_MATRIX_CONCAT = 2,
    TENSOR_COPY_TYPE_BUTT = 3
};

// The configuration of one model output.
struct tensor_copy_cfg_info_t {
    tensor_info_t tensor_core_in[kTensorCopyMaxCores];  // entry i for core i
    tensor_info_t tensor_core_out;
    uint8_t concat_dim_index;  // dimension along which the pieces are joined
    uint8_t core_in_mask;      // bit i: piece i is used
    uint8_t element_byte;
    uint8_t tensor_copy_type;  // a tensor_op_t
    quant_config_t quant_config;
};
VDSP_RECORD_SIZE(tensor_copy_cfg_info_t, 376);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, tensor_core_in, 0);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, tensor_core_out, 320);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, concat_dim_index, 360);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, core_in_mask, 361);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, element_byte, 362);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, tensor_copy_type, 363);
VDSP_FIELD_AT(tensor_copy_cfg_info_t, quant_config, 364);

// The copy op's parameter record: this head, then inout_cnt entries of
// tensor_copy_cfg_info_t from offset 8 (entry j for model output j).
struct tensor_copy_cfg_t {
    int32_t inout_cnt;
    uint32_t rsvd;  // 0
};
VDSP_RECORD_SIZE(tensor_copy_cfg_t, 8);
VDSP_FIELD_AT(tensor_copy_cfg_t, inout_cnt, 0);

namespace nyvex {
namespace nyrt {

// Byte size of a configuration of `count` entries.
constexpr uint64_t tensorCopyCfgSize(uint64_t count) {
    return sizeof(tensor_copy_cfg_t) + sizeof(tensor_copy_cfg_info_t) * count;
}

// Fills `info` (which the caller zeroed) for model output `index` from its
// data type, real shape and per-core shapes. False, with an ERROR record,
// for an output the kernel cannot copy: no core shape, a first core shape
// of fewer than 2 dimensions, more core shapes than cores, an a x b output
// (2 dimensions, first not 1), or a real shape too short for its layout.
bool buildTensorCopyCfgInfo(int32_t index, const DLDataType& type, const nybaseShape& realShape,
                            const std::vector<std::vector<int64_t>>& coreShapes, tensor_copy_cfg_info_t& info);

// A new zeroed host buffer (std::free releases it) holding the head and
// `infos`; its size in `size`. Null when the allocation fails.
tensor_copy_cfg_t* makeTensorCopyCfg(const std::vector<tensor_copy_cfg_info_t>& infos, uint64_t& size);

// The readable description of a configuration of `size` bytes (entries past
// the size are not read).
std::string describeTensorCopyCfg(const tensor_copy_cfg_t* cfg, uint64_t size);
// Every byte as two hex digits and a blank, 16 to a line, "- " after the 8th.
std::string hexDumpTensorCopyCfg(const void* data, uint64_t size);

}  // namespace nyrt
}  // namespace nyvex
