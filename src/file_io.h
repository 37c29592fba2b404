// Whole-file reads and writes for the container: plain POSIX over a path
// and caller-owned memory, with no interpreter in sight, so the binding
// layer can run them without the interpreter lock.
#ifndef RUXA_FILE_IO_H
#define RUXA_FILE_IO_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ruxa {

enum class file_status { ok, open_failed, read_failed, write_failed };

// Creates or truncates the file `path` and writes `size` bytes of `data`
// to it. open_failed leaves an existing file as it was; write_failed means
// the write, the flush or the close failed and the file may be short.
file_status save_file(const char *path, const char *data, size_t size);

// A file opened for a whole read. open() fails for anything that cannot be
// positioned at its end (pipes, sockets) and for directories; size() is the
// length that end gives.
class whole_file_reader {
  public:
    bool open(const char *path);
    uint64_t size() const { return size_; }
    // Reads the file into dst (size() bytes of room) and `got`, then
    // whatever it still holds past size() bytes into `rest`: files made up
    // as they are read (such as those under /proc) report an end of 0 yet
    // have content. A file that ends before size() bytes while it still
    // reports that size (sysfs attributes report 4096) gives the bytes it
    // has. read_failed when the file shrank since open() (it now reports a
    // smaller size) or the system reported an error. A file that never ends
    // (/dev/zero) is read until memory runs out (std::bad_alloc).
    file_status read(char *dst, uint64_t &got, std::string &rest);

  private:
    struct closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> file_;
    uint64_t size_ = 0;
};

}  // namespace ruxa

#endif
