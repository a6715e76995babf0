/*
 * nyrt_api.h - C API of the runtime library (libnyrt).
 *
 * Every function returns nyrtErr (0 = success), logs each failure it detects
 * on the base runtime's logger (channel nybaseLC_MR) and lets no exception
 * out.
 */
#ifndef NYRT_API_H
#define NYRT_API_H

#include "nyrt_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text "NYRT API <version>, Commit: <commit>, Built: <date>" (static
 * storage). The four numbers are written, through the non-null pointers, only
 * once the version number has been parsed as "major.minor.revision.build". */
NYRT_API nyrtErr nyrtGetVersion(const char** ver, uint32_t* major, uint32_t* minor, uint32_t* rev, uint32_t* bn);

/* A new empty op graph into *graph when *graph is null; otherwise nothing
 * changes (and 0 is returned). */
NYRT_API nyrtErr nyrtCreateOpGraph(nyrtOpGraph** graph);
/* Releases the graph with its nodes (the ops stay the caller's) and its op
 * registrations. The box stays allocated and empty: destroying it again
 * returns 0. 301021 while a stream is bound to the graph. */
NYRT_API nyrtErr nyrtDestroyOpGraph(nyrtOpGraph* graph);

#ifdef __cplusplus
}
#endif

#endif /* NYRT_API_H */
