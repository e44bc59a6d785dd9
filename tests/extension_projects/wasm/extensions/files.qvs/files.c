/* Files through the module's WASI host: read, written and listed beneath the
 * preopened project folder, and what an open of any other path answers. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>

#include "qvs_guest.h"

/* The string argument as a C string (the reader stands on it). */
static char* read_cstring(qvs_reader* r) {
    uint32_t n;
    const uint8_t* p = qvs_read_run(r, QVS_STRING, &n);
    /* One byte more than the run, for the terminator: 5 bytes of text take 6, with the zero at
       s[5]. The caller owns the copy. */
    char* s = malloc(n + 1);
    memcpy(s, p, n);
    s[n] = 0;
    return s;
}

/* qsort passes pointers to the array's elements, which are themselves char*, hence the extra
   dereference. The order is by byte value, so "B" comes before "a". */
static int by_name(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    qvs_start();
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    qvs_writer w = qvs_result();
    /* Read for every id, which leaves the reader on the second argument, where call 2 finds its
       text. */
    char* path = read_cstring(&r);
    switch (id) {
        case 1: {
            FILE* f = fopen(path, "r");
            if (!f) return qvs_error(strerror(errno));
            char buffer[4096];
            /* A single read, so the answer holds at most the first 4096 bytes of the file. */
            size_t n = fread(buffer, 1, sizeof buffer, f);
            fclose(f);
            qvs_put_run(&w, QVS_STRING, buffer, (uint32_t)n);
            break;
        }
        case 2: {
            char* text = read_cstring(&r);
            FILE* f = fopen(path, "w");
            if (!f) return qvs_error(strerror(errno));
            size_t n = fwrite(text, 1, strlen(text), f);
            /* Buffered text may reach the file only at the close, so a failed write can first show
               here, after fwrite has reported its full count. */
            if (fclose(f) != 0) return qvs_error(strerror(errno));
            qvs_put_int(&w, (int64_t)n);
            break;
        }
        case 3: {
            DIR* d = opendir(path);
            if (!d) return qvs_error(strerror(errno));
            char* names[256];
            uint32_t n = 0;
            struct dirent* e;
            /* The bound keeps n inside names; the two dot entries are passed over without taking a
               slot. */
            while ((e = readdir(d)) && n < 256)
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names[n++] = strdup(e->d_name);
            closedir(d);
            /* readdir promises no order, so sorting makes the answer repeatable. The names are
               gathered first because the array's count must be written ahead of its elements. */
            qsort(names, n, sizeof names[0], by_name);
            qvs_put_count(&w, QVS_ARRAY, n);
            for (uint32_t i = 0; i < n; ++i) qvs_put_string(&w, names[i]);
            break;
        }
        case 4: {
            FILE* f = fopen(path, "r");
            if (!f) {
                /* Unlike in call 1, the reason is an ordinary string result here and not an error,
                   so the caller can compare it with "opened". */
                qvs_put_string(&w, strerror(errno));
                break;
            }
            fclose(f);
            qvs_put_string(&w, "opened");
            break;
        }
        /* These ids give the path argument back and touch no file. */
        case 5: case 6: case 7: qvs_put_string(&w, path); break;
        default: return qvs_error("unknown call");
    }
    free(path);
    return qvs_ok(&w);
}
