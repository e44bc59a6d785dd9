/* A CPU-bound guest: integer arithmetic, calls, branches and memory traffic,
 * with no imports, so that any engine can run its one export `run`. */
#include <stdint.h>

static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

#define SIEVE_SIZE (1u << 20)
static uint8_t composite[SIEVE_SIZE];

static uint32_t primes_below(uint32_t limit) {
    for (uint32_t i = 0; i < limit; ++i) composite[i] = 0;
    uint32_t count = 0;
    for (uint32_t i = 2; i < limit; ++i) {
        if (composite[i]) continue;
        ++count;
        for (uint32_t j = i * 2; j < limit; j += i) composite[j] = 1;
    }
    return count;
}

static uint32_t hash_mix(uint32_t rounds) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < rounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        h = (h ^ (uint32_t)x) * 16777619u;
    }
    return h;
}

__attribute__((export_name("run"))) uint32_t run(void) {
    return fib(28) + primes_below(SIEVE_SIZE) + hash_mix(4u << 20);
}
