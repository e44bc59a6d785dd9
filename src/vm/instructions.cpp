// Instruction bodies outside the loop's hot paths: the general binary
// operation with its operand-blaming errors, increments, property writes,
// `use` imports and object literals.
#include <string>

#include "lang/token.h"
#include "lang/value_report.h"
#include "vm/exec.h"
#include "vm/exec/code.h"

namespace qv::exec {
namespace {

// Serves to choose which operand to blame, not what arithmetic accepts: a bool counts as numeric
// here, so it is not named in a rewritten error.
bool numeric_kind(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

// Maps an operator token to the value function that carries it out. Both operands are already
// evaluated, so `And`, `Or` and `Coalesce` pick a result here but skip no evaluation. The four
// equality cases wrap a plain yes or no, so they return no error.
Result<Value> apply_token(TokenKind op, const Value& a, const Value& b) {
    switch (op) {
        case TokenKind::Plus: return value_add(a, b);
        case TokenKind::Minus: return value_sub(a, b);
        case TokenKind::Multiply: return value_mul(a, b);
        case TokenKind::Divide: return value_div(a, b);
        case TokenKind::Modulo: return value_mod(a, b);
        case TokenKind::Xor: return value_int_bitop(a, b, "^");
        case TokenKind::BitAnd: return value_int_bitop(a, b, "&");
        case TokenKind::BitOr: return value_int_bitop(a, b, "|");
        case TokenKind::ShiftLeft: return value_int_bitop(a, b, "<<");
        case TokenKind::ShiftRight: return value_int_bitop(a, b, ">>");
        case TokenKind::Less: return value_compare_op(a, b, "<");
        case TokenKind::LessEqual: return value_compare_op(a, b, "<=");
        case TokenKind::Greater: return value_compare_op(a, b, ">");
        case TokenKind::GreaterEqual: return value_compare_op(a, b, ">=");
        case TokenKind::Equal: return Value::boolean(value_equals(a, b));
        case TokenKind::StrictEqual: return Value::boolean(value_structural_equal(a, b));
        case TokenKind::NotEqual: return Value::boolean(!value_equals(a, b));
        case TokenKind::StrictNotEqual: return Value::boolean(!value_structural_equal(a, b));
        case TokenKind::And: return value_and(a, b);
        case TokenKind::Or: return value_or(a, b);
        case TokenKind::Coalesce: return value_coalesce(a, b);
        default: return fail(unsupported_binary_operator_message(token_kind_name(op)));
    }
}

constexpr std::string_view kCircularMessage =
    "cannot write the object, array, class instance or function that captures it back to itself, otherwise it "
    "will form an Rc circular reference and cause the resident process to be unable to release the memory.";

// A whole unsigned decimal integer (an optional leading "+").
std::optional<std::uint64_t> parse_index_text(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, so a number past 64 bits gives no index instead of a wrapped
        // one: 18446744073709551615 parses, 18446744073709551616 does not. Leading zeros are
        // accepted, so "007" is 7.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
            return std::nullopt;
    }
    return n;
}

std::string key_text(const Value& key) { return key.is_string() ? std::string(key.text()) : value_to_string(key); }

}  // namespace

RuntimeError register_read_error(std::uint32_t r, std::uint64_t pc) {
    RuntimeError e;
    e.message = "read register r" + std::to_string(r) + " out of bounds";
    e.instruction_index = pc;
    return e;
}

RuntimeError register_write_error(std::uint32_t r, std::uint64_t pc) {
    RuntimeError e;
    e.message = "writes to register r" + std::to_string(r) + " out of bounds";
    e.instruction_index = pc;
    return e;
}

Result<Value> apply_binary(std::uint8_t op, const Value& lhs, const Value& rhs) {
    return apply_token(static_cast<TokenKind>(op), lhs, rhs);
}

// The sources play no part in the result: they are looked at after apply_binary has failed, when
// binary_error turns the bare text into a located error.
Result<Value, RuntimeError> binary(Vm& vm, std::uint8_t op, const Value& lhs, const Value& rhs,
                                   const RegisterSource& lhs_source, const RegisterSource& rhs_source,
                                   std::uint64_t pc) {
    auto r = apply_binary(op, lhs, rhs);
    if (r) return std::move(r).value();
    return fail(binary_error(vm, std::move(r).error(), lhs, rhs, lhs_source, rhs_source, pc));
}

// Names at most one operand as the cause. The left one is tested first, and when it is not numeric
// but has no recorded source, the right one is not tried. When both are numeric the fault lies
// elsewhere, so the message stands as it came.
RuntimeError binary_error(Vm& vm, std::string message, const Value& lhs, const Value& rhs,
                          const RegisterSource& lhs_source, const RegisterSource& rhs_source, std::uint64_t pc) {
    const RegisterSource* blamed = nullptr;
    const Value* blamed_value = nullptr;
    if (!numeric_kind(lhs)) {
        if (lhs_source.present()) blamed = &lhs_source, blamed_value = &lhs;
    } else if (!numeric_kind(rhs)) {
        if (rhs_source.present()) blamed = &rhs_source, blamed_value = &rhs;
    }
    if (!blamed) return vm.runtime_error(std::move(message), pc);
    if (!blamed->variable) return vm.runtime_error_at(std::move(message), *blamed->span, pc);

    // The wording depends on the helper's text: a message that contains "integer" asks for an
    // integer, other messages ask for a Number. Rewording those messages changes what is said
    // here.
    const std::string_view word = message.find("integer") != std::string::npos ? "integer" : "Number";
    const std::string& name = *blamed->variable;
    std::string text = "variable `" + name;
    if (blamed->undefined) {
        text += "` is undefined and reads as `empty`, which cannot be used as ";
        text += word;
        text += "; define and assign the variable first";
    } else {
        text += "` is `";
        text += value_report_text(*blamed_value);
        text += "` and cannot be used as ";
        text += word;
        text += "; ensure it contains a ";
        text += word;
        text += " value";
    }
    return vm.runtime_error_at(std::move(text), *blamed->span, pc);
}

// Returns the new value and leaves storing it to the caller. A bool is refused here, though
// numeric_kind counts it as numeric.
Result<Value, RuntimeError> inc_dec(Vm& vm, const Value& v, std::int8_t delta, std::uint64_t pc) {
    if (v.is_int()) {
        std::int64_t r;
        // Overflow is an error, not a wrap or a change to float: 9223372036854775807 with a delta
        // of 1 fails.
        if (__builtin_add_overflow(v.as_int(), static_cast<std::int64_t>(delta), &r))
            return fail(vm.runtime_error("increment or decrement causing integer overflow", pc));
        return Value::integer(r);
    }
    if (v.is_float()) return Value::number(v.as_float() + static_cast<double>(delta));
    return fail(vm.runtime_error(
        "auto-increment or auto-decrement only supports Int or Float, and the current value type is " +
            std::string(value_type_name(v)),
        pc));
}

// Writes one element or property, by the target's kind. `through_this` matters for instances
// alone: it opens their private members and decides the visibility of a field the write creates.
VoidResult set_member(ExecContext& ctx, const Value& target, const Value& key, const Value& value,
                      bool through_this) {
    Vm& vm = ctx.vm;
    const std::uint64_t pc = ctx.pc;
    // A copy of its own, since `value` may refer to an element of the very array that grows below;
    // resizing could move that element away before it is stored.
    Value v = value;
    // Checked before the target's kind and before the write, so a store refused for closing a
    // cycle leaves the target as it was.
    if (!field_store_stays_acyclic(ctx, v, &target, pc))
        return fail(vm.runtime_error(std::string(kCircularMessage), pc));

    switch (target.kind()) {
        case ValueKind::Array: {
            std::optional<std::uint64_t> index;
            if (key.is_int()) {
                // A negative integer goes on to the text parser, which refuses its minus sign, so
                // -1 ends in the subscript error and does not count from the end.
                if (key.as_int() >= 0) index = static_cast<std::uint64_t>(key.as_int());
                else index = parse_index_text(value_to_string(key));
            } else if (key.is_string()) {
                index = parse_index_text(key.text());
            } else {
                index = parse_index_text(value_to_string(key));
            }
            if (!index) return fail(vm.runtime_error("array subscript must be an integer", pc));
            auto& items = target.as_array().items;
            if (*index >= items.size()) {
                // The limit is on the growth of one write, not on the array's length. With 3
                // elements and index 5 the growth is 5 - 3 + 1 = 3: the array is resized to 6,
                // elements 3 and 4 become null and element 5 takes the value.
                const std::uint64_t growth = *index - items.size() + 1;
                if (growth > kMaxArrayGrowth)
                    return fail(vm.runtime_error("array subscript " + std::to_string(*index) +
                                                     " would grow the array by more than " +
                                                     std::to_string(kMaxArrayGrowth) + " elements",
                                                 pc));
                items.resize(static_cast<std::size_t>(*index) + 1, Value::null());
            }
            items[static_cast<std::size_t>(*index)] = std::move(v);
            return {};
        }
        case ValueKind::Object:
            // A string key is handed over as its existing handle; other keys are turned into text,
            // so 1 and "1" name the same property.
            if (key.is_string()) target.as_object().map.set(key.text_ref(), std::move(v));
            else target.as_object().map.set(value_to_string(key), std::move(v));
            return {};
        case ValueKind::Instance: {
            auto& inst = target.as_instance();
            std::string name = key_text(key);
            // An instance's own field wins over a method of the same name, so the method is looked
            // up just when no field is found.
            const FieldInfo* field = inst.find_field(name);
            const Member* method = field ? nullptr : inst.method(name);
            if (field || method) {
                const bool is_public = field ? field->is_public : method->is_public;
                if (!through_this && !is_public)
                    return fail(vm.runtime_error("member `" + name + "` is a private member of class `" +
                                                     std::string(inst.class_name->view()) +
                                                     "` and can only be accessed within the class through `this." +
                                                     name + "`",
                                                 pc));
                // A method written to becomes the instance's own field, in
                // the method's place and with its flag.
                if (field) {
                    inst.slots[field->slot] = std::move(v);
                } else {
                    inst.add_field(key.is_string() ? key.text_ref() : StringObject::make(name), std::move(v), is_public);
                    inst.fields_hide_methods = true;
                }
                return {};
            }
            // A new name becomes private when written through `this` and public otherwise. After
            // `this.x = 1`, a later `obj.x = 2` from outside finds x and is refused by the check
            // above.
            inst.add_field(key.is_string() ? key.text_ref() : StringObject::make(name), std::move(v), !through_this);
            return {};
        }
        case ValueKind::ExtensionObject:
            return fail(vm.runtime_error("extension object properties are read-only", pc));
        case ValueKind::QV:
        case ValueKind::Math:
            return fail(vm.runtime_error("Global static object properties are read-only", pc));
        default:
            return fail(vm.runtime_error("Only arrays and objects can write properties", pc));
    }
}

// An empty name list imports the whole object, otherwise the listed names alone. A source that is
// not an object imports nothing and is no error. The first failing import ends the run, and the
// imports before it are not undone here.
VoidResult use_import(ExecContext& ctx, const Instruction& ins, const Value& source) {
    if (!source.is_object()) return {};
    const ObjectMap& map = source.as_object().map;
    auto names = ctx.chunk.list(ins);
    if (names.empty()) {
        for (std::size_t i = 0; i < map.size(); ++i) {
            // Index-based: an import never changes the map being read.
            Value v = map.value_at(i);
            Text key = map.key_at(i);
            VoidResult r = ctx.vm.import_variable(ctx.chunk, ctx.cells, key->view(), std::move(v), ctx.pc);
            if (!r) return r;
        }
        return {};
    }
    for (std::uint32_t slot : names) {
        auto name = ctx.vm.chunk_symbol_at(ctx.chunk, slot, ctx.pc);
        if (!name) return fail(std::move(name).error());
        const Value* field = map.find(*name.value());
        // A listed name the object lacks is still imported, with the value `empty`, and raises no
        // error.
        Value v = field ? *field : Value::empty();
        VoidResult r = ctx.vm.import_variable(ctx.chunk, ctx.cells, *name.value(), std::move(v), ctx.pc);
        if (!r) return r;
    }
    return {};
}

// The list holds pairs of a name slot and a register: 10, 2, 11, 5 sets name 10 from register 2,
// then name 11 from register 5. Both numbers are checked before use, since they index the chunk's
// names and the registers directly.
Result<Value, RuntimeError> make_object(ExecContext& ctx, const Instruction& ins) {
    auto list = ctx.chunk.list(ins);
    ObjectMap map;
    map.reserve(ins.list_count());
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        const std::uint32_t slot = list[i], r = list[i + 1];
        if (slot >= ctx.chunk.names.list.size())
            return fail(ctx.vm.runtime_error("object attribute symbol is missing", ctx.pc));
        if (r >= ctx.register_slots) return fail(register_read_error(r, ctx.pc));
        // A ready key handle is used when there is one. `ctx.code` may be null or have none for
        // the slot, and then the key is made from the chunk's name text.
        if (const Text* key = ctx.code ? ctx.code->member_key(slot) : nullptr) map.set(*key, ctx.registers[r]);
        else map.set(std::string_view(ctx.chunk.names.list[slot]), ctx.registers[r]);
    }
    return value_object_from_map(std::move(map));
}

}  // namespace qv::exec
