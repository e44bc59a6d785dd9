/* A module that makes up a handle of type 1 `Counter` under any module id
 * and object id, in an array: what no module may hand out for another. */
#include "qvs_guest.h"

QVS_EXPORT(qvs_call) int64_t qvs_call(int32_t id, int32_t ptr, int32_t len) {
    uint32_t count;
    qvs_reader r = qvs_args(ptr, len, &count);
    qvs_writer w = qvs_result();
    if (id != 1) return qvs_error("unknown call");
    const int64_t module = qvs_read_int(&r);
    const int64_t object = qvs_read_int(&r);
    qvs_put_count(&w, QVS_ARRAY, 1);
    qvs_put_le(&w, QVS_HANDLE, 1);
    qvs_put_le(&w, (uint64_t)module, 8);
    qvs_put_le(&w, 1, 4);
    qvs_put_le(&w, (uint64_t)object, 8);
    qvs_put_key(&w, "Counter");
    return qvs_ok(&w);
}
