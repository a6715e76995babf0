// graphrt_control.h - test control of the simulated graph runtime.
//
// Not part of the graph runtime's API: tests read the journal of its calls,
// make a function fail or answer with a value of the wrong kind, and read
// how often the accelerator was registered. Everything here is thread-safe.
//
// Function names are those of the registry ("tvm.graph_runtime.create",
// "tvm.graph_runtime.dynamic_create2", "tvm.graph_runtime.error_string"), of
// the graph-runtime module ("set_batch_size", "load_params", ...), and
// "LoadFromFile" and "NYDEVRegisterDeviceAPI".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tvm/runtime/packed_func.h"

namespace graphrt {

// Statuses the model functions write (tvm.graph_runtime.error_string gives
// their texts).
enum Status {
    kSuccess = 0,
    kInvalidArgument = 1,      // wrong argument count or kind, missing "model_name", bad library module
    kUnsupportedDevice = 2,    // a device type other than 14
    kDeviceNotRegistered = 3,  // NYDEVRegisterDeviceAPI not called yet
    kMalformedGraph = 4,       // graph JSON that does not parse or does not fit together
    kUnknownModelName = 5,     // a name other than the loaded model instance's
    kIndexOutOfRange = 6,
    kBatchOutOfRange = 7,      // below 1 or above the maximum batch size
    kShapeMismatch = 8,        // shapes that do not fit the inputs
    kNotDynamic = 9,           // a dynamic-model function on a static module
    kShapesNotSet = 10,        // a dynamic module's batch size before its input shapes
    kDeviceLoadFailed = 11,    // the card refused to load the model instance
    kMalformedParams = 12,     // a parameter blob that does not parse to its last array
    kOutOfMemory = 13,         // memory that the call needed could not be had
};

struct Call {
    std::string function;
    std::vector<tvm::runtime::TVMRetValue> args;  // as passed (the status pointer as a handle)
    int status = 0;                               // status written (0 when none)
};
// The last 256 calls, oldest first.
std::vector<Call> journal();
std::vector<std::string> journalNames();
void clearJournal();

// Every call of `function` from now writes `status`, returns an empty value
// of its usual kind and does nothing else.
void failStatus(const std::string& function, int status);
// Every call of `function` from now returns a value of another kind than its
// usual one (otherwise it works as usual).
void wrongKind(const std::string& function);
void clearFaults();

// Calls of NYDEVRegisterDeviceAPI in this process.
uint32_t registrationCount();

// Journal and faults cleared (the registration stays).
void reset();

}  // namespace graphrt
