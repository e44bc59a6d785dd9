// The instruction bodies that live outside the dispatch loop's own file:
// the less frequent kinds and the slow paths of the frequent ones.
#pragma once

#include <cstdint>
#include <string>

#include "lang/value_graph.h"
#include "vm/vm.h"

namespace qv::exec {

// Register errors carry the message and pc only (no span, no function name).
RuntimeError register_read_error(std::uint32_t r, std::uint64_t pc);
RuntimeError register_write_error(std::uint32_t r, std::uint64_t pc);

// `Binary` by the operator rules; a failure worded from the operands' sources.
Result<Value, RuntimeError> binary(Vm& vm, std::uint8_t op, const Value& lhs, const Value& rhs,
                                   const RegisterSource& lhs_source, const RegisterSource& rhs_source,
                                   std::uint64_t pc);
// The same in two halves, for a caller that works the sources out only on
// failure: the operation, with its failure's message, and the error that
// message makes from the operands' sources.
Result<Value> apply_binary(std::uint8_t op, const Value& lhs, const Value& rhs);
RuntimeError binary_error(Vm& vm, std::string message, const Value& lhs, const Value& rhs,
                          const RegisterSource& lhs_source, const RegisterSource& rhs_source, std::uint64_t pc);

Result<Value, RuntimeError> inc_dec(Vm& vm, const Value& v, std::int8_t delta, std::uint64_t pc);
// Whether every reference to the container in `*target_slot` (a register
// or a variable of the running frame) is held by the frame itself, so that
// nothing stored into it can lead back to it (store_cycles.cpp).
bool frame_alone_holds(const ExecContext& ctx, const Value* target_slot);
// stays_acyclic for a value that holds values and a target held elsewhere
// too: a short walk and the frame's references, more of the walk, the
// references of every run, then the rest of the walk; a count that decided
// the store's site before goes first (store_cycles.cpp). `site_pc` is the
// storing instruction's, in ctx's chunk (the loop keeps its pc apart from
// ctx.pc between its save points).
bool stays_acyclic_shared(const ExecContext& ctx, const Value& v, const Value* slot, std::uint64_t site_pc);

// Whether storing `v` into the container in `*slot` (a register or a
// variable of the running frame) leaves it unable to reach itself; leaf
// values and unshared containers are decided inline.
[[gnu::always_inline]] inline bool stays_acyclic(const ExecContext& ctx, const Value& v, const Value* slot,
                                                 std::uint64_t site_pc) {
    return !value_holds_values(v) || value_store_unshared(v, *slot) || stays_acyclic_shared(ctx, v, slot, site_pc);
}
// stays_acyclic for a store whose target may be an instance: every such
// store asks it first, which keeps the class's record of what its fields
// hold (note_store_into_instance).
[[gnu::always_inline]] inline bool field_store_stays_acyclic(const ExecContext& ctx, const Value& v,
                                                             const Value* slot, std::uint64_t site_pc) {
    if (!value_holds_values(v)) return true;
    note_store_into_instance(*slot, v);
    return value_store_unshared(v, *slot) || stays_acyclic_shared(ctx, v, slot, site_pc);
}

VoidResult set_member(ExecContext& ctx, const Value& target, const Value& key, const Value& value,
                      bool through_this);
VoidResult use_import(ExecContext& ctx, const Instruction& ins, const Value& source);
// The keys of the object or class a MakeObject or MakeClass makes: the
// runnable code's shared texts (code.h), else texts of the names.
Result<Value, RuntimeError> make_object(ExecContext& ctx, const Instruction& ins);

// Functions, classes and template strings (run_functions.cpp, templates.cpp).
Result<Value, RuntimeError> make_function(ExecContext& ctx, std::uint32_t index);
Result<Value, RuntimeError> make_class(ExecContext& ctx, const Instruction& ins);
Result<Value, RuntimeError> render_template(ExecContext& ctx, const Value& source);

// Loops (loops.cpp): the bounds of a counted and of a ranged loop, their
// error texts as the start instructions give them; the starts themselves.
Result<IterCount> for_count_bounds(const Value& count, const Value* step);
Result<IterRange> for_range_bounds(const Value& start, const Value* end, const Value& step);
Result<Value, RuntimeError> for_count_start(ExecContext& ctx, const Value& count, const Value* step);
Result<Value, RuntimeError> for_range_start(ExecContext& ctx, const Value& start, const Value* end,
                                            const Value& step);

}  // namespace qv::exec
