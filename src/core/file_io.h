// Whole-file reads and writes for the container: plain POSIX over a path
// and caller-owned memory, with no interpreter in sight, so the binding
// layer can run them without the interpreter lock.
#ifndef RUXA_FILE_IO_H
#define RUXA_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "status.h"
#include "stop.h"

namespace ruxa {

// The largest request of one read or write: a few milliseconds of copying
// from or to the page cache.
constexpr size_t kFileSlice = size_t(4) << 20;

// Each operation returns ok; no_memory when the system had no memory for it;
// stopped when `stop` ended it; or failed, with the module's message
// ("Could not open file for writing.", "Could not write the whole file.",
// "Could not open file for reading.", "File read error.").
//
// Operations run on the thread that made `stop` and ask it (poll) whenever a
// signal may have interrupted one of their system calls (an open that waits
// for another process's lease to break, a read, a write that moved fewer
// bytes than asked), and look at it (look) between requests of at most
// kFileSlice bytes and while a pipe or device is not ready: a stop ends the
// operation, anything else goes on.

// Creates or truncates the file `path` and writes `size` bytes of `data`
// to it, continuing after short writes. The open never waits for a named
// pipe's reader (it fails at once), but does wait, as open(2) does, for a
// lease that another process holds on the file to break. A refused open
// leaves an existing file as it was; after a refused write or close the
// file may be short.
call_status save_file(const char *path, const char *data, size_t size, stop_token &stop);

// A file opened for a whole read. open() fails for anything that cannot be
// positioned at its end (pipes, sockets) and for directories, and waits for
// a lease as save_file does; size() is the length that end gives.
class whole_file_reader {
  public:
    whole_file_reader() = default;
    whole_file_reader(const whole_file_reader &) = delete;
    whole_file_reader &operator=(const whole_file_reader &) = delete;
    ~whole_file_reader();
    call_status open(const char *path, stop_token &stop);
    uint64_t size() const { return size_; }
    // Reads the file into dst (size() bytes of room) and `got`, then
    // whatever it still holds past size() bytes into `rest`: files made up
    // as they are read (such as those under /proc) report an end of 0 yet
    // have content. A file that ends before size() bytes while it still
    // reports that size (sysfs attributes report 4096) gives the bytes it
    // has. Fails when the file shrank since open() (it now reports a
    // smaller size) or the system reported an error. A file that never ends
    // (/dev/zero) is read until memory runs out (std::bad_alloc).
    call_status read(char *dst, uint64_t &got, std::string &rest, stop_token &stop);

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace ruxa

#endif
