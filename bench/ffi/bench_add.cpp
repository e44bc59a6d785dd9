// The native side of the call benchmark: one two-argument integer function.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t bench_add(std::int32_t a, std::int32_t b) {
    return a + b;
}
