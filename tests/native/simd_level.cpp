// Prints the instruction-set level ("baseline" or "avx2") that the kernels'
// dispatch picks in this process, after checking that a kernel declared the
// way the kernel files declare theirs resolves to that level's
// implementation. Built with the codec's core (CMakeLists.txt) for
// tests/test_simd.py.
#include <cstdio>

#include "core/simd.h"

namespace {

int report_baseline() { return ruxa::simd_baseline; }
[[maybe_unused]] int report_avx2() { return ruxa::simd_avx2; }

RUXA_KERNEL(report_level, int(), report_baseline, report_avx2);

}  // namespace

int main() {
    const int picked = report_level.best()();
    if (picked != ruxa::active_simd_level()) {
        std::fprintf(stderr, "dispatch picked level %d, the active level is %d\n", picked,
                     static_cast<int>(ruxa::active_simd_level()));
        return 1;
    }
    std::puts(picked == ruxa::simd_avx2 ? "avx2" : "baseline");
    return 0;
}
