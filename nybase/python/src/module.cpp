// module.cpp - entry point of _nystream_pybind11: version data and the five
// submodules, created and filled in a fixed order.
#include <pybind11/pybind11.h>

#include "conventions.h"
#include "defines.h"

namespace {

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

}  // namespace

// PYBIND11_MODULE checks that the interpreter is the Python version the
// module was built for, and turns a failed init into ImportError.
PYBIND11_MODULE(_nystream_pybind11, m) {
    using namespace nystream;
    installExitGate();  // first: the submodules add their exit steps to it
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
