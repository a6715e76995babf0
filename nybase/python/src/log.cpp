// log.cpp - log channels and levels, and records written into the base
// runtime's logger from Python.
#include "conventions.h"
#include "defines.h"

namespace nystream {

namespace {

// Every record from Python carries this function name, this file and line.
constexpr const char* kLogFunction = "operator()";
constexpr uint32_t kLogLine = 37;

nybaseErr logMessage(In<nybaseLogChannel> channel, In<nybaseLogLevel> level, const char* message) {
    if (message == nullptr) {
        return nybaseLogMessage(*channel, *level, kLogFunction, __FILE__, kLogLine, nullptr);
    }
    // The text is an argument, never a format: a percent sign is logged as is.
    return nybaseLogMessage(*channel, *level, kLogFunction, __FILE__, kLogLine, "%s", message);
}

}  // namespace

void defineNybaseLog(py::module_& m) {
    defineEnum<nybaseLogChannel>(m, "logChannel",
                                 {{"nybaseLC_APP", nybaseLC_APP},
                                  {"nybaseLC_BS", nybaseLC_BS},
                                  {"nybaseLC_OP", nybaseLC_OP},
                                  {"nybaseLC_MR", nybaseLC_MR},
                                  {"nybaseLC_MD", nybaseLC_MD},
                                  {"nybaseLC_MG", nybaseLC_MG},
                                  {"nybaseLC_RT", nybaseLC_RT},
                                  {"nybaseLC_NN", nybaseLC_NN},
                                  {"nybaseLC_TM", nybaseLC_TM}});
    defineEnum<nybaseLogLevel>(m, "logLevel",
                               {{"nybaseLL_TRACE", nybaseLL_TRACE},
                                {"nybaseLL_DEBUG", nybaseLL_DEBUG},
                                {"nybaseLL_INFO", nybaseLL_INFO},
                                {"nybaseLL_WARN", nybaseLL_WARN},
                                {"nybaseLL_ERROR", nybaseLL_ERROR},
                                {"nybaseLL_ALARM", nybaseLL_ALARM},
                                {"nybaseLL_FATAL", nybaseLL_FATAL}});
    m.def("initLogger", &nybaseInitLogger, "Initialize logger system for message logging.");
    m.def("logMessage", &logMessage, "Write a message to the log file.", positional("channel", "level", "message"));
}

}  // namespace nystream
