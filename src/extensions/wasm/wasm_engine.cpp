// The engine on WABT's interpreter. Built as C++17: WABT's headers do not
// compile as C++20 under GCC 12.
//
// WABT runs a call to its end in one piece. To run in slices, a call pushes
// its frame itself and then drives Thread::Run with a bounded count of
// instructions, checking between slices whether to stop. Pushing the frame
// needs three members WABT keeps private (PushValues, PushCall, PopValues);
// they are reached through explicit template instantiation, which the
// language exempts from access checks, so a change of their signatures in
// another WABT release fails the build instead of misbehaving.
#include "extensions/wasm/wasm_engine.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "extensions/wasi/wasi_functions.h"

namespace qv::wasm {

namespace wi = wabt::interp;

namespace {

// Instructions run between two checks for a deadline: small enough that a
// stop takes well under a millisecond, large enough that the checks cost
// nothing measurable.
constexpr int kSliceInstructions = 1 << 16;

// Instantiating this with a tag and a member pointer defines the friend function `access(Tag)`,
// which returns that pointer. Each tag declares the same function as its own friend, so
// argument-dependent lookup finds it, and `object.*access(Tag{})` then reaches the member. The
// tag's `type` has to match the member's type exactly.
template <class Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type access(Tag) { return Member; }
};
struct PushValuesTag {
    using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
    friend type access(PushValuesTag);
};
struct PushCallTag {
    using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
    friend type access(PushCallTag);
};
struct PopValuesTag {
    using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
    friend type access(PopValuesTag);
};
// These lines give the `access` functions their bodies. A tag without its instantiation here would
// still compile at the place of use but fail to link.
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
// For the memory limit: a module's instructions and an instance's functions.
struct IstreamDataTag {
    using type = wi::Buffer wi::Istream::*;
    friend type access(IstreamDataTag);
};
struct InstanceFuncsTag {
    using type = wi::RefVec wi::Instance::*;
    friend type access(InstanceFuncsTag);
};
template struct Expose<IstreamDataTag, &wi::Istream::data_>;
template struct Expose<InstanceFuncsTag, &wi::Instance::funcs_>;

// The same set is used to parse a module and to create each instance's store, so both sides agree
// on what a module may contain.
wabt::Features engine_features() {
    wabt::Features f;
    // Parsed so that a module using them is described rather than refused
    // as malformed: shared and 64-bit memories.
    f.enable_threads();
    f.enable_memory64();
    return f;
}

// Every type not listed, not just externref itself, is reported as ExternRef.
ValType val_type_of(wabt::Type t) {
    switch (t) {
    case wabt::Type::I32: return ValType::I32;
    case wabt::Type::I64: return ValType::I64;
    case wabt::Type::F32: return ValType::F32;
    case wabt::Type::F64: return ValType::F64;
    case wabt::Type::V128: return ValType::V128;
    case wabt::Type::FuncRef: return ValType::FuncRef;
    default: return ValType::ExternRef;
    }
}

FuncType func_type_of(const wi::FuncType& t) {
    FuncType out;
    for (auto p : t.params) out.params.push_back(val_type_of(p));
    for (auto r : t.results) out.results.push_back(val_type_of(r));
    return out;
}

ExternKind kind_of(wabt::ExternalKind k) {
    switch (k) {
    case wabt::ExternalKind::Func: return ExternKind::Func;
    case wabt::ExternalKind::Table: return ExternKind::Table;
    case wabt::ExternalKind::Memory: return ExternKind::Memory;
    case wabt::ExternalKind::Global: return ExternKind::Global;
    case wabt::ExternalKind::Tag: return ExternKind::Tag;
    }
    return ExternKind::Global;
}

// Whether a WASI function's letters ('i' i32, 'I' i64) and result match an
// import's type.
bool matches(const wasi::HostFunction& f, const wi::FuncType& t) {
    if (t.params.size() != f.params.size()) return false;
    for (std::size_t i = 0; i < t.params.size(); ++i)
        if (t.params[i] != (f.params[i] == 'I' ? wabt::Type::I64 : wabt::Type::I32)) return false;
    // A function that returns an errno must be imported with exactly one i32 result; one that does
    // not must be imported with no result at all.
    if (f.returns_errno) return t.results.size() == 1 && t.results[0] == wabt::Type::I32;
    return t.results.empty();
}

// Builds the one type that `matches` accepts for the same function. It serves both as the type of
// the host function that gets linked and as the expected type in the error text.
wi::FuncType host_type_of(const wasi::HostFunction& f) {
    wi::ValueTypes params, results;
    for (char c : f.params) params.push_back(c == 'I' ? wabt::Type::I64 : wabt::Type::I32);
    if (f.returns_errno) results.push_back(wabt::Type::I32);
    return wi::FuncType(params, results);
}

// The memory limit is kept by the instance's own grow: each memory.grow of
// the module's code becomes a call of a host function that grows that
// memory within the limit. Both instructions are an opcode and one 32-bit
// immediate (the memory's index, the function's), so the code keeps its
// layout; the functions get the indices after the module's own,
// `first_hook` onwards, one per memory.
void route_memory_grows(wi::ModuleDesc& desc, std::uint32_t first_hook) {
    wi::Buffer& code = desc.istream.*access(IstreamDataTag{});
    const wi::Istream::Offset end = desc.istream.end();
    wi::Istream::Offset at = 0;
    while (at < end) {
        // Reading moves `at` past the whole instruction, so its first byte is remembered here for
        // the patch below.
        const wi::Istream::Offset start = at;
        const wi::Instr instr = desc.istream.Read(&at);
        if (instr.op != wabt::Opcode::MemoryGrow) continue;
        const wi::Istream::SerializedOpcode call = wabt::Opcode::InterpCallImport;
        // With 2 imported functions, 3 of the module's own and one memory, `first_hook` is 5, so
        // `memory.grow` on memory 0 becomes a call of function 5. `Instance::instantiate` must
        // append the grow functions in memory order for these indices to hold.
        const std::uint32_t hook = first_hook + instr.imm_u32;
        std::memcpy(code.data() + start, &call, sizeof call);
        std::memcpy(code.data() + start + sizeof call, &hook, sizeof hook);
    }
}

// The index of the first grow function: after the imported functions and
// the module's own.
std::uint32_t first_grow_hook(const wi::ModuleDesc& desc) {
    // `desc.funcs` holds only the functions the module defines, so function imports are added one
    // by one; the comparison counts as 1 or 0. Imports of other kinds take no function index.
    std::uint32_t n = static_cast<std::uint32_t>(desc.funcs.size());
    for (const wi::ImportDesc& i : desc.imports) n += i.type.type->kind == wabt::ExternalKind::Func;
    return n;
}

// memory.grow of `memory` by the first of `params` within `limit` bytes: the
// old size in pages, -1 when the memory's own maximum refuses, a trap past
// the limit.
wabt::Result grow_within(wi::Store& store, wi::Memory& memory, std::uint64_t limit, const wi::Values& params,
                         wi::Values& results, wi::Trap::Ptr* out_trap) {
    const wabt::Limits& own = memory.type().limits;
    // The operand has the width of the memory's index type and is unsigned, so an i32 operand of
    // -1 asks for 4294967295 pages.
    const std::uint64_t delta = own.is_64 ? params[0].Get<std::uint64_t>() : params[0].Get<std::uint32_t>();
    const std::uint64_t old = memory.PageSize();
    const std::uint64_t most = own.has_max ? own.max : (own.is_64 ? WABT_MAX_PAGES64 : WABT_MAX_PAGES32);
    // All bits set is the answer -1 in either width: cut to 32 bits below it is 0xFFFFFFFF. It
    // stands unless the grow succeeds.
    std::uint64_t answer = UINT64_MAX;
    // `delta` is tested alone first, because a 64-bit `delta` near the top of its range would wrap
    // the sum round to a small number and pass the second test.
    if (delta <= most && old + delta <= most) {
        // The comparison is in whole pages, and a limit that is not a multiple of the page size
        // rounds down. The default of 1073741824 bytes is 16384 pages: a memory of 16000 pages may
        // grow by 384, while 385 traps.
        if (old + delta > limit / kWasmPageBytes) {
            *out_trap = wi::Trap::New(store, "memory.grow to " + std::to_string((old + delta) * kWasmPageBytes) +
                                                 " bytes passes the limit of " + std::to_string(limit) +
                                                 " bytes on a module's memory");
            return wabt::Result::Error;
        }
        // A host that cannot find the space is treated like a refused grow: the exception is
        // dropped, `answer` stays -1 and the guest goes on.
        try {
            if (wabt::Succeeded(memory.Grow(delta))) answer = old;
        } catch (const std::bad_alloc&) {
        }
    }
    results.resize(1);
    results[0] = own.is_64 ? wi::Value::Make(answer) : wi::Value::Make(static_cast<std::uint32_t>(answer));
    return wabt::Result::Ok;
}

}  // namespace

// The parsed module with its `memory.grow` instructions already rerouted. Instances copy it
// instead of changing it, which is what lets several threads share one Module.
struct Module::Compiled {
    wi::ModuleDesc desc;
};

// Defined here because `Compiled` is an incomplete type in the header, and destroying the
// `unique_ptr` to it needs the full definition.
Module::~Module() = default;

// The pointer refers into the module's own list, so it is valid only as long as the module. Null
// means there is no export of that name.
const ExportInfo* Module::find_export(std::string_view name) const noexcept {
    for (const ExportInfo& e : exports_)
        if (e.name == name) return &e;
    return nullptr;
}

std::shared_ptr<Engine> Engine::create(EngineConfig config) { return std::make_shared<Engine>(config); }

Result<std::shared_ptr<const Module>> Module::compile(std::shared_ptr<Engine> engine, const std::uint8_t* bytes,
                                                      std::size_t size) {
    auto compiled = std::make_unique<Compiled>();
    wabt::Errors errors;
    const wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
    if (wabt::Failed(wi::ReadBinaryInterp("module", bytes, size, options, &errors, &compiled->desc))) {
        // One line: the engine writes a line per error, and reports are one line.
        std::string text;
        for (const wabt::Error& error : errors) {
            // Errors are formatted one at a time so that each can be trimmed and flattened before
            // they are joined with "; ". A line that ends up empty is skipped and leaves no stray
            // separator.
            std::string line = wabt::FormatErrorsToString({error}, wabt::Location::Type::Binary);
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
            for (char& c : line)
                if (c == '\n' || c == '\r') c = ' ';
            if (line.empty()) continue;
            if (!text.empty()) text += "; ";
            text += line;
        }
        return fail(text.empty() ? std::string("the module is not valid WebAssembly") : text);
    }
    // Patching happens once, before the module is handed out as const. Every instance's copy
    // therefore contains the rerouted instructions and relies on `instantiate` to supply their
    // targets.
    route_memory_grows(compiled->desc, first_grow_hook(compiled->desc));
    // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
    std::shared_ptr<Module> module(new Module());
    module->engine_ = std::move(engine);
    for (const wi::ExportDesc& e : compiled->desc.exports) {
        ExportInfo info;
        info.name = e.type.name;
        info.kind = kind_of(e.type.type->kind);
        // The cast gives null for an export of another kind, so `func` is filled for functions
        // only, and the two memory flags below for memories only.
        if (auto* f = wabt::dyn_cast<wi::FuncType>(e.type.type.get())) info.func = func_type_of(*f);
        if (auto* m = wabt::dyn_cast<wi::MemoryType>(e.type.type.get())) {
            info.memory64 = m->limits.is_64;
            info.shared = m->limits.is_shared;
        }
        module->exports_.push_back(std::move(info));
    }
    for (const wi::ImportDesc& i : compiled->desc.imports) {
        ImportInfo info;
        info.module = i.type.module;
        info.name = i.type.name;
        info.kind = kind_of(i.type.type->kind);
        if (auto* f = wabt::dyn_cast<wi::FuncType>(i.type.type.get())) info.func = func_type_of(*f);
        module->imports_.push_back(std::move(info));
    }
    module->compiled_ = std::move(compiled);
    return std::shared_ptr<const Module>(std::move(module));
}

// Everything of one instance that WABT owns. The store comes first so that
// it outlives every reference into it.
struct Instance::State {
    explicit State(const Engine& e) : store(engine_features()), engine(e) {}

    wi::Store store;
    // A plain reference is enough: the Instance holds the module, which holds the engine, and
    // `state_` is declared after `module_` and so destroyed before it.
    const Engine& engine;
    wi::Module::Ptr module;
    wi::Instance::Ptr instance;
    wi::Memory::Ptr memory;
    std::vector<wi::ExportType> export_types;
    std::unique_ptr<wi::Thread> thread;
    wasi::Context* wasi = nullptr;

    // The largest value stands for no deadline. `set_epoch_deadline` also stops at it, and
    // `should_stop` moves the deadline on when the callback lets the guest continue.
    std::uint64_t epoch_deadline = UINT64_MAX;
    std::function<EpochDecision()> epoch_callback;
    std::optional<std::chrono::steady_clock::duration> time_limit;
    std::optional<std::chrono::steady_clock::time_point> call_deadline;
    std::string stop_message;  // why the running call was stopped
    // What calls reuse: the exported functions looked up so far (by export
    // index) and the engine's buffers of parameters and results.
    std::vector<wi::Func::Ptr> exported_funcs;
    wi::Values params;
    wi::Values results;

    // Looks each export up on its first call and keeps the reference; a null entry means not
    // looked up yet. The table gets its full size at once, so `index` must be below
    // `export_types.size()`, which `Instance::call` checks beforehand.
    const wi::Func::Ptr& exported_func(std::uint32_t index) {
        if (exported_funcs.size() <= index) exported_funcs.resize(export_types.size());
        wi::Func::Ptr& f = exported_funcs[index];
        if (!f) f = wi::Func::Ptr(store, instance->exports()[index]);
        return f;
    }

    // Built anew on each request, because growing the memory can move its data and change its
    // size. Without an exported memory the view is default-made.
    wasi::GuestMemory guest_memory() {
        if (!memory) return {};
        return wasi::GuestMemory(memory->UnsafeData(), memory->ByteSize());
    }

    // True, with `stop_message` set, when the running guest is to stop now.
    bool should_stop() {
        // The time limit is checked first and without regard to the engine's epoch setting, so it
        // also works where epoch interruption is off.
        if (call_deadline && std::chrono::steady_clock::now() >= *call_deadline) {
            stop_message = "the call ran past its time limit";
            return true;
        }
        if (engine.epoch_interruption() && engine.epoch() >= epoch_deadline) {
            if (!epoch_callback) {
                stop_message = "the epoch deadline was reached";
                return true;
            }
            EpochDecision d = epoch_callback();
            if (d.stop) {
                stop_message = std::move(*d.stop);
                return true;
            }
            // The new deadline counts from the epoch now, not from the old deadline. With a
            // deadline of 10 noticed at epoch 12 and `continue_ticks` of 1, the callback is asked
            // again at 13, with no catching up for missed ticks.
            epoch_deadline = engine.epoch() + d.continue_ticks;
        }
        return false;
    }

    // Created on the first call and kept for later ones. This works because a call that returns
    // takes its results off the stack, and one that does not return goes through `discard_thread`.
    wi::Thread& running_thread() {
        if (!thread) thread = std::make_unique<wi::Thread>(store);
        return *thread;
    }

    // After a call that did not return, the thread's stacks hold what the
    // call left: a fresh thread starts clean, and what the call made (its
    // trap above all) is collected.
    void discard_thread() {
        thread.reset();
        store.Collect();
    }

    // Turns every abnormal end of a call into its error and leaves the state ready for the next
    // call. The order of the tests matters: a WASI stop request also arrives as a trap, so it is
    // looked at before the trap's text, which would otherwise hide an exit code or the reason for
    // a stop.
    CallError stopped(const std::string& trap_message) {
        CallError err;
        wasi::StopRequest request;
        if (wasi && wasi::stop_requested(*wasi, request)) {
            // A request left standing would make the first host function of the next call stop the
            // guest again.
            wasi::clear_stop_request(*wasi);
            if (request.exit) {
                err.kind = StopKind::Exit;
                err.exit_code = request.exit_code;
                err.message = "the guest exited with code " + std::to_string(request.exit_code);
            } else {
                err.kind = StopKind::Interrupted;
                err.message = stop_message;
            }
        } else if (!stop_message.empty()) {
            err.kind = StopKind::Interrupted;
            err.message = stop_message;
        } else {
            err.kind = StopKind::Trap;
            err.message = trap_message;
        }
        stop_message.clear();
        discard_thread();
        return err;
    }

    // Runs `func`; its results replace those of `results`.
    Result<void, CallError> run(const wi::Func::Ptr& func, const wi::Values& params, wi::Values& results) {
        // Cleared even when no limit is set now, or the deadline of an earlier call would still be
        // in force for this one.
        call_deadline.reset();
        if (time_limit) call_deadline = std::chrono::steady_clock::now() + *time_limit;
        stop_message.clear();
        wi::Thread& t = running_thread();
        results.clear();
        wi::Trap::Ptr trap;
        try {
            auto* defined = wabt::dyn_cast<wi::DefinedFunc>(func.get());
            if (!defined) {
                // An exported import: a host function runs in one piece.
                if (wabt::Failed(func->Call(t, params, results, &trap)))
                    return fail(stopped(trap ? trap->message() : "host function failed"));
                return {};
            }
            // The parameters go on the value stack first, where the frame pushed next expects
            // them. Pushing the frame can itself trap, for instance when the call stack is full,
            // and then the loop is skipped.
            const wi::FuncType& type = func->type();
            (t.*access(PushValuesTag{}))(type.params, params);
            wi::RunResult r = (t.*access(PushCallTag{}))(*defined, &trap);
            if (r == wi::RunResult::Ok) {
                // `Ok` means the slice was used up with the function still running, so the stop
                // check comes next. Any other result ends the loop: a return, a trap or an
                // exception. A call that finishes within its first 65536 instructions is never
                // checked here.
                while ((r = t.Run(kSliceInstructions, &trap)) == wi::RunResult::Ok) {
                    if (should_stop()) return fail(stopped(""));
                }
            }
            if (r == wi::RunResult::Trap) return fail(stopped(trap ? trap->message() : "trap"));
            if (r == wi::RunResult::Exception) return fail(stopped("uncaught exception"));
            (t.*access(PopValuesTag{}))(type.results, &results);
            return {};
        } catch (const std::bad_alloc&) {
            // An exception can leave the thread in the middle of a function, so this path goes
            // through `stopped` too, which throws the thread away.
            return fail(stopped("out of memory"));
        } catch (const std::exception& e) {
            return fail(stopped(e.what()));
        }
    }
};

Instance::~Instance() {
    // The context may outlive the instance: its wait check must not.
    if (wasi_) wasi::set_interrupt_check(*wasi_, nullptr);
}

Result<std::unique_ptr<Instance>> Instance::instantiate(std::shared_ptr<const Module> module,
                                                        std::shared_ptr<wasi::Context> context) {
    std::unique_ptr<Instance> self(new Instance());
    self->module_ = module;
    self->wasi_ = std::move(context);
    self->state_ = std::make_unique<State>(*module->engine());
    State& s = *self->state_;
    s.wasi = self->wasi_.get();
    // Lets a WASI function that waits ask the same question as the loop between slices. The
    // captured State is on the heap and keeps its address when the Instance pointer is moved.
    if (s.wasi) wasi::set_interrupt_check(*s.wasi, [&s] { return s.should_stop(); });

    // The start function, if any, runs after instantiation as a call does.
    wi::ModuleDesc desc = module->compiled().desc;
    std::vector<wi::StartDesc> starts = std::move(desc.starts);
    desc.starts.clear();
    const std::uint64_t limit = module->engine()->memory_limit();
    // Checked before anything is allocated. At the default limit a memory may start with 16384
    // pages, while 16385 fails here.
    for (const wi::MemoryDesc& m : desc.memories)
        if (m.type.limits.initial > limit / kWasmPageBytes)
            return fail("the module's memory starts at " + std::to_string(m.type.limits.initial * kWasmPageBytes) +
                        " bytes, past the limit of " + std::to_string(limit) + " bytes");
    // Both values are read before `desc` is moved into the WABT module below. The index must equal
    // the one `compile` used for patching, and it does, since the start functions removed above do
    // not enter the count.
    const std::uint32_t first_hook = first_grow_hook(desc);
    const std::size_t memories = desc.memories.size();
    try {
        s.module = wi::Module::New(s.store, std::move(desc));
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }

    wi::RefVec imports;
    for (const wi::ImportType& import : s.module->import_types()) {
        const std::string what = "`" + import.module + "." + import.name + "`";
        auto* type = wabt::dyn_cast<wi::FuncType>(import.type.get());
        // An import from any other module name gets a null function and is refused below, as is a
        // memory, table or global import. The module's memories are therefore all its own, which
        // the grow functions further down rely on.
        const wasi::HostFunction* f =
            import.module == wasi::kImportModule ? wasi::find_preview1_function(import.name) : nullptr;
        if (!type || !f) return fail("unknown import " + what + ": only WASI preview 1 functions are provided");
        // An exact match is demanded here, so the callback can read each parameter by its letter
        // without checking types again.
        if (!matches(*f, *type))
            return fail("import " + what + " has type " + signature_text(func_type_of(*type)) +
                        ", but the host function has type " + signature_text(func_type_of(host_type_of(*f))));
        State* state = &s;
        auto callback = [state, f](wi::Thread&, const wi::Values& params, wi::Values& results,
                                   wi::Trap::Ptr* out_trap) -> wabt::Result {
            // Holds up to sixteen arguments, so a host function's `params` must not be longer than
            // that. An i32 argument is widened with zeros, not sign-extended.
            std::uint64_t args[16];
            for (std::size_t i = 0; i < f->params.size(); ++i)
                args[i] = f->params[i] == 'I' ? params[i].Get<std::uint64_t>() : params[i].Get<std::uint32_t>();
            const std::uint32_t errno_value = f->call(*state->wasi, state->guest_memory(), args);
            wasi::StopRequest request;
            // The host function has no way to unwind the guest itself, so a request to stop
            // becomes a trap. Its short text does not reach the caller: `stopped` finds the
            // request and reports the exit or interruption.
            if (wasi::stop_requested(*state->wasi, request)) {
                *out_trap = wi::Trap::New(state->store, request.exit ? "proc_exit" : "interrupted");
                return wabt::Result::Error;
            }
            if (f->returns_errno) {
                results.resize(1);
                results[0] = wi::Value::Make(errno_value);
            }
            return wabt::Result::Ok;
        };
        // A missing context is an error only once something is imported; a module without imports
        // can do without one. The callback dereferences the context, so it must not be linked when
        // there is none.
        if (!s.wasi) return fail("import " + what + " needs a WASI context");
        imports.push_back(wi::HostFunc::New(s.store, host_type_of(*f), callback).ref());
    }

    wi::Trap::Ptr trap;
    try {
        s.instance = wi::Instance::Instantiate(s.store, s.module.ref(), imports, &trap);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    if (!s.instance) return fail(trap ? trap->message() : std::string("instantiation failed"));
    wi::RefVec& funcs = (*s.instance).*access(InstanceFuncsTag{});
    // The patched calls carry fixed indices, so the list must end exactly where `first_hook`
    // begins. If WABT laid it out differently, a `memory.grow` would call some other function.
    if (funcs.size() != first_hook) return fail("instantiation failed: unexpected function count");
    // Appended in memory order, so the function at `first_hook + m` grows memory `m`. With
    // `first_hook` 5 and two memories, index 5 serves memory 0 and index 6 serves memory 1.
    for (std::size_t m = 0; m < memories; ++m) {
        State* state = &s;
        auto grow = [state, m, limit](wi::Thread&, const wi::Values& params, wi::Values& results,
                                      wi::Trap::Ptr* out_trap) {
            wi::Memory::Ptr memory(state->store, state->instance->memories()[m]);
            return grow_within(state->store, *memory, limit, params, results, out_trap);
        };
        // The operand and the answer of `memory.grow` share the memory's index type, so the hook
        // takes and returns i64 for a 64-bit memory and i32 otherwise.
        const wabt::Type pages = s.module->desc().memories[m].type.limits.is_64 ? wabt::Type::I64 : wabt::Type::I32;
        funcs.push_back(wi::HostFunc::New(s.store, wi::FuncType({pages}, {pages}), grow).ref());
    }
    s.export_types = s.module->export_types();
    // Only a memory exported under the exact name "memory" becomes the one that WASI functions and
    // the read and write methods work on.
    for (std::size_t i = 0; i < s.export_types.size(); ++i) {
        const wi::ExportType& e = s.export_types[i];
        if (e.name == "memory" && e.type->kind == wabt::ExternalKind::Memory) {
            s.memory = wi::Memory::Ptr(s.store, s.instance->exports()[i]);
            break;
        }
    }
    // Start code comes last because it may already grow a memory or call WASI, which need the grow
    // functions and `s.memory` in place. If it fails, the whole instance is dropped.
    for (const wi::StartDesc& start : starts) {
        wi::Func::Ptr func(s.store, s.instance->funcs()[start.func_index]);
        wi::Values results;
        auto r = s.run(func, {}, results);
        if (!r) return fail("start function: " + r.error().message);
    }
    return self;
}

// The index returned is the position in the export list, which `exported_func` uses on the
// instance's own exports. A Function therefore belongs with instances of the same module.
Result<Function> Instance::function(std::string_view name) const {
    const auto& types = state_->export_types;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i].name != name) continue;
        auto* f = wabt::dyn_cast<wi::FuncType>(types[i].type.get());
        if (!f) return fail("export `" + std::string(name) + "` is not a function");
        return Function{static_cast<std::uint32_t>(i), func_type_of(*f)};
    }
    return fail("missing export `" + std::string(name) + "`");
}

Result<Function> Instance::function(std::string_view name, const FuncType& type) const {
    auto f = function(name);
    if (!f) return f;
    if (f->type != type)
        return fail("export `" + std::string(name) + "` has type " + signature_text(f->type) + ", expected " +
                    signature_text(type));
    return f;
}

Result<CallResults, CallError> Instance::call(const Function& f, const Value* args, std::size_t count) {
    State& s = *state_;
    // Arguments are checked before the thread is touched, so a mismatch returns an error without
    // running guest code and without discarding the thread.
    if (f.export_index >= s.export_types.size() || count != f.type.params.size())
        return fail(CallError{StopKind::Trap, "the arguments do not match the function's type", 0});
    s.params.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (args[i].type != f.type.params[i])
            return fail(CallError{StopKind::Trap, "the arguments do not match the function's type", 0});
        switch (args[i].type) {
        case ValType::I32: s.params.push_back(wi::Value::Make(args[i].as_u32())); break;
        // Floats travel in a Value as their bit pattern, so they are copied bit for bit and not
        // converted: 0x3FC00000 becomes 1.5, not 1069547520.0.
        case ValType::F32: {
            const std::uint32_t bits = args[i].as_u32();
            float v;
            std::memcpy(&v, &bits, sizeof v);
            s.params.push_back(wi::Value::Make(v));
            break;
        }
        case ValType::F64: {
            double v;
            std::memcpy(&v, &args[i].bits, sizeof v);
            s.params.push_back(wi::Value::Make(v));
            break;
        }
        default: s.params.push_back(wi::Value::Make(args[i].as_u64())); break;
        }
    }
    // The buffers in State are reused to spare an allocation per call, so they serve one call at a
    // time. The results are copied into `out` below before another call can overwrite them.
    auto r = s.run(s.exported_func(f.export_index), s.params, s.results);
    if (!r) return fail(std::move(r.error()));
    CallResults out;
    for (std::size_t i = 0; i < s.results.size(); ++i) {
        const ValType type = f.type.results[i];
        const wi::Value& v = s.results[i];
        switch (type) {
        case ValType::I32: out.push_back(Value{type, v.Get<std::uint32_t>()}); break;
        case ValType::I64: out.push_back(Value{type, v.Get<std::uint64_t>()}); break;
        case ValType::F32: {
            const float x = v.Get<float>();
            std::uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            out.push_back(Value{type, bits});
            break;
        }
        case ValType::F64: {
            const double x = v.Get<double>();
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            out.push_back(Value{type, bits});
            break;
        }
        // Results of the remaining types keep their type but carry zero bits; their content is not
        // passed on.
        default: out.push_back(Value{type, 0}); break;
        }
    }
    return out;
}

wasi::GuestMemory Instance::memory() noexcept { return state_->guest_memory(); }

bool Instance::has_memory() const noexcept { return static_cast<bool>(state_->memory); }

namespace {
std::string out_of_bounds(std::uint64_t ptr, std::size_t len, std::uint64_t size) {
    return "out of bounds memory access: ptr=" + std::to_string(ptr) + ", len=" + std::to_string(len) +
           ", memory=" + std::to_string(size);
}
}  // namespace

// The view is fetched on each call, so the bounds are those of the memory as it is now, including
// any growth by earlier calls. The message repeats the pointer, length and size that were
// compared.
Result<void> Instance::read_memory(std::uint64_t ptr, std::uint8_t* out, std::size_t len) {
    const wasi::GuestMemory m = memory();
    if (!m.read(ptr, out, len)) return fail(out_of_bounds(ptr, len, m.size()));
    return {};
}

Result<void> Instance::write_memory(std::uint64_t ptr, const std::uint8_t* bytes, std::size_t len) {
    const wasi::GuestMemory m = memory();
    if (!m.write(ptr, bytes, len)) return fail(out_of_bounds(ptr, len, m.size()));
    return {};
}

void Instance::set_epoch_deadline(std::uint64_t ticks) noexcept {
    const std::uint64_t now = module_->engine()->epoch();
    // The sum stops at the maximum instead of wrapping: at epoch 5, asking for UINT64_MAX ticks
    // gives UINT64_MAX, where plain addition would give 4, a deadline already past.
    state_->epoch_deadline = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

void Instance::set_epoch_deadline_callback(std::function<EpochDecision()> callback) {
    state_->epoch_callback = std::move(callback);
}

void Instance::set_call_time_limit(std::optional<std::chrono::steady_clock::duration> limit) noexcept {
    // `run` turns the limit into a deadline when a call starts, so a change applies from the next
    // call on and not to one already running.
    state_->time_limit = limit;
}

}  // namespace qv::wasm
