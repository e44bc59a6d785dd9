#include "lang/value.h"

namespace qv {

thread_local int ValueTeardown::depth_ = 0;
thread_local bool ValueTeardown::draining_ = false;
thread_local std::vector<Value> ValueTeardown::parked_;

void ValueTeardown::drain() {
    draining_ = true;
    while (!parked_.empty()) {
        // Released here, outside the loop's own frame growth; its children may
        // park more values, which this loop then takes.
        Value v = std::move(parked_.back());
        parked_.pop_back();
    }
    draining_ = false;
}

}  // namespace qv
