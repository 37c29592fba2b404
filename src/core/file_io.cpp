// Whole-file reads and writes over descriptors opened without waiting for a
// pipe's peer.
#include "file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ruxa {

namespace {

// The failures, as the module reports them.
constexpr char kOpenForReading[] = "Could not open file for reading.";
constexpr char kOpenForWriting[] = "Could not open file for writing.";
constexpr char kReadError[] = "File read error.";
constexpr char kWriteError[] = "Could not write the whole file.";

// Opens `path` into `fd`. The first try does not wait: a named pipe with
// nobody at the other end fails at once for writing (and for reading is
// refused afterwards because it cannot be positioned at its end). A regular
// file that another process holds a lease on refuses such an open; the
// second try waits for the lease to break, as open(2) does. Anything but a
// regular file stays non-blocking, so that a read or write that would wait
// for a pipe's peer or a device waits in poll() slices instead (ready()).
call_status open_file(const char *path, int flags, const char *open_error, int &fd,
                      stop_token &stop) {
    int wait = O_NONBLOCK;
    for (;;) {
        fd = ::open(path, flags | wait | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno == EINTR) {
            if (stop.poll()) return call_status::stopped;
        } else if (errno == EWOULDBLOCK && wait) {
            wait = 0;
        } else {
            return errno == ENOMEM ? call_status::no_memory : call_status::failure(open_error);
        }
    }
    struct stat st;
    const int status = fcntl(fd, F_GETFL);
    const int blocking = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ~O_NONBLOCK : ~0;
    if (status < 0 || fcntl(fd, F_SETFL, status & blocking) < 0) {
        ::close(fd);
        fd = -1;
        return call_status::failure(open_error);
    }
    return call_status::ok;
}

// After a read or write of fd returned -1 with `errno`: ok to try again (a
// signal interrupted it, or the pipe or device was not ready and now is, or
// kPollInterval passed), stopped when `stop` says so, or the failure.
call_status ready(int fd, short events, const char *error, stop_token &stop) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, static_cast<int>(kPollInterval.count())) >= 0)
            return stop.look() ? call_status::stopped : call_status::ok;
        if (errno == EINTR) return stop.poll() ? call_status::stopped : call_status::ok;
    } else if (errno == EINTR) {
        return stop.poll() ? call_status::stopped : call_status::ok;
    }
    return errno == ENOMEM ? call_status::no_memory : call_status::failure(error);
}

// Reads up to n bytes into p until the end of the file; `got` counts them.
call_status read_fully(int fd, char *p, uint64_t n, uint64_t &got, stop_token &stop) {
    got = 0;
    while (got < n) {
        if (stop.look()) return call_status::stopped;
        const ssize_t r =
            ::read(fd, p + got, static_cast<size_t>(std::min<uint64_t>(n - got, kFileSlice)));
        if (r > 0) {
            got += static_cast<uint64_t>(r);
        } else if (r == 0) {
            break;
        } else {
            const call_status status = ready(fd, POLLIN, kReadError, stop);
            if (status != call_status::ok) return status;
        }
    }
    return call_status::ok;
}

// Writes `size` bytes of `data` to fd, continuing after short writes.
call_status write_fully(int fd, const char *data, size_t size, stop_token &stop) {
    size_t done = 0;
    while (done < size) {
        if (stop.look()) return call_status::stopped;
        const size_t request = std::min(size - done, kFileSlice);
        const ssize_t n = ::write(fd, data + done, request);
        // A write that a signal interrupts after it has moved some bytes
        // (a pipe's reader lagging behind) returns their count.
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < request && stop.poll()) return call_status::stopped;
        } else if (n < 0) {
            const call_status status = ready(fd, POLLOUT, kWriteError, stop);
            if (status != call_status::ok) return status;
        } else {
            return call_status::failure(kWriteError);
        }
    }
    return call_status::ok;
}

}  // namespace

call_status save_file(const char *path, const char *data, size_t size, stop_token &stop) {
    int fd;
    call_status status = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, kOpenForWriting, fd, stop);
    if (status != call_status::ok) return status;
    try {
        status = write_fully(fd, data, size, stop);
    } catch (...) {  // no memory for the status's message
        ::close(fd);
        throw;
    }
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR && status == call_status::ok)
        status = call_status::failure(kWriteError);
    return status;
}

whole_file_reader::~whole_file_reader() {
    if (fd_ >= 0) ::close(fd_);
}

call_status whole_file_reader::open(const char *path, stop_token &stop) {
    const call_status status = open_file(path, O_RDONLY, kOpenForReading, fd_, stop);
    if (status != call_status::ok) return status;
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return call_status::failure(kOpenForReading);
    // A regular file's end is its size, as the C streams take it: files
    // made up as they are read (/proc) cannot seek relative to their end.
    const off_t end =
        S_ISREG(st.st_mode) ? lseek(fd_, st.st_size, SEEK_SET) : lseek(fd_, 0, SEEK_END);
    if (end < 0 || lseek(fd_, 0, SEEK_SET) != 0) return call_status::failure(kOpenForReading);
    size_ = static_cast<uint64_t>(end);
    return call_status::ok;
}

call_status whole_file_reader::read(char *dst, uint64_t &got, std::string &rest, stop_token &stop) {
    call_status status = read_fully(fd_, dst, size_, got, stop);
    if (status != call_status::ok) return status;
    if (got < size_) {
        // The end came early. A file that shrank since it was opened now
        // reports the smaller size: that is a failed read. One that still
        // reports the size it had (sysfs attributes say 4096 whatever they
        // hold) simply holds fewer bytes than it claims: they are the file.
        struct stat st;
        if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_)
            return call_status::failure(kReadError);
        return call_status::ok;
    }
    char chunk[1 << 14];
    for (;;) {
        uint64_t n = 0;
        status = read_fully(fd_, chunk, sizeof chunk, n, stop);
        rest.append(chunk, static_cast<size_t>(n));
        if (status != call_status::ok || n < sizeof chunk) return status;
    }
}

}  // namespace ruxa
