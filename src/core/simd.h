// Runtime choice of the instruction set for the hot kernels.
//
// A dispatched kernel has one implementation per level: the baseline x86-64
// level (SSE2) and AVX2. The level is decided once per process from the
// CPU's features; the environment variable RUXA_SIMD=baseline caps it, which
// lets tests compare the paths. Every path gives bit-identical results.
//
// Two macros declare a dispatched kernel NAME, a constant whose best() is
// the implementation for the active level:
//
//   RUXA_KERNEL(NAME, TYPE, BASELINE, AVX2)
//       the implementations are written separately (AVX2 with intrinsics);
//   RUXA_KERNEL_TWICE(NAME, RET, PARAMS, ARGS)
//       one loop body, the RUXA_INLINE function NAME_body taking PARAMS, is
//       compiled twice and vectorised by the compiler for each level.
//
// A caller takes NAME.best() once at the start of its work and calls that
// function pointer in its loops. Elsewhere than on x86-64 there is a single
// level: the baseline, which must then be portable C++; AVX2 code is not
// compiled, and RUXA_ON_X86(X, OTHER) picks OTHER where a kernel's baseline
// uses SSE2 intrinsics.
#ifndef RUXA_SIMD_H
#define RUXA_SIMD_H

#if defined(__x86_64__) && defined(__GNUC__)
#define RUXA_X86 1
#include <immintrin.h>
#else
#define RUXA_X86 0
#endif

#define RUXA_INLINE inline __attribute__((always_inline))
#define RUXA_TARGET_AVX2 __attribute__((target("avx2")))

namespace ruxa {

enum simd_level { simd_baseline = 0, simd_avx2 = 1 };

simd_level detected_simd_level();

// The level in use, decided on first use and fixed for the process.
inline simd_level active_simd_level() {
    static const simd_level level = detected_simd_level();
    return level;
}

// The implementations of one kernel of function type Fn, one per level.
template <class Fn>
struct simd_kernel {
    Fn *baseline;
    Fn *avx2;

    Fn *best() const { return active_simd_level() >= simd_avx2 ? avx2 : baseline; }
};

}  // namespace ruxa

// The macros keep their braced initialisers as written.
// clang-format off
#if RUXA_X86
#define RUXA_ON_X86(x86, other) x86
#define RUXA_KERNEL(name, type, baseline, avx2) \
    constexpr ruxa::simd_kernel<type> name{baseline, avx2}
#define RUXA_KERNEL_TWICE(name, ret, params, args)                         \
    ret name##_baseline params { return name##_body args; }                \
    RUXA_TARGET_AVX2 ret name##_avx2 params { return name##_body args; }   \
    RUXA_KERNEL(name, ret params, name##_baseline, name##_avx2)
#else
#define RUXA_ON_X86(x86, other) other
#define RUXA_KERNEL(name, type, baseline, avx2) \
    constexpr ruxa::simd_kernel<type> name{baseline, baseline}
#define RUXA_KERNEL_TWICE(name, ret, params, args)          \
    ret name##_baseline params { return name##_body args; } \
    RUXA_KERNEL(name, ret params, name##_baseline, name##_baseline)
#endif
// clang-format on

#endif
