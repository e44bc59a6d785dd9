// Calls from native code into script functions, resolved once per native
// method call (script_callback.h).
#include "vm/script_callback.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/native_stack.h"
#include "vm/calls_methods.h"
#include "vm/exec/frames.h"
#include "vm/exec/reference.h"

namespace qv {
namespace {

// The argument positions a frame binds from: the first n of them.
constexpr std::size_t kMaxInPlaceArguments = 16;
constexpr std::array<std::uint32_t, kMaxInPlaceArguments> kArgumentPositions = {0, 1, 2,  3,  4,  5,  6,  7,
                                                                                8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

ScriptCallback::ScriptCallback(Vm& vm, const Chunk& calling_chunk, Value callee, std::uint64_t pc, Others others)
    : vm_(vm), calling_chunk_(calling_chunk), callee_(std::move(callee)), pc_(pc), others_(others) {
    // The plain code runs every call the general way, and so does a call
    // nested this deep on the native stack (the general call reports its
    // limit). Every call made through this object starts from about here.
    if (plain_code_requested()) return;
    stack_room_ = !native_stack_nearly_exhausted(kNativeStackReserve);
    switch (callee_.kind()) {
        case ValueKind::LocalFunction:
            body_owner_ = &calling_chunk_;
            index_ = callee_.function_index();
            break;
        case ValueKind::Function:
            // callee_ holds the chunk for as long as this object lives.
            body_owner_ = &callee_.chunk();
            index_ = callee_.function_index();
            break;
        case ValueKind::Closure: {
            const ClosureObject& closure = callee_.as_closure();
            body_owner_ = &closure.chunk_as();
            index_ = closure.function_index;
            captured_ = &closure.cells;
            break;
        }
        default: break;
    }
    if (const FunctionProto* function = script_function()) read_limit_ = function->params.size();
}

ScriptCallback::ScriptCallback(Vm& vm, const Chunk& calling_chunk, Value receiver, std::string_view name,
                               std::uint64_t pc)
    : vm_(vm), calling_chunk_(calling_chunk), callee_(std::move(receiver)), pc_(pc), others_(Others::AsValue),
      by_name_(true), method_name_(name) {
    if (plain_code_requested()) return;
    stack_room_ = !native_stack_nearly_exhausted(kNativeStackReserve);
    const Value* method = instance_method_field(callee_, name, false, calling_chunk_);
    if (!method) return;
    methods_chunk_ = callee_.as_instance().methods_chunk;
    body_owner_ = methods_chunk_ ? &as_chunk(*methods_chunk_) : &calling_chunk_;
    index_ = method->function_index();
    receiver_ = &callee_;
    if (const FunctionProto* function = script_function()) read_limit_ = function->params.size();
}

// Both halves of a call in place are inlined into each way of calling:
// the per-call work stays one function's.
[[gnu::always_inline]] inline exec::Frame* ScriptCallback::enter(const Value* values,
                                                                 std::span<const std::uint32_t> positions,
                                                                 std::size_t argc, bool& failed) {
    const FunctionProto* function = script_function();
    if (!function) return nullptr;
    // Only the parameters are bound: the frame never sees the rest.
    const std::size_t bound = std::min(argc, function->params.size());
    if (bound > positions.size()) return nullptr;
    if (!stack_room_) return nullptr;
    Deferred<RuntimeError> err;
    exec::Frame* f = vm_.enter_call(*function, values, positions.first(bound), receiver_, captured_, err);
    if (err) {
        outcome_.error = std::move(*err);
        failed = true;
    }
    return f;
}

// The frame entered is the innermost; the loop runs until it returns (the
// calls it makes in place come and go above it), and it is ended here, as
// the end of a nested run would end it, before its outcome is answered.
[[gnu::always_inline]] inline bool ScriptCallback::run_entered(exec::Frame& entered) {
    Vm& vm = vm_;
    entered.flags |= exec::kFrameBoundary;
    vm.go_live(entered);
    struct End {
        Vm& vm;
        exec::Frame& frame;
        ~End() {
            vm.keep_span(frame);
            vm.end_frame(frame);
        }
    };
    RunEnd end;
    {
        End guard{vm, entered};
        end = vm.execute(outcome_);
    }
    return end == RunEnd::Returned || vm.settle_call(end, outcome_, pc_);
}

bool ScriptCallback::call(const Value* args, std::size_t argc) {
    if (argc <= kMaxInPlaceArguments || arguments_read(argc) <= kMaxInPlaceArguments) {
        const std::span<const std::uint32_t> positions(kArgumentPositions.data(),
                                                       std::min(argc, kMaxInPlaceArguments));
        bool failed = false;
        if (exec::Frame* entered = enter(args, positions, argc, failed)) return run_entered(*entered);
        if (failed) return false;
    }
    std::vector<Value> list = vm_.take_arg_vector();
    list.assign(args, args + argc);
    return call_general(std::move(list));
}

bool ScriptCallback::call_at(const Value* values, std::span<const std::uint32_t> positions) {
    bool failed = false;
    if (exec::Frame* entered = enter(values, positions, positions.size(), failed)) return run_entered(*entered);
    if (failed) return false;
    std::vector<Value> list = vm_.take_arg_vector();
    list.reserve(positions.size());
    for (std::uint32_t p : positions) list.push_back(values[p]);
    return call_general(std::move(list));
}

bool ScriptCallback::call_vector(std::vector<Value>&& args) {
    if (args.size() <= kMaxInPlaceArguments || arguments_read(args.size()) <= kMaxInPlaceArguments) {
        const std::span<const std::uint32_t> positions(kArgumentPositions.data(),
                                                       std::min(args.size(), kMaxInPlaceArguments));
        bool failed = false;
        if (exec::Frame* entered = enter(args.data(), positions, args.size(), failed)) {
            // The frame holds its own copies of the arguments.
            vm_.recycle_arg_vector(std::move(args));
            return run_entered(*entered);
        }
        if (failed) return false;
    }
    return call_general(std::move(args));
}

CallResult ScriptCallback::call_once(std::vector<Value>&& args) {
    if (!call_vector(std::move(args))) return failure();
    return std::move(outcome_.value);
}

bool ScriptCallback::call_general(std::vector<Value> args) {
    CallResult r = by_name_                     ? vm_.call_method(calling_chunk_, callee_, method_name_, false,
                                                                std::move(args), pc_)
                   : others_ == Others::AsValue ? vm_.call_value(calling_chunk_, callee_, std::move(args), pc_)
                                                : vm_.call_callback(calling_chunk_, callee_, std::move(args), pc_);
    if (!r) {
        outcome_.error = std::move(r).error();
        return false;
    }
    outcome_.value = std::move(*r);
    return true;
}

}  // namespace qv
