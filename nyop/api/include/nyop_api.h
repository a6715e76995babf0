/*
 * nyop_api.h - C API of the op library (libnyop): op handles, attributes,
 * version.
 *
 * The library knows the handles it issued (op handles from nyopCreateOp until
 * nyopDestroyOp, customized-op registries until nyopDestroyCustomizedOpInfo):
 * any other pointer given as one, such as a runtime handle or a destroyed op,
 * is refused with 200003 (nyopER_INVALID_PARAM) and an ERROR, and left alone.
 */
#ifndef NYOP_API_H
#define NYOP_API_H

#include "nyop_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text "NYOP API <x.y.z.b>, Commit: <branch:hash>, Built: <time>";
 * writes the four numbers through the non-null pointers. */
NYOP_API nyopErr nyopGetVersion(const char** ver, uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);

/* Creates an op of the given type. An op type that no class registered throws
 * std::invalid_argument("the op key is not exist!") to C++ callers. */
NYOP_API nyopErr nyopCreateOp(nyopOpType opType, nyopOp** op);
/* Destroys the op and its handle; a null handle is fine, a handle the library
 * did not issue (or already destroyed) answers 200003. Of two threads
 * destroying one op at once, one destroys it and the other answers 200003. */
NYOP_API nyopErr nyopDestroyOp(nyopOp* op);

/* Sets an attribute. After attrGType come: for nyopPARAM_ELEMENT the value;
 * for nyopPARAM_ARRAY the value, then the element index (int); for
 * nyopPARAM_TENSOR a pointer. Values by type: INT, UINT_8, UINT_16 an int;
 * UINT_32 an unsigned int; UINT_64 a uint64_t; FLOAT, FLOAT_16, DOUBLE a double. */
NYOP_API nyopErr nyopSetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType, nyopParamType attrGType,
                               ...);
/* Reads a scalar attribute into *value (width of attrDType). */
NYOP_API nyopErr nyopGetOpAttr(nyopOp* op, const char* attrName, nyopDataType attrDType, void* value);
/* Reads element index of an indexed attribute into *value. */
NYOP_API nyopErr nyopGetOpAttrArray(nyopOp* op, const char* attrName, nyopDataType attrDType, int index,
                                    void* value);

/* The stream runtime borrows device blocks of an op through attributes of
 * its own: the records and intermediate buffer an "update_config_list" (value:
 * the stream id) uploads are one loan to that stream, handed back whole with
 * the loan's token ("recycle_stream_block"); the token goes to the caller of
 * the upload alone, and a hand-back without it, or with a spent one, is
 * refused (nyopER_INVALID_PARAM) and changes nothing. "release_stream_loans"
 * (the stream id) makes the op forget a stream's loans when the stream goes.
 * A caller never sets these. */

/* Runs the op once, synchronously, on the current device with the device
 * addresses of the datasets' buffers as its inputs and outputs.
 * Each buffer must hold at least the op's size for it ("input_size",
 * "output_size"; a size of 0 needs nothing, and a customized op is held only
 * to the sizes its callbacks answer): a smaller buffer, or sizes the op
 * cannot compute, is refused with nyopER_INVALID_PARAM before anything
 * reaches the card.
 * An op in the graph of a stream that is being fed: the runtime serialises
 * each input's exchange with the op under a lock of its own, across every
 * stream of the graph; this call (like setting the op's attributes) stays
 * outside that lock, so running it then is the caller's fault. */
NYOP_API nyopErr nyopExecuteOp(nyopOp* op, nybaseDataset input, nybaseDataset output);

#ifdef __cplusplus
}
#endif

/* The one-shot image calls and the customized device operators. */
#include "nyop_image_api.h"
#include "nyop_customized.h"

#endif /* NYOP_API_H */
