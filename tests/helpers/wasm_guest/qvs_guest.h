/* The module side of a WebAssembly extension, for the test fixtures written
 * in C (built for wasm32-wasi): the exports every extension module has
 * (qvs_alloc, qvs_free over malloc; qvs_set_module_id), a reader of the
 * QvValueBinary argument array and a writer of result envelopes. A fixture
 * defines `qvs_call` with the help of these and returns qvs_ok(&w) or
 * qvs_error("...").
 *
 * Built as a reactor without its start files' help: the C library's
 * constructors (which find the preopened folder) run on the first export
 * the host calls. */
#ifndef QVS_GUEST_H
#define QVS_GUEST_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define QVS_EXPORT(name) __attribute__((export_name(#name)))

enum {
    QVS_EMPTY = 0x00, QVS_NULL = 0x01, QVS_BOOL = 0x02, QVS_INT = 0x03, QVS_FLOAT = 0x04,
    QVS_STRING = 0x05, QVS_BYTES = 0x06, QVS_ARRAY = 0x07, QVS_OBJECT = 0x08, QVS_HANDLE = 0x09,
};

extern void __wasm_call_ctors(void);
static int qvs_started;
static void qvs_start(void) {
    if (!qvs_started) {
        qvs_started = 1;
        __wasm_call_ctors();
    }
}

static uint64_t qvs_module_id;

static int32_t qvs_malloc_buffer(int32_t len) {
    qvs_start();
    return (int32_t)(uintptr_t)malloc((size_t)len);
}
static void qvs_free_buffer(int32_t ptr, int32_t len) {
    (void)len;
    free((void*)(uintptr_t)ptr);
}

/* A module that manages its buffers itself defines QVS_OWN_BUFFERS and
 * exports qvs_alloc and qvs_free of its own. */
#ifndef QVS_OWN_BUFFERS
QVS_EXPORT(qvs_alloc) int32_t qvs_alloc(int32_t len) { return qvs_malloc_buffer(len); }
QVS_EXPORT(qvs_free) void qvs_free(int32_t ptr, int32_t len) { qvs_free_buffer(ptr, len); }
#endif
QVS_EXPORT(qvs_set_module_id) void qvs_set_module_id(int64_t id) { qvs_module_id = (uint64_t)id; }

/* ---- reading the arguments ---- */

typedef struct {
    const uint8_t* p;
    uint32_t n;
    uint32_t at;
    int bad;
} qvs_reader;

static uint64_t qvs_read_le(qvs_reader* r, uint32_t width) {
    uint64_t v = 0;
    if (r->bad || r->n - r->at < width) {
        r->bad = 1;
        return 0;
    }
    for (uint32_t i = 0; i < width; ++i) v |= (uint64_t)r->p[r->at + i] << (8 * i);
    r->at += width;
    return v;
}
static uint8_t qvs_read_tag(qvs_reader* r) { return (uint8_t)qvs_read_le(r, 1); }

/* The argument array at ptr/len: the reader stands on its first element. */
static qvs_reader qvs_args(int32_t ptr, int32_t len, uint32_t* count) {
    qvs_reader r = {(const uint8_t*)(uintptr_t)ptr, (uint32_t)len, 0, 0};
    if (qvs_read_tag(&r) != QVS_ARRAY) r.bad = 1;
    *count = (uint32_t)qvs_read_le(&r, 4);
    return r;
}

static int64_t qvs_read_int(qvs_reader* r) {
    if (qvs_read_tag(r) != QVS_INT) r->bad = 1;
    return (int64_t)qvs_read_le(r, 8);
}

/* A String or Bytes value: its bytes stay in the argument buffer. */
static const uint8_t* qvs_read_run(qvs_reader* r, uint8_t tag, uint32_t* len) {
    if (qvs_read_tag(r) != tag) r->bad = 1;
    *len = (uint32_t)qvs_read_le(r, 4);
    if (r->bad || r->n - r->at < *len) {
        r->bad = 1;
        *len = 0;
        return (const uint8_t*)"";
    }
    const uint8_t* p = r->p + r->at;
    r->at += *len;
    return p;
}

typedef struct {
    uint64_t module_id;
    uint32_t type_id;
    uint64_t object_id;
} qvs_handle;

static qvs_handle qvs_read_handle(qvs_reader* r) {
    qvs_handle h = {0, 0, 0};
    if (qvs_read_tag(r) != QVS_HANDLE) r->bad = 1;
    h.module_id = qvs_read_le(r, 8);
    h.type_id = (uint32_t)qvs_read_le(r, 4);
    h.object_id = qvs_read_le(r, 8);
    uint32_t name_len = (uint32_t)qvs_read_le(r, 4);
    if (r->bad || r->n - r->at < name_len) r->bad = 1;
    else r->at += name_len;
    return h;
}

/* The next value whole, as raw bytes (to send it back as it came). */
static void qvs_skip_value(qvs_reader* r) {
    uint8_t tag = qvs_read_tag(r);
    uint32_t n;
    switch (tag) {
        case QVS_EMPTY: case QVS_NULL: return;
        case QVS_BOOL: qvs_read_le(r, 1); return;
        case QVS_INT: case QVS_FLOAT: qvs_read_le(r, 8); return;
        case QVS_STRING: case QVS_BYTES:
            n = (uint32_t)qvs_read_le(r, 4);
            if (r->bad || r->n - r->at < n) r->bad = 1;
            else r->at += n;
            return;
        case QVS_ARRAY:
            n = (uint32_t)qvs_read_le(r, 4);
            while (n-- && !r->bad) qvs_skip_value(r);
            return;
        case QVS_OBJECT:
            n = (uint32_t)qvs_read_le(r, 4);
            while (n-- && !r->bad) {
                uint32_t k = (uint32_t)qvs_read_le(r, 4);
                if (r->bad || r->n - r->at < k) {
                    r->bad = 1;
                    return;
                }
                r->at += k;
                qvs_skip_value(r);
            }
            return;
        case QVS_HANDLE:
            r->at -= 1;
            qvs_read_handle(r);
            return;
        default: r->bad = 1;
    }
}

/* ---- writing the result ---- */

typedef struct {
    uint8_t* p;
    uint32_t len;
    uint32_t cap;
} qvs_writer;

static void qvs_put(qvs_writer* w, const void* bytes, uint32_t n) {
    if (w->len + n > w->cap) {
        uint32_t cap = w->cap ? w->cap : 64;
        while (cap < w->len + n) cap *= 2;
        w->p = (uint8_t*)realloc(w->p, cap);
        w->cap = cap;
    }
    memcpy(w->p + w->len, bytes, n);
    w->len += n;
}
static void qvs_put_le(qvs_writer* w, uint64_t v, uint32_t width) {
    uint8_t b[8];
    for (uint32_t i = 0; i < width; ++i) b[i] = (uint8_t)(v >> (8 * i));
    qvs_put(w, b, width);
}

/* A writer holding the success marker. */
static qvs_writer qvs_result(void) {
    qvs_writer w = {0, 0, 0};
    qvs_put_le(&w, 0x00, 1);
    return w;
}

static void qvs_put_null(qvs_writer* w) { qvs_put_le(w, QVS_NULL, 1); }
static void qvs_put_int(qvs_writer* w, int64_t v) {
    qvs_put_le(w, QVS_INT, 1);
    qvs_put_le(w, (uint64_t)v, 8);
}
static void qvs_put_run(qvs_writer* w, uint8_t tag, const void* p, uint32_t n) {
    qvs_put_le(w, tag, 1);
    qvs_put_le(w, n, 4);
    qvs_put(w, p, n);
}
static void qvs_put_string(qvs_writer* w, const char* s) { qvs_put_run(w, QVS_STRING, s, (uint32_t)strlen(s)); }
static void qvs_put_count(qvs_writer* w, uint8_t tag, uint32_t n) {
    qvs_put_le(w, tag, 1);
    qvs_put_le(w, n, 4);
}
static void qvs_put_key(qvs_writer* w, const char* key) {
    qvs_put_le(w, (uint32_t)strlen(key), 4);
    qvs_put(w, key, (uint32_t)strlen(key));
}
static void qvs_put_handle(qvs_writer* w, uint32_t type_id, uint64_t object_id, const char* type_name) {
    qvs_put_le(w, QVS_HANDLE, 1);
    qvs_put_le(w, qvs_module_id, 8);
    qvs_put_le(w, type_id, 4);
    qvs_put_le(w, object_id, 8);
    qvs_put_key(w, type_name);
}

static int64_t qvs_pack(const uint8_t* p, uint32_t len) { return (int64_t)(((uint64_t)(uintptr_t)p << 32) | len); }
static int64_t qvs_ok(qvs_writer* w) { return qvs_pack(w->p, w->len); }
static int64_t qvs_error(const char* message) {
    qvs_writer w = {0, 0, 0};
    qvs_put_le(&w, 0x01, 1);
    qvs_put_string(&w, message);
    return qvs_ok(&w);
}

/* A module that defines QVS_KEEPS_CONFIG exports a qvs_init that keeps the
 * initialisation configuration it is given (qvs_config, qvs_config_len). */
#ifdef QVS_KEEPS_CONFIG
static uint8_t* qvs_config;
static uint32_t qvs_config_len;
QVS_EXPORT(qvs_init) int64_t qvs_init(int32_t ptr, int32_t len) {
    qvs_start();
    qvs_config = malloc((size_t)len);
    memcpy(qvs_config, (const void*)(uintptr_t)ptr, (size_t)len);
    qvs_config_len = (uint32_t)len;
    qvs_writer w = qvs_result();
    qvs_put_null(&w);
    return qvs_ok(&w);
}
#endif

/* A module that defines QVS_COUNTERS (their number, the first unused) keeps
 * counters in its memory, named by handles of the type 1 `Counter`. */
#ifdef QVS_COUNTERS
static int64_t counters[QVS_COUNTERS];
static int live[QVS_COUNTERS];

/* A new counter's handle put on `w`; -1 when every counter is live. */
static int new_counter(qvs_writer* w, int64_t start) {
    for (uint32_t i = 1; i < QVS_COUNTERS; ++i) {
        if (live[i]) continue;
        live[i] = 1;
        counters[i] = start;
        qvs_put_handle(w, 1, i, "Counter");
        return 0;
    }
    return -1;
}
#endif

#endif
