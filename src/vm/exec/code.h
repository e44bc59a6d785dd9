// The runnable code of a chunk: its translation into the instructions of
// ops.h, made once per chunk and way of running (translate.cpp), owned by
// the chunk's memo and never shared across threads.
//
// Each instruction records the compiled instruction it answers for
// (`origin`): its span, its number in reports and the step budget's jumps
// come from there. A frame's window holds the registers the code names,
// packed low: the temporaries (which take turns), the function's own
// variables and the blame tags of the registers whose writer is known only
// at run time (blame.cpp); the registers of the compiled instructions run
// as they are keep their compiled numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/exec/ops.h"

namespace qv {

// The global a name slot of a chunk reaches. Valid while `stamp` is the
// Vm's globals stamp: globals are never removed, so the value pointer stays
// good, and whether the name is a constant or has a defining chunk only
// changes with a new stamp. Stamps are unique to one Vm, so machines sharing
// a chunk never read each other's entries.
struct GlobalCacheEntry {
    Value* value = nullptr;
    const Chunk* defining = nullptr;  // the name's defining chunk, null when none
    std::uint64_t stamp = 0;
    bool storable = false;            // not a constant: a plain store may write it
};

namespace exec {

// How a run of a chunk finds its names.
enum class NameMode : std::uint8_t {
    // A program's top level: every name is a global (or a built-in).
    TopLevel,
    // A function whose own variables live in the cells of its call, as the
    // compiled code has it.
    Cells,
    // A function whose own variables live in registers; other names are
    // the closure's captured cells, then globals, then built-ins.
    Registers,
    // The same for a call with a receiver: `this` is a register too.
    RegistersWithThis,
    // A function that makes closures: its own variables that a nested
    // function names live in the cells of its call (name_homes.h), the
    // others in registers; other names and `this` as Cells finds them.
    CapturedCells,
};
inline constexpr std::size_t kNameModeCount = 5;

// What a member read or write by a constant text key remembers: where the
// key was found last (the shape cache of objects and instances).
struct FieldSite {
    mutable KeyHint hint;
};

// A method call's member read (Op::Method) and what it found last.
enum class InlineMethod : std::uint8_t { None, Push, Len, Fill, Get, CharAt, Sqrt };
struct MethodSite {
    static constexpr std::uint32_t kNoMethod = UINT32_MAX;
    std::uint32_t key_constant = 0;  // the name, a String constant
    std::uint32_t member_pc = 0;     // the compiled GetMember it stands for
    std::uint16_t object = 0;        // the register of the object
    std::uint8_t this_kind = 0;      // whether the object was read from `this` (kThis...)
    InlineMethod inline_method = InlineMethod::None;
    mutable std::uint64_t class_stamp = 0;
    mutable std::uint32_t method_position = kNoMethod;
    mutable ValueKind builtin_kind = ValueKind::Null;  // Null: none met yet
    mutable bool builtin_has_method = false;
    // For an object: the name's mark (OrderedTable::key_mark), which tells
    // at once that most objects have no field of that name, and where its
    // field was found last.
    std::uint64_t name_mark = 0;
    mutable KeyHint field_hint;
};

// Where an operand's value came from, as the translation knows it: the
// compiled instruction that wrote it, none, or the blame tag that a writer
// known only at run time fills (blame.cpp).
struct OperandBlame {
    enum class Kind : std::uint8_t { Absent, Writer, Tag };
    Kind kind = Kind::Absent;
    std::uint32_t writer = 0;  // Writer: the compiled instruction
    std::uint16_t tag = 0;     // Tag: the tag's register
};

// The blame of both operands of a compiled Binary that can fail.
struct BinaryBlame {
    std::uint32_t pc = 0;  // the Binary
    OperandBlame lhs, rhs;
};

struct RunCode {
    const Chunk* chunk = nullptr;
    NameMode mode = NameMode::TopLevel;
    std::vector<RunInstr> code;
    std::vector<std::uint32_t> origin;  // per instruction: the compiled instruction it answers for
    // Per compiled instruction: the first runnable instruction made for it
    // or after it (jump targets and handlers map through it).
    std::vector<std::uint32_t> entry;
    // Call arguments, by register; a method call's list is preceded by its
    // site's index.
    std::vector<std::uint32_t> lists;
    std::vector<FieldSite> field_sites;
    std::vector<MethodSite> method_sites;
    std::vector<BinaryBlame> blames;   // sorted by pc
    // Blame tags of the registers whose writer is known only at run time,
    // by the window register of the value (kNoTag: none).
    std::vector<std::uint16_t> tag_of;
    // The compiled code's registers and the window the runnable code needs.
    std::uint32_t chunk_registers = 0;  // register_count + 1
    std::uint32_t window = 0;
    // By name slot: the register of the function's own variable (kNoTag: none).
    std::vector<std::uint16_t> local_register;
    // The registers the code may write, which its frame's end clears.
    std::vector<std::uint16_t> written;
    // The keys of the objects and classes the code makes, by name slot,
    // shared with the constants of the same text (null: none made).
    std::vector<Text> member_keys;
    // The globals the code's name slots reach, by slot.
    mutable std::vector<GlobalCacheEntry> globals;
    // The register of `this` (RegistersWithThis), else kNoTag.
    std::uint16_t this_register = kNoTag;

    const Text* member_key(std::uint32_t slot) const noexcept {
        return slot < member_keys.size() && member_keys[slot] ? &member_keys[slot] : nullptr;
    }
    // The blame record of the compiled Binary at `pc`, null when none.
    const BinaryBlame* blame_at(std::uint32_t pc) const noexcept;
};

// The runnable code of `chunk` for runs in `mode`; null when the chunk
// cannot be translated (operands out of range, more registers than the
// code's operands hold): such a chunk runs on the reference interpreter.
std::unique_ptr<RunCode> translate(const Chunk& chunk, NameMode mode);

// Whether a function body's code reads or writes its variables by their
// names' texts (a template, `use`, a destructuring, a constant), and so
// needs every variable in a cell, decided from the compiled code alone.
bool code_needs_cells(const Chunk& chunk);
// Whether a function body's code makes closures (its variables that they
// name then live in cells).
bool code_makes_closures(const Chunk& chunk);

// What is wrong with runnable code: an operand out of the range its
// descriptor (ops.h) allows, a missing End; empty when nothing is.
std::string verify_run_code(const RunCode& code);

// The listing of runnable code, one instruction a line with the compiled
// instruction it answers for.
std::string run_code_listing(const RunCode& code);

}  // namespace exec
}  // namespace qv
