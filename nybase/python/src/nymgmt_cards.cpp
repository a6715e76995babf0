// nymgmt_cards.cpp - card functions.
#include "defines.h"

namespace nystream {

void defineNymgmtCards(py::module_& nymgmt) { (void)nymgmt; }

}  // namespace nystream
