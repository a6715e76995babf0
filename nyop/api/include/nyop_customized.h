/*
 * nyop_customized.h - customized device operators of the op library: load a
 * device-operator ELF file, list its operators, create ops for them and give
 * those ops their parameter block (nyopSetCustomizedOpCfgCallback, which
 * takes its record by reference, is declared in nyop_def.h).
 *
 * Usual order: nyopLoadCustomizedOps -> nyopGetCustomizedOpCount /
 * nyopGetCustomizedOpName -> nyopCreateCustomizedOp ->
 * nyopSetCustomizedOpCfgCallback, nyopSetCustomizedOpConfig ->
 * nyopExecuteOp ... -> nyopDestroyOp -> nyopUnloadCustomizedOps ->
 * nyopDestroyCustomizedOpInfo.
 */
#ifndef NYOP_CUSTOMIZED_H
#define NYOP_CUSTOMIZED_H

#include "nyop_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the file's operators onto the current device; *opInfo receives the
 * registry, bound to that device, on success only. */
NYOP_API nyopErr nyopLoadCustomizedOps(const char* elfFilePath, nyopCustomizedOpInfo** opInfo);
/* Unloads whatever is still loaded and deletes the registry. A registry
 * destroyed already answers 200003; of two threads destroying one at once,
 * one deletes it and the other answers 200003. */
NYOP_API nyopErr nyopDestroyCustomizedOpInfo(nyopCustomizedOpInfo* opInfo);
/* Frees every operator of the registry on its device; a second unload
 * returns nyopER_OPERATION_FAILED. */
NYOP_API nyopErr nyopUnloadCustomizedOps(nyopCustomizedOpInfo* opInfo);
/* Number of operators; the registry's device must be the current one. */
NYOP_API nyopErr nyopGetCustomizedOpCount(nyopCustomizedOpInfo* opInfo, int* opCount);
/* Copies the index-th name (with its NUL) into opName, which holds at least
 * OPNAME_MAX_LEN bytes; an index at or past the count yields "". */
NYOP_API nyopErr nyopGetCustomizedOpName(nyopCustomizedOpInfo* opInfo, int index, char* opName);
/* The op keeps the pointer: the block must stay valid while the op runs. */
NYOP_API nyopErr nyopSetCustomizedOpConfig(nyopOp* op, void* config, int configSize);
/* A new op of key nyopOP_CUSTOMIZED_OP for the named operator. The op keeps
 * the name pointer, which must outlive it. *op is NULL on failure. */
NYOP_API nyopErr nyopCreateCustomizedOp(nyopCustomizedOpInfo* opInfo, const char* opname, nyopOp** op);

#ifdef __cplusplus
}
#endif

#endif /* NYOP_CUSTOMIZED_H */
