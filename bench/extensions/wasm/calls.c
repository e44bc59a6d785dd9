/* The extension module of the call benchmarks: add (two numbers in, one
 * out) and echo_bytes (bytes back as they came). Written as a module that
 * cares for speed would be: small arguments land in a buffer of its own
 * and the sum in another, so a small call allocates nothing; the echo's
 * result is allocated once at its size and copied with memory.copy. */
#define QVS_OWN_BUFFERS
#include "qvs_guest.h"

static uint8_t scratch[4096];
static uint8_t sum_result[10];

QVS_EXPORT(qvs_alloc) int32_t qvs_alloc(int32_t len) {
    if (len <= (int32_t)sizeof scratch) return (int32_t)(uintptr_t)scratch;
    return qvs_malloc_buffer(len);
}

QVS_EXPORT(qvs_free) void qvs_free(int32_t ptr, int32_t len) {
    if (ptr == (int32_t)(uintptr_t)scratch || ptr == (int32_t)(uintptr_t)sum_result) return;
    qvs_free_buffer(ptr, len);
}

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    if (id == 1) {
        int64_t sum = qvs_read_int(&r) + qvs_read_int(&r);
        if (r.bad) return qvs_error("bad arguments");
        sum_result[0] = 0x00;
        sum_result[1] = QVS_INT;
        memcpy(sum_result + 2, &sum, 8);
        return qvs_pack(sum_result, sizeof sum_result);
    }
    uint32_t n;
    const uint8_t* data = qvs_read_run(&r, QVS_BYTES, &n);
    if (r.bad) return qvs_error("bad arguments");
    uint8_t* out = malloc(6 + n);
    out[0] = 0x00;
    out[1] = QVS_BYTES;
    memcpy(out + 2, &n, 4);
    memcpy(out + 6, data, n);
    return qvs_pack(out, 6 + n);
}
