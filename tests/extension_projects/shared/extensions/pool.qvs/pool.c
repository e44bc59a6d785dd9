/* A shared-mode module: each worker's instance counts the calls it runs
 * and keeps counters as objects; one call loops for ever. */
#include "qvs_guest.h"

static uint8_t* config;
static uint32_t config_len;

QVS_EXPORT(qvs_init) int64_t qvs_init(int32_t ptr, int32_t len) {
    qvs_start();
    config = malloc((size_t)len);
    memcpy(config, (const void*)(uintptr_t)ptr, (size_t)len);
    config_len = (uint32_t)len;
    qvs_writer w = qvs_result();
    qvs_put_null(&w);
    return qvs_ok(&w);
}

#define MAX_COUNTERS 16
static int64_t counters[MAX_COUNTERS];
static int live[MAX_COUNTERS];
static int64_t hits;

static int new_counter(qvs_writer* w, int64_t start) {
    for (uint32_t i = 1; i < MAX_COUNTERS; ++i) {
        if (live[i]) continue;
        live[i] = 1;
        counters[i] = start;
        qvs_put_handle(w, 1, i, "Counter");
        return 0;
    }
    return -1;
}

static volatile int forever = 1;

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    qvs_writer w = qvs_result();
    ++hits;
    if (id >= 10) {
        qvs_handle h = qvs_read_handle(&r);
        if (r.bad || h.object_id >= MAX_COUNTERS || !live[h.object_id]) return qvs_error("no such counter");
        switch (id) {
            case 10: counters[h.object_id] += qvs_read_int(&r); qvs_put_int(&w, counters[h.object_id]); break;
            case 11: qvs_put_handle(&w, 1, h.object_id, "Counter"); break;
            case 12: live[h.object_id] = 0; qvs_put_null(&w); break;
        }
        return qvs_ok(&w);
    }
    switch (id) {
        case 1: qvs_put_int(&w, hits); break;
        case 2:
            while (forever) {
            }
            qvs_put_null(&w);
            break;
        case 3:
            if (new_counter(&w, qvs_read_int(&r)) != 0) return qvs_error("too many counters");
            break;
        case 4: {
            int64_t n = qvs_read_int(&r);
            qvs_put_count(&w, QVS_ARRAY, (uint32_t)n);
            for (int64_t i = 0; i < n; ++i)
                if (new_counter(&w, i) != 0) return qvs_error("too many counters");
            break;
        }
        case 5: qvs_put(&w, config, config_len); break;
        default: return qvs_error("unknown call");
    }
    return qvs_ok(&w);
}
