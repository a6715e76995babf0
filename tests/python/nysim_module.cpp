// nysim_module.cpp - _nysim, the test-only Python module over the simulated
// card's test control (nysim.h): reset, faults, journal, snapshots, device
// memory, models, device threads, kernel stamps and log capture.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nysim/nysim.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// Reads into a zero-filled string of size bytes. A failed read raises, which pybind11 turns into a
// Python RuntimeError.
py::bytes readDevice(uint32_t device, uint64_t address, uint64_t size) {
    std::string bytes(size, '\0');
    if (!nysim::readDevice(device, address, bytes.data(), size)) {
        throw std::runtime_error("address range is not inside one live device block");
    }
    return py::bytes(bytes);
}

bool writeDevice(uint32_t device, uint64_t address, const py::bytes& data) {
    // Copies the Python bytes into a std::string before handing its buffer to
    // nysim::writeDevice(), and returns that call's result.
    std::string bytes = data;
    return nysim::writeDevice(device, address, bytes.data(), bytes.size());
}

// Converts the per-zone counts into a plain dict, with the sum under "total".
py::dict zoneCounts(const nysim::ZoneCounts& z) {
    py::dict d;
    d["stream"] = z.stream;
    d["share"] = z.share;
    d["model"] = z.model;
    d["operatorImages"] = z.operatorImages;
    d["total"] = z.total();
    return d;
}

// Monotonic times (ns, the clock of Python's time.monotonic_ns) at which
// the stamping kernel ran, in order.
std::mutex gStampMutex;
// Cleared by stampKernel and appended by the installed kernel, always under gStampMutex.
std::vector<int64_t> gStamps;

// Forks that found a device's lock held and waited for it; how long every
// take of a device's lock is held longer (µs; 0: not at all).
std::atomic<uint64_t> gLockForks{0};
// Read by holdDeviceLock on every take of a device's lock.
std::atomic<uint64_t> gLockHoldUs{0};

// Ignores the device and the other flag and only sleeps for the configured microseconds, which
// makes every take of a device's lock last that much longer.
void holdDeviceLock(uint32_t, bool) {
    if (const uint64_t us = gLockHoldUs.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace

PYBIND11_MODULE(_nysim, m) {
    m.doc() = "Test control of the simulated card and base runtime.";

    // Bound directly, so Python calls reach the C++ test control unchanged.
    m.def("reset", &nysim::reset, "Free every device block, clear faults, journal, snapshots and logs.");
    m.def("setDeviceCount", &nysim::setDeviceCount);
    m.def("deviceCount", &nysim::deviceCount);

    // Keyword names let Python call failCall(function=..., nth=..., code=...).
    m.def("failCall", &nysim::failCall, py::arg("function"), py::arg("nth"), py::arg("code"),
          "The nth call from now of `function` fails with `code`.");
    m.def("clearFaults", &nysim::clearFaults);

    // Read-only view of a journal entry: the function name, its arguments as integers and its
    // result.
    py::class_<nysim::Call>(m, "Call")
        .def_readonly("function", &nysim::Call::function)
        .def_readonly("args", &nysim::Call::args)
        .def_readonly("result", &nysim::Call::result)
        .def("__repr__", [](const nysim::Call& c) {
            return "<Call " + c.function + " -> " + std::to_string(c.result) + ">";
        });
    m.def("journal", &nysim::journal);
    m.def("journalNames", &nysim::journalNames);
    m.def("clearJournal", &nysim::clearJournal);
    m.def("setJournalEnabled", &nysim::setJournalEnabled, "The journal is on after reset(); benchmarks switch it off.");
    m.def("journalEnabled", &nysim::journalEnabled);

    // Byte vectors are exposed as Python bytes: the instruction record, a list of argument arrays,
    // and a dict from block address to block contents.
    py::class_<nysim::RunSnapshot>(m, "RunSnapshot")
        .def_readonly("device", &nysim::RunSnapshot::device)
        .def_readonly("address", &nysim::RunSnapshot::address)
        .def_property_readonly("instructions",
                               [](const nysim::RunSnapshot& s) {
                                   return py::bytes(reinterpret_cast<const char*>(s.instructions.data()),
                                                    s.instructions.size());
                               })
        .def_property_readonly("arguments",
                               [](const nysim::RunSnapshot& s) {
                                   py::list out;
                                   for (const auto& a : s.arguments) {
                                       out.append(py::bytes(reinterpret_cast<const char*>(a.data()), a.size()));
                                   }
                                   return out;
                               })
        .def_property_readonly("blocks",
                               [](const nysim::RunSnapshot& s) {
                                   py::dict out;
                                   for (const auto& b : s.blocks) {
                                       out[py::int_(b.first)] =
                                           py::bytes(reinterpret_cast<const char*>(b.second.data()), b.second.size());
                                   }
                                   return out;
                               })
        .def_readonly("result", &nysim::RunSnapshot::result)
        .def_readonly("deviceError", &nysim::RunSnapshot::deviceError);
    m.def("snapshots", &nysim::snapshots);
    m.def("clearSnapshots", &nysim::clearSnapshots);
    m.def("setSnapshotsEnabled", &nysim::setSnapshotsEnabled);

    // device defaults to None, which counts the live blocks of all devices together.
    m.def("liveBlocks", [](py::object device) {
        return zoneCounts(device.is_none() ? nysim::liveBlocks() : nysim::liveBlocks(device.cast<uint32_t>()));
    }, py::arg("device") = py::none(), "Live device blocks per zone (all devices when device is None).");
    m.def("badFrees", &nysim::badFrees);
    m.def("readDevice", &readDevice, "Bytes at a device address (raises outside one live block).");
    m.def("writeDevice", &writeDevice);
    // Returns the bytes of a loaded image; for a name that was never loaded this is empty bytes.
    m.def("operatorImage", [](uint32_t device, const std::string& name) {
        std::vector<uint8_t> image = nysim::operatorImage(device, name);
        return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
    });

    m.def("loadModel", &nysim::loadModel, py::arg("dev"), py::arg("realName"), py::arg("modelName"),
          py::arg("inputBytes"), py::arg("outputBytes"), "Loads a model into a device's model registry; 0 on failure.");
    m.def("unloadModel", &nysim::unloadModel);
    // Copies each Python bytes input into a byte vector, forming one sample, and returns only the
    // requested output.
    m.def("modelOutput", [](const std::vector<py::bytes>& inputs, uint32_t outputIndex, uint64_t outputBytes) {
        std::vector<std::vector<uint8_t>> sample;
        for (const auto& in : inputs) {
            std::string bytes = in;
            sample.emplace_back(bytes.begin(), bytes.end());
        }
        std::vector<uint8_t> out = nysim::modelOutput(sample, outputIndex, outputBytes);
        return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
    }, "Output `outputIndex` of one sample of a simulated model, as bytes.");

    py::class_<nysim::LogRecord>(m, "LogRecord")
        .def_readonly("channel", &nysim::LogRecord::channel)
        .def_readonly("level", &nysim::LogRecord::level)
        .def_readonly("function", &nysim::LogRecord::function)
        .def_readonly("file", &nysim::LogRecord::file)
        .def_readonly("line", &nysim::LogRecord::line)
        .def_readonly("text", &nysim::LogRecord::text)
        .def("__repr__", [](const nysim::LogRecord& r) { return "<LogRecord " + r.text + ">"; });
    m.def("captureLogs", &nysim::captureLogs);
    m.def("logRecords", &nysim::logRecords);
    m.def("clearLogs", &nysim::clearLogs);
    m.def("setLogLevel", &nysim::setLogLevel);
    // Releases the GIL while waiting, so other Python threads keep running during the wait.
    m.def("waitIdle", &nysim::waitIdle, py::call_guard<py::gil_scoped_release>());
    m.def("idleWaiters", &nysim::idleWaiters);
    m.def("eventWaiters", &nysim::eventWaiters);
    m.def("holdReports", &nysim::holdReports);
    m.def("reportAtGate", &nysim::reportAtGate);
    m.def("setOpLatency", &nysim::setOpLatency);
    // Clears earlier stamps and installs, for this type id, a kernel that appends one steady_clock
    // time in ns per run and always returns NYDEV_OK.
    m.def("stampKernel", [](uint32_t typeId) {
        std::lock_guard<std::mutex> lock(gStampMutex);
        gStamps.clear();
        nysim::setKernel(typeId, [](const nysim::KernelCall&) -> uint32_t {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::lock_guard<std::mutex> guard(gStampMutex);
            gStamps.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
            return NYDEV_OK;
        });
    }, "Installs the kernel of a type id that only records the time it ran (kernelStamps).");
    // Zeroes the count before installing the hook, so deviceLockForks counts from this call on.
    m.def("countDeviceLockForks", [] {
        gLockForks = 0;
        nysim::setDeviceLockForkHook([] { ++gLockForks; });
    }, "Counts the forks that find a device's lock held (deviceLockForks), from 0; reset() stops it.");
    m.def("deviceLockForks", [] { return gLockForks.load(); });
    // A hold of 0 removes the hook instead of installing one that would not sleep.
    m.def("holdDeviceLocks", [](uint64_t us) {
        gLockHoldUs = us;
        nysim::setDeviceLockHook(us == 0 ? nullptr : &holdDeviceLock);
    }, "Every take of a device's lock holds it `us` microseconds longer (0: no longer); reset() ends it.");
    // Returns a copy made under the lock, so the list cannot change while Python reads it.
    m.def("kernelStamps", [] {
        std::lock_guard<std::mutex> lock(gStampMutex);
        return gStamps;
    });
}
