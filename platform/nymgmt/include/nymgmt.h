/*
 * nymgmt.h - device-management library of the accelerator kit (simulated host).
 *
 * Cards, their dies, the AI and codec devices of the dies, PCI data, sensors,
 * clocks, utilisation and processes. Card and die handles are opaque 64-bit
 * values handed out by the handle lookups. Every call but nymgmtErrorString
 * returns a status (0 = success); every call but nymgmtInit and
 * nymgmtErrorString needs a successful nymgmtInit first.
 *
 * List calls (cards, dies, processes) take a buffer and its capacity in
 * records: they fill at most that many records and always report the real
 * number in *count.
 *
 * All records have fixed little-endian layouts (x86-64, natural alignment).
 * All calls are thread-safe.
 */
#ifndef NYMGMT_H
#define NYMGMT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every call (an unsigned 32-bit value). */
typedef enum nymgmtOpStatus_enum
#ifdef __cplusplus
    : uint32_t
#endif
{
    // Every status fits in 32 bits: in C++ the enum is fixed to uint32_t, and in C the values, all
    // below 80000, fit whatever int type the compiler picks. 0 is the only success, and
    // nymgmtER_SUCCESS below has the same value as a plain macro.
    NYMGMT_SUCCESS = 0,
    // Returned by any status-returning call but nymgmtInit while the library is not initialised,
    // including a second nymgmtShutDown, unless the test control forces another status.
    NYMGMT_ERROR_UNINITIALIZED = 70001,
    // nymgmtInit gives this when the library is already initialised, and the earlier
    // initialisation stays in force.
    NYMGMT_ERROR_INITIALIZED = 70002,
    // Also what a call returns when its body fails with an exception, so it can come back from any
    // call that returns a status.
    NYMGMT_ERROR_FETCH_API = 70003,
    NYMGMT_ERROR_CARD_EMPTY = 70004,
    NYMGMT_ERROR_INITI_FAIL = 70005,
    // Used for any handle, card index, die index, device index, uuid, bus id or card id that
    // matches nothing, so it covers dies and devices as well as cards.
    NYMGMT_ERROR_CARD_NOTFOUND = 70006,
    // Given when a required pointer is NULL, including the uuid and busId texts; list calls accept
    // a NULL buffer only when capacity is 0.
    NYMGMT_ERROR_INPUT_PARAMETER_NULL = 70007,
    // Given for a value out of range rather than missing, such as a log level above
    // NYMGMT_LOG_NONE or a device count above the number of dies.
    NYMGMT_ERROR_INPUT_PARAMETER_ERROR = 70008,
    NYMGMT_ERROR_PCIE_MAJOR_ERROR = 70009,
    // Text calls give this when the text plus its terminator does not fit: a text of 22 characters
    // needs a size of 23 or more.
    NYMGMT_USER_BUF_INSUFFICIENT = 70010,
    NYMGMT_ERROR_CALLBACK_INITIALIZED = 70011,
    NYMGMT_ERROR_CALLBACK_UNINITIALIZED = 70012,
    NYMGMT_ERROR_PROFILER_ALREADY_RUNNING = 70013,
    // The next name has the same number, so a switch cannot list both as case labels, and
    // nymgmtErrorString gives the stopped-profiler text for both.
    NYMGMT_ERROR_PROFILER_ALREADY_STOP = 70014,
    /* shares the value above; no status has 70015 */
    NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID = 70014,
    NYMGMT_ERROR_PROFILER_EXPORT_FOLDER_PATH_INVALID = 70016,
    NYMGMT_ERROR_AI_SCRIPT_PATH_INVALID = 70017,
    NYMGMT_ERROR_AI_SCRIPT_ROOT_PERMISSION = 70018,
    // Top of the status range, which nymgmtErrorString describes; any number with no entry in its
    // table gets a generic unknown-error text.
    NYMGMT_ERROR_MAX = 79999
} nymgmtOpStatus_enum;

// Levels are ordered by severity. A message is printed only when its level is at least the level
// the library holds, so a lower held level lets more messages through.
typedef enum nymgmtLogLevel_enum
#ifdef __cplusplus
    : uint32_t
#endif
{
    NYMGMT_LOG_TRACE = 0,
    NYMGMT_LOG_DEBUG = 1,
    NYMGMT_LOG_INFO = 2,
    NYMGMT_LOG_WARN = 3,
    NYMGMT_LOG_ERROR = 4,
    NYMGMT_LOG_FATAL = 5,
    // The highest accepted value. As a message level it is never printed, and as the held level it
    // silences every message; anything above it is refused with
    // NYMGMT_ERROR_INPUT_PARAMETER_ERROR.
    NYMGMT_LOG_NONE = 6
} nymgmtLogLevel_enum;

#define nymgmtER_SUCCESS 0

/* Entry counts of the sensor records. Five names end in SUMMODULE. */
#define MAX_PLL_CLOCK_SUBMODULE 12
// These counts are the array lengths of the sensor records below, each placed after a 4-byte unit:
// 15 temperatures give 4 + 15 * 4 = 64 bytes.
#define MAX_TEMPERATURE_SUBMODULE 15
#define MAX_TEMP_THRESHOLD_SUBMODULE 3
#define MAX_POWER_SUMMODULE 4
#define MAX_POWER_CURRENT_SUMMODULE 3
#define MAX_POWER_VOLTAGE_SUMMODULE 3
#define MAX_PIN_VOLT_SUMMODULE 6
#define MAX_PVT_VOLT_SUMMODULE 7
#define MAX_DIE_CMCU_NUM 1
// The controller-use record holds one ai value and these three arrays: 4 + 4 * 4 + 4 * 4 + 3 * 4 =
// 48 bytes.
#define MAX_DIE_VDSP_NUM 4
#define MAX_DIE_VDMCU_NUM 3
#define MAX_DIE_VEMCU_NUM 4

// Fixed text lengths of the records: a 64-byte node name plus the 4-byte major/minor number makes
// the 68-byte node record.
#define NYMGMT_NAME_LEN 64
// Holds a bus id of the form "0000:3b:00.0", which is 12 characters plus the terminator.
#define NYMGMT_BUS_ID_LEN 16
#define NYMGMT_CARD_UUID_LEN 32
#define NYMGMT_CARD_TYPE_NAME_LEN 32
#define NYMGMT_PROCESS_NAME_LEN 128
// Bounds dieInfo of the card record: 4 records of 208 bytes take 832 of its 1220 bytes.
#define NYMGMT_MAX_DIES_PER_CARD 4

// A handle means something only when it comes from the handle lookups; any other value gives
// NYMGMT_ERROR_CARD_NOTFOUND.
typedef uint64_t nymgmtCardHandle_t;
typedef uint64_t nymgmtDieHandle_t;

/* Packed die index: bits 0-7 die id on its card, bits 8-23 card id,
 * bits 24-31 sequence number of the die on the host. */
typedef uint32_t nymgmtDieIndex_t;

// Reads a node's device number either as two halves or as one word. Minor is the low half, so
// major 240 and minor 3 give a value of 240 * 65536 + 3 = 15728643.
typedef union nymgmtNodeMajorMinor_union {
    struct {
        uint16_t minor;
        uint16_t major;
    } dev;
    uint32_t value;
} nymgmtNodeMajorMinor_union;

/* One device node. */
typedef struct nymgmtNodeBaseInfo_struct {
    char name[NYMGMT_NAME_LEN];
    nymgmtNodeMajorMinor_union majorMinor;
} nymgmtNodeBaseInfo_struct;

// The AI and codec device records share one layout: a packed die index, then one 68-byte node at
// offset 4, 72 bytes in all.
typedef struct nymgmtAiDevInfo_struct {
    nymgmtDieIndex_t dieIndex;
    nymgmtNodeBaseInfo_struct aiBaseInfo;
} nymgmtAiDevInfo_struct;

typedef struct nymgmtCodecDevInfo_struct {
    nymgmtDieIndex_t dieIndex;
    nymgmtNodeBaseInfo_struct videoBaseInfo;
} nymgmtCodecDevInfo_struct;

// Three 68-byte nodes follow the 4-byte index back to back at offsets 4, 72 and 140, so the record
// is 4 + 3 * 68 = 208 bytes with no padding.
typedef struct nymgmtDieBaseInfo_struct {
    nymgmtDieIndex_t dieIndex;
    nymgmtNodeBaseInfo_struct nydevBaseInfo;
    nymgmtNodeBaseInfo_struct renderBaseInfo;
    nymgmtNodeBaseInfo_struct videoBaseInfo;
} nymgmtDieBaseInfo_struct;

typedef struct nymgmtPciCardId_struct {
    uint16_t renderId;
    uint16_t cardId;
} nymgmtPciCardId_struct;

/* Subsystem id: byte 0 sub-render id, byte 1 sub-card id, bytes 2-3 reserved. */
typedef uint32_t nymgmtPciSubSystemId_t;

// The 16-byte bus id is followed by five 4-byte values (domain, bus, card, ids, subsystem id) up
// to offset 36, then three nodes: 36 + 3 * 68 = 240 bytes.
typedef struct nymgmtPciInfo_struct {
    char busId[NYMGMT_BUS_ID_LEN];
    uint32_t domain;
    uint32_t bus;
    uint32_t card;
    nymgmtPciCardId_struct pciId;
    nymgmtPciSubSystemId_t pciSubId;
    nymgmtNodeBaseInfo_struct pcieCardBaseInfo;
    nymgmtNodeBaseInfo_struct pcieCardVersionBaseInfo;
    nymgmtNodeBaseInfo_struct pcieCardCtlBaseInfo;
} nymgmtPciInfo_struct;

typedef struct nymgmtCapability_struct {
    uint32_t aiCapability;
    uint32_t videoCapability;
} nymgmtCapability_struct;

// cardId takes 2 bytes and the two texts 64 more, ending at offset 66. pciInfo needs 4-byte
// alignment, so 2 padding bytes put it at 68.
typedef struct nymgmtCardInfo_struct {
    uint16_t cardId;
    char uuid[NYMGMT_CARD_UUID_LEN];
    char cardTypeName[NYMGMT_CARD_TYPE_NAME_LEN];
    nymgmtPciInfo_struct pciInfo;
    nymgmtCapability_struct cardCapability;
    nymgmtNodeBaseInfo_struct manNodeBaseInfo;
    uint32_t dieNum; /* valid records in dieInfo */
    nymgmtDieBaseInfo_struct dieInfo[NYMGMT_MAX_DIES_PER_CARD];
} nymgmtCardInfo_struct;

// Signed, unlike the unsigned sensor values below.
typedef struct nymgmtFanSpeedInfo_struct {
    int32_t fanSpeedLevel;
} nymgmtFanSpeedInfo_struct;

typedef struct nymgmtPllClock_struct {
    uint32_t unit;
    uint32_t clockArray[MAX_PLL_CLOCK_SUBMODULE];
} nymgmtPllClock_struct;

typedef struct nymgmtTemperature_struct {
    uint32_t unit;
    uint32_t temperature[MAX_TEMPERATURE_SUBMODULE];
} nymgmtTemperature_struct;

typedef struct nymgmtTempThreshold_struct {
    uint32_t unit;
    uint32_t tempThreshold[MAX_TEMP_THRESHOLD_SUBMODULE];
} nymgmtTempThreshold_struct;

typedef struct nymgmtPinVolt_struct {
    uint32_t unit;
    uint32_t pinVolt[MAX_PIN_VOLT_SUMMODULE];
} nymgmtPinVolt_struct;

typedef struct nymgmtPower_struct {
    uint32_t unit;
    uint32_t power[MAX_POWER_SUMMODULE];
} nymgmtPower_struct;

typedef struct nymgmtPowerCur_struct {
    uint32_t unit;
    uint32_t powerCur[MAX_POWER_CURRENT_SUMMODULE];
} nymgmtPowerCur_struct;

typedef struct nymgmtPowerVolt_struct {
    uint32_t unit;
    uint32_t powerVolt[MAX_POWER_VOLTAGE_SUMMODULE];
} nymgmtPowerVolt_struct;

// Three 8-byte counters and a 4-byte rate make 28 bytes; the 8-byte alignment of the counters pads
// the record to 32.
typedef struct nymgmtMemUtilizationRate_stuct {
    uint64_t total;
    uint64_t free;
    uint64_t used;
    int32_t utilizationRate;
} nymgmtMemUtilizationRate_stuct;

// Holds one value per kind of unit of the die, where the controller-use record below holds one
// value per controller.
typedef struct nymgmtUtilizationRate_struct {
    int32_t ai;
    int32_t vdsp;
    int32_t vemcu;
    int32_t vdmcu;
} nymgmtUtilizationRate_struct;

typedef struct nymgmtMcuUtilizationRate_struct {
    int32_t ai;
    int32_t vdsp[MAX_DIE_VDSP_NUM];
    int32_t vemcu[MAX_DIE_VEMCU_NUM];
    int32_t vdmcu[MAX_DIE_VDMCU_NUM];
} nymgmtMcuUtilizationRate_struct;

// pid and memused take 8 bytes before the 128-byte name, 136 bytes in all. Running and network
// processes share this record.
typedef struct nymgmtProcessInfo_struct {
    int32_t pid;
    int32_t memused;
    char name[NYMGMT_PROCESS_NAME_LEN];
} nymgmtProcessInfo_struct;

/* ---- library ---- */

nymgmtOpStatus_enum nymgmtInit(void);
// Needs the library initialised. Afterwards every call but nymgmtInit gives
// NYMGMT_ERROR_UNINITIALIZED again, and so does a second shutdown.
nymgmtOpStatus_enum nymgmtShutDown(void);
/* *version points at a static text afterwards; the four numbers are the
 * major, minor, patch and build numbers of the library. */
nymgmtOpStatus_enum nymgmtGetVersion(const char** version, uint32_t* major, uint32_t* minor,
                                     uint32_t* patch, uint32_t* build);
// Sets the threshold that nymgmtLogMsg compares against; values above NYMGMT_LOG_NONE are refused.
nymgmtOpStatus_enum nymgmtSetLogLevel(nymgmtLogLevel_enum level);
/* Writes one message. Both texts are plain text, never a format: any further
 * arguments are ignored. */
nymgmtOpStatus_enum nymgmtLogMsg(nymgmtLogLevel_enum level, const char* source,
                                 nymgmtOpStatus_enum status, const char* message, ...);
/* A static description of the status; never freed. */
const char* nymgmtErrorString(nymgmtOpStatus_enum status);

/* ---- devices (one AI and one codec device per die, in die order) ---- */

nymgmtOpStatus_enum nymgmtGetAiDeviceCount(uint32_t* count);
// Reports the same number as the AI count, because each die has one codec device.
nymgmtOpStatus_enum nymgmtGetCodecDeviceCount(uint32_t* count);
/* Fills the first count devices; count above the number of devices is refused. */
nymgmtOpStatus_enum nymgmtGetAiDevInfo(nymgmtAiDevInfo_struct* info, uint32_t count);
nymgmtOpStatus_enum nymgmtGetCodecDevInfo(nymgmtCodecDevInfo_struct* info, uint32_t count);
// devIndex counts devices over the whole host from 0. An index at or past the number of dies gives
// NYMGMT_ERROR_CARD_NOTFOUND.
nymgmtOpStatus_enum nymgmtGetDieIndexByDevIndex(uint32_t devIndex, nymgmtDieIndex_t* dieIndex);

/* ---- cards ---- */

nymgmtOpStatus_enum nymgmtGetCardCount(uint32_t* count);
// A NULL cards with capacity 0 only reports the count. Unlike the die and process lists, count is
// the first parameter here.
nymgmtOpStatus_enum nymgmtGetCardInfo(uint32_t* count, nymgmtCardInfo_struct* cards,
                                      uint32_t capacity);
// Finds the card whose uuid equals the text; the first match in card order wins.
nymgmtOpStatus_enum nymgmtGetHandleByUUID(const char* uuid, nymgmtCardHandle_t* card);
nymgmtOpStatus_enum nymgmtGetHandleByPciBusId(const char* busId, nymgmtCardHandle_t* card);
// index runs from 0 to the card count minus 1, in the order of the records from nymgmtGetCardInfo.
nymgmtOpStatus_enum nymgmtGetCardHandleByIndex(uint32_t index, nymgmtCardHandle_t* card);
nymgmtOpStatus_enum nymgmtGetCardHandleByCardId(uint16_t cardId, nymgmtCardHandle_t* card);
/* Writes a zero-terminated text; a buffer too small for it gives
 * NYMGMT_USER_BUF_INSUFFICIENT. */
nymgmtOpStatus_enum nymgmtGetUUID(nymgmtCardHandle_t card, char* uuid, uint32_t size);
nymgmtOpStatus_enum nymgmtGetPciInfo(nymgmtCardHandle_t card, nymgmtPciInfo_struct* pci);
nymgmtOpStatus_enum nymgmtGetCapability(nymgmtCardHandle_t card,
                                        nymgmtCapability_struct* capability);
nymgmtOpStatus_enum nymgmtGetFanSpeedInfo(nymgmtCardHandle_t card,
                                          nymgmtFanSpeedInfo_struct* fan);
// Takes no card handle and reports one node for the host.
nymgmtOpStatus_enum nymgmtGetManageNodeAttribute(nymgmtNodeBaseInfo_struct* node);
// Follows the same size rule as nymgmtGetUUID.
nymgmtOpStatus_enum nymgmtGetDriverSWVersion(char* version, uint32_t size);

/* ---- dies ---- */

nymgmtOpStatus_enum nymgmtGetDieCount(nymgmtCardHandle_t card, uint32_t* count);
nymgmtOpStatus_enum nymgmtGetDieInfo(nymgmtCardHandle_t card, nymgmtDieBaseInfo_struct* dies,
                                     uint32_t* count, uint32_t capacity);
// index is the die's position on the card, from 0 to its die count minus 1.
nymgmtOpStatus_enum nymgmtGetDieHandleByIndex(nymgmtCardHandle_t card, uint32_t index,
                                              nymgmtDieHandle_t* die);
// The inverse of the packed index in the device records; a value that no die has gives
// NYMGMT_ERROR_CARD_NOTFOUND.
nymgmtOpStatus_enum nymgmtGetDieHandleByDieIndex(nymgmtDieIndex_t dieIndex,
                                                 nymgmtDieHandle_t* die);
nymgmtOpStatus_enum nymgmtGetPllClocks(nymgmtDieHandle_t die, nymgmtPllClock_struct* clocks);
nymgmtOpStatus_enum nymgmtGetTemperature(nymgmtDieHandle_t die,
                                         nymgmtTemperature_struct* temperature);
nymgmtOpStatus_enum nymgmtGetPower(nymgmtDieHandle_t die, nymgmtPower_struct* power);
nymgmtOpStatus_enum nymgmtGetPinVolt(nymgmtDieHandle_t die, nymgmtPinVolt_struct* pinVolt);
nymgmtOpStatus_enum nymgmtGetPowerCur(nymgmtDieHandle_t die, nymgmtPowerCur_struct* powerCur);
nymgmtOpStatus_enum nymgmtGetPowerVolt(nymgmtDieHandle_t die,
                                       nymgmtPowerVolt_struct* powerVolt);
nymgmtOpStatus_enum nymgmtGetTempThreshold(nymgmtDieHandle_t die,
                                           nymgmtTempThreshold_struct* threshold);
nymgmtOpStatus_enum nymgmtGetMemUtilizationRate(nymgmtDieHandle_t die,
                                                nymgmtMemUtilizationRate_stuct* memory);
nymgmtOpStatus_enum nymgmtGetMcuUtilizationRate(nymgmtDieHandle_t die,
                                                nymgmtMcuUtilizationRate_struct* mcu);
nymgmtOpStatus_enum nymgmtGetUtilizationRate(nymgmtDieHandle_t die,
                                             nymgmtUtilizationRate_struct* utilization);
nymgmtOpStatus_enum nymgmtGetRunningProcesses(nymgmtDieHandle_t die,
                                              nymgmtProcessInfo_struct* processes,
                                              uint32_t* count, uint32_t capacity);
nymgmtOpStatus_enum nymgmtGetNetWorkRunningInfo(nymgmtDieHandle_t die,
                                                nymgmtProcessInfo_struct* processes,
                                                uint32_t* count, uint32_t capacity);

#ifdef __cplusplus
}  // extern "C"

/* The layouts other programs exchange with the library. */
static_assert(sizeof(nymgmtNodeMajorMinor_union) == 4, "majorMinor");
// minor at byte 0 and major at byte 2 fix which half of value each one is.
static_assert(offsetof(nymgmtNodeMajorMinor_union, dev.minor) == 0, "minor");
static_assert(offsetof(nymgmtNodeMajorMinor_union, dev.major) == 2, "major");
static_assert(sizeof(nymgmtNodeBaseInfo_struct) == 68, "node record");
static_assert(offsetof(nymgmtNodeBaseInfo_struct, majorMinor) == 64, "node majorMinor");
static_assert(sizeof(nymgmtAiDevInfo_struct) == 72, "AI device record");
static_assert(offsetof(nymgmtAiDevInfo_struct, aiBaseInfo) == 4, "AI device node");
static_assert(sizeof(nymgmtCodecDevInfo_struct) == 72, "codec device record");
static_assert(offsetof(nymgmtCodecDevInfo_struct, videoBaseInfo) == 4, "codec device node");
static_assert(sizeof(nymgmtDieBaseInfo_struct) == 208, "die record");
static_assert(offsetof(nymgmtDieBaseInfo_struct, nydevBaseInfo) == 4, "die nydev node");
static_assert(offsetof(nymgmtDieBaseInfo_struct, renderBaseInfo) == 72, "die render node");
static_assert(offsetof(nymgmtDieBaseInfo_struct, videoBaseInfo) == 140, "die video node");
static_assert(sizeof(nymgmtPciCardId_struct) == 4, "PCI card id");
static_assert(offsetof(nymgmtPciCardId_struct, cardId) == 2, "PCI card id cardId");
static_assert(sizeof(nymgmtPciInfo_struct) == 240, "PCI record");
static_assert(offsetof(nymgmtPciInfo_struct, domain) == 16, "PCI domain");
static_assert(offsetof(nymgmtPciInfo_struct, bus) == 20, "PCI bus");
static_assert(offsetof(nymgmtPciInfo_struct, card) == 24, "PCI card");
static_assert(offsetof(nymgmtPciInfo_struct, pciId) == 28, "PCI id");
static_assert(offsetof(nymgmtPciInfo_struct, pciSubId) == 32, "PCI subsystem id");
static_assert(offsetof(nymgmtPciInfo_struct, pcieCardBaseInfo) == 36, "PCI card node");
static_assert(offsetof(nymgmtPciInfo_struct, pcieCardVersionBaseInfo) == 104, "PCI version node");
static_assert(offsetof(nymgmtPciInfo_struct, pcieCardCtlBaseInfo) == 172, "PCI control node");
static_assert(sizeof(nymgmtCapability_struct) == 8, "capability record");
static_assert(offsetof(nymgmtCapability_struct, videoCapability) == 4, "video capability");
// The card record is pinned at 1220 bytes: 388 bytes of fields followed by the 4 die records.
static_assert(sizeof(nymgmtCardInfo_struct) == 1220, "card record");
static_assert(offsetof(nymgmtCardInfo_struct, uuid) == 2, "card uuid");
static_assert(offsetof(nymgmtCardInfo_struct, cardTypeName) == 34, "card type name");
static_assert(offsetof(nymgmtCardInfo_struct, pciInfo) == 68, "card PCI record");
static_assert(offsetof(nymgmtCardInfo_struct, cardCapability) == 308, "card capability");
static_assert(offsetof(nymgmtCardInfo_struct, manNodeBaseInfo) == 316, "card management node");
static_assert(offsetof(nymgmtCardInfo_struct, dieNum) == 384, "card dieNum");
static_assert(offsetof(nymgmtCardInfo_struct, dieInfo) == 388, "card die records");
static_assert(sizeof(nymgmtFanSpeedInfo_struct) == 4, "fan record");
static_assert(sizeof(nymgmtPllClock_struct) == 52, "pll clock record");
static_assert(sizeof(nymgmtTemperature_struct) == 64, "temperature record");
static_assert(sizeof(nymgmtTempThreshold_struct) == 16, "threshold record");
static_assert(sizeof(nymgmtPinVolt_struct) == 28, "pin voltage record");
static_assert(sizeof(nymgmtPower_struct) == 20, "power record");
static_assert(sizeof(nymgmtPowerCur_struct) == 16, "power current record");
static_assert(sizeof(nymgmtPowerVolt_struct) == 16, "power voltage record");
static_assert(offsetof(nymgmtPllClock_struct, clockArray) == 4, "pll clock values");
static_assert(offsetof(nymgmtTemperature_struct, temperature) == 4, "temperature values");
static_assert(offsetof(nymgmtTempThreshold_struct, tempThreshold) == 4, "threshold values");
static_assert(offsetof(nymgmtPinVolt_struct, pinVolt) == 4, "pin voltage values");
static_assert(offsetof(nymgmtPower_struct, power) == 4, "power values");
static_assert(offsetof(nymgmtPowerCur_struct, powerCur) == 4, "power current values");
static_assert(offsetof(nymgmtPowerVolt_struct, powerVolt) == 4, "power voltage values");
static_assert(sizeof(nymgmtMemUtilizationRate_stuct) == 32, "memory-use record");
static_assert(offsetof(nymgmtMemUtilizationRate_stuct, free) == 8, "memory free");
static_assert(offsetof(nymgmtMemUtilizationRate_stuct, used) == 16, "memory used");
static_assert(offsetof(nymgmtMemUtilizationRate_stuct, utilizationRate) == 24, "memory rate");
static_assert(sizeof(nymgmtUtilizationRate_struct) == 16, "use record");
static_assert(offsetof(nymgmtUtilizationRate_struct, vdsp) == 4, "use vdsp");
static_assert(offsetof(nymgmtUtilizationRate_struct, vemcu) == 8, "use vemcu");
static_assert(offsetof(nymgmtUtilizationRate_struct, vdmcu) == 12, "use vdmcu");
static_assert(sizeof(nymgmtMcuUtilizationRate_struct) == 48, "controller-use record");
static_assert(offsetof(nymgmtMcuUtilizationRate_struct, vdsp) == 4, "controller vdsp");
static_assert(offsetof(nymgmtMcuUtilizationRate_struct, vemcu) == 20, "controller vemcu");
static_assert(offsetof(nymgmtMcuUtilizationRate_struct, vdmcu) == 36, "controller vdmcu");
static_assert(sizeof(nymgmtProcessInfo_struct) == 136, "process record");
static_assert(offsetof(nymgmtProcessInfo_struct, memused) == 4, "process memused");
static_assert(offsetof(nymgmtProcessInfo_struct, name) == 8, "process name");
#endif /* __cplusplus */

#endif /* NYMGMT_H */
