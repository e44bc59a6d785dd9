// The general way a script function is called: its cells are set up, the
// arguments bound to its parameters, `this` to the receiver, and its body
// run by run_chunk. The dispatch loop enters most script calls as frames of
// its own instead (Vm::enter_call); every other caller hands over an
// argument vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "vm/chunk_memo.h"
#include "vm/vm.h"

namespace qv {

// A call's variable cells in a vector taken from the Vm's pool; on exit the
// cells are released (in order, as a destroyed vector would) and the buffer
// goes back to the pool.
class PooledCells {
public:
    explicit PooledCells(Vm& vm) : vm_(vm) {
        if (!vm.cell_vector_pool_.empty()) {
            cells = std::move(vm.cell_vector_pool_.back());
            vm.cell_vector_pool_.pop_back();
        }
    }
    ~PooledCells() {
        cells.clear();
        if (cells.capacity() != 0 && vm_.cell_vector_pool_.size() < Vm::kVectorPoolLimit)
            vm_.cell_vector_pool_.push_back(std::move(cells));
    }
    PooledCells(const PooledCells&) = delete;
    PooledCells& operator=(const PooledCells&) = delete;

    CellVector cells;

private:
    Vm& vm_;
};

// Writes a variable slot: into its cell, creating the cell (and growing the
// vector) when the slot has none yet.
inline void write_cell_slot(CellVector& cells, std::uint32_t slot, Value value) {
    if (slot >= cells.size()) cells.resize(std::size_t{slot} + 1);
    Ref<CellObject>& cell = cells[slot];
    if (cell) cell->value = std::move(value);
    else cell = make_ref<CellObject>(std::move(value));
}

// Binds `this` of a call: as write_cell_slot, except that a cell held
// elsewhere too (captured from the method that made a closure) is replaced,
// not written, so the binding is this call's own. (Parameters are the
// function's own variables, whose cells no one else holds.)
inline void bind_this_cell(CellVector& cells, std::uint32_t slot, Value value) {
    if (slot < cells.size() && cells[slot] && cells[slot]->ref_count() != 1) cells[slot] = Ref<CellObject>();
    write_cell_slot(cells, slot, std::move(value));
}

// A call's cells: captured slots keep the closure's cells, the function's
// own variables start fresh, and the arguments are bound to the parameters
// whose slot `in_cell` answers true for (missing ones take the default or
// Empty; extra ones are ignored). `cells` comes empty, or holds only empty
// cells of the function's parameters (and of `this`) that nothing else holds.
template <class ArgAt, class InCell>
void bind_call_cells_where(CellVector& cells, const FunctionProto& function, std::size_t argc, ArgAt&& arg,
                           const CellVector* captured, InCell&& in_cell) {
    const Chunk& body = *function.chunk;
    const std::size_t cell_count = body.names.list.size();
    if (captured) {
        cells.assign(captured->begin(), captured->end());
        const std::size_t own = std::min(cells.size(), body.local_flags.size());
        for (std::size_t i = 0; i < own; ++i)
            if (body.local_flags[i]) cells[i] = nullptr;
    }
    // Appending: cheaper than resize for the few slots of a function.
    while (cells.size() < cell_count) cells.emplace_back();
    for (std::size_t i = 0; i < function.params.size(); ++i) {
        const ParamProto& param = function.params[i];
        if (!in_cell(param.name)) continue;
        write_cell_slot(cells, param.name,
                        i < argc                          ? arg(i)
                        : param.default_value.has_value() ? *param.default_value
                                                          : Value::empty());
    }
}

// Every parameter in its cell.
template <class ArgAt>
void bind_call_cells(CellVector& cells, const FunctionProto& function, std::size_t argc, ArgAt&& arg,
                     const CellVector* captured) {
    bind_call_cells_where(cells, function, argc, arg, captured, [](std::uint32_t) { return true; });
}

// For a call whose variables live in registers except those its closures
// name (`local_register` by name slot, kNoTag for a name in a cell): only
// those parameters get cells.
template <class ArgAt>
void bind_captured_call_cells(CellVector& cells, const FunctionProto& function,
                              const std::vector<std::uint16_t>& local_register, std::size_t argc, ArgAt&& arg,
                              const CellVector* captured) {
    bind_call_cells_where(cells, function, argc, arg, captured, [&](std::uint32_t slot) {
        return slot >= local_register.size() || local_register[slot] == exec::kNoTag;
    });
}

// `this` of a call, bound to its receiver; the slot of `this`, if any.
inline std::optional<std::uint32_t> bind_call_receiver(CellVector& cells, const Chunk& body, Value receiver) {
    const std::optional<std::uint32_t> slot = this_slot_of(body);
    if (slot) bind_this_cell(cells, *slot, std::move(receiver));
    return slot;
}

// `arg(i)` gives argument i (i < argc) as a Value; `bound()` runs once the
// arguments are bound, before the body.
template <class ArgAt, class Bound>
CallResult Vm::invoke_script(const Chunk& chunk, std::uint32_t index, std::size_t argc, ArgAt&& arg, Bound&& bound,
                             std::optional<Value> receiver, const CellVector* captured, std::uint64_t pc) {
    if (index >= chunk.functions.size()) [[unlikely]] {
        bound();
        return fail(runtime_error("function number " + std::to_string(index) + " does not exist", pc));
    }
    const FunctionProto& function = chunk.functions[index];
    const Chunk& body = *function.chunk;
    PooledCells pooled(*this);
    bind_call_cells(pooled.cells, function, argc, arg, captured);
    bound();
    if (receiver) {
        bind_call_receiver(pooled.cells, body, std::move(*receiver));
        receiver.reset();
    }
    return call_outcome(run_chunk(body, &pooled.cells, function.name.empty() ? nullptr : &function.name), pc);
}

}  // namespace qv
