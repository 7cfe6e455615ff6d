// The update's undo area: before the update changes a file it copies the
// part of the header that updates change (live head, preparation areas,
// archive pointers) into an area its caller owns, and marks it armed until
// it is done.  The daemon gives each write process such an area in memory
// it shares with it; when a write process dies in the middle of a write,
// the daemon puts the copy back, so that the retry applies the cut-off
// reading once and not twice.  Archive rows need no copy: the retry writes
// the same rows again.  Private to the daemon; not part of the public API.
#ifndef ZYL_UPDATE_UNDO_H
#define ZYL_UPDATE_UNDO_H

#include <cstdint>

#include "zyl_export.h"

extern "C" {

typedef struct zyl_update_undo_t {
    volatile uint32_t armed;  // 1 from the copy until the update has ended
    uint32_t unused;
    uint64_t capacity;   // bytes `data` holds; set by the owner
    uint64_t file_size;  // size of the file the copy belongs to
    uint64_t offset;     // where in the file the copy goes back
    uint64_t length;     // bytes in data
    char file[4096];     // the file being written: set by the owner, not the update
    unsigned char data[];
} zyl_update_undo_t;

// Sets the calling thread's undo area for the updates it runs from now on;
// NULL for none.  A header larger than the area is updated without a copy.
ZYL_API void zyl_set_update_undo(zyl_update_undo_t *area);

}  // extern "C"

#endif
