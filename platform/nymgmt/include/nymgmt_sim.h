/*
 * nymgmt_sim.h - test control of the simulated management host.
 *
 * Not part of the management library's API: tests reach it from C++ or,
 * through ctypes, from Python. Functions are named by their exported name
 * ("nymgmtGetCardInfo"); an unknown name is refused with -1. Everything here
 * is thread-safe.
 *
 * Default host (after nymgmtSimReset): 2 cards of 2 dies each, 2 running and
 * 2 network processes per die, library not initialised, nothing forced.
 * Sensor values depend on the die's sequence number s (0, 1, ... over the
 * whole host) and the entry index i, so that each die and entry differs:
 *   pll clock      unit 2, 800 + 16s + i     temperature   unit 1, 30 + 16s + i
 *   threshold      unit 1, 85 + 16s + i      pin voltage   unit 3, 700 + 16s + i
 *   power          unit 4, 5000 + 16s + i    power current unit 5, 1000 + 16s + i
 *   power voltage  unit 3, 800 + 16s + i
 *   controllers    ai 10 + s, vdsp 20 + 16s + i, vemcu 40 + 16s + i, vdmcu 60 + 16s + i
 *   use            ai 10 + s, vdsp 20 + s, vemcu 30 + s, vdmcu 40 + s
 *   memory         total 16 GiB, used (s % 32 + 1) * 256 MiB, free the rest, rate used*100/total
 *   processes      pid 1000 + 10s + k, memused 64(k + 1) + s, name "nyworker-<s>-<k>"
 *   network        pid 5000 + 10s + k, memused 32(k + 1) + s, name "nynet-<s>-<k>"
 * Card c has card id 0x10 + c and bus id "<c/4>:<3b+23*(c%4)>:00.0" in hex
 * ("0000:3b:00.0", "0000:5e:00.0", ...). Die d of card c is AI and codec
 * device s; its packed index holds die id d, the card id and s.
 */
#ifndef NYMGMT_SIM_H
#define NYMGMT_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the default host: topology, statuses, counts, patches, texts,
 * log level and the call records. */
void nymgmtSimReset(void);

/* Replaces the topology (cards 0-64, dies per card 0-4, processes of each
 * kind per die 0-64); the library's initialised state is kept. 0 or -1. */
int nymgmtSimLoadTopology(uint32_t cards, uint32_t diesPerCard, uint32_t processesPerDie);

/* Every later call of the function returns status and does nothing else;
 * status 0 takes the forcing back. nymgmtErrorString cannot be forced. */
int nymgmtSimForceStatus(const char* function, uint32_t status);

/* The list and count calls (nymgmtGetCardInfo, nymgmtGetDieInfo,
 * nymgmtGetRunningProcesses, nymgmtGetNetWorkRunningInfo, nymgmtGetCardCount,
 * nymgmtGetDieCount, nymgmtGetAiDeviceCount, nymgmtGetCodecDeviceCount) report
 * count instead of the real number from now on; a list call then fills at
 * most min(count, real number, capacity) records. A negative count takes the
 * forcing back. */
int nymgmtSimForceCount(const char* function, int64_t count);

/* On the next successful call of the function only, after it has filled its
 * output, the bytes are written at offset into its output record number
 * record (0 for calls with one record; for nymgmtGetUUID and
 * nymgmtGetDriverSWVersion the text buffer). Several patches may wait for the
 * same call. The range must lie inside the record: -1 otherwise, and for a
 * function without an output record. */
int nymgmtSimPatchNext(const char* function, uint32_t record, uint32_t offset,
                       const void* bytes, uint32_t length);

/* nymgmtErrorString (returns NULL) or nymgmtGetVersion (succeeds and stores a
 * NULL text) while on is nonzero. */
int nymgmtSimNullText(const char* function, int on);

/* Calls of the function since the last reset. */
uint32_t nymgmtSimCallCount(const char* function);

/* The arguments of the last call of the function, by parameter name as in
 * nymgmt.h ("card", "die", "index", "cardId", "dieIndex", "devIndex",
 * "count", "capacity", "level", "status", "size"; pointers by their address,
 * 0 for NULL: "uuid", "busId", "info", "cards", "dies", "processes", ...).
 * 0 and *value set, or -1 if the function was not called or has no such
 * parameter. */
int nymgmtSimLastArg(const char* function, const char* name, uint64_t* value);

/* A text argument of the last call ("source", "message", "uuid", "busId"):
 * copies it, zero-terminated, into buf (cut to size - 1 bytes) and returns
 * its full length; -2 when that argument was NULL, -1 when the function was
 * not called or has no such text. */
int64_t nymgmtSimLastText(const char* function, const char* name, char* buf, uint32_t size);

/* The log level the library holds. */
uint32_t nymgmtSimLogLevel(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* NYMGMT_SIM_H */
