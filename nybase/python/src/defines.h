// defines.h - the definition functions that fill the submodules of
// _nystream_pybind11, in the order in which the init calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace nystream {
namespace py = pybind11;

// Creates `nybase` under the top-level module and fills it in this order.
void defineNybaseModule(py::module_& top);
void defineNybaseDataBuffer(py::module_& nybase);
void defineNybaseDataset(py::module_& nybase);
void defineNybaseInit(py::module_& nybase);
void defineNybaseMemory(py::module_& nybase);
void defineNybaseTensor(py::module_& nybase);
void defineNybaseHost(py::module_& nybase);
void defineNybaseLog(py::module_& nybase);

// nymedia
void defineNymediaTypes(py::module_& nymedia);
void defineNymediaDecoder(py::module_& nymedia);
void defineNymediaEncoder(py::module_& nymedia);

// Creates `nyrt` under the top-level module and fills it: constants and
// version, the stream part, the graph-op functions, the model functions.
void defineNyrtModule(py::module_& top);
void defineNyrtStreams(py::module_& nyrt);
void defineNyrtModels(py::module_& nyrt);

// nyop
void defineNyopTypes(py::module_& nyop);
void defineNyopImageOps(py::module_& nyop);
void defineNyopOpFunctions(py::module_& nyop);
void defineCustomizedOp(py::module_& nyop);
// genFileMd5sum, genBufferMd5sum, saveHandelToImage (registered by the init).
void defineNyopHelpers(py::module_& nyop);

// nymgmt
void defineNymgmtTypes(py::module_& nymgmt);
// The five device functions registered by the init.
void defineNymgmtDevices(py::module_& nymgmt);
void defineNymgmtCards(py::module_& nymgmt);
void defineNymgmtDies(py::module_& nymgmt);

}  // namespace nystream
