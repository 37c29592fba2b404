// CPU feature detection for the kernels' runtime dispatch.
#include "simd.h"

#include <cstdlib>
#include <cstring>

namespace ruxa {

simd_level detected_simd_level() {
    simd_level level = simd_baseline;
#if RUXA_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) level = simd_avx2;
#endif
    const char *cap = std::getenv("RUXA_SIMD");
    if (cap && std::strcmp(cap, "baseline") == 0) level = simd_baseline;
    return level;
}

}  // namespace ruxa
