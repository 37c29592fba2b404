// The C++ runtime's per-thread state and the C library's unwinder, set up so
// that no thread ever needs an allocation that cannot fail gracefully.
//
// Thread-local storage. The module links the C++ runtime statically and
// marks all of its thread-local storage initial-exec, so that the dynamic
// loader places it in the static TLS block when the module is loaded: every
// thread, old or new, then has it without an allocation. Storage that a
// thread gets lazily instead (that of a shared C++ runtime, or any reached
// through __tls_get_addr, which may also grow the thread's table of
// modules) is allocated with malloc on the thread's first use, and when that
// fails the C library ends the process. The runtime's own definition of the
// exception state's accessors reaches its storage through __tls_get_addr;
// the definitions here replace it at link time (in builds that link the
// runtime statically: RUXA_OWN_CXX_RUNTIME).
#include "thread_runtime.h"

#include <cxxabi.h>
#include <execinfo.h>

#ifdef RUXA_OWN_CXX_RUNTIME

namespace {

// Two words, as the Itanium C++ ABI lays out __cxa_eh_globals: the innermost
// caught exception and the number of uncaught ones; zero in a new thread.
struct alignas(void *) eh_globals_storage {
    void *caught_exceptions;
    unsigned int uncaught_exceptions;
};

thread_local eh_globals_storage eh_globals{};

}  // namespace

namespace __cxxabiv1 {

// The calling thread's exception state, which every throw and catch updates.
extern "C" __cxa_eh_globals *__cxa_get_globals() noexcept {
    return reinterpret_cast<__cxa_eh_globals *>(&eh_globals);
}

extern "C" __cxa_eh_globals *__cxa_get_globals_fast() noexcept {
    return reinterpret_cast<__cxa_eh_globals *>(&eh_globals);
}

}  // namespace __cxxabiv1

#endif

namespace ruxa {

// backtrace() loads the same unwinder as the C library's exception
// personality, and simply finds no frames when it cannot.
void load_c_library_unwinder() {
    void *frame;
    (void)backtrace(&frame, 1);
}

}  // namespace ruxa
