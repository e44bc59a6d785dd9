// A class instance: a field layout shared with the other instances of its
// class, a slot per field, and the class's shared methods. Included by
// value.h; include that instead.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lang/value.h"

namespace qv {

// A member as a lookup finds it: a field's slot or a method's value, and
// the member's flag. Empty when there is no such member.
template <class V>
struct MemberFound {
    V* value = nullptr;
    bool is_public = false;
    explicit operator bool() const noexcept { return value != nullptr; }
};
using FoundMember = MemberFound<const Value>;
using FoundField = MemberFound<Value>;

// An instance: its own fields, and its class's shared methods, which are not
// copied into every instance. A name resolves to the instance's field first,
// then to a method. The fields start as the class's members that are not
// methods, in order, in the class's layout, each slot a copy of the
// member's value; a method written to through the instance becomes a field
// that hides it. Members read in order are the class's members (each as the
// instance sees it), then the fields the instance added.
struct InstanceObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    InstanceObject() : layout(make_ref<FieldLayout>()) {}
    InstanceObject(Text name, Ref<FieldLayout> l, Ref<ClassMethods> m)
        : class_name(std::move(name)), layout(std::move(l)), methods(std::move(m)) {}
    // An instance of the given fields, in a layout of its own.
    explicit InstanceObject(Text name, const MemberTable& f, Ref<ClassMethods> m = {})
        : InstanceObject(std::move(name), make_ref<FieldLayout>(), std::move(m)) {
        for (const auto& entry : f) add_field(entry.key, entry.value.value, entry.value.is_public);
    }
    ~InstanceObject() override {
        ValueTeardown t;
        if (t.deep())
            for (Value& v : slots) t.park(std::move(v));
        slots.clear();
    }

    std::size_t field_count() const noexcept { return slots.size(); }
    const Text& field_key(std::size_t i) const { return layout->fields.key_at(i); }
    bool field_is_public(std::size_t i) const { return layout->fields.value_at(i).is_public; }

    // The field `name`, when the instance has one.
    template <class Key>
    [[gnu::always_inline]] const FieldInfo* find_field(const Key& name) const {
        return layout->fields.find(name);
    }
    // The field of a text key, looked for first where the code site found
    // it last (`hint`, when the site has one): on an instance of the layout
    // it remembers, for the key it was asked, that is a pointer compare.
    [[gnu::always_inline]] FoundField find_field(const StringObject& key, KeyHint* hint) {
        if (hint) {
            if (hint->layout.get() == layout.get() && hint->asked.get() == &key) [[likely]]
                return {&slots[hint->position], hint->layout_public};
            return find_field_remembering(key, *hint);
        }
        const FieldInfo* f = layout->fields.find_inline(key);
        return f ? FoundField{&slots[f->slot], f->is_public} : FoundField{};
    }
    // The member `name` resolves to: a field, else a method.
    template <class Key>
    [[gnu::always_inline]] FoundMember find_member(const Key& name) const {
        if (const FieldInfo* field = find_field(name)) return {&slots[field->slot], field->is_public};
        if (const Member* m = method(name)) return {&m->value, m->is_public};
        return {};
    }
    template <class Key>
    const Member* method(const Key& name) const {
        return methods ? methods->methods.find(name) : nullptr;
    }
    // Appends a field. The layout is the instance's own by then: a shared
    // one (the class's, or a deep copy's) is copied first, so that the
    // other instances never see the field.
    void add_field(Text key, Value v, bool is_public) {
        if (layout->ref_count() != 1) layout = make_ref<FieldLayout>(*layout);
        layout->fields.set(std::move(key), FieldInfo{static_cast<std::uint32_t>(slots.size()), is_public});
        slots.push_back(std::move(v));
    }

    // Whether the instance has any member at all.
    bool has_members() const noexcept { return !slots.empty() || (methods && !methods->member_order.empty()); }
    // Calls fn(key, value, is_public) for every member, in order.
    template <class Fn>
    void for_each_member(Fn&& fn) const {
        const auto& own = layout->fields.entries();
        auto field = [&](std::size_t i) { fn(own[i].key, slots[own[i].value.slot], own[i].value.is_public); };
        if (!methods) {
            for (std::size_t i = 0; i < own.size(); ++i) field(i);
            return;
        }
        std::size_t next_field = 0;  // the class's fields lead the instance's, in the class's order
        for (const Text& key : methods->member_order) {
            if (const Member* m = methods->methods.find(*key)) {
                if (const FieldInfo* hiding = find_field(*key)) fn(key, slots[hiding->slot], hiding->is_public);
                else fn(key, m->value, m->is_public);
            } else if (next_field < own.size()) {
                field(next_field);
                ++next_field;
            }
        }
        for (std::size_t i = next_field; i < own.size(); ++i)
            if (!methods->methods.contains(*own[i].key)) field(i);
    }

private:
    // find_field's slow half: the layout's own hinted search, whose answer
    // the hint then remembers with the layout.
    [[gnu::noinline]] FoundField find_field_remembering(const StringObject& key, KeyHint& hint) {
        const FieldInfo* f = layout->fields.find_hinted(key, hint);
        if (!f) return {};
        if (hint.position != KeyHint::kOff) {
            hint.asked = Text(const_cast<StringObject*>(&key));
            if (hint.layout.get() != layout.get()) hint.layout = layout;
            hint.layout_public = f->is_public;
        }
        return {&slots[f->slot], f->is_public};
    }

public:
    Text class_name;
    // The names, flags and slot positions of the fields: the class's until
    // the instance gains a field.
    Ref<FieldLayout> layout;
    // The fields' values, in the layout's slot order.
    std::vector<Value> slots;
    // Whether a field may have a method's name (a method written to through
    // the instance): until then a method's name needs no field lookup.
    bool fields_hide_methods = false;
    // Null for an instance made without a class: then every member is a field.
    Ref<ClassMethods> methods;
    // The chunk whose function table holds the class's methods (a Chunk).
    Ref<HeapObject> methods_chunk;
};

}  // namespace qv
