// Small builders of values shared by the value model's unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/net_handle.h"
#include "lang/value.h"

namespace qv::test_values {

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value S(std::string_view v) { return Value::string(v); }
inline Value A(std::vector<Value> v) { return value_array_from(std::move(v)); }
inline Text T(std::string_view v) { return StringObject::make(v); }

// Does no hashing: the digest is whatever text `data` holds, so a test can choose it. A clone gets
// its own copy of the text, and later changes to one leave the other alone.
struct FakeMd5 final : Md5Object {
    std::string data;
    Ref<Md5Object> clone() const override {
        auto c = make_ref<FakeMd5>();
        c->data = data;
        return c;
    }
    std::string hex_digest() const override { return data; }
};

// A service payload compared by its one setting.
struct FakeService final : ServicePayload {
    explicit FakeService(std::string s) : setting(std::move(s)) {}
    std::string setting;
    Ref<ServicePayload> clone() const override { return make_ref<FakeService>(setting); }
    bool equals(const ServicePayload& other) const override {
        // The cast is unchecked, so `other` must be a FakeService; comparing with another payload
        // type is undefined behaviour.
        return setting == static_cast<const FakeService&>(other).setting;
    }
};

// Without `cells` the closure captures nothing. Tests pass cells to give a walk over values a path
// through the closure.
inline Value closure_over(Ref<HeapObject> chunk, std::uint32_t index, std::vector<Ref<CellObject>> cells = {}) {
    return Value::closure(make_ref<ClosureObject>(std::move(chunk), std::move(cells), index));
}
// A closure made by the run `run` of `chunk`.
inline Value closure_of_run(Ref<HeapObject> chunk, Ref<ActivationObject> run, std::uint32_t index) {
    // The cell list stays empty here, as the closure is given the run itself instead.
    return Value::closure(
        make_ref<ClosureObject>(std::move(chunk), std::move(run), std::vector<Ref<CellObject>>{}, index));
}
inline Value net(ValueKind k, std::string_view addr, std::uint64_t id) {
    return net_handle_value(k, T(addr), id);
}
// The receiver is moved into the method object, which makes it a part that can be reached through
// the method.
inline Value bound(std::string_view name, Value receiver, bool through_this = false) {
    return Value::bound_method(make_ref<BoundMethodObject>(T(name), std::move(receiver), through_this));
}


}  // namespace qv::test_values
