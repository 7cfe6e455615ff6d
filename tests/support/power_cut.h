// A power cut, simulated: the programs under test run with the system-call
// table's recording mode (core/sys.h), which logs what reaches each file
// below a root directory; this helper reads the log and rebuilds the root
// as a machine that lost power at the end of the log would have it.
//
// The model.  Everything below the root when the snapshot was taken is on
// the disk.  Of what the log records after it, a record is on the disk if
// a completed sync covers it, or if it lies in a prefix of the log (every
// record before a cut point, chosen by the caller).  A sync of a file
// (fsync, fdatasync, msync with MS_SYNC) covers the records of that file
// logged before the sync started; a sync of a directory covers the
// creations and removals of its entries logged before it started.  A file
// exists if it existed in the snapshot or its creation is on the disk, and
// is gone if its removal is.  A write through a shared mapping is logged
// when the mapping is flushed (msync), synced or unmapped, as one record
// with every page it changed: such a flush is taken to reach the disk
// whole or not at all.  (Pages written back on their own before the flush,
// or part of the pages of one flush, are not modelled.)
#ifndef ZYL_TEST_POWER_CUT_H
#define ZYL_TEST_POWER_CUT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zyl::test {

struct power_record {
    uint32_t kind = 0;  // zyl::record_kind
    uint32_t pid = 0;
    uint64_t id = 0;
    std::string path;
    std::vector<std::pair<uint64_t, std::string>> chunks;  // record_data: offset, bytes
};

// Reads a log; false with *why when it is damaged.
bool read_power_log(const std::string &log, std::vector<power_record> *out, std::string *why);

// The files below root (relative names to contents) and its directories.
struct dir_state {
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;  // relative, parents first
};

dir_state snapshot_dir(const std::string &root);

// Which records a cut before record `cut` leaves on the disk (see above).
std::vector<bool> durable_records(const std::vector<power_record> &log, size_t cut);

// The state after a power cut before record `cut`: base with the durable
// records applied in order.  Paths in the log are absolute below root.
dir_state state_after_cut(const dir_state &base, const std::string &root,
                          const std::vector<power_record> &log, size_t cut);

// Empties root and writes state into it.
void write_dir(const std::string &root, const dir_state &state);

}  // namespace zyl::test

#endif
