// The virtual machine of one script thread.
//
// A Vm holds what a running program shares between its functions: globals and
// constants, the tables tying functions and classes to their chunks, the
// output buffer, the stack of source files being executed and the position of
// the instruction being executed. `run_chunk` is the dispatch loop. A script
// call from script code runs as a frame of the calling loop (inline_frame.h);
// calls from native code, and calls that need a source frame of their own,
// nest further runs of it on the native stack.
//
// Everything here belongs to the Vm's thread: counts are not atomic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lang/chunk.h"
#include "lang/errors.h"
#include "lang/result.h"
#include "lang/span.h"
#include "lang/value.h"
#include "vm/deferred.h"
#include "vm/vm_events.h"

namespace qv {

enum class Capability : std::uint8_t;  // capabilities.h
struct CapabilityLimit;                // capabilities.h
class ExtensionManager;      // extensions subsystem
class DisposedHandles;       // extension_manager.h
struct WebResponseControl;   // web server: present only while serving a request

// The variables of a running function, by name-table slot: each slot empty or
// holding a cell shared with the closures that captured it.
using CellVector = std::vector<Ref<CellObject>>;

// Canonical paths already run by `include_once` within the outermost native entry.
using IncludeOnceSet = std::shared_ptr<std::unordered_set<std::string>>;
// Extension object handles released by a disposing extension method.
using DisposedHandleSet = std::shared_ptr<DisposedHandles>;

// Script calls nest no deeper than this, whether as frames of one loop or as
// nested runs on the native stack. Script threads get a stack large enough
// for as many nested runs (see script_runner.cpp).
inline constexpr std::uint32_t kMaxRunDepth = 10000;
// A run is refused when less native stack than this is left (value walks of
// the deepest allowed values need it even in sanitizer builds).
inline constexpr std::size_t kNativeStackReserve = std::size_t{4} << 20;
// An index write may grow an array by at most this many elements at once.
inline constexpr std::uint64_t kMaxArrayGrowth = 16'777'216;

// Variable names are short: an inline FNV-1a hash beats the library's.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, TransparentHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// A number no other stamp of the process has had; a moved-from stamp takes
// a new one. Chunks remember the global slots they reach under the stamp of
// the Vm's globals (see `globals_shape_changed`).
class UniqueStamp {
public:
    UniqueStamp() noexcept : value_(next()) {}
    UniqueStamp(const UniqueStamp&) = delete;
    UniqueStamp& operator=(const UniqueStamp&) = delete;
    UniqueStamp(UniqueStamp&& o) noexcept : value_(std::exchange(o.value_, next())) {}
    UniqueStamp& operator=(UniqueStamp&& o) noexcept {
        value_ = std::exchange(o.value_, next());
        return *this;
    }
    std::uint64_t value() const noexcept { return value_; }
    void renew() noexcept { value_ = next(); }

private:
    static std::uint64_t next() noexcept;
    std::uint64_t value_;
};

// A source file being executed; `dir` is the base of relative paths.
struct SourceFrame {
    std::string file;
    std::string dir;
};

// Where a register's value came from, to word operand errors and to recognise
// values read from `this`. Absent when `span` is null. The span and variable
// point into a chunk that outlives the run, or that `span_owner` holds.
struct RegisterSource {
    const Span* span = nullptr;
    const std::string* variable = nullptr;  // name the value was loaded from
    bool undefined = false;                 // that name was found nowhere
    // The chunk of the span, for a span in a chunk the run does not hold (a
    // call's result).
    Ref<HeapObject> span_owner;

    bool present() const noexcept { return span != nullptr; }
};

// What a run keeps per register instead of a whole RegisterSource: the
// instruction that last wrote it (pc + 1; 0 when absent), decoded against
// the run's chunk only when an error is worded or `this` is recognised. A
// write whose span is not its own instruction's (a call's result) keeps the
// whole record in the run's record array instead.
using SourceTag = std::uint32_t;
inline constexpr SourceTag kSourceTagRecord = 1u << 31;     // see the record array
inline constexpr SourceTag kSourceTagUndefined = 1u << 30;  // LoadName found the name nowhere
inline constexpr SourceTag kSourceTagPcMask = kSourceTagUndefined - 1;

inline bool register_source_is_this(const RegisterSource& s) noexcept {
    // Size first, then a fixed-length compare the compiler inlines: this
    // runs on every member access.
    return s.span && s.variable && s.variable->size() == 4 && std::memcmp(s.variable->data(), "this", 4) == 0;
}

struct TryHandler {
    std::uint64_t catch_target = 0;
    std::uint32_t catch_slot = 0;
};

enum class FlowKind : std::uint8_t { Ended, Returned, Thrown, Exited, Next, JumpTo };

// The outcome of one instruction or one run of the loop.
struct Flow {
    FlowKind kind = FlowKind::Ended;
    Value value;                // Returned, Thrown, Exited
    std::uint64_t target = 0;   // JumpTo

    static Flow ended() { return {}; }
    static Flow returned(Value v) { return {FlowKind::Returned, std::move(v), 0}; }
    static Flow thrown(Value v) { return {FlowKind::Thrown, std::move(v), 0}; }
    static Flow exited(Value v) { return {FlowKind::Exited, std::move(v), 0}; }
    static Flow next() { return {FlowKind::Next, Value(), 0}; }
    static Flow jump_to(std::uint64_t t) { return {FlowKind::JumpTo, Value(), t}; }
};

using RunResult = Result<Flow, RuntimeError>;

// How a run of the loop to the end of its frame ended. What it gives is
// left in the RunOutcome its caller handed it (the value of a return, throw
// or exit; the error of a failure), so that native code calling a script
// function many times reads each result where it lies.
enum class RunEnd : std::uint8_t { Ended, Returned, Thrown, Exited, Failed };
struct RunOutcome {
    Value value;
    Deferred<RuntimeError> error;
};
using CallResult = Result<Value, RuntimeError>;
using VoidResult = Result<void, RuntimeError>;

class Vm;
class ScriptCallback;
struct FusedCode;
struct GlobalCacheEntry;
struct CallPlan;

inline constexpr std::uint32_t kNoSlot = UINT32_MAX;

// What the loop hands to one step: the running chunk and the run's state.
struct ExecContext {
    const Chunk& chunk;
    // The frame's stored pc. The loop runs on a copy of its own and writes it
    // here at its save points (dispatch.cpp): before every step or call that
    // may read it, and whenever it leaves the frame.
    std::uint64_t& pc;
    Vm& vm;
    Value* registers;
    SourceTag* source_tags;
    RegisterSource* sources;       // whole records, for tags with kSourceTagRecord
    std::uint32_t register_slots;  // register count + 1
    CellVector* cells;             // null at a program's top level
    Ref<Chunk>& shared_chunk;      // the run's shared chunk handle, made on first need
    Ref<ActivationObject>& activation;  // what the run's closures share, made by the first
    std::vector<TryHandler>& handlers;
    // The registers whose records were written, to clear when the run ends;
    // more than fit: kRecordsOverflow (clear them all).
    static constexpr std::uint8_t kRecordListSize = 6;
    static constexpr std::uint8_t kRecordsOverflow = 255;
    std::uint32_t record_regs[kRecordListSize] = {};
    std::uint8_t record_count = 0;

    void note_record(std::uint32_t r) noexcept {
        if (record_count < kRecordListSize) record_regs[record_count++] = r;
        else record_count = kRecordsOverflow;
    }

    // The registers the run may have written, when known (its runnable
    // code's, fusion.h); null: any of them.
    const std::vector<std::uint32_t>* written = nullptr;

    // The chunk's runnable code and global slots, set when the loop starts
    // the run (chunk_memo.h).
    const FusedCode* fused = nullptr;
    GlobalCacheEntry* global_slots = nullptr;

    // A function run whose own variables live in registers (one per name
    // slot, after the chunk's registers) instead of cells; null otherwise.
    // Its cell vector then holds only captured cells, and the cell of
    // `this` when no register holds it.
    Value* locals = nullptr;
    // The slot of `this` when the call bound it among them; kNoSlot otherwise.
    std::uint32_t this_local = kNoSlot;
    // `cells` is the call's own vector (a nested run's), not a closure's:
    // a cell in it that nothing else holds is held by this run alone.
    bool cells_own = false;
};

// The RegisterSource of register `r` of a run, decoded from its tag.
RegisterSource register_source_of(const ExecContext& ctx, std::uint32_t r);
// Whether register `r` was read from the variable `this`.
bool register_is_this(const ExecContext& ctx, std::uint32_t r);

class Vm {
public:
    Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    Vm(Vm&&) noexcept;
    Vm& operator=(Vm&&) noexcept;
    ~Vm();

    // A Vm rooted at `root`, normalised lexically (no file access).
    static Vm with_root(const std::filesystem::path& root);
    static Vm with_root_str(std::string_view root);

    // ---- dispatch loop -------------------------------------------------
    // Runs `chunk` (a heap chunk that outlives the call) to its end. `cells`
    // is the call's own cell vector, never a closure's (null at top level);
    // `function_name` must stay valid during the run.
    RunResult run_chunk(const Chunk& chunk, CellVector* cells = nullptr, const std::string* function_name = nullptr,
                        Ref<Chunk> shared_chunk = {});
    // One instruction of a run: Next, JumpTo, Ended, Returned or Thrown.
    RunResult execute_instruction(ExecContext& ctx);

    // ---- variables (program top level: globals by name; functions: cells) --
    VoidResult store_variable(const Chunk& chunk, CellVector* cells, std::uint32_t slot, Value value,
                              std::uint64_t pc);
    VoidResult store_name(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                          Value value, std::uint64_t pc);
    VoidResult define_constant(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                               Value value, std::uint64_t pc);
    VoidResult import_variable(const Chunk& chunk, CellVector* cells, std::string_view name, Value value,
                               std::uint64_t pc);
    // `constant_flags` may be shorter than `slots`; missing flags are clear.
    VoidResult destructure(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, const Value& source,
                           std::span<const std::uint32_t> slots, std::span<const std::uint32_t> constant_flags,
                           std::uint64_t pc);
    VoidResult define_global_constant(const Chunk& chunk, Ref<Chunk>& shared, std::uint32_t symbol, Value value,
                                      std::uint64_t pc);
    // The global of that name; a LocalFunction with a defining chunk becomes a Function on it.
    std::optional<Value> lookup_global(std::string_view name) const;
    // The entry of that global in `globals`, copied there first from the
    // rendering machine when this one runs a template tag; end() when none.
    NameMap<Value>::iterator find_global(std::string_view name);
    // The global's value as it stands, here or in the rendering machines; null when none.
    const Value* peek_global(std::string_view name) const;
    bool has_global(std::string_view name) const { return peek_global(name) != nullptr; }
    // The run's shared chunk handle, made now when missing.
    Ref<Chunk>& shared_chunk_for(const Chunk& chunk, Ref<Chunk>& shared);

    // "symbol number {} does not exist" beyond the table.
    Result<const std::string*, RuntimeError> chunk_symbol_at(const Chunk& chunk, std::uint32_t symbol,
                                                             std::uint64_t pc) const;

    // ---- errors --------------------------------------------------------
    // At the current span and function name; no thrown value.
    RuntimeError runtime_error(std::string message, std::uint64_t pc) const;
    RuntimeError runtime_error_str(std::string_view message, std::uint64_t pc) const;
    RuntimeError runtime_error_at(std::string message, const Span& span, std::uint64_t pc) const;

    // Ok when the capability is on; else the denial at the current position.
    VoidResult require_capability(Capability c, std::uint64_t pc) const;

    // ---- paths and output ----------------------------------------------
    std::string current_script_dir() const;
    std::string current_script_file() const;
    // `resolve_script_path` of `path` against the root and the current script dir.
    std::string resolve_script_relative(std::string_view path) const;
    // The display text of `arg` resolved that way; a missing or empty one fails with `message`.
    Result<std::string, RuntimeError> required_path_argument(const Value* arg, std::string_view message,
                                                             std::uint64_t pc) const;
    // Argument 0 replaced by its resolved path; "{call} requires a path argument" without one.
    VoidResult take_path_argument(std::vector<Value>& args, std::string_view call, std::uint64_t pc) const;
    // Writes the output buffer to standard output and empties it; flushes.
    void flush_output();
    // Loads and installs the extensions of the root's `extensions` folder.
    Result<void> load_extensions();
    Result<void> install_extensions(std::shared_ptr<ExtensionManager> manager);

    // ---- template strings ----------------------------------------------
    Span template_position(std::string_view text, std::size_t offset) const;
    Vm fork_for_template() const;

    // Current position and function of the running instruction.
    // While a run is executing, the current span is its instruction's,
    // looked up only when asked for (at the frame's stored pc, which the
    // loop saves before whatever may ask); a finished run leaves its last span.
    const Span* current_span() const noexcept {
        if (span_pc_) return current_span_chunk_->span_at(*span_pc_);
        return span_kept_ ? current_span_chunk_->span_at(kept_span_pc_) : current_span_;
    }
    const std::string* current_function_name() const noexcept { return current_function_; }
    void set_current_span(const Span* span, const Chunk* owner) noexcept {
        current_span_ = span;
        current_span_chunk_ = owner;
        span_pc_ = nullptr;
        span_kept_ = false;
    }
    // The chunk the current span points into, and the reference that keeps
    // it alive once its run has ended (null while it is still running).
    const Chunk* current_span_chunk() const noexcept { return current_span_chunk_; }
    const Ref<HeapObject>& current_span_owner() const noexcept { return current_span_owner_; }

    // Step budget for fuzzing: when set, a run fails once that many steps
    // (runs started and jumps taken, which bound every loop) have happened
    // on this Vm. Off (0) by default.
    void set_step_budget(std::uint64_t budget) noexcept {
        step_budget_ = budget;
        entry_conditions_changed();
    }

    // ---- calls, member lookup, built-ins ----
    // Defined in src/vm/calls*.cpp, members*.cpp and builtins*.cpp.
    CallResult call_value(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc);
    CallResult call_function(const Chunk& chunk, std::uint32_t index, std::vector<Value> args, std::uint64_t pc);
    CallResult call_function_with_this(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                       std::optional<Value> receiver, const CellVector* captured,
                                       std::uint64_t pc);
    CallResult call_function_with_receiver(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                           Value receiver, std::uint64_t pc);
    // The common part of every script call (calls_invoke.h).
    template <class ArgAt, class Bound>
    CallResult invoke_script(const Chunk& chunk, std::uint32_t index, std::size_t argc, ArgAt&& arg, Bound&& bound,
                             std::optional<Value> receiver, const CellVector* captured, std::uint64_t pc);
    CallResult call_callback(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc);
    VoidResult deliver_error_callback(const Chunk& chunk, std::optional<Value> callback, std::string text);
    CallResult call_function_by_name(std::string_view name, std::vector<Value> args);
    Result<std::pair<std::string, Value>, RuntimeError> call_function_capture(Ref<Chunk> chunk);
    // Runs a program's top level; the output text on success.
    Result<std::string, RuntimeError> run_main(const Chunk& program);
    std::optional<IncludeOnceSet> enter_native_scope();
    void leave_native_scope(std::optional<IncludeOnceSet> saved);
    // "Uncaught exception: {}" carrying the value.
    RuntimeError uncaught_exception(std::uint64_t pc, const Value& thrown) const;
    // Member access by name; an error text on failure.
    Result<Value> get_member(const Value& receiver, const Value& key, bool through_this);
    CallResult call_builtin(const Chunk& calling_chunk, std::string_view name, std::vector<Value> args,
                            std::uint64_t pc);
    // A method called on `receiver` by name (a BoundMethod being called).
    CallResult call_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                           bool through_this, std::vector<Value> args, std::uint64_t pc);
    // A method of a kind a module registered (registry.h).
    CallResult call_registered_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                                      std::vector<Value>& args, std::uint64_t pc);
    // An empty argument vector, reusing the buffer of a finished call when
    // there is one; script calls hand their buffers back.
    std::vector<Value> take_arg_vector() {
        if (arg_vector_pool_.empty()) return {};
        std::vector<Value> v = std::move(arg_vector_pool_.back());
        arg_vector_pool_.pop_back();
        return v;
    }
    void recycle_arg_vector(std::vector<Value>&& v) {
        v.clear();
        if (v.capacity() != 0 && arg_vector_pool_.size() < kVectorPoolLimit) arg_vector_pool_.push_back(std::move(v));
    }
    // ---- end of calls, member lookup, built-ins ----

    // ---- state (Vm record) ---------------------------------------------
    // Set only through set_exit_value, take_exit_value: see entry_stamp_.
    std::optional<Value> exit_value;
    void set_exit_value(std::optional<Value> value) {
        exit_value = std::move(value);
        entry_conditions_changed();
    }
    std::optional<Value> take_exit_value() {
        std::optional<Value> value = std::exchange(exit_value, std::nullopt);
        entry_conditions_changed();
        return value;
    }
    std::string output;
    std::string root_path = ".";   // display form
    bool root_path_is_utf8 = true;
    std::vector<SourceFrame> source_frames;
    // Entries are never removed: chunks remember pointers to them. Whoever
    // replaces the table wholesale, or changes constant_names, calls
    // globals_shape_changed().
    NameMap<Value> globals;
    // A template tag's machine sees the globals of the machine rendering it
    // (under the rendering function's variables, which `globals` starts
    // with) without copying them all: a global is copied into `globals` the
    // first time the tag uses it, and the tag's writes stay its own.
    const Vm* template_parent = nullptr;
    NameSet constant_names;
    NameMap<Ref<Chunk>> defining_chunks;                          // global function name -> defining chunk
    std::uint64_t defining_chunks_version = 0;  // bumped by every change of defining_chunks
    // Every change of defining_chunks or constant_names calls this: what
    // chunks remember of global slots no longer holds.
    void globals_shape_changed() noexcept {
        ++defining_chunks_version;
        globals_stamp_.renew();
    }
    std::uint64_t globals_stamp() const noexcept { return globals_stamp_.value(); }
    DisposedHandleSet disposed_handles;
    IncludeOnceSet include_once;
    std::shared_ptr<ExtensionManager> extension_manager;
    // Set on a machine that may use fewer capabilities than the process
    // (copied to its template forks and tasks).
    std::shared_ptr<const CapabilityLimit> capability_limit;
    std::shared_ptr<WebResponseControl> web_request;
    std::uint32_t native_depth = 0;
    std::uint64_t next_callback_id = 1;
    std::uint32_t run_depth = 0;  // nested runs and frames of the dispatch loop
    // Values native code holds across a script call it makes (a new
    // instance while its constructor runs), for the store check to count
    // among the holders outside containers.
    std::vector<const Value*> held_across_calls;
    // How many of the values held outside containers by this Vm's runs are
    // `id`: the registers of every run and frame, the receivers frames keep
    // and held_across_calls. Stops counting at `enough`; nullopt when that
    // would read more than `budget` registers (store_cycles.cpp).
    std::optional<std::size_t> count_held_outside_containers(const void* id, std::size_t enough,
                                                             std::size_t budget) const;
    VmEvents events;  // timers, task completions, network callbacks

private:
    struct RegisterStack;
    struct RunSaved;
    struct InlineFrame;
    friend struct RunScope;
    // Native code's calls of script functions enter frames as the loop does.
    friend class ScriptCallback;
    // `base` is the depth of the inline frames below this run; `resume`, an
    // error that ended the innermost of its inline frames (run_chunk).
    // A single step answers its own flow; a run, how it ended, with what
    // that gives in `out` (unused by a single step).
    template <bool kSingle>
    using LoopEnd = std::conditional_t<kSingle, RunResult, RunEnd>;
    template <bool kSingle>
    LoopEnd<kSingle> run_loop(ExecContext& ctx, RunOutcome* out, std::size_t base = 0,
                              RuntimeError* resume = nullptr);
    // The loop from `ctx` to the end of its frame, `base` frames in place
    // below it. A C++ exception escaping an instruction (a too deep value,
    // exhausted memory) is an error of that instruction, which ends its
    // frame; when that frame ran in place, the loop resumes to end it and
    // answer its Call, and so on out to `ctx`'s own frame.
    [[gnu::noinline]] RunEnd run_frames(ExecContext& ctx, std::size_t base, RunOutcome& out);
    // The same, inlined where native callbacks run (run_frames.h).
    RunEnd run_frames_here(ExecContext& ctx, std::size_t base, RunOutcome& out);
    // The rest of run_frames once a C++ exception ended an instruction
    // with the error it left in `out.error`.
    [[gnu::noinline]] RunEnd resume_frames(ExecContext& ctx, std::size_t base, RunOutcome& out);
    // The error of the C++ exception being handled, at the instruction of
    // the innermost frame of the run from `ctx` (`base` frames below it);
    // called only from a handler.
    [[gnu::noinline]] RuntimeError frame_exception_error(const ExecContext& ctx, std::size_t base) const;
    // The error at instruction `pc` of the C++ exception being handled;
    // called only from a handler.
    RuntimeError current_exception_error(std::uint64_t pc) const;
    // What ending a run restores on the Vm (its register window, function,
    // pc, source frame, depth and current span).
    void finish_run(const ExecContext& ctx, const RunSaved& saved);
    // All of that but the current span.
    void release_run(const ExecContext& ctx, const RunSaved& saved);
    // The current span after a run, fixed to its last instruction.
    void keep_run_span(const ExecContext& ctx);
    // The running instruction's index, in the innermost frame (0 for none).
    std::uint64_t innermost_pc() const;
    // A script call begun in place in the loop, its frame's context; null
    // when the call is to take a nested run.
    // `held` (with a receiver: its methods' chunk, or null) is kept alive by
    // the frame for as long as the call runs.
    ExecContext* enter_inline_frame(const FunctionProto& function, const Value* regs,
                                    std::span<const std::uint32_t> list, const Value* receiver,
                                    const CellVector* captured, HeapObject* held, ExecContext* caller);
    // The same, inlined where the loop enters its frames (frame_entry.h).
    ExecContext* enter_frame_here(const FunctionProto& function, const Value* regs,
                                  std::span<const std::uint32_t> list, const Value* receiver,
                                  const CellVector* captured, HeapObject* held, ExecContext* caller);
    [[gnu::noinline]] ExecContext* enter_cell_frame(InlineFrame& f, const CallPlan& plan, const Value* regs,
                                  std::span<const std::uint32_t> list, const Value* receiver,
                                  const CellVector* captured, HeapObject* held, ExecContext* caller);
    // The rest of enter_frame_here once every case that takes a nested run
    // or a frame with cells of its own is ruled out.
    ExecContext* enter_register_frame(InlineFrame& f, const CallPlan& plan, const Value* regs,
                                      std::span<const std::uint32_t> list, const Value* receiver,
                                      const CellVector* captured, HeapObject* held, ExecContext* caller);
    // Every entry the fast test of enter_frame_here turns away: each rare
    // case tested on its own.
    [[gnu::noinline]] ExecContext* enter_frame_slow(const FunctionProto& function, const Value* regs,
                                                    std::span<const std::uint32_t> list, const Value* receiver,
                                                    const CellVector* captured, HeapObject* held, ExecContext* caller);
    ExecContext& frame_context(InlineFrame& f, const Chunk& body, const CallPlan& plan);
    [[gnu::noinline]] ExecContext& switch_frame_context(InlineFrame& f, const CallPlan& plan);
    ExecContext* seat_inline_frame(InlineFrame& f, ExecContext& c, const CallPlan& plan, Value* body_locals,
                                   std::uint32_t this_local, CellVector* run_cells, const Value* receiver,
                                   HeapObject* held, ExecContext* caller);
    // Works out how calls of `function` run in place.
    [[gnu::noinline]] void plan_call(CallPlan& plan, const FunctionProto& function);
    // The end of a call run in place, as release_run ends a run, and its
    // record's handlers, shared chunk and cells released.
    void end_inline_frame(InlineFrame& f);
    // The same, inlined where the loop returns from its frames.
    void end_frame_here(InlineFrame& f);
    [[gnu::noinline]] void release_frame_cells(InlineFrame& f);
    [[gnu::noinline]] void drop_frame_cells(InlineFrame& f);
    // A script call's result from its run's outcome, as the call at `pc`
    // answers it.
    CallResult call_outcome(RunResult&& flow, std::uint64_t pc);
    // The same for a run that ended with `end`, answered in place: true with
    // the call's value in `out.value`, false with its error in `out.error`.
    bool settle_call(RunEnd end, RunOutcome& out, std::uint64_t pc);

    UniqueStamp globals_stamp_;
    // Renewed whenever the source frame stack changes: a chunk remembers
    // under which stamp it was found to need no frame of its own.
    UniqueStamp frames_stamp_;
    // What a call entered in place tests in one compare against its body's
    // frame_ok_stamp: the source frame stamp while no exit is pending and
    // no step budget is set, else kEntryClosed, which no chunk holds. Every
    // change of those calls entry_conditions_changed.
    static constexpr std::uint64_t kEntryClosed = UINT64_MAX;
    std::uint64_t entry_stamp_ = frames_stamp_.value();
    void entry_conditions_changed() noexcept {
        entry_stamp_ = exit_value || step_budget_ ? kEntryClosed : frames_stamp_.value();
    }
    void renew_frames_stamp() noexcept {
        frames_stamp_.renew();
        entry_conditions_changed();
    }
    const Span* current_span_ = nullptr;
    const Chunk* current_span_chunk_ = nullptr;
    const std::uint64_t* span_pc_ = nullptr;  // set: the span is current_span_chunk_'s at this pc
    // Else, when set, the span is current_span_chunk_'s at kept_span_pc_: a
    // finished run's last instruction, looked up only when asked for.
    bool span_kept_ = false;
    std::uint64_t kept_span_pc_ = 0;
    Ref<HeapObject> current_span_owner_;  // keeps the chunk of the last finished run's span alive
    const std::string* current_function_ = nullptr;
    // The instruction index of the innermost run's own frame; a frame that
    // runs in place above it (beyond run_inline_base_) has its own
    // (innermost_pc).
    const std::uint64_t* current_pc_ = nullptr;
    std::size_t run_inline_base_ = 0;  // inline_depth_ when the innermost run began
    std::unique_ptr<RegisterStack> registers_;
    // Script calls run inside their caller's loop: one record per nested
    // call, kept for reuse; the first `inline_depth_` are in use.
    std::vector<std::unique_ptr<InlineFrame>> inline_frames_;
    std::size_t inline_depth_ = 0;
    // Below this inline depth an entry needs neither a new record nor the
    // depth limit tested: at most the records made and the depth at which
    // run_depth would reach kMaxRunDepth. Frames in place count in both
    // depths alike, so only a nested run lowers it (limit_fast_depth);
    // enter_frame_slow raises it again.
    std::size_t fast_depth_ = 0;
    std::size_t fast_depth_limit() const noexcept {
        const std::size_t nested = run_depth - std::min<std::size_t>(run_depth, inline_depth_);
        return std::min(inline_frames_.size(), nested >= kMaxRunDepth ? 0 : kMaxRunDepth - nested);
    }
    void limit_fast_depth() noexcept { fast_depth_ = std::min(fast_depth_, fast_depth_limit()); }
    // Buffers of finished calls, kept so the next calls need not allocate.
    static constexpr std::size_t kVectorPoolLimit = 256;
    std::vector<std::vector<Value>> arg_vector_pool_;
    std::vector<CellVector> cell_vector_pool_;
    friend class PooledCells;
    std::uint64_t step_budget_ = 0;
    std::uint64_t steps_run_ = 0;
};

// "JSON_PRETTY", "QV", "Math", "ffi": names no script may define.
bool is_reserved_constant_name(std::string_view name) noexcept;
// The cell of a slot; none beyond the vector or for an empty slot.
inline CellObject* cell_at_slot(const CellVector* cells, std::uint32_t slot) noexcept {
    return cells && slot < cells->size() ? (*cells)[slot].get() : nullptr;
}

// Built-in values by name (defined with the built-ins).
std::optional<Value> builtin_function_value(std::string_view name);
std::optional<Value> builtin_global_object(std::string_view name);
// The module objects among those (QV, Math), which no store can replace:
// their names are reserved constants.
const Value* builtin_module_object(std::string_view name);

}  // namespace qv
