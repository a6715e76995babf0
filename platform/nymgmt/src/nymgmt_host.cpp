// What the simulated host looks like: cards, dies, nodes and sensor values,
// all derived from the topology so that every card, die and entry differs.
#include <cstdio>
#include <cstring>

#include "nymgmt_internal.h"

namespace nymgmt_impl {

namespace {

// Handles are base plus (index + 1) times this step, so index 0 yields base + 0x10001 and the base
// value itself never names a card or die.
constexpr uint64_t kCardHandleBase = 0xCA4D000000000000ull;
constexpr uint64_t kDieHandleBase = 0xD1E0000000000000ull;
constexpr uint64_t kHandleStep = 0x10001ull;

// Device-node majors of the simulated driver.
enum : uint16_t {
    kMajorPcie = 510,
    kMajorPcieVersion = 511,
    kMajorPcieCtl = 512,
    kMajorManage = 513,
    kMajorNydev = 520,
    kMajorRender = 226,
    kMajorVideo = 81,
};

// Turns a handle back into an index. It rejects a handle at or below the base, an offset that is
// not a whole multiple of the step, and an index at or past limit. Example: base + 2 * step gives
// offset 2 * step, so k = 1. That is accepted with limit 2 and rejected with limit 1.
std::optional<uint32_t> decodeHandle(uint64_t handle, uint64_t base, uint32_t limit) {
    if (handle <= base) return std::nullopt;
    uint64_t offset = handle - base;
    if (offset % kHandleStep != 0) return std::nullopt;
    uint64_t k = offset / kHandleStep - 1;
    if (k >= limit) return std::nullopt;
    return static_cast<uint32_t>(k);
}

// Three unsigned arguments are always passed, and formats that use fewer simply ignore the rest.
// snprintf cuts the result to 63 characters.
std::string format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Only the name and major/minor are written, so every caller zero-fills the enclosing record
// first.
void node(nymgmtNodeBaseInfo_struct* out, const std::string& name, uint16_t major, uint16_t minor) {
    putText(out->name, sizeof out->name, name);
    out->majorMinor.dev.major = major;
    out->majorMinor.dev.minor = minor;
}

}  // namespace

// The whole field is zeroed first and at most size - 1 bytes are copied, so the last byte stays
// zero. Example: size 8 with "abcdefghij" stores "abcdefg" followed by a zero. Shorter text is
// copied whole and leaves zeros after it.
void putText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

uint32_t dieTotal(const Topology& t) { return t.cards * t.diesPerCard; }

uint64_t cardHandle(uint32_t card) { return kCardHandleBase + (uint64_t(card) + 1) * kHandleStep; }

uint64_t dieHandle(uint32_t seq) { return kDieHandleBase + (uint64_t(seq) + 1) * kHandleStep; }

std::optional<uint32_t> cardOf(const Topology& t, uint64_t handle) {
    return decodeHandle(handle, kCardHandleBase, t.cards);
}

std::optional<uint32_t> dieOf(const Topology& t, uint64_t handle) {
    return decodeHandle(handle, kDieHandleBase, dieTotal(t));
}

// Card 0 gets id 0x10 and card 3 gets 0x13. describePci and packedIndexOf reuse this same id.
uint16_t cardIdOf(uint32_t card) { return static_cast<uint16_t>(0x10 + card); }

// Bits 0-7 hold the die within its card, bits 8-23 the card id, and bits 24-31 the low byte of the
// sequence number. diesPerCard must be nonzero. Example: with 2 dies per card, seq 3 is card 1,
// die 1, giving 0x01 | 0x11 << 8 | 0x03 << 24 = 0x03001101.
nymgmtDieIndex_t packedIndexOf(const Topology& t, uint32_t seq) {
    uint32_t card = seq / t.diesPerCard;
    uint32_t die = seq % t.diesPerCard;
    return (die & 0xFFu) | (uint32_t(cardIdOf(card)) << 8) | ((seq & 0xFFu) << 24);
}

std::string uuidOf(uint32_t card) {
    // 31 characters: the card record's field keeps its terminating zero.
    char buf[40];
    // The last group is padded to 12 hex digits. For card 1 it is 0000c0de1111.
    std::snprintf(buf, sizeof buf, "4e797678-%04x-4%03x-%012x", 0x3b00u + card, card,
                  0xc0de0000u + card * 0x1111u);
    return buf;
}

std::string busIdOf(uint32_t card) {
    // Four cards share a domain, and their buses are 0x3b, 0x5e, 0x81 and 0xa4. Example: card 5
    // gives "0001:5e:00.0".
    return format("%04x:%02x:00.0", card / 4, 0x3bu + 0x23u * (card % 4));
}

void describePci(uint32_t card, nymgmtPciInfo_struct* out) {
    std::memset(out, 0, sizeof *out);
    putText(out->busId, sizeof out->busId, busIdOf(card));
    // Domain and bus repeat the arithmetic of busIdOf so the numeric fields match the busId text.
    out->domain = card / 4;
    out->bus = 0x3bu + 0x23u * (card % 4);
    out->card = 0;
    out->pciId.renderId = static_cast<uint16_t>(0x0a00 + card);
    out->pciId.cardId = cardIdOf(card);
    // Bytes 2-3 are reserved; the simulated driver leaves a mark there.
    out->pciSubId = (0xAA55u << 16) | ((0x20u + card) & 0xFFu) << 8 | ((0x10u + card) & 0xFFu);
    node(&out->pcieCardBaseInfo, format("/dev/nyvex_pcie%u", card), kMajorPcie, uint16_t(card));
    node(&out->pcieCardVersionBaseInfo, format("/dev/nyvex_ver%u", card), kMajorPcieVersion,
         uint16_t(card));
    node(&out->pcieCardCtlBaseInfo, format("/dev/nyvex_ctl%u", card), kMajorPcieCtl,
         uint16_t(card));
}

nymgmtCapability_struct capabilityOf(const Topology& t, uint32_t card) {
    nymgmtCapability_struct cap;
    // The card index sits from bit 8 and the die count in the low byte. Example: card 1 with 2
    // dies gives 0xA1000102.
    cap.aiCapability = 0xA1000000u | (card << 8) | t.diesPerCard;
    cap.videoCapability = 0xB2000000u | (card << 8) | t.diesPerCard;
    return cap;
}

// Card 0 reports 30 and each further card adds 5.
int32_t fanSpeedOf(uint32_t card) { return static_cast<int32_t>(30 + 5 * card); }

void describeDie(const Topology& t, uint32_t seq, nymgmtDieBaseInfo_struct* out) {
    std::memset(out, 0, sizeof *out);
    out->dieIndex = packedIndexOf(t, seq);
    node(&out->nydevBaseInfo, format("/dev/nyvex%u", seq), kMajorNydev, uint16_t(seq));
    // Render nodes start at 128, so die 0 is renderD128 with minor 128.
    node(&out->renderBaseInfo, format("/dev/dri/renderD%u", 128 + seq), kMajorRender,
         uint16_t(128 + seq));
    node(&out->videoBaseInfo, format("/dev/video%u", seq), kMajorVideo, uint16_t(seq));
}

void describeCard(const Topology& t, uint32_t card, nymgmtCardInfo_struct* out) {
    std::memset(out, 0, sizeof *out);
    out->cardId = cardIdOf(card);
    putText(out->uuid, sizeof out->uuid, uuidOf(card));
    putText(out->cardTypeName, sizeof out->cardTypeName, format("NYVEX-C%u", t.diesPerCard));
    describePci(card, &out->pciInfo);
    out->cardCapability = capabilityOf(t, card);
    node(&out->manNodeBaseInfo, format("/dev/nyvex_mgmt%u", card), kMajorManage, uint16_t(card));
    out->dieNum = t.diesPerCard;
    // Dies fill dieInfo in order. card * diesPerCard + d is the sequence number that packedIndexOf
    // splits back into this card and die.
    for (uint32_t d = 0; d < t.diesPerCard && d < NYMGMT_MAX_DIES_PER_CARD; ++d)
        describeDie(t, card * t.diesPerCard + d, &out->dieInfo[d]);
}

void describeManageNode(nymgmtNodeBaseInfo_struct* out) {
    std::memset(out, 0, sizeof *out);
    node(out, "/dev/nyvex_mgmt", kMajorManage, 255);
}

void describeProcess(uint32_t seq, uint32_t k, bool network, nymgmtProcessInfo_struct* out) {
    std::memset(out, 0, sizeof *out);
    // Network processes start at pid 5000 and workers at 1000. Example: seq 2, k 1 gives 1021 or
    // 5021.
    out->pid = static_cast<int32_t>((network ? 5000 : 1000) + 10 * seq + k);
    out->memused = static_cast<int32_t>((network ? 32 : 64) * (k + 1) + seq);
    putText(out->name, sizeof out->name,
            format(network ? "nynet-%u-%u" : "nyworker-%u-%u", seq, k));
}

void describeMcu(uint32_t seq, nymgmtMcuUtilizationRate_struct* out) {
    // Each entry comes from sensorValue, base + 16 * seq + i. Example: die 1, vdsp entry 2 gives
    // 20 + 16 + 2 = 38.
    out->ai = static_cast<int32_t>(10 + seq);
    for (uint32_t i = 0; i < MAX_DIE_VDSP_NUM; ++i)
        out->vdsp[i] = static_cast<int32_t>(sensorValue(20, seq, i));
    for (uint32_t i = 0; i < MAX_DIE_VEMCU_NUM; ++i)
        out->vemcu[i] = static_cast<int32_t>(sensorValue(40, seq, i));
    for (uint32_t i = 0; i < MAX_DIE_VDMCU_NUM; ++i)
        out->vdmcu[i] = static_cast<int32_t>(sensorValue(60, seq, i));
}

void describeUse(uint32_t seq, nymgmtUtilizationRate_struct* out) {
    out->ai = static_cast<int32_t>(10 + seq);
    out->vdsp = static_cast<int32_t>(20 + seq);
    out->vemcu = static_cast<int32_t>(30 + seq);
    out->vdmcu = static_cast<int32_t>(40 + seq);
}

void describeMemory(uint32_t seq, nymgmtMemUtilizationRate_stuct* out) {
    std::memset(out, 0, sizeof *out);
    // Used memory is 256 MiB times (seq % 32 + 1), at most 8 GiB of the 16 GiB total, so free
    // never goes negative. Example: seq 3 uses 1 GiB, giving rate 6 after integer division.
    out->total = 16ull << 30;
    out->used = (uint64_t(seq % 32) + 1) * (256ull << 20);
    out->free = out->total - out->used;
    out->utilizationRate = static_cast<int32_t>(out->used * 100 / out->total);
}

}  // namespace nymgmt_impl
