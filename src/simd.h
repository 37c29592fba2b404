// Runtime choice of the instruction set for the hot kernels.
//
// Every hot kernel is compiled twice from one loop body: once for the
// baseline x86-64 level (SSE2) and once for AVX2, chosen once per process
// from the CPU's features. The environment variable RUXA_SIMD caps the
// choice ("baseline" or "avx2"), which lets tests compare the paths; every
// path gives bit-identical results.
#ifndef RUXA_SIMD_H
#define RUXA_SIMD_H

namespace ruxa {

enum simd_level { simd_baseline = 0, simd_avx2 = 1 };

simd_level detected_simd_level();

// The level in use, decided on first use and fixed for the process.
inline simd_level active_simd_level() {
    static const simd_level level = detected_simd_level();
    return level;
}

}  // namespace ruxa

#if defined(__x86_64__) && defined(__GNUC__)
#define RUXA_X86 1
#define RUXA_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define RUXA_X86 0
#define RUXA_TARGET_AVX2
#endif

#define RUXA_INLINE inline __attribute__((always_inline))

// Defines NAME as a dispatcher over NAME_body (an RUXA_INLINE function with
// the same parameters), compiled for the baseline and for AVX2.
#if RUXA_X86
#define RUXA_DISPATCH(ret, name, params, args)                               \
    static ret name##_baseline params { return name##_body args; }           \
    RUXA_TARGET_AVX2 static ret name##_avx2 params { return name##_body args; } \
    static ret name params {                                                 \
        return ruxa::active_simd_level() >= ruxa::simd_avx2 ? name##_avx2 args \
                                                             : name##_baseline args; \
    }
#else
#define RUXA_DISPATCH(ret, name, params, args) \
    static ret name params { return name##_body args; }
#endif

#endif
