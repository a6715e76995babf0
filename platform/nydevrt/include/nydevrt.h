/*
 * nydevrt.h - device runtime of the accelerator card (simulated build).
 *
 * Device memory lives in its own 64-bit address space, backed by host bytes:
 *   stream memory    (zone_stream)   non-zero addresses below 4 GiB, so that
 *                                    run calls can carry 32-bit addresses;
 *   operator images  (zone_operator) below 4 GiB, 64 KiB aligned bases;
 *   shared DDR       (zone_share)    at or above 4 GiB;
 *   model in/out     (zone_model)    at or above 4 GiB.
 * A device address is never a valid host pointer. Copies are bounds checked
 * against one live block. Every call returns 0 on success or one of the
 * NYDEVRT_ERR_* codes.
 */
#ifndef NYDEVRT_H
#define NYDEVRT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int rtError_t;

enum {
    NYDEVRT_SUCCESS = 0,
    /* 1 is the "already on the device" answer of nydevrt_create_operator */
    NYDEVRT_ERR_INVALID_DEVICE = 7001,
    NYDEVRT_ERR_INVALID_ARG = 7002,
    NYDEVRT_ERR_NO_MEMORY = 7003,
    NYDEVRT_ERR_BAD_ADDRESS = 7004,   /* not the start / inside of a live block */
    NYDEVRT_ERR_OUT_OF_BOUNDS = 7005, /* range leaves its block */
    NYDEVRT_ERR_DOUBLE_FREE = 7006,
    NYDEVRT_ERR_WRONG_ZONE = 7007,
    NYDEVRT_ERR_NOT_FOUND = 7008,
    NYDEVRT_ERR_TIMEOUT = 7009,
    NYDEVRT_ERR_BUSY = 7010
};

/* Device-side error codes reported through the error out-value of a run. */
enum {
    NYDEV_OK = 0,
    NYDEV_ERR_BAD_INSTRUCTION = 0x100,  /* mark, count or size of an instruction wrong */
    NYDEV_ERR_BAD_ARGUMENT = 0x101,     /* argument array malformed or outside its block */
    NYDEV_ERR_BAD_ADDRESS = 0x102,      /* an address named is not live device memory */
    NYDEV_ERR_BAD_OPERATOR = 0x103,     /* op address outside every loaded operator image */
    NYDEV_ERR_KERNEL = 0x104            /* the kernel reported a failure */
};

typedef enum { zone_stream = 0, zone_model = 1, zone_operator = 2, zone_share = 3 } nydevrt_zone_t;
typedef enum { kHost2Ddr = 0, kDdr2Host = 1 } nydevrt_copy_kind_t;

/* ---- memory ---- */
/* The zone argument of the three allocations must be 0; the call picks the
 * zone. Size 0 is refused. */
rtError_t nydevrt_malloc_stream(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
/* Frees release the block starting at the address. Address 0 is refused
 * (INVALID_ARG); double, wrong-zone and unknown frees are refused and
 * counted. nydevrt_free_stream of an address inside a loaded operator image
 * answers 0 and leaves the image (operator entries are released that way). */
rtError_t nydevrt_free_stream(uint32_t dev, uint64_t address);
rtError_t nydevrt_malloc_ddr_share(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
rtError_t nydevrt_free_ddr_share(uint32_t dev, uint64_t address);
rtError_t nydevrt_malloc_inout(uint32_t dev, uint32_t zone, uint64_t size, uint64_t* address);
rtError_t nydevrt_free_inout(uint32_t dev, uint64_t address);
/* kHost2Ddr: host -> device; kDdr2Host: device -> host. */
rtError_t nydevrt_memcpy(uint32_t dev, void* host, uint64_t size, uint64_t address, uint32_t kind);

/* ---- synchronous runs ---- */
/* Runs the op instructions at the 32-bit stream address; *error gets the
 * device-side error code (NYDEV_*). */
rtError_t nydevrt_run_stream_sync(uint32_t dev, uint32_t address, uint32_t timeoutMs, uint32_t* error);

/* ---- operator images ---- */
/* 0: space reserved at *base (64 KiB aligned), load it next;
 * 1: an image of that name is already on the device (*base is its base). */
rtError_t nydevrt_create_operator(uint32_t dev, const char* name, uint32_t size, uint32_t* base);
rtError_t nydevrt_load_operator(uint32_t dev, const char* name, const void* image, uint32_t size);

/* ---- services used by the base runtime ---- */
rtError_t nydevrt_get_device_count(uint32_t* count);
rtError_t nydevrt_memcpy_devices(uint32_t srcDev, uint64_t src, uint32_t dstDev, uint64_t dst, uint64_t size);
rtError_t nydevrt_memset(uint32_t dev, uint64_t address, int32_t value, uint64_t size);
/* The device holding the live block that contains the address. */
rtError_t nydevrt_address_device(uint64_t address, uint32_t* dev);
/* Releases every block and operator image of the device. */
rtError_t nydevrt_reset_device(uint32_t dev);

#ifdef __cplusplus
}
#endif

#endif /* NYDEVRT_H */
