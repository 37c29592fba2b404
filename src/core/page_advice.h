// Page advice: hints to the kernel about how memory about to be written is
// backed. A hint that fails changes nothing but speed.
#ifndef RUXA_PAGE_ADVICE_H
#define RUXA_PAGE_ADVICE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace ruxa {

// The system's page size. Asked each time, not kept in a static made on
// first use: that first use may be on a worker thread, and a fork while it
// runs would leave the static half-made in the child for good.
inline size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Gives `advice` for the whole pages inside [p, p + n).
inline void advise_whole_pages(uint8_t *p, size_t n, int advice) {
    const uintptr_t page = page_size();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, advice);
}

// Faults in the whole pages of [p, p + n) for writing in one system call,
// much cheaper than one fault per page. Run by the thread that is about to
// write there, so that the workers share the cost. Kernels before 5.14 do
// not know the advice and fault page by page as usual.
inline void populate_for_writing(uint8_t *p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    advise_whole_pages(p, n, MADV_POPULATE_WRITE);
#else
    advise_whole_pages(p, n, 23);  // the advice's number, fixed by the kernel
#endif
}

// Asks the kernel to back the whole pages of [p, p + n) with small pages.
// Memory that its allocator advised for huge pages (NumPy does so for large
// arrays) faults in with the kernel compacting memory first, which stalls a
// call now and then once other work has fragmented memory; the writers
// populate small pages in parallel instead.
inline void keep_small_pages(uint8_t *p, size_t n) { advise_whole_pages(p, n, MADV_NOHUGEPAGE); }

}  // namespace ruxa

#endif
