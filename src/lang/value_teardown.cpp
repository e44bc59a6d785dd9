#include "lang/value.h"

namespace qv {

thread_local int ValueTeardown::depth_ = 0;
thread_local bool ValueTeardown::draining_ = false;
thread_local std::vector<Value>* ValueTeardown::parked_ = nullptr;

void ValueTeardown::park_heap(Value&& v) {
    if (!parked_) parked_ = new std::vector<Value>();
    parked_->push_back(std::move(v));
}

void ValueTeardown::drain() {
    draining_ = true;
    while (!parked_->empty()) {
        // Releasing one parked value may park its own deep children here;
        // this loop takes those too, so the native stack stays shallow.
        Value v = std::move(parked_->back());
        parked_->pop_back();
    }
    delete parked_;
    parked_ = nullptr;
    draining_ = false;
}

}  // namespace qv
