// CPU feature detection for the kernels' runtime dispatch.
#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace {

#if RUXA_X86
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
bool cpu_has_avx2() { return false; }
#endif

}  // namespace

namespace ruxa {

// The best level the CPU runs, capped to the baseline by RUXA_SIMD=baseline.
simd_level detected_simd_level() {
    const char *cap = std::getenv("RUXA_SIMD");
    if (cap && std::strcmp(cap, "baseline") == 0) return simd_baseline;
    return cpu_has_avx2() ? simd_avx2 : simd_baseline;
}

}  // namespace ruxa
