// module.cpp - entry point of _nystream_pybind11: version data and the five
// submodules, created and filled in a fixed order.
#include <pybind11/pybind11.h>

#include "conventions.h"
#include "defines.h"

namespace {

namespace py = pybind11;

constexpr const char* kModuleDoc = R"(
        The Nyvex SDK
        -----------------------
        .. currentmodule:: nystream
        .. autosummary::
           :toctree: _generate
           nybase
           nymedia
           nyrt
           nymgmt
           nyop
    )";

py::module_::module_def gModuleDef;

// pybind11 serves one interpreter, the main one: its start-up
// (get_internals) takes the interpreter lock through the main interpreter's
// state of this thread, and in a subinterpreter, whose own state of the
// thread holds the lock already, it would wait for ever; after the main
// interpreter's init, a second one registers every type again and fails,
// leaving a module whose drop at the subinterpreter's end crashes. Once the
// main interpreter imported the module, a subinterpreter's import of the
// same file gets a copy of that module and runs no init; an init in a
// subinterpreter is refused.
bool refusedInSubinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_SetString(PyExc_ImportError,
                    "_nystream_pybind11 is initialised by the main interpreter only (pybind11 serves one "
                    "interpreter): import it there first, from the same file; subinterpreters then share its module");
    return true;
}

void defineModule(py::module_& m) {
    using namespace nystream;
    installExitGate();  // first: the submodules add their exit steps to it
    installNumpyLookup();
    m.doc() = kModuleDoc;
    m.attr("__version__") = "2.1.1.3";
    m.attr("__time_compiled__") = __DATE__ " " __TIME__;

    defineNybaseModule(m);

    py::module_ nymedia = m.def_submodule("nymedia", "nyvex media engine.");
    defineNymediaTypes(nymedia);
    defineNymediaDecoder(nymedia);
    defineNymediaEncoder(nymedia);

    defineNyrtModule(m);

    py::module_ nyop = m.def_submodule("nyop", "nyvex  preprocess op engine.");
    defineNyopTypes(nyop);
    defineNyopImageOps(nyop);
    defineNyopOpFunctions(nyop);
    defineCustomizedOp(nyop);
    defineNyopHelpers(nyop);

    py::module_ nymgmt = m.def_submodule("nymgmt", "nyvex management library.");
    defineNymgmtTypes(nymgmt);
    defineNymgmtDevices(nymgmt);
    defineNymgmtCards(nymgmt);
    defineNymgmtDies(nymgmt);
}

}  // namespace

// PYBIND11_MODULE's init, with a subinterpreter's import refused before
// pybind11 is touched, and pybind11's function-local statics that a call may
// come to first (its internals, the module's own part of them) made here,
// where no other thread can call the module yet; numpy's interface is looked
// up by the first call that needs it (requireNumpy). As there, the
// interpreter must be the Python version the module was built for, and a
// failed definition is raised as ImportError.
extern "C" PYBIND11_EXPORT PyObject* PyInit__nystream_pybind11() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (refusedInSubinterpreter()) return nullptr;
    PYBIND11_ENSURE_INTERNALS_READY
    py::detail::get_local_internals();
    auto m = py::module_::create_extension_module("_nystream_pybind11", nullptr, &gModuleDef);
    try {
        defineModule(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
