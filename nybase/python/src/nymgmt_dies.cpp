// nymgmt_dies.cpp - die functions: die lists and handles, the eight sensor
// families, memory and unit utilisation, running and network processes.
#include "defines.h"
#include "nymgmt_binding.h"

namespace nystream {

namespace {

// One sensor call: the library fills a record, which is converted into the
// caller's object only when the call succeeded. `record` names the object
// argument, which must not be None.
template <class Py>
void defineSensor(py::module_& m, const char* name,
                  nymgmtOpStatus_enum (*call)(nymgmtDieHandle_t, typename Py::Record*),
                  const char* record, const char* error, const char* doc) {
    // Each registered function takes a die handle and a caller-owned wrapper object, which
    // pybind11 binds by reference, so the fill is visible to the caller afterwards.
    m.def(
        name,
        [call, error](nymgmtDieHandle_t die, Py& object) {
            // The library fills a local zeroed record, so the caller's object is written only once
            // check has accepted the status.
            typename Py::Record rec{};
            check(call(die, &rec), error);
            // fillFrom overwrites the base fields and replaces each list with exactly the record's
            // fixed number of entries, so values from an earlier call do not linger.
            nymgmt_records::fillFrom(object, rec);
            // Reached only after check, so the constant success status is returned rather than the
            // call's own value.
            return NYMGMT_SUCCESS;
        },
        doc, positional("die", py::arg(record).none(false)));
}

}  // namespace

// Registers the die-level functions: counts, lists and handles first, then the sensor fills, the
// utilisation values and the process lists.
void defineNymgmtDies(py::module_& m) {
    nymgmtDefValue(m, "getDieCount", nymgmtGetDieCount, positional("card"),
                   "get die count error, ret: %d.",
                   "get the count of die of the specified handle of card.");
    // nymgmtDefAppend takes the card handle and the caller's list, which receives the converted
    // die records.
    nymgmtDefAppend(m, "getDieInfo", nymgmtGetDieInfo, positional("card", "dies"),
                    "get die info error, ret: %d.",
                    "get the information of die of the specified handle of card.");
    m.def(
        "getDieHandleByIndex",
        [](nymgmtCardHandle_t card, uint32_t index) {
            // value<nymgmtDieHandle_t> passes the lambda the address of the handle it returns;
            // card and index are captured by copy.
            return value<nymgmtDieHandle_t>("get die handle by index error, ret: %d.",
                                            [card, index](nymgmtDieHandle_t* die) {
                                                return nymgmtGetDieHandleByIndex(card, index, die);
                                            });
        },
        "get the handle of die by card handle and index.", positional("card", "index"));
    m.def(
        "getDieHandleByDieIndex",
        [](In<nymgmtDieIndexPy_union> index) {
            // Packs the Python fields into the library's 32-bit index. dieId 1, cardId 2 and
            // seqNum 3 give 1 | 2<<8 | 3<<24 = 0x03000201, and a cardId of 0x10002 loses its high
            // bits and packs as 2.
            const nymgmtDieIndex_t packed = nymgmt_records::packDieIndex(index);
            return value<nymgmtDieHandle_t>("get die handle by dieIndex error, ret: %d.",
                                            [packed](nymgmtDieHandle_t* die) {
                                                return nymgmtGetDieHandleByDieIndex(packed, die);
                                            });
        },
        "get the handle of die by its index.", positional("dieIndex"));
    // Each sensor binding names the Python object argument after its family, here clocks. The
    // library record type comes from the wrapper's Record alias.
    defineSensor<nymgmtPllClockPy>(
        m, "getPllClocks", nymgmtGetPllClocks, "clocks", "get pll clocks error, ret: %d.",
        "get the pll clocks information by the specified handle of die.");
    defineSensor<nymgmtTemperaturePy>(m, "getTemperature", nymgmtGetTemperature, "temperature",
                                      "get temperature error, ret: %d.",
                                      "get the temperature information of its die.");
    defineSensor<nymgmtPowerPy>(m, "getPower", nymgmtGetPower, "power", "get power error, ret: %d.",
                                "get the power information of its die.");
    defineSensor<nymgmtPinVoltPy>(m, "getPinVolt", nymgmtGetPinVolt, "pinVolt",
                                  "get pin voltage error, ret: %d.",
                                  "get the pin voltage information of its die.");
    defineSensor<nymgmtPowerCurPy>(m, "getPowerCur", nymgmtGetPowerCur, "powerCur",
                                   "get power current error, ret: %d.",
                                   "get the power current information of its die.");
    defineSensor<nymgmtPowerVoltPy>(m, "getPowerVolt", nymgmtGetPowerVolt, "powerVolt",
                                    "get power voltage error, ret: %d.",
                                    "get the power voltage information of its die.");
    defineSensor<nymgmtTempThresholdPy>(m, "getTempThreshold", nymgmtGetTempThreshold, "threshold",
                                        "get temperature threshold error, ret: %d.",
                                        "get the temperature threshold of its die.");
    // Memory utilisation is returned as a new value instead of being filled into a caller's object
    // like the sensor families.
    nymgmtDefValue(m, "getMemUtilizationRate", nymgmtGetMemUtilizationRate, positional("die"),
                   "get memory utilization rate error, ret: %d.",
                   "get the memory utilization rate of die.");
    // The MCU wrapper has its own Record alias and its own fillFrom overload, which turns the
    // record's three arrays into the vdsp, vemcu and vdmcu lists.
    defineSensor<nymgmtMcuUtilizationRatePy>(
        m, "getMcuUtilizationRate", nymgmtGetMcuUtilizationRate, "mcu",
        "get mcu utilization rate error, ret: %d.", "get the mcu utilization rate of die.");
    nymgmtDefValue(m, "getUtilizationRate", nymgmtGetUtilizationRate, positional("die"),
                   "get utilization rate error, ret: %d.", "get the utilization rate of die.");
    // Running processes and network processes both append converted process records to the
    // caller's list argument named processes.
    nymgmtDefAppend(m, "getRunningProcesses", nymgmtGetRunningProcesses,
                    positional("die", "processes"),
                    "get running processes error, ret: %d.", "get the process information of die.");
    nymgmtDefAppend(m, "getNetWorkRunningInfo", nymgmtGetNetWorkRunningInfo,
                    positional("die", "processes"),
                    "get network running info error, ret: %d.",
                    "get the net process information of die.");
}

}  // namespace nystream
