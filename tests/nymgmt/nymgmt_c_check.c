/* Compiled as C: the management library's header must be valid C. */
#include <stddef.h>

#include "nymgmt.h"
#include "nymgmt_sim.h"

/* Called from the C++ tests so the object is linked in; answers the record
 * sizes as a C compiler lays them out. */
size_t nymgmtCCheckSizes(size_t* card, size_t* pci, size_t* die, size_t* process);

size_t nymgmtCCheckSizes(size_t* card, size_t* pci, size_t* die, size_t* process) {
    *card = sizeof(nymgmtCardInfo_struct);
    *pci = sizeof(nymgmtPciInfo_struct);
    *die = sizeof(nymgmtDieBaseInfo_struct);
    *process = sizeof(nymgmtProcessInfo_struct);
    return offsetof(nymgmtCardInfo_struct, dieInfo) + sizeof(nymgmtOpStatus_enum);
}
