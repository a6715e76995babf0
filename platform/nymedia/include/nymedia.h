/*
 * nymedia.h - media codec library of the accelerator card (simulated build,
 * decoding and encoding with FFmpeg's libavcodec on the host).
 *
 * Decoder and encoder channels 0..31 per direction. A channel is created
 * (READY), started (RUNNING), stopped (STOPPED), reset (pending work dropped,
 * codec flushed) and destroyed from any state. Every call returns a status:
 * 0, one of the two warnings 401001 / 401002, or an error from 402001 on.
 * Calls made before nymediaSystemInitialize fail. Time-outs are in
 * milliseconds. All calls are thread-safe.
 *
 * The end of a channel: its destroy or the system's uninitialisation (which
 * destroys every channel) closes it at once. A call on the channel made on
 * another thread comes either before (and answers as usual) or after: it
 * answers 402002 (BAD_CHANNEL) and does nothing, also where it had found the
 * channel before the destroy took it out (a start then starts no worker, a
 * reset opens no codec) and where it waited in the channel (it wakes).
 * Frames and streams handed out by a channel are freed by its end: their
 * release or transfer then answers 402002 too. A create racing the
 * uninitialisation either comes before it (0; the uninitialisation then
 * destroys its channel) or after it (402008; nothing is made).
 *
 * A thread or memory that the library cannot have (the process at its
 * thread limit, no room for a stack) is 402011 (OUT_OF_MEMORY), the channel
 * left as it was before the call; a later call tries again. A decoder
 * channel makes its worker thread at its first start; a stop, a reset or a
 * later start makes none.
 *
 * A decoder's worker that cannot have memory for a picture's copy drops that
 * picture (droppedFrames counts it, result 402011) and goes on; where it
 * cannot have memory for the stream (its packet, the parser's, a picture
 * buffer of the codec's), its run ends: the pictures decoded before are
 * received, then every receive and send answers 402011 until a reset.
 *
 * Decoded frames are either device frames in the shared DDR of the device
 * that was current when the channel was created (null data pointers, one bus
 * address per plane, planes back to back) or host frames (the same planes and
 * pitches in one block of host memory, one data pointer per plane, no bus
 * address). Either
 * kind stays valid until nymediaDecReleaseFrame. The frame's privateData
 * identifies it to the library.
 */
#ifndef NYMEDIA_H
#define NYMEDIA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t nymediaErr;

/* ---- status codes ---- */
#define nymediaER_SUCCESS 0
#define nymediaER_RSLT_OK 0
#define nymediaER_RSLT_WARN_MORE_DATA 401001 /* nothing ready before the time-out */
#define nymediaER_RSLT_WARN_EOS 401002       /* end of stream reached */
#define nymediaER_RSLT_ERR_START 402000
#define nymediaER_RSLT_ERR_NULL_POINTER 402001
#define nymediaER_RSLT_ERR_BAD_CHANNEL 402002   /* out of range or not created */
#define nymediaER_RSLT_ERR_CHANNEL_TAKEN 402003 /* created already */
#define nymediaER_RSLT_ERR_WRONG_STATE 402004
#define nymediaER_RSLT_ERR_BAD_PARAMETER 402005
#define nymediaER_RSLT_ERR_UNKNOWN_FRAME 402006  /* not handed out, or released already */
#define nymediaER_RSLT_ERR_UNKNOWN_STREAM 402007 /* not handed out, or released already */
#define nymediaER_RSLT_ERR_NOT_INITIALIZED 402008
#define nymediaER_RSLT_ERR_BUSY 402009           /* no room before the time-out */
#define nymediaER_RSLT_ERR_CODEC 402010          /* the codec refused the data */
#define nymediaER_RSLT_ERR_OUT_OF_MEMORY 402011
#define nymediaER_RSLT_ERR_DEVICE 402012         /* device memory could not be reached */

/* ---- limits ---- */
#define NYMEDIA_MAX_VIDEO_PLANE 3
#define NYMEDIA_MAX_CHANNELS 32
#define NYMEDIA_DEC_MAX_PIX_FMT_NUM 23
#define NYMEDIA_DEC_MAX_CODING_MODE_NUM 23
#define NYMEDIA_DEC_JPEG_MAX_WIDTH 32768
#define NYMEDIA_DEC_JPEG_MAX_HEIGHT 32768
#define NYMEDIA_DEC_JPEG_MIN_WIDTH 128
#define NYMEDIA_DEC_JPEG_MIN_HEIGHT 128
#define NYMEDIA_DEC_VIDEO_MAX_WIDTH 4096
#define NYMEDIA_DEC_VIDEO_MAX_HEIGHT 4096
#define NYMEDIA_DEC_VIDEO_MIN_WIDTH 128
#define NYMEDIA_DEC_VIDEO_MIN_HEIGHT 128
#define NYMEDIA_DEC_MAX_STREAM_BUFFER_SIZE 16777216
#define NYMEDIA_DEC_BASE_FRAME_NUM 8 /* frames a decoder channel holds besides extraBufferNumber */
#define NYMEDIA_ENC_MAX_STRM_BUF_NUM 2
#define NYMEDIA_ENC_MAX_REF_FRAMES 8
#define NYMEDIA_ENC_MAX_GOP_SIZE 16
#define NYMEDIA_ENC_MAX_LTR_FRAMES 8
#define NYMEDIA_ENC_MAX_ROI_NUM 8
#define NYMEDIA_ENC_DEFAULT_PAR 0xFFFFFFFFu
#define NYMEDIA_ENC_VIDEO_MAX_HEIGHT 8192
#define NYMEDIA_ENC_VIDEO_MAX_WIDTH 8192
#define NYMEDIA_ENC_VIDEO_MIN_HEIGHT 64
#define NYMEDIA_ENC_VIDEO_MIN_WIDTH 64
#define NYMEDIA_ENC_JPEG_MAX_HEIGHT 16384
#define NYMEDIA_ENC_JPEG_MAX_WIDTH 16384
#define NYMEDIA_ENC_JPEG_MIN_HEIGHT 32
#define NYMEDIA_ENC_JPEG_MIN_WIDTH 32
#define NYMEDIA_ENC_MAX_OUTBUF_NUM 32

/* ---- shared enumerations ---- */
typedef enum nymediaCodecType {
    NYMEDIA_CODEC_DEC_JPEG = 0,
    NYMEDIA_CODEC_DEC_H264 = 1,
    NYMEDIA_CODEC_DEC_HEVC = 2,
    NYMEDIA_CODEC_ENC_JPEG = 100,
    NYMEDIA_CODEC_ENC_H264 = 101,
    NYMEDIA_CODEC_ENC_HEVC = 102
} nymediaCodecType;

typedef enum nymediaSourceMode { NYMEDIA_SRC_FRAME = 0 } nymediaSourceMode;

typedef enum nymediaMemoryType {
    NYMEDIA_MEM_DEVICE = 0,
    NYMEDIA_MEM_HOST = 1,
    NYMEDIA_MEM_FLUSH = 2
} nymediaMemoryType;

typedef enum nymediaPixelFormat {
    NYMEDIA_PIX_FMT_NONE = -1,
    NYMEDIA_PIX_FMT_YUV420P = 0,
    NYMEDIA_PIX_FMT_YUV444P = 1,
    NYMEDIA_PIX_FMT_YUV422P = 2,
    NYMEDIA_PIX_FMT_YUV420P9 = 3,
    NYMEDIA_PIX_FMT_YUV422P9 = 4,
    NYMEDIA_PIX_FMT_YUV444P9 = 5,
    NYMEDIA_PIX_FMT_YUV420P10 = 6,
    NYMEDIA_PIX_FMT_YUV422P10 = 7,
    NYMEDIA_PIX_FMT_YUV444P10 = 8,
    NYMEDIA_PIX_FMT_YUV420P12 = 9,
    NYMEDIA_PIX_FMT_YUV422P12 = 10,
    NYMEDIA_PIX_FMT_YUV444P12 = 11,
    NYMEDIA_PIX_FMT_NV12 = 12,
    NYMEDIA_PIX_FMT_NV21 = 13,
    NYMEDIA_PIX_FMT_GRAY8 = 14,
    NYMEDIA_PIX_FMT_GRAY9 = 15,
    NYMEDIA_PIX_FMT_GRAY10 = 16,
    NYMEDIA_PIX_FMT_GRAY12 = 17,
    NYMEDIA_PIX_FMT_RGB24 = 18,
    NYMEDIA_PIX_FMT_BGR24 = 19,
    NYMEDIA_PIX_FMT_ARGB = 20,
    NYMEDIA_PIX_FMT_RGBA = 21,
    NYMEDIA_PIX_FMT_ABGR = 22,
    NYMEDIA_PIX_FMT_BGRA = 23,
    NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_I010 = 24,
    NYMEDIA_PIX_FMT_YUV420_PLANAR_10BIT_P010 = 25
} nymediaPixelFormat;

typedef enum nymediaState {
    NYMEDIA_ST_NONE = 0,
    NYMEDIA_ST_READY = 1,
    NYMEDIA_ST_RUNNING = 2,
    NYMEDIA_ST_ERROR = 3,
    NYMEDIA_ST_STOPPING = 4,
    NYMEDIA_ST_STOPPED = 5
} nymediaState;

typedef enum nymediaVideoField { NYMEDIA_FLD_FRAME = 0 } nymediaVideoField;

typedef enum nymediaFrameType { NYMEDIA_FRM_I = 0, NYMEDIA_FRM_P = 1, NYMEDIA_FRM_B = 2 } nymediaFrameType;

typedef enum nymediaChromaFormat {
    NYMEDIA_CHROMA_FMT_NONE = -1,
    NYMEDIA_CHROMA_FMT_400 = 0,
    NYMEDIA_CHROMA_FMT_411 = 1,
    NYMEDIA_CHROMA_FMT_420 = 2,
    NYMEDIA_CHROMA_FMT_422 = 3,
    NYMEDIA_CHROMA_FMT_440 = 4,
    NYMEDIA_CHROMA_FMT_444 = 5
} nymediaChromaFormat;

typedef enum nymediaJpegCodingMode {
    NYMEDIA_JPEG_NONE = 0,
    NYMEDIA_JPEG_BASELINE = 1,
    NYMEDIA_JPEG_PROGRESSIVE = 2,
    NYMEDIA_JPEG_NONINTERLEAVED = 3
} nymediaJpegCodingMode;

typedef enum nymediaVideoProfile {
    NYMEDIA_VIDEO_PRFL_HEVC_MAIN_STILL_PICTURE = 1,
    NYMEDIA_VIDEO_PRFL_HEVC_MAIN = 0,
    NYMEDIA_VIDEO_PRFL_HEVC_MAIN_10 = 2,
    NYMEDIA_VIDEO_PRFL_HEVC_MAIN_REXT = 3,
    NYMEDIA_VIDEO_PRFL_H264_BASELINE = 9,
    NYMEDIA_VIDEO_PRFL_H264_MAIN = 10,
    NYMEDIA_VIDEO_PRFL_H264_HIGH = 11,
    NYMEDIA_VIDEO_PRFL_H264_HIGH_10 = 12,
    NYMEDIA_VIDEO_PRFL_AV1_MAIN = 0,
    NYMEDIA_VIDEO_PRFL_AV1_HIGH = 1,
    NYMEDIA_VIDEO_PRFL_AV1_PROFESSIONAL = 2
} nymediaVideoProfile;

typedef enum nymediaVideoLevel {
    NYMEDIA_VIDEO_LVL_HEVC_1 = 30,
    NYMEDIA_VIDEO_LVL_HEVC_2 = 60,
    NYMEDIA_VIDEO_LVL_HEVC_2_1 = 63,
    NYMEDIA_VIDEO_LVL_HEVC_3 = 90,
    NYMEDIA_VIDEO_LVL_HEVC_3_1 = 93,
    NYMEDIA_VIDEO_LVL_HEVC_4 = 120,
    NYMEDIA_VIDEO_LVL_HEVC_4_1 = 123,
    NYMEDIA_VIDEO_LVL_HEVC_5 = 150,
    NYMEDIA_VIDEO_LVL_HEVC_5_1 = 153,
    NYMEDIA_VIDEO_LVL_HEVC_5_2 = 156,
    NYMEDIA_VIDEO_LVL_HEVC_6 = 180,
    NYMEDIA_VIDEO_LVL_HEVC_6_1 = 183,
    NYMEDIA_VIDEO_LVL_HEVC_6_2 = 186,
    NYMEDIA_VIDEO_LVL_H264_1 = 10,
    NYMEDIA_VIDEO_LVL_H264_1_b = 99,
    NYMEDIA_VIDEO_LVL_H264_1_1 = 11,
    NYMEDIA_VIDEO_LVL_H264_1_2 = 12,
    NYMEDIA_VIDEO_LVL_H264_1_3 = 13,
    NYMEDIA_VIDEO_LVL_H264_2 = 20,
    NYMEDIA_VIDEO_LVL_H264_2_1 = 21,
    NYMEDIA_VIDEO_LVL_H264_2_2 = 22,
    NYMEDIA_VIDEO_LVL_H264_3 = 30,
    NYMEDIA_VIDEO_LVL_H264_3_1 = 31,
    NYMEDIA_VIDEO_LVL_H264_3_2 = 32,
    NYMEDIA_VIDEO_LVL_H264_4 = 40,
    NYMEDIA_VIDEO_LVL_H264_4_1 = 41,
    NYMEDIA_VIDEO_LVL_H264_4_2 = 42,
    NYMEDIA_VIDEO_LVL_H264_5 = 50,
    NYMEDIA_VIDEO_LVL_H264_5_1 = 51,
    NYMEDIA_VIDEO_LVL_H264_5_2 = 52,
    NYMEDIA_VIDEO_LVL_H264_6 = 60,
    NYMEDIA_VIDEO_LVL_H264_6_1 = 61,
    NYMEDIA_VIDEO_LVL_H264_6_2 = 62
} nymediaVideoLevel;

/* ---- shared records ---- */
typedef struct nymediaVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
} nymediaVersion;

typedef struct nymediaHardwareID {
    int32_t dieID;
    int32_t coreID;
} nymediaHardwareID;

typedef struct nymediaRational {
    uint32_t numerator;
    uint32_t denominator;
} nymediaRational;

/* A compressed bitstream buffer. */
typedef struct nymediaStream {
    uint8_t* data;
    uint32_t size;
    int64_t pts;
    uint64_t inputBusAddress;
} nymediaStream;

/* A picture of up to three planes. */
typedef struct nymediaFrame {
    void* data[NYMEDIA_MAX_VIDEO_PLANE];
    uint64_t busAddress[NYMEDIA_MAX_VIDEO_PLANE];
    uint32_t stride[NYMEDIA_MAX_VIDEO_PLANE];
    uint32_t dataSize; /* bytes of all planes */
    uint32_t width;
    uint32_t height;
    int64_t pts;
    nymediaMemoryType memoryType;
    nymediaVideoField field;
    nymediaPixelFormat pixelFormat;
    nymediaFrameType frameType;
    struct CropInfo {
        uint32_t flag;
        uint32_t width;
        uint32_t height;
        uint32_t xOffset;
        uint32_t yOffset;
    } cropInfo;
    void* privateData; /* owned by the library: the frame's identity */
} nymediaFrame;

/* ---- decoder records ---- */
typedef enum nymediaDecMode {
    NYMEDIA_DEC_NORMAL = 0,
    NYMEDIA_DEC_INTRA_ONLY = 1,
    NYMEDIA_DEC_SKIP_NONREF = 2
} nymediaDecMode;

typedef struct nymediaDecChannelParameters {
    nymediaCodecType codecType;
    nymediaSourceMode sourceMode;
    nymediaDecMode decodeMode;
    nymediaPixelFormat pixelFormat; /* NV12, NV21, YUV420P, GRAY8, RGB24 or BGR24 */
    uint32_t extraBufferNumber;
    uint32_t enProfiling;
    uint32_t enableMC;
} nymediaDecChannelParameters;

typedef struct nymediaDecStreamInfo {
    uint32_t width;
    uint32_t height;
    uint32_t fps;       /* rounded frames per second, 0 when the stream does not say */
    uint32_t pixelSize; /* bytes of one output frame in the channel's pixel format */
} nymediaDecStreamInfo;

typedef struct nymediaDecJpegInfo {
    uint32_t width;
    uint32_t height;
    uint32_t x_density;
    uint32_t y_density;
    nymediaChromaFormat outputFormat;
    nymediaJpegCodingMode codingMode;
} nymediaDecJpegInfo;

typedef struct nymediaDecStatus {
    nymediaState state;
    nymediaHardwareID hardwareID;
    uint32_t result;          /* status of the last decode failure, 0 when none */
    uint32_t runningFrames;   /* frames handed out and not released */
    uint32_t reorderedFrames; /* frames the decoder keeps back for reordering */
    uint32_t bufferedFrames;  /* frames decoded and not yet received */
    uint32_t droppedFrames;   /* frames dropped by reset or decode failures */
} nymediaDecStatus;

typedef struct nymediaDecOutputOptions {
    nymediaMemoryType memoryType; /* DEVICE or HOST */
    uint32_t enableCrop;
} nymediaDecOutputOptions;

typedef struct nymediaDecVideoInfo {
    uint32_t width;
    uint32_t height;
    uint32_t cropFlag;
    uint32_t cropWidth;
    uint32_t cropHeight;
    uint32_t xOffset;
    uint32_t yOffset;
    nymediaRational fps;
    nymediaPixelFormat pixelFormat;
} nymediaDecVideoInfo;

typedef struct nymediaJpegDecCapability {
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t minWidth;
    uint32_t minHeight;
    nymediaJpegCodingMode codingMode[NYMEDIA_DEC_MAX_CODING_MODE_NUM];
    nymediaPixelFormat pixelFormats[NYMEDIA_DEC_MAX_PIX_FMT_NUM];
} nymediaJpegDecCapability;

typedef struct nymediaVideoDecCapability {
    uint32_t bitDepth;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint16_t minWidth;
    uint16_t minHeight;
    nymediaVideoProfile maxProFile;
    nymediaVideoLevel maxLevel;
    nymediaPixelFormat pixelFormats[NYMEDIA_DEC_MAX_PIX_FMT_NUM];
} nymediaVideoDecCapability;

/* ---- encoder records ---- */
typedef enum nymediaEncQualityMode {
    NYMEDIA_GOLD_QUALITY = 0,
    NYMEDIA_SILVER_QUALITY = 1,
    NYMEDIA_SILVER2_QUALITY = 2,
    NYMEDIA_BRONZE_QUALITY = 3
} nymediaEncQualityMode;

typedef enum nymediaEncTuneType {
    NYMEDIA_ENC_TUNE_PSNR = 0,
    NYMEDIA_ENC_TUNE_SSIM = 1,
    NYMEDIA_ENC_TUNE_VISUAL = 2,
    NYMEDIA_ENC_TUNE_SHARP_VISUAL = 3
} nymediaEncTuneType;

typedef enum nymediaEncQPType { NYMEDIA_ENC_QP = 0, NYMEDIA_ENC_QP_DELTA = 1 } nymediaEncQPType;

typedef enum nymediaEncSEINalType {
    NYMEDIA_ENC_SEI_PREFIX = 39,
    NYMEDIA_ENC_SEI_SUFFIX = 40
} nymediaEncSEINalType;

typedef enum nymediaSEIPayloadType {
    NYMEDIA_SEI_BUFFERING_PERIOD = 0,
    NYMEDIA_SEI_USER_DATA_UNREGISTERED = 5
} nymediaSEIPayloadType;

typedef struct nymediaEncExternalSEI {
    nymediaEncSEINalType nalType;
    uint8_t payloadType;
    uint32_t payloadDataSize;
    uint8_t* payloadData;
} nymediaEncExternalSEI;

typedef struct nymediaEncPictureArea {
    uint32_t enable;
    uint32_t top;
    uint32_t left;
    uint32_t bottom;
    uint32_t right;
} nymediaEncPictureArea;

typedef struct nymediaEncPictureROI {
    nymediaEncPictureArea area;
    nymediaEncQPType qpType;
    int32_t qpValue;
} nymediaEncPictureROI;

typedef struct nymediaEncROIMap {
    int8_t* roiMapDeltaQp;
    uint32_t roiMapDeltaQpSize;
} nymediaEncROIMap;

typedef struct nymediaEncExtendedParams {
    uint32_t forceIDR;
    union {
        nymediaEncPictureROI roi[NYMEDIA_ENC_MAX_ROI_NUM];
        nymediaEncROIMap roiMap;
    };
    uint32_t updateBitRate;
    uint32_t resetStream;
} nymediaEncExtendedParams;

typedef struct nymediaEncVideoConfiguration {
    nymediaVideoProfile profile;
    nymediaVideoLevel level;
    uint32_t width;
    uint32_t height;
    nymediaRational frameRate;
    uint32_t bitDepthLuma;
    uint32_t bitDepthChroma;
    uint32_t gopSize; /* pictures from one I/P picture to the next (1 = no B pictures) */
    uint32_t gdrDuration;
    uint32_t lookaheadDepth;
    nymediaEncQualityMode qualityMode;
    nymediaEncTuneType tune;
    uint32_t keyInt;
    int32_t crf; /* > 0: constant rate factor */
    uint32_t cqp; /* 1..51: constant QP (when crf is not set) */
    uint32_t llRc;
    uint32_t bitRate; /* bits per second (when neither crf nor cqp is set) */
    uint32_t initQp;
    uint32_t vbvBufSize;
    uint32_t vbvMaxRate;
    uint32_t intraQpDelta;
    uint32_t qpMinI;
    uint32_t qpMaxI;
    uint32_t qpMinPB;
    uint32_t qpMaxPB;
    uint32_t vbr;
    float aqStrength;
    uint32_t enableROI;
    uint32_t P2B;
    uint32_t bBPyramid;
    float maxFrameSizeMultiple;
} nymediaEncVideoConfiguration;

typedef struct nymediaEncJPEGConfiguration {
    uint32_t codingWidth;
    uint32_t codingHeight;
    nymediaPixelFormat frameType; /* pixel format of the input frames */
    uint32_t userDataLen;
    uint8_t* userData;
    uint32_t losslessEn;
} nymediaEncJPEGConfiguration;

typedef struct nymediaEncChannelParameters {
    nymediaCodecType codecType;
    uint32_t outbufNum; /* streams that may be out unreleased (0: NYMEDIA_ENC_MAX_STRM_BUF_NUM) */
    uint32_t enProfiling;
    union {
        nymediaEncJPEGConfiguration jpegConfig;
        nymediaEncVideoConfiguration videoConfig;
    };
} nymediaEncChannelParameters;

typedef struct nymediaEncOutputOptions {
    uint32_t reserved;
} nymediaEncOutputOptions;

/* ---- system ---- */
nymediaErr nymediaSystemInitialize(void);
nymediaErr nymediaSystemUninitialize(void); /* destroys every channel (see the end of a channel above) */
nymediaErr nymediaGetVersion(const char** text, uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build);

/* ---- decoder ---- */
nymediaErr nymediaCreateDecoderChannel(const nymediaDecChannelParameters* params, uint32_t channel);
nymediaErr nymediaDestroyDecoderChannel(uint32_t channel);
nymediaErr nymediaStartDecoder(uint32_t channel);
nymediaErr nymediaResetDecoder(uint32_t channel);
nymediaErr nymediaStopDecoder(uint32_t channel);
/* Copies the bytes. A null stream or a stream of size 0 ends the stream. */
nymediaErr nymediaSendStreamToDecoder(uint32_t channel, const nymediaStream* stream, uint32_t timeout);
/* Options may be null (device frames). */
nymediaErr nymediaReceiveFrameFromDecoder(uint32_t channel, nymediaFrame* frame, const nymediaDecOutputOptions* options,
                                          uint32_t timeout);
/* Decodes one complete JPEG into a device frame of a JPEG channel. */
nymediaErr nymediaJpegSyncDecoder(uint32_t channel, const nymediaStream* stream, nymediaFrame* frame, uint32_t timeout);
/* Fills the record with a host copy of a frame received before (memory type
 * HOST; bus addresses and privateData kept). */
nymediaErr nymediaTransferFrameFromDecoder(uint32_t channel, nymediaFrame* frame, bool flag);
nymediaErr nymediaDecReleaseFrame(uint32_t channel, const nymediaFrame* frame, uint32_t timeout);
nymediaErr nymediaGetJpegInfo(const nymediaStream* stream, nymediaDecJpegInfo* info);
nymediaErr nymediaGetVideoInfo(const nymediaStream* stream, nymediaCodecType codec, nymediaDecVideoInfo* info);
nymediaErr nymediaGetStreamInfoFromDecoder(uint32_t channel, nymediaDecStreamInfo* info);
nymediaErr nymediaGetDecoderStatus(uint32_t channel, nymediaDecStatus* status);
nymediaErr nymediaJpegDecGetCaps(nymediaJpegDecCapability* caps);
nymediaErr nymediaVideoDecGetCaps(nymediaCodecType codec, nymediaVideoDecCapability* caps);
nymediaErr nymediaGetDecoderAvailableChannels(uint32_t* count);

/* ---- encoder ---- */
nymediaErr nymediaCreateEncoderChannel(const nymediaEncChannelParameters* params, uint32_t channel);
nymediaErr nymediaDestroyEncoderChannel(uint32_t channel);
nymediaErr nymediaStartEncoder(uint32_t channel);
nymediaErr nymediaResetEncoder(uint32_t channel);
nymediaErr nymediaStopEncoder(uint32_t channel);
/* A frame with dataSize 0 ends the stream. Extended parameters may be null. */
nymediaErr nymediaSendFrameToEncoder(uint32_t channel, const nymediaFrame* frame,
                                     const nymediaEncExtendedParams* params, uint32_t timeout);
/* One access unit (Annex-B; JFIF for JPEG), valid until nymediaEncReleaseStream. */
nymediaErr nymediaReceiveStreamFromEncoder(uint32_t channel, nymediaStream* stream, uint32_t timeout);
nymediaErr nymediaJpegSyncEncoder(uint32_t channel, const nymediaFrame* frame, nymediaStream* stream,
                                  const nymediaEncExtendedParams* params, uint32_t timeout);
nymediaErr nymediaEncReleaseStream(uint32_t channel, const nymediaStream* stream, uint32_t timeout);
nymediaErr nymediaGetEncoderAvailableChannels(uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* NYMEDIA_H */
