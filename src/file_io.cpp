// Whole-file reads and writes through C streams over descriptors opened
// without waiting.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens a file as a stream. The open itself never waits: a named pipe with
// nobody at the other end fails at once for writing, and for reading is
// refused afterwards because it cannot be positioned at its end.
FILE *open_stream(const char *path, int flags, const char *mode) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    const int status = fcntl(fd, F_GETFL);
    FILE *f =
        status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0 ? nullptr : fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

}  // namespace

ruxa::file_status ruxa::save_file(const char *path, const char *data, size_t size) {
    FILE *f = open_stream(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    if (!f) return file_status::open_failed;
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok ? file_status::ok : file_status::write_failed;
}

bool ruxa::whole_file_reader::open(const char *path) {
    file_.reset(open_stream(path, O_RDONLY, "rb"));
    FILE *f = file_.get();
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) ||
        S_ISSOCK(st.st_mode) || fseeko(f, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
    size_ = static_cast<uint64_t>(end);
    return true;
}

ruxa::file_status ruxa::whole_file_reader::read(char *dst, uint64_t &got, std::string &rest) {
    FILE *f = file_.get();
    got = std::fread(dst, 1, size_, f);
    if (std::ferror(f)) return file_status::read_failed;
    if (got < size_) {
        // The end came early. A file that shrank since it was opened now
        // reports the smaller size: that is a failed read. One that still
        // reports the size it had (sysfs attributes say 4096 whatever they
        // hold) simply holds fewer bytes than it claims: they are the file.
        struct stat st;
        if (fstat(fileno(f), &st) != 0 || static_cast<uint64_t>(st.st_size) < size_)
            return file_status::read_failed;
        return file_status::ok;
    }
    char chunk[1 << 14];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        rest.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    return std::ferror(f) ? file_status::read_failed : file_status::ok;
}
