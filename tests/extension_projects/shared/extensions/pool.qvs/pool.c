/* A shared-mode module: each worker's instance counts the calls it runs
 * and keeps counters as objects; one call loops for ever. */
#define QVS_KEEPS_CONFIG
/* Stands ahead of the include that brings in live, counters and new_counter; the bound check in
   qvs_call lets ids 0 to 15 through. */
#define QVS_COUNTERS 16
#include "qvs_guest.h"

static int64_t hits;

/* Volatile makes each test in call 2 a real read; otherwise the compiler could assume that a loop
   with no effects ends and drop it. */
static volatile int forever = 1;

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    qvs_writer w = qvs_result();
    /* Counted before the id or arguments are looked at, so refused calls count too, and call 1
       includes itself: as the first call it answers 1. */
    ++hits;
    if (id >= 10) {
        qvs_handle h = qvs_read_handle(&r);
        /* The bound is tested before live is indexed, so the order of these conditions matters. */
        if (r.bad || h.object_id >= QVS_COUNTERS || !live[h.object_id]) return qvs_error("no such counter");
        switch (id) {
            case 10: counters[h.object_id] += qvs_read_int(&r); qvs_put_int(&w, counters[h.object_id]); break;
            case 11: qvs_put_handle(&w, 1, h.object_id, "Counter"); break;
            /* Only the flag is cleared; while it stays so, the same handle stops at the check
               above. */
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
        case 5: qvs_put(&w, qvs_config, qvs_config_len); break;
        default: return qvs_error("unknown call");
    }
    return qvs_ok(&w);
}
