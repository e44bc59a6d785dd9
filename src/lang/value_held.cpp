// What each core record holds for the cycle collector: the references it
// names (held_parts) and how it lets them go (drop_held). Each names only
// references it holds and counts; chunks, field layouts, activations, texts
// and byte strings are never tracked and hold no tracked record.
#include "lang/value.h"

namespace qv {

void ArrayObject::held_parts(HeldParts& out) const {
    for (const Value& v : items) out.value(v);
}
void ArrayObject::drop_held() noexcept { items.clear(); }

void MapObject::held_parts(HeldParts& out) const {
    map.for_each_stored_value([&](const Value& v) { out.value(v); });
}
void MapObject::drop_held() noexcept { map.clear(); }

void ClassMethods::held_parts(HeldParts& out) const {
    methods.for_each_stored_value([&](const Member& m) { out.value(m.value); });
    for (std::uint8_t i = 0; i < held_record_count; ++i) out.part(held_records[i].get());
}
void ClassMethods::drop_held() noexcept {
    methods.clear();
    for (std::uint8_t i = 0; i < held_record_count; ++i) held_records[i] = nullptr;
}

void ClassObject::held_parts(HeldParts& out) const {
    members.for_each_stored_value([&](const Member& m) { out.value(m.value); });
    out.part(instance_methods_.get());
}
void ClassObject::drop_held() noexcept {
    members.clear();
    instance_methods_ = nullptr;
}

void InstanceObject::held_parts(HeldParts& out) const {
    for (const Value& v : slots) out.value(v);
    out.part(methods.get());
}
void InstanceObject::drop_held() noexcept {
    slots.clear();
    methods = nullptr;
}

void CellObject::held_parts(HeldParts& out) const { out.value(value); }
void CellObject::drop_held() noexcept { value = Value(); }

void ClosureObject::held_parts(HeldParts& out) const {
    for (const Ref<CellObject>& cell : cells) out.part(cell.get());
}
void ClosureObject::drop_held() noexcept { cells.clear(); }

void IteratorObject::held_parts(HeldParts& out) const {
    if (const auto* list = std::get_if<IterPairList>(&state))
        for (const auto& [key, value] : list->pairs) {
            out.value(key);
            out.value(value);
        }
}
void IteratorObject::drop_held() noexcept {
    if (auto* list = std::get_if<IterPairList>(&state)) list->pairs.clear();
}

void BoundMethodObject::held_parts(HeldParts& out) const { out.value(receiver); }
void BoundMethodObject::drop_held() noexcept { receiver = Value(); }

}  // namespace qv
