/*
 * Turns a log of file operations into the directory contents a power cut would leave. A snapshot
 * from snapshot_dir and the records from read_power_log go to state_after_cut, which asks
 * durable_records what survives and replays that onto a copy of the snapshot in log order.
 * write_dir then puts such a state on the real disk. Paths in the log start with the root while
 * those in dir_state are relative to it, so root must be spelled as it is in the log.
 */
#include "support/power_cut.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "core/sys.h"
#include "support/test_util.h"

namespace zyl::test {

bool read_power_log(const std::string &log, std::vector<power_record> *out, std::string *why) {
    const std::string bytes = read_file(log);
    size_t at = 0;
    out->clear();
    while (at < bytes.size()) {
        // A record cut at the log's end is the one the kill interrupted (a
        // fatal signal may end a write to a file between pages).  It is
        // recorded after its call returned and before anything depends on
        // it, so the cut is taken as having come just before that call.
        record_head h;
        if (bytes.size() - at < sizeof h) break;
        std::memcpy(&h, bytes.data() + at, sizeof h);
        if (bytes.size() - at - sizeof h < h.path_len + h.data_len) break;
        at += sizeof h;
        power_record r;
        r.kind = h.kind;
        r.pid = h.pid;
        r.id = h.id;
        r.path.assign(bytes, at, h.path_len);
        at += h.path_len;
        // The record is whole from here on, so a chunk that overruns its data area means damage,
        // not an interrupted write, and the read fails. out then keeps the records parsed before
        // it.
        const size_t end = at + h.data_len;
        while (at < end) {
            record_chunk c;
            if (end - at < sizeof c) {
                *why = "a cut chunk at " + std::to_string(at);
                return false;
            }
            std::memcpy(&c, bytes.data() + at, sizeof c);
            at += sizeof c;
            if (end - at < c.len) {
                *why = "a cut chunk at " + std::to_string(at);
                return false;
            }
            r.chunks.emplace_back(c.offset, bytes.substr(at, c.len));
            at += c.len;
        }
        out->push_back(std::move(r));
    }
    return true;
}

namespace {

void walk(const std::string &root, const std::string &rel, dir_state *out) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const auto &name : list_dir(dir)) {
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is neither entered nor recorded.
        if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The directory is listed before its contents, which gives the parents-first order
            // write_dir relies on for mkdir and, reversed, for rmdir.
            out->dirs.push_back(r);
            walk(root, r, out);
        } else if (S_ISREG(st.st_mode)) {
            out->files[r] = read_file(root + "/" + r);
        }
    }
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

dir_state snapshot_dir(const std::string &root) {
    dir_state s;
    walk(root, "", &s);
    return s;
}

std::vector<bool> durable_records(const std::vector<power_record> &log, size_t cut) {
    std::vector<bool> durable(log.size(), false);
    for (size_t i = 0; i < log.size() && i < cut; ++i) durable[i] = true;
    // Where each sync started; a completed one covers what came before.
    std::map<std::pair<uint32_t, uint64_t>, size_t> begins;
    // This scan ignores cut: a sync that completes after it still makes the earlier records it
    // covers durable.
    for (size_t i = 0; i < log.size(); ++i) {
        const power_record &r = log[i];
        if (r.kind == record_sync_begin) begins[{r.pid, r.id}] = i;
        if (r.kind != record_sync_end) continue;
        auto b = begins.find({r.pid, r.id});
        if (b == begins.end()) continue;
        // Records logged while the sync was running are not covered, so the scan stops at its
        // start. With cut 0, a create of /r/a at 0, data for it at 1 and a sync of /r/a from 2 to
        // 3, record 1 becomes durable but record 0 does not: that needs a sync of /r.
        for (size_t k = 0; k < b->second; ++k) {
            const power_record &w = log[k];
            const bool own = w.kind == record_data && w.path == r.path;
            const bool entry =
                (w.kind == record_create || w.kind == record_unlink) && parent_of(w.path) == r.path;
            if (own || entry) durable[k] = true;
        }
    }
    return durable;
}

dir_state state_after_cut(const dir_state &base, const std::string &root,
                          const std::vector<power_record> &log, size_t cut) {
    dir_state s = base;
    const std::vector<bool> durable = durable_records(log, cut);
    const std::string prefix = root + "/";
    for (size_t i = 0; i < log.size(); ++i) {
        const power_record &r = log[i];
        // The slash in prefix keeps a sibling such as /tmp/rx out when root is /tmp/r.
        if (!durable[i] || r.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rel = r.path.substr(prefix.size());
        switch (r.kind) {
            case record_create:
                // emplace leaves the contents alone if the file is already there.
                s.files.emplace(rel, std::string());
                break;
            case record_unlink:
                s.files.erase(rel);
                break;
            case record_data: {
                auto f = s.files.find(rel);
                if (f == s.files.end()) break;  // its creation did not reach the disk
                for (const auto &[offset, bytes] : r.chunks) {
                    // A write past the end leaves a gap of zero bytes: 2 bytes at offset 8 of a
                    // 4-byte file make it 10 long, with bytes 4 to 7 zero.
                    if (f->second.size() < offset + bytes.size()) {
                        f->second.resize(offset + bytes.size(), '\0');
                    }
                    f->second.replace(offset, bytes.size(), bytes);
                }
                break;
            }
            default:
                break;
        }
    }
    return s;
}

void write_dir(const std::string &root, const dir_state &state) {
    const dir_state now = snapshot_dir(root);
    // Files go first and directories in reverse, children before parents, because rmdir removes
    // only empty ones.
    for (const auto &f : now.files) ::unlink((root + "/" + f.first).c_str());
    for (auto d = now.dirs.rbegin(); d != now.dirs.rend(); ++d) {
        ::rmdir((root + "/" + *d).c_str());
    }
    for (const auto &d : state.dirs) ::mkdir((root + "/" + d).c_str(), 0755);
    for (const auto &f : state.files) {
        const std::string p = root + "/" + f.first;
        write_file(p, f.second);
        ::chmod(p.c_str(), 0644);  // the daemon replays no group-writable journal
    }
}

}  // namespace zyl::test
