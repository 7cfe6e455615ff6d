// What a file name given by a user leads to, decided before anything is
// opened for good.  An input must be a regular file: it is opened without
// waiting (a FIFO would block the open until some writer came) and
// checked on the descriptor.  An output is written the way its target
// allows: a regular file is replaced whole through a temporary file and a
// rename; a link is followed and the file it leads to replaced, the link
// kept; a device, FIFO or socket, or a name for one of the process's own
// descriptors (/dev/stdout), is written into directly.  Nothing here ever
// renames over a name that is not a regular file.
#ifndef ZYL_NAMED_FILE_H
#define ZYL_NAMED_FILE_H

#include <string>

#include "core/sys.h"

namespace zyl {

// Opens name with flags (O_CLOEXEC is added) and mode, without waiting for
// a FIFO's other end, and refuses anything but a regular file; O_NONBLOCK
// is cleared again before the descriptor is handed out, so later reads
// and writes wait as usual.  An empty handle on failure, with the message
// "opening '<name>': <reason>", "fstat '<name>': <reason>", "'<name>' is
// not a regular file" or "fcntl '<name>': <reason>".  st, when not NULL,
// receives the descriptor's status.  Goes through zyl::sys.
unique_fd open_regular(const char *name, int flags, mode_t mode = 0, struct stat *st = nullptr);

// Opens a document that is read once, in order (restore's XML form): a
// regular file, a FIFO or a character device such as a terminal; the open
// of a FIFO waits for its writer.  An empty handle on failure, with
// "opening '<name>': <reason>", "fstat '<name>': <reason>", "'<name>' is a
// directory" or "'<name>' is not a regular file" (a block device, say).
unique_fd open_document(const char *name);

// What is written to a named output: a document (an image, an XML form)
// may go to any stream; a database, which is mapped and locked where it
// lies, only to a regular file.
enum class output_kind { document, database };

// One named output from open() to commit(); destroyed before commit(), it
// removes its temporary file and leaves the target as it was.
class output_target {
public:
    output_target() = default;
    output_target(const output_target &) = delete;
    output_target &operator=(const output_target &) = delete;

    // Decides how name is written and gets it ready: a new temporary file
    // (named after temp_kind) beside the regular file to create or replace,
    // following links to it; or the stream itself, opened for writing (the
    // open of a FIFO waits for its reader, as a shell's redirection does).
    // false with the message set, nothing changed: "'<name>' is a
    // directory"; "'<name>' is not a regular file" for a database whose
    // target is not one, and for a block device; "opening '<name>':
    // <reason>".
    bool open(const char *name, output_kind what, const char *temp_kind = "tmp");

    // Where the bytes go until commit().
    int fd() const noexcept { return direct_ ? stream_.get() : temp_.fd(); }
    // True when written into the target itself, without a temporary file.
    bool direct() const noexcept { return direct_; }
    // The regular file commit() creates or replaces (links followed);
    // empty for a direct target.
    const std::string &file() const noexcept { return file_; }
    // The temporary file of a replaced target.
    temp_file &temp() noexcept { return temp_; }

    // Completes the output: a direct target is closed; a temporary file is
    // synced (unless sync is false), closed and renamed over file(), or
    // with no_overwrite linked there (refused if it exists, "opening
    // '<name>': File exists").  false with a message naming the name as
    // given.
    bool commit(bool no_overwrite = false, bool sync = true);

private:
    bool open_stream(const struct stat &st);
    std::string name_;
    std::string file_;
    temp_file temp_;
    unique_fd stream_;
    bool direct_ = false;
};

}  // namespace zyl

#endif
