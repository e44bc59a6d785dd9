// Blame at error time: where an operand's value came from, worked out when
// an error is worded (or `this` recognised) from the instruction that wrote
// it. The translation knows that writer for most operands (code.h's
// OperandBlame); the few whose writer is known only at run time (a name
// that may be undefined, a call's result, a merge of branches) keep a tag
// in a register of their own, one Value:
//   Int 0                          no source
//   Int pc + 1                     the compiled instruction pc of the frame's chunk wrote it
//     | kTagUndefined              ... a load of a name found nowhere
//     | kTagSpanOnly               ... only its span counts (a call's result)
//   Function(chunk, pc)            the span of instruction pc of another chunk (a call's result)
#pragma once

#include <cstdint>
#include <string>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/exec/code.h"
#include "vm/vm.h"

namespace qv::exec {

inline constexpr std::int64_t kTagUndefined = std::int64_t{1} << 40;
inline constexpr std::int64_t kTagSpanOnly = std::int64_t{1} << 41;
inline constexpr std::int64_t kTagPcMask = kTagUndefined - 1;

inline Value writer_tag(std::uint64_t pc, bool undefined) noexcept {
    return Value::integer(static_cast<std::int64_t>(pc + 1) | (undefined ? kTagUndefined : 0));
}
inline Value span_tag(std::uint64_t pc) noexcept {
    return Value::integer(static_cast<std::int64_t>(pc + 1) | kTagSpanOnly);
}

// The source a tag stands for, in the frame's `chunk`.
RegisterSource tag_source(const Chunk& chunk, const Value& tag);
// The source of an operand as the translation recorded it.
RegisterSource operand_source(const RunCode& code, const Value* window, const OperandBlame& blame);
// Whether compiled register `r` of the frame holds a value read from `this`
// (a member access whose object's writer is known only by its tag).
bool register_read_from_this(const RunCode& code, const Value* window, std::uint32_t r);
// The error of the compiled Binary at `pc` whose operation failed with
// `message`, worded from its operands' sources.
RuntimeError binary_failure(Vm& vm, const RunCode& code, const Value* window, std::uint32_t pc, const Value& lhs,
                            const Value& rhs, std::string message);

}  // namespace qv::exec
