// nymgmt_types.cpp - management enumerations, result classes, constants and
// the library-level calls (init, shut-down, version, logging, error texts).
#include "defines.h"
#include "nymgmt_binding.h"

namespace nystream {

namespace {

// Registers opStatus and logLevel, with each Python member named exactly as its C enumerator.
void defineEnums(py::module_& m) {
    // NYMGMT_ERROR_MAX is exposed as an ordinary member, so it appears in the member list
    // alongside the other statuses.
    defineEnum<nymgmtOpStatus_enum>(
        m, "opStatus",
        {{"NYMGMT_SUCCESS", NYMGMT_SUCCESS},
         {"NYMGMT_ERROR_UNINITIALIZED", NYMGMT_ERROR_UNINITIALIZED},
         {"NYMGMT_ERROR_INITIALIZED", NYMGMT_ERROR_INITIALIZED},
         {"NYMGMT_ERROR_FETCH_API", NYMGMT_ERROR_FETCH_API},
         {"NYMGMT_ERROR_CARD_EMPTY", NYMGMT_ERROR_CARD_EMPTY},
         {"NYMGMT_ERROR_INITI_FAIL", NYMGMT_ERROR_INITI_FAIL},
         {"NYMGMT_ERROR_CARD_NOTFOUND", NYMGMT_ERROR_CARD_NOTFOUND},
         {"NYMGMT_ERROR_INPUT_PARAMETER_NULL", NYMGMT_ERROR_INPUT_PARAMETER_NULL},
         {"NYMGMT_ERROR_INPUT_PARAMETER_ERROR", NYMGMT_ERROR_INPUT_PARAMETER_ERROR},
         {"NYMGMT_ERROR_PCIE_MAJOR_ERROR", NYMGMT_ERROR_PCIE_MAJOR_ERROR},
         {"NYMGMT_USER_BUF_INSUFFICIENT", NYMGMT_USER_BUF_INSUFFICIENT},
         {"NYMGMT_ERROR_CALLBACK_INITIALIZED", NYMGMT_ERROR_CALLBACK_INITIALIZED},
         {"NYMGMT_ERROR_CALLBACK_UNINITIALIZED", NYMGMT_ERROR_CALLBACK_UNINITIALIZED},
         {"NYMGMT_ERROR_PROFILER_ALREADY_RUNNING", NYMGMT_ERROR_PROFILER_ALREADY_RUNNING},
         {"NYMGMT_ERROR_PROFILER_ALREADY_STOP", NYMGMT_ERROR_PROFILER_ALREADY_STOP},
         {"NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID",
          NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID},
         {"NYMGMT_ERROR_PROFILER_EXPORT_FOLDER_PATH_INVALID",
          NYMGMT_ERROR_PROFILER_EXPORT_FOLDER_PATH_INVALID},
         {"NYMGMT_ERROR_AI_SCRIPT_PATH_INVALID", NYMGMT_ERROR_AI_SCRIPT_PATH_INVALID},
         {"NYMGMT_ERROR_AI_SCRIPT_ROOT_PERMISSION", NYMGMT_ERROR_AI_SCRIPT_ROOT_PERMISSION},
         {"NYMGMT_ERROR_MAX", NYMGMT_ERROR_MAX}});
    // The seven log levels are listed from TRACE to NONE; setLogLevel and logMsg below pass such a
    // level on to the library.
    defineEnum<nymgmtLogLevel_enum>(m, "logLevel",
                                    {{"NYMGMT_LOG_TRACE", NYMGMT_LOG_TRACE},
                                     {"NYMGMT_LOG_DEBUG", NYMGMT_LOG_DEBUG},
                                     {"NYMGMT_LOG_INFO", NYMGMT_LOG_INFO},
                                     {"NYMGMT_LOG_WARN", NYMGMT_LOG_WARN},
                                     {"NYMGMT_LOG_ERROR", NYMGMT_LOG_ERROR},
                                     {"NYMGMT_LOG_FATAL", NYMGMT_LOG_FATAL},
                                     {"NYMGMT_LOG_NONE", NYMGMT_LOG_NONE}});
}

// A unit-and-values class: `unit` from the record, the values as a list.
template <class Py>
void unitValuesClass(py::module_& m, const char* name, const char* values) {
    // unit is read straight from the library record held as the wrapper's base, so the wrapper
    // keeps no second copy of it.
    auto cls = nymgmtRecordClass<Py>(m, name).def_readonly("unit", &Py::unit);
    // The list attribute gets the Python name given by the caller; the calls below pass the name
    // of the C array field.
    nymgmtListProperty(cls, values, &Py::values);
}

// Every attribute below is bound with def_readonly or a read-only property, so Python can read
// these objects but not assign to them.
void defineClasses(py::module_& m) {
    // pciCardId has no wrapper, so the library struct itself is the registered class.
    nymgmtRecordClass<nymgmtPciCardId_struct>(m, "pciCardId")
        .def_readonly("renderId", &nymgmtPciCardId_struct::renderId)
        .def_readonly("cardId", &nymgmtPciCardId_struct::cardId);
    // Both ids are computed from the stored value on each read: a value of 0x0A05 gives
    // subRenderId 5 and subcardId 10.
    nymgmtRecordClass<nymgmtPciSubSystemIdPy_union>(m, "pciSubSystemId")
        .def_property_readonly("subRenderId", &nymgmtPciSubSystemIdPy_union::subRenderId)
        .def_property_readonly("subcardId", &nymgmtPciSubSystemIdPy_union::subcardId);
    // The major and minor numbers sit in the union's dev member, so lambdas reach into it instead
    // of using member pointers.
    nymgmtRecordClass<nymgmtNodeMajorMinor_union>(m, "nodeMajorMinor")
        .def_property_readonly("minor",
                               [](const nymgmtNodeMajorMinor_union& n) { return n.dev.minor; })
        .def_property_readonly("major",
                               [](const nymgmtNodeMajorMinor_union& n) { return n.dev.major; });
    // Exposes the unpacked form filled by unpackDieIndex, not the packed 32-bit index the library
    // uses.
    nymgmtRecordClass<nymgmtDieIndexPy_union>(m, "dieIndex")
        .def_readonly("dieId", &nymgmtDieIndexPy_union::dieId)
        .def_readonly("cardId", &nymgmtDieIndexPy_union::cardId)
        .def_readonly("seqNum", &nymgmtDieIndexPy_union::seqNum);
    // name is the owned std::string, so pybind11 decodes its bytes as UTF-8 each time Python reads
    // the attribute.
    nymgmtRecordClass<nymgmtNodeBaseInfoPy>(m, "nodeBaseInfo")
        .def_readonly("name", &nymgmtNodeBaseInfoPy::name)
        .def_readonly("majorMinor", &nymgmtNodeBaseInfoPy::majorMinor);
    // Nested wrappers come back through def_readonly with pybind11's reference_internal policy, so
    // each returned view keeps its parent object alive.
    nymgmtRecordClass<nymgmtDieBaseInfoPy>(m, "dieBaseInfo")
        .def_readonly("dieIndex", &nymgmtDieBaseInfoPy::dieIndex)
        .def_readonly("nydevBaseInfo", &nymgmtDieBaseInfoPy::nydevBaseInfo)
        .def_readonly("renderBaseInfo", &nymgmtDieBaseInfoPy::renderBaseInfo)
        .def_readonly("videoBaseInfo", &nymgmtDieBaseInfoPy::videoBaseInfo);
    nymgmtRecordClass<nymgmtAiDevInfoPy>(m, "aiDevInfo")
        .def_readonly("dieIndex", &nymgmtAiDevInfoPy::dieIndex)
        .def_readonly("aiBaseInfo", &nymgmtAiDevInfoPy::aiBaseInfo);
    nymgmtRecordClass<nymgmtCodecDevInfoPy>(m, "codecDevInfo")
        .def_readonly("dieIndex", &nymgmtCodecDevInfoPy::dieIndex)
        .def_readonly("videoBaseInfo", &nymgmtCodecDevInfoPy::videoBaseInfo);
    // busId is the owned text, while domain, bus, card and pciId are read from the library record
    // in the base.
    nymgmtRecordClass<nymgmtPciInfoPy>(m, "pciInfo")
        .def_readonly("busId", &nymgmtPciInfoPy::busId)
        .def_readonly("domain", &nymgmtPciInfoPy::domain)
        .def_readonly("bus", &nymgmtPciInfoPy::bus)
        .def_readonly("card", &nymgmtPciInfoPy::card)
        .def_readonly("pciId", &nymgmtPciInfoPy::pciId)
        .def_readonly("pciSubId", &nymgmtPciInfoPy::pciSubId)
        .def_readonly("pcieCardBaseInfo", &nymgmtPciInfoPy::pcieCardBaseInfo)
        .def_readonly("pcieCardVersionBaseInfo", &nymgmtPciInfoPy::pcieCardVersionBaseInfo)
        .def_readonly("pcieCardCtlBaseInfo", &nymgmtPciInfoPy::pcieCardCtlBaseInfo);
    nymgmtRecordClass<nymgmtCapability_struct>(m, "capability")
        .def_readonly("aiCapability", &nymgmtCapability_struct::aiCapability)
        .def_readonly("videoCapability", &nymgmtCapability_struct::videoCapability);
    // dieNum is the library's count and may be larger than len(dieInfo), because the conversion
    // caps that list at NYMGMT_MAX_DIES_PER_CARD.
    auto card = nymgmtRecordClass<nymgmtCardInfoPy>(m, "cardInfo")
                    .def_readonly("cardId", &nymgmtCardInfoPy::cardId)
                    .def_readonly("uuid", &nymgmtCardInfoPy::uuid)
                    .def_readonly("cardTypeName", &nymgmtCardInfoPy::cardTypeName)
                    .def_readonly("pciInfo", &nymgmtCardInfoPy::pciInfo)
                    .def_readonly("cardCapability", &nymgmtCardInfoPy::cardCapability)
                    .def_readonly("manNodeBaseInfo", &nymgmtCardInfoPy::manNodeBaseInfo)
                    .def_readonly("dieNum", &nymgmtCardInfoPy::dieNum);
    // dieInfo is a vector member, so it is bound with nymgmtListProperty instead of def_readonly.
    nymgmtListProperty(card, "dieInfo", &nymgmtCardInfoPy::dieInfo);
    nymgmtRecordClass<nymgmtFanSpeedInfo_struct>(m, "fanSpeedInfo")
        .def_readonly("fanSpeedLevel", &nymgmtFanSpeedInfo_struct::fanSpeedLevel);
    // These seven unit-and-values classes each take a second name for the list attribute, which
    // matches the C array it was copied from.
    unitValuesClass<nymgmtPllClockPy>(m, "pllClock", "clockArray");
    unitValuesClass<nymgmtTemperaturePy>(m, "temperature", "temperature");
    unitValuesClass<nymgmtTempThresholdPy>(m, "tempThreshold", "tempThreshold");
    unitValuesClass<nymgmtPinVoltPy>(m, "pinVolt", "pinVolt");
    unitValuesClass<nymgmtPowerPy>(m, "power", "power");
    unitValuesClass<nymgmtPowerCurPy>(m, "powerCur", "powerCur");
    unitValuesClass<nymgmtPowerVoltPy>(m, "powerVolt", "powerVolt");
    // Memory and overall utilisation have no wrapper, so the library structs are registered
    // directly.
    nymgmtRecordClass<nymgmtMemUtilizationRate_stuct>(m, "memUtilizationRate")
        .def_readonly("total", &nymgmtMemUtilizationRate_stuct::total)
        .def_readonly("free", &nymgmtMemUtilizationRate_stuct::free)
        .def_readonly("used", &nymgmtMemUtilizationRate_stuct::used)
        .def_readonly("utilizationRate", &nymgmtMemUtilizationRate_stuct::utilizationRate);
    nymgmtRecordClass<nymgmtUtilizationRate_struct>(m, "utilizationRate")
        .def_readonly("ai", &nymgmtUtilizationRate_struct::ai)
        .def_readonly("vdsp", &nymgmtUtilizationRate_struct::vdsp)
        .def_readonly("vemcu", &nymgmtUtilizationRate_struct::vemcu)
        .def_readonly("vdmcu", &nymgmtUtilizationRate_struct::vdmcu);
    // ai is a scalar from the base record; the three per-unit arrays become lists through
    // nymgmtListProperty.
    auto mcu = nymgmtRecordClass<nymgmtMcuUtilizationRatePy>(m, "mcuUtilizationRate")
                   .def_readonly("ai", &nymgmtMcuUtilizationRatePy::ai);
    nymgmtListProperty(mcu, "vdsp", &nymgmtMcuUtilizationRatePy::vdsp);
    nymgmtListProperty(mcu, "vemcu", &nymgmtMcuUtilizationRatePy::vemcu);
    nymgmtListProperty(mcu, "vdmcu", &nymgmtMcuUtilizationRatePy::vdmcu);
    nymgmtRecordClass<nymgmtProcessInfoPy>(m, "processInfo")
        .def_readonly("pid", &nymgmtProcessInfoPy::pid)
        .def_readonly("memused", &nymgmtProcessInfoPy::memused)
        .def_readonly("name", &nymgmtProcessInfoPy::name);
}

// Each constant becomes a plain int module attribute under its C name; the table is a static
// local, so it is built only once.
void defineConstants(py::module_& m) {
    static const std::pair<const char*, int> constants[] = {
        {"nymgmtER_SUCCESS", nymgmtER_SUCCESS},
        {"MAX_PLL_CLOCK_SUBMODULE", MAX_PLL_CLOCK_SUBMODULE},
        {"MAX_TEMPERATURE_SUBMODULE", MAX_TEMPERATURE_SUBMODULE},
        {"MAX_TEMP_THRESHOLD_SUBMODULE", MAX_TEMP_THRESHOLD_SUBMODULE},
        {"MAX_POWER_SUMMODULE", MAX_POWER_SUMMODULE},
        {"MAX_POWER_CURRENT_SUMMODULE", MAX_POWER_CURRENT_SUMMODULE},
        {"MAX_POWER_VOLTAGE_SUMMODULE", MAX_POWER_VOLTAGE_SUMMODULE},
        {"MAX_PIN_VOLT_SUMMODULE", MAX_PIN_VOLT_SUMMODULE},
        {"MAX_PVT_VOLT_SUMMODULE", MAX_PVT_VOLT_SUMMODULE},
        {"MAX_DIE_CMCU_NUM", MAX_DIE_CMCU_NUM},
        {"MAX_DIE_VDSP_NUM", MAX_DIE_VDSP_NUM},
        {"MAX_DIE_VDMCU_NUM", MAX_DIE_VDMCU_NUM},
        {"MAX_DIE_VEMCU_NUM", MAX_DIE_VEMCU_NUM},
    };
    for (const auto& c : constants) m.attr(c.first) = c.second;
}

// These calls return the library's result as it is, except getVersion, which passes its status to
// check.
void defineLibraryCalls(py::module_& m) {
    // The library function is bound directly, so Python gets the raw status and must test it.
    m.def("init", &nymgmtInit, "initialize the environment for nymgmt api.");
    m.def("shutDown", &nymgmtShutDown, "release the environment for nymgmt api.");
    m.def(
        "getVersion",
        []() -> std::optional<std::string> {
            const char* text = nullptr;
            uint32_t major = 0, minor = 0, patch = 0, build = 0;
            check(nymgmtGetVersion(&text, &major, &minor, &patch, &build),
                  "get version error, ret: %d.");
            // A null text pointer is returned as None, because std::string cannot be built from a
            // null pointer.
            if (text == nullptr) return std::nullopt;
            // Copied into a std::string, so Python gets its own str and never holds the library's
            // pointer.
            return std::string(text);
        },
        "get the nymgmt api version information.");
    m.def(
        "setLogLevel", [](In<nymgmtLogLevel_enum> level) { return nymgmtSetLogLevel(level); },
        "set logger system for message logging.", positional("level"));
    // The texts go to the library as they are; it takes them as plain text.
    m.def(
        "logMsg",
        [](In<nymgmtLogLevel_enum> level, const std::string& source, In<nymgmtOpStatus_enum> status,
           const std::string& message) {
            // c_str keeps both texts alive for the duration of the call; a text that contains a
            // zero byte reaches the library only up to that byte.
            return nymgmtLogMsg(level, source.c_str(), status, message.c_str());
        },
        "write a message to the console or file.",
        positional("level", "source", "status", "message"));
    m.def(
        "errorString", [](In<nymgmtOpStatus_enum> status) { return nymgmtErrorString(status); },
        "convert the description of an error code from error code.", positional("status"));
}

}  // namespace

// Enums and classes are registered before the functions, so pybind11 can use their Python names in
// the signatures it builds as each function is defined.
void defineNymgmtTypes(py::module_& nymgmt) {
    defineEnums(nymgmt);
    defineClasses(nymgmt);
    defineConstants(nymgmt);
    defineLibraryCalls(nymgmt);
}

}  // namespace nystream
