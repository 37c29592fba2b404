// What the C++ runtime needs on any thread, arranged so that a thread never
// needs an allocation that the C library cannot fail gracefully: a thread's
// first call under memory pressure raises MemoryError instead of ending the
// process.
#ifndef RUXA_THREAD_RUNTIME_H
#define RUXA_THREAD_RUNTIME_H

namespace ruxa {

// Has the C library load its stack unwinder now, at import, where failing is
// harmless. An exception that leaves std::call_once (the binding library's
// one-time NumPy lookup) unwinds through a frame of the C library, which
// loads its unwinder on the first such unwind in the process and ends the
// process when it cannot. Without memory now, the next unwind tries again.
void load_c_library_unwinder();

}  // namespace ruxa

#endif
