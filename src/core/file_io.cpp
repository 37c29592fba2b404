// Whole-file reads and writes over descriptors opened without waiting for a
// pipe's peer.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ruxa {

namespace {

// The refusals, as the module reports them.
constexpr char kOpenForReading[] = "Could not open file for reading.";
constexpr char kOpenForWriting[] = "Could not open file for writing.";
constexpr char kReadError[] = "File read error.";
constexpr char kWriteError[] = "Could not write the whole file.";

// Opens `path` into `fd`. The first try does not wait: a named pipe with
// nobody at the other end fails at once for writing (and for reading is
// refused afterwards because it cannot be positioned at its end). A regular
// file that another process holds a lease on refuses such an open; the
// second try waits for the lease to break, as open(2) does.
call_status open_file(const char *path, int flags, const char *open_error, int &fd,
                      stop_poll &signals) {
    int wait = O_NONBLOCK;
    for (;;) {
        fd = ::open(path, flags | wait | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        if (errno == EINTR) {
            if (signals.stop_now()) return call_status::stopped;
        } else if (errno == EWOULDBLOCK && wait) {
            wait = 0;
        } else {
            return errno == ENOMEM ? call_status::no_memory : call_status::refusal(open_error);
        }
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        ::close(fd);
        fd = -1;
        return call_status::refusal(open_error);
    }
    return call_status::ok;
}

// Largest request of one read or write: Linux moves at most about 2 GiB per
// call anyway.
constexpr size_t kLargestRequest = size_t(1) << 30;

// Reads up to n bytes into p until the end of the file; `got` counts them.
call_status read_fully(int fd, char *p, uint64_t n, uint64_t &got, stop_poll &signals) {
    got = 0;
    while (got < n) {
        const ssize_t r =
            ::read(fd, p + got, static_cast<size_t>(std::min<uint64_t>(n - got, kLargestRequest)));
        if (r > 0) {
            got += static_cast<uint64_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return errno == ENOMEM ? call_status::no_memory : call_status::refusal(kReadError);
        } else if (signals.stop_now()) {
            return call_status::stopped;
        }
    }
    return call_status::ok;
}

// Writes `size` bytes of `data` to fd, continuing after short writes.
call_status write_fully(int fd, const char *data, size_t size, stop_poll &signals) {
    size_t done = 0;
    while (done < size) {
        const size_t request = std::min(size - done, kLargestRequest);
        const ssize_t n = ::write(fd, data + done, request);
        // A write that a signal interrupts after it has moved some bytes
        // (a pipe's reader lagging behind) returns their count.
        if (n > 0) done += static_cast<size_t>(n);
        if (n > 0 && static_cast<size_t>(n) == request) {
            continue;
        } else if (n > 0 || (n < 0 && errno == EINTR)) {
            if (signals.stop_now()) return call_status::stopped;
        } else {
            return n < 0 && errno == ENOMEM ? call_status(call_status::no_memory)
                                            : call_status::refusal(kWriteError);
        }
    }
    return call_status::ok;
}

}  // namespace

call_status save_file(const char *path, const char *data, size_t size, stop_poll &signals) {
    int fd;
    call_status status =
        open_file(path, O_WRONLY | O_CREAT | O_TRUNC, kOpenForWriting, fd, signals);
    if (status != call_status::ok) return status;
    try {
        status = write_fully(fd, data, size, signals);
    } catch (...) {  // no memory for the status's message
        ::close(fd);
        throw;
    }
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR && status == call_status::ok)
        status = call_status::refusal(kWriteError);
    return status;
}

whole_file_reader::~whole_file_reader() {
    if (fd_ >= 0) ::close(fd_);
}

call_status whole_file_reader::open(const char *path, stop_poll &signals) {
    const call_status status = open_file(path, O_RDONLY, kOpenForReading, fd_, signals);
    if (status != call_status::ok) return status;
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return call_status::refusal(kOpenForReading);
    // A regular file's end is its size, as the C streams take it: files
    // made up as they are read (/proc) cannot seek relative to their end.
    const off_t end =
        S_ISREG(st.st_mode) ? lseek(fd_, st.st_size, SEEK_SET) : lseek(fd_, 0, SEEK_END);
    if (end < 0 || lseek(fd_, 0, SEEK_SET) != 0) return call_status::refusal(kOpenForReading);
    size_ = static_cast<uint64_t>(end);
    return call_status::ok;
}

call_status whole_file_reader::read(char *dst, uint64_t &got, std::string &rest,
                                    stop_poll &signals) {
    call_status status = read_fully(fd_, dst, size_, got, signals);
    if (status != call_status::ok) return status;
    if (got < size_) {
        // The end came early. A file that shrank since it was opened now
        // reports the smaller size: that is a failed read. One that still
        // reports the size it had (sysfs attributes say 4096 whatever they
        // hold) simply holds fewer bytes than it claims: they are the file.
        struct stat st;
        if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_)
            return call_status::refusal(kReadError);
        return call_status::ok;
    }
    char chunk[1 << 14];
    for (;;) {
        uint64_t n = 0;
        status = read_fully(fd_, chunk, sizeof chunk, n, signals);
        rest.append(chunk, static_cast<size_t>(n));
        if (status != call_status::ok || n < sizeof chunk) return status;
    }
}

}  // namespace ruxa
