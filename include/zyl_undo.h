/* The update's undo area, for a caller that runs updates in a process it
 * may have to kill (the caching daemon's write processes).  Before an
 * update changes a file it copies the part of the header that updates
 * change (live head, preparation areas, archive pointers) into an area the
 * caller owns, and marks it armed until it is done.  When the process dies
 * in the middle of a write, its owner puts the copy back, so that a retry
 * applies the cut-off reading once and not twice.  Archive rows need no
 * copy: the retry writes the same rows again.  The area is usually memory
 * shared between the owner and the process that runs the updates. */
#ifndef ZYL_UNDO_H
#define ZYL_UNDO_H

#include <stdint.h>

#include "zyl_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zyl_update_undo_t {
    volatile uint32_t armed; /* 1 from the copy until the update has ended */
    uint32_t unused;
    uint64_t capacity;  /* bytes `data` holds; set by the owner */
    uint64_t file_size; /* size of the file the copy belongs to */
    uint64_t offset;    /* where in the file the copy goes back */
    uint64_t length;    /* bytes in data */
    char file[4096];    /* the file being written: set by the owner, not the update */
    unsigned char data[];
} zyl_update_undo_t;

/* Sets the calling thread's undo area for the updates it runs from now on;
 * NULL for none.  A header larger than the area is updated without a copy. */
ZYL_API void zyl_set_update_undo(zyl_update_undo_t *area);

#ifdef __cplusplus
}
#endif

#endif
