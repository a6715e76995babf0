// nymedia_layout.cpp - the record layouts the library's callers compile
// against, pinned.
#include <cstddef>

#include "nymedia.h"

// Fails the build when a record's size differs from the size the callers compile against.
#define PIN(type, size) static_assert(sizeof(type) == (size), #type " size")
// Fails the build when a field's offset moves.
#define AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

// handOut fills these four fields in order: the data pointer at 0, then size, pts and input bus
// address.
PIN(nymediaStream, 32);
AT(nymediaStream, size, 8);
AT(nymediaStream, pts, 16);
AT(nymediaStream, inputBusAddress, 24);

PIN(nymediaFrame, 128);
AT(nymediaFrame, busAddress, 24);
AT(nymediaFrame, stride, 48);
AT(nymediaFrame, dataSize, 60);
AT(nymediaFrame, width, 64);
AT(nymediaFrame, height, 68);
AT(nymediaFrame, pts, 72);
AT(nymediaFrame, memoryType, 80);
AT(nymediaFrame, field, 84);
AT(nymediaFrame, pixelFormat, 88);
AT(nymediaFrame, frameType, 92);
AT(nymediaFrame, cropInfo, 96);
AT(nymediaFrame, privateData, 120);

PIN(nymediaVersion, 12);
PIN(nymediaHardwareID, 8);
PIN(nymediaRational, 8);
PIN(nymediaDecChannelParameters, 28);
AT(nymediaDecChannelParameters, pixelFormat, 12);
AT(nymediaDecChannelParameters, enableMC, 24);
PIN(nymediaDecStreamInfo, 16);
PIN(nymediaDecJpegInfo, 24);
PIN(nymediaDecStatus, 32);
AT(nymediaDecStatus, hardwareID, 4);
AT(nymediaDecStatus, droppedFrames, 28);
PIN(nymediaDecOutputOptions, 8);
PIN(nymediaDecVideoInfo, 40);
AT(nymediaDecVideoInfo, fps, 28);
AT(nymediaDecVideoInfo, pixelFormat, 36);
// Sizes derived from the capability constants, so changing one of them changes the pinned layout
// with it.
PIN(nymediaJpegDecCapability, 16 + 2 * 4 * NYMEDIA_DEC_MAX_PIX_FMT_NUM);
AT(nymediaJpegDecCapability, pixelFormats, 16 + 4 * NYMEDIA_DEC_MAX_CODING_MODE_NUM);
PIN(nymediaVideoDecCapability, 24 + 4 * NYMEDIA_DEC_MAX_PIX_FMT_NUM);
AT(nymediaVideoDecCapability, minWidth, 12);
AT(nymediaVideoDecCapability, minHeight, 14);
AT(nymediaVideoDecCapability, maxProFile, 16);
AT(nymediaVideoDecCapability, pixelFormats, 24);

PIN(nymediaEncExternalSEI, 24);
AT(nymediaEncExternalSEI, payloadType, 4);
AT(nymediaEncExternalSEI, payloadDataSize, 8);
AT(nymediaEncExternalSEI, payloadData, 16);
PIN(nymediaEncPictureArea, 20);
PIN(nymediaEncPictureROI, 28);
PIN(nymediaEncROIMap, 16);
// 8 + 8 * 28 + 8 = 240 bytes.
PIN(nymediaEncExtendedParams, 8 + 8 * 28 + 8);
// roi and roiMap share offset 8, so they overlap.
AT(nymediaEncExtendedParams, roi, 8);
AT(nymediaEncExtendedParams, roiMap, 8);
// 232 is 8 + 8 * 28, just after the eight 28-byte areas.
AT(nymediaEncExtendedParams, updateBitRate, 232);
AT(nymediaEncExtendedParams, resetStream, 236);
PIN(nymediaEncVideoConfiguration, 128);
AT(nymediaEncVideoConfiguration, frameRate, 16);
AT(nymediaEncVideoConfiguration, crf, 56);
AT(nymediaEncVideoConfiguration, aqStrength, 108);
AT(nymediaEncVideoConfiguration, maxFrameSizeMultiple, 124);
PIN(nymediaEncJPEGConfiguration, 32);
AT(nymediaEncJPEGConfiguration, userData, 16);
AT(nymediaEncJPEGConfiguration, losslessEn, 24);
// 16 bytes of header followed by the 128-byte video configuration.
PIN(nymediaEncChannelParameters, 144);
// jpegConfig and videoConfig both sit at 16, which is the overlay the encoder channel's
// constructor relies on when it reads jpegConfig only for JPEG channels.
AT(nymediaEncChannelParameters, jpegConfig, 16);
AT(nymediaEncChannelParameters, videoConfig, 16);
PIN(nymediaEncOutputOptions, 4);
