/* Functions, objects kept in module memory between calls, the module's
 * id and initialisation configuration, and output that goes nowhere. */
#include <stdio.h>

#define QVS_KEEPS_CONFIG
#define QVS_COUNTERS 64
#include "qvs_guest.h"

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    qvs_writer w = qvs_result();
    /* Ids 10 to 19 all take a counter handle first, so it is read and checked once here. Id 20
       lies outside the range because its first argument is a plain integer. */
    if (id >= 10 && id < 20) {
        qvs_handle h = qvs_read_handle(&r);
        if (r.bad || h.object_id >= QVS_COUNTERS || !live[h.object_id]) return qvs_error("no such counter");
        /* A pointer into the module's own array, so what call 10 adds is still there for a later
           call. */
        int64_t* c = &counters[h.object_id];
        switch (id) {
            case 10: *c += qvs_read_int(&r); qvs_put_int(&w, *c); break;
            case 11: qvs_put_int(&w, *c); break;
            case 12: qvs_put_handle(&w, 1, h.object_id, "Counter"); break;
            case 13: live[h.object_id] = 0; qvs_put_null(&w); break;
        }
        return qvs_ok(&w);
    }
    switch (id) {
        case 1: {
            int64_t a = qvs_read_int(&r);
            int64_t b = qvs_read_int(&r);
            /* One test after both reads covers either argument being missing or of the wrong type,
               before the sum uses them. */
            if (r.bad) return qvs_error("add takes two integers");
            qvs_put_int(&w, a + b);
            break;
        }
        case 2: {
            uint32_t n;
            const uint8_t* name = qvs_read_run(&r, QVS_STRING, &n);
            /* The string is put together by hand from two pieces: a one-byte tag, a four-byte
               length, then the bytes. The length must cover both pieces: a name of 3 bytes gives 7
               + 3 = 10. */
            qvs_put_le(&w, QVS_STRING, 1);
            qvs_put_le(&w, 7 + n, 4);
            qvs_put(&w, "hello, ", 7);
            qvs_put(&w, name, n);
            break;
        }
        case 3: {
            uint32_t n;
            const uint8_t* data = qvs_read_run(&r, QVS_BYTES, &n);
            qvs_put_count(&w, QVS_BYTES, n);
            /* Copies from the last byte to the first: for n = 3 the offsets are 2, 1, 0. An empty
               run writes the count alone. */
            for (uint32_t i = 0; i < n; ++i) qvs_put(&w, data + n - 1 - i, 1);
            break;
        }
        case 4: {
            uint32_t n;
            const uint8_t* why = qvs_read_run(&r, QVS_STRING, &n);
            char text[256];
            /* The precision bounds the read by the run's length, as the argument carries no
               terminator of its own. The prefix takes 9 of the 255 usable characters, so at most
               246 bytes of the reason remain. */
            snprintf(text, sizeof text, "refused: %.*s", (int)n, (const char*)why);
            free(w.p);
            return qvs_error(text);
        }
        case 5:
            if (new_counter(&w, qvs_read_int(&r)) != 0) return qvs_error("too many counters");
            break;
        /* Put without a tag or length, so the configuration has to be an encoded value already. */
        case 6: qvs_put(&w, qvs_config, qvs_config_len); break;
        case 7: {
            /* Skipping moves r.at past one whole value, so the bytes from start up to it are that
               value as encoded. They are echoed unchanged, whatever the type; a move from 4 to 13
               copies 9 bytes. */
            uint32_t start = r.at;
            qvs_skip_value(&r);
            qvs_put_count(&w, QVS_ARRAY, 2);
            qvs_put(&w, r.p + start, r.at - start);
            qvs_put_int(&w, (int64_t)qvs_module_id);
            break;
        }
        case 8:
            printf("to standard output\n");
            fflush(stdout);
            fprintf(stderr, "to standard error\n");
            qvs_put_int(&w, 1);
            break;
        case 9: {
            int64_t n = qvs_read_int(&r);
            qvs_put_count(&w, QVS_ARRAY, (uint32_t)n);
            for (int64_t i = 0; i < n; ++i)
                if (new_counter(&w, i) != 0) return qvs_error("too many counters");
            break;
        }
        case 20: {
            /* Grows the memory to that many pages in all. */
            int64_t pages = qvs_read_int(&r);
            int64_t now = (int64_t)__builtin_wasm_memory_size(0);
            /* The builtin takes an increase, not a total, and answers the size before it: asked
               for 10 pages with 4 present, it grows by 6 and returns 4. */
            qvs_put_int(&w, (int64_t)__builtin_wasm_memory_grow(0, (unsigned long)(pages - now)));
            break;
        }
        default: return qvs_error("unknown call");
    }
    return qvs_ok(&w);
}
