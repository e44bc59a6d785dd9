/*
 * Turns the compiled module of a WasmRunner into a live instance and carries byte buffers between
 * host and guest. wasm_runner_instantiate builds the WASI context, instantiates, arms the timeout
 * deadline when given a flag, resolves the exports and last runs `qvs_init`; the order matters, as
 * the later steps call the guest through what the earlier ones stored. Buffers enter by
 * place_guest_buffer and leave by take_guest_buffer, and run_init shows a whole cycle. Failures
 * come back as text in a Result, with a failed free added to an earlier failure.
 */
#include "extensions/wasm/wasm_instance.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "extensions/wasi/wasi_context.h"
#include "vm/builtins.h"
#include "vm/extension_manager.h"

namespace qv {
namespace {

using wasm::FuncType;
using wasm::ValType;

std::string lead(const WasmRunner& runner) { return "Extension `" + runner.extension_name + "` "; }

// The label brings its own trailing blank: for extension `x`, "failed to free" and "argument "
// give "Extension `x` failed to free argument memory: ", then the detail.
std::string memory_text(const WasmRunner& runner, std::string_view what, std::string_view label,
                        std::string_view detail) {
    return lead(runner) + std::string(what) + " " + std::string(label) + "memory: " + std::string(detail);
}

// Parameters come first, then results. expected_exports in wasm_runner.cpp lists the same
// signatures; change both together, or a module that passes one check fails the other.
const FuncType kAllocType{{ValType::I32}, {ValType::I32}};
const FuncType kCallType{{ValType::I32, ValType::I32, ValType::I32}, {ValType::I64}};
const FuncType kFreeType{{ValType::I32, ValType::I32}, {}};
const FuncType kModuleIdType{{ValType::I64}, {}};
const FuncType kInitType{{ValType::I32, ValType::I32}, {ValType::I64}};
const FuncType kLifecycleType{{}, {ValType::I64}};

// The exported function `name` of exactly `type`, or "Extension `{}` export
// `{}` must have type {}: {}" with the engine's text.
Result<wasm::Function> typed_export(const WasmInstance& w, const WasmRunner& runner, std::string_view name,
                                    const FuncType& type) {
    auto f = w.instance->function(name, type);
    if (!f)
        return fail(lead(runner) + "export `" + std::string(name) + "` must have type " + wasm::signature_text(type) +
                    ": " + f.error());
    return f;
}

// An optional export: a name that is missing or no function counts as not
// exported; a function of another type fails.
Result<std::optional<wasm::Function>> optional_export(const WasmInstance& w, const WasmRunner& runner,
                                                      std::string_view name, const FuncType& type) {
    // A non-function under an optional name counts as absent here, but check_function_exports in
    // wasm_runner.cpp refuses it, so a runner made by wasm_runner_new does not bring one.
    const wasm::ExportInfo* info = runner.module->find_export(name);
    if (!info || info->kind != wasm::ExternKind::Func) return std::optional<wasm::Function>();
    auto f = typed_export(w, runner, name, type);
    if (!f) return fail(std::move(f).error());
    return std::optional<wasm::Function>(std::move(f.value()));
}

Result<void> resolve_exports(WasmInstance& w, const WasmRunner& runner) {
    if (!w.instance->has_memory()) return fail(lead(runner) + "is missing memory export `memory`");
    auto alloc = typed_export(w, runner, "qvs_alloc", kAllocType);
    if (!alloc) return fail(std::move(alloc).error());
    auto call = typed_export(w, runner, "qvs_call", kCallType);
    if (!call) return fail(std::move(call).error());
    auto free = typed_export(w, runner, "qvs_free", kFreeType);
    if (!free) return fail(std::move(free).error());
    w.alloc = alloc.value();
    w.call = call.value();
    w.free = free.value();

    auto set_module_id = optional_export(w, runner, "qvs_set_module_id", kModuleIdType);
    if (!set_module_id) return fail(std::move(set_module_id).error());
    // The id is handed over before `qvs_init` runs, so the module's own initialisation can already
    // use it.
    if (*set_module_id) {
        auto r = w.instance->call(**set_module_id, {wasm::Value::i64(runner.module_index)});
        if (!r)
            return fail(lead(runner) + "call `qvs_set_module_id` failed to initialize the module ID: " +
                        describe_stop(r.error()));
    }
    auto init = optional_export(w, runner, "qvs_init", kInitType);
    if (!init) return fail(std::move(init).error());
    auto shutdown = optional_export(w, runner, "qvs_shutdown", kLifecycleType);
    if (!shutdown) return fail(std::move(shutdown).error());
    auto stats = optional_export(w, runner, "qvs_stats", kLifecycleType);
    if (!stats) return fail(std::move(stats).error());
    w.init = init.value();
    w.shutdown = shutdown.value();
    w.stats = stats.value();
    return {};
}

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Result<Value> init_configuration(const WasmRunner& runner) {
    const ExtensionRuntime& rt = runner.runtime;
    // Tested because `integer` below casts to a signed type: 2^63 would reach the module as
    // -9223372036854775808, while 2^63 - 1 still passes.
    for (auto [name, value] : {std::pair{"call_timeout_ms", rt.call_timeout_ms}, std::pair{"idle_ttl_ms", rt.idle_ttl_ms}})
        if (value > kMaxI64) return fail("Extension runtime setting `" + std::string(name) + "` exceeds the i64 limit");
    const auto integer = [](std::uint64_t v) { return Value::integer(static_cast<std::int64_t>(v)); };
    Value runtime = object_from_entries({
        {"mode", Value::string(rt.mode == RuntimeMode::Shared ? "shared" : "thread_local")},
        {"workers", integer(rt.workers)},
        {"queue_limit", integer(rt.queue_limit)},
        {"call_timeout_ms", integer(rt.call_timeout_ms)},
        {"idle_ttl_ms", integer(rt.idle_ttl_ms)},
        {"max_objects", integer(rt.max_objects)},
        {"max_worker_objects", integer(rt.max_worker_objects)},
        {"max_inflight_calls", integer(rt.max_inflight_calls)},
    });
    return object_from_entries({
        {"module_id", integer(runner.module_index)},
        {"module_name", Value::string(runner.extension_name)},
        {"runtime", std::move(runtime)},
    });
}

// The module's own initialisation with its configuration object.
Result<void> run_init(WasmInstance& w, const WasmRunner& runner) {
    // Checked before init_configuration, which casts the id to a signed integer without a test of
    // its own.
    if (runner.module_index > kMaxI64) return fail(lead(runner) + "module ID exceeds the i64 limit");
    auto config = init_configuration(runner);
    if (!config) return fail(std::move(config).error());
    auto bytes = encode_value_binary(config.value(), runner.outgoing);
    if (!bytes) return fail(lead(runner) + "failed to encode configuration for call `qvs_init`: " + bytes.error());
    const std::string_view label = "initialization configuration ";
    auto ptr = place_guest_buffer(w, runner, label, bytes.value(), runner.outgoing.max_total_bytes);
    if (!ptr) return fail(std::move(ptr).error());
    const auto len = static_cast<std::uint32_t>(bytes->size());
    auto r = w.instance->call(*w.init, {wasm::Value::i32(ptr.value()), wasm::Value::i32(len)});
    // Freed before `r` is looked at, so the module is asked to take the buffer back whether the
    // call returned or stopped.
    const Result<void> freed = free_guest_buffer(w, runner, label, ptr.value(), len);
    if (!r)
        return fail(join_failures(
            lead(runner) + "call `qvs_init` failed to initialize the shared worker: " + describe_stop(r.error()), freed));
    // Taken even when the free above failed, since the result's buffer has to be given back too.
    auto result = take_guest_buffer(w, runner, "initialization result ", (*r)[0].as_u64(),
                                    runner.incoming.max_total_bytes);
    // A failed free fails the whole initialisation, even if the result was read. When both failed,
    // the text gives the free's error, "; " and the result's error, in the order they happened.
    if (!freed) return fail(result ? freed.error() : freed.error() + "; " + result.error());
    if (!result) return fail(std::move(result).error());
    return check_lifecycle_result(runner, "qvs_init", result.value());
}

}  // namespace

WasmInstance::WasmInstance() : generation(extension_generation_open()) {}

WasmInstance::~WasmInstance() = default;

std::string describe_stop(const wasm::CallError& error) { return error.message; }

std::string join_failures(std::string first, const Result<void>& second) {
    if (!second) first += "; " + second.error();
    return first;
}

Result<std::uint32_t> place_guest_buffer(WasmInstance& w, const WasmRunner& runner, std::string_view label,
                                         std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    // Tested before the cast to 32 bits: a size of 2^32 + 5 would otherwise be allocated and
    // written as 5 bytes.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(std::string(label) + "length exceeds the u32 limit");
    // Length 0 skips the allocation and free_guest_buffer skips it in turn, so callers pair the
    // two without a special case.
    if (bytes.empty()) return 0u;
    const auto len = static_cast<std::uint32_t>(bytes.size());
    auto allocated = w.instance->call(w.alloc, {wasm::Value::i32(len)});
    if (!allocated) return fail(memory_text(runner, "failed to allocate", label, describe_stop(allocated.error())));
    const std::uint32_t ptr = (*allocated)[0].as_u32();
    if (ptr == 0) return fail(memory_text(runner, "failed to allocate", label, "`qvs_alloc` returned 0"));
    if (len > limit)
        return fail(lead(runner) + std::string(label) + "memory length " + std::to_string(len) +
                    " exceeds the limit of " + std::to_string(limit));
    // Fetched after `qvs_alloc`, which may have grown the memory; a size read before the call
    // could reject a valid new buffer.
    const wasi::GuestMemory memory = w.instance->memory();
    if (!memory.contains(ptr, len))
        return fail(lead(runner) + std::string(label) + "memory is out of bounds: ptr=" + std::to_string(ptr) +
                    ", len=" + std::to_string(len) + ", memory=" + std::to_string(memory.size()));
    // The caller gets no pointer when the write fails, so the buffer has to be freed here.
    if (auto written = w.instance->write_memory(ptr, bytes.data(), len); !written) {
        const Result<void> freed = free_guest_buffer(w, runner, label, ptr, len);
        return fail(join_failures(memory_text(runner, "failed to write", label, written.error()), freed));
    }
    return ptr;
}

Result<void> free_guest_buffer(WasmInstance& w, const WasmRunner& runner, std::string_view label, std::uint32_t ptr,
                               std::uint32_t len) {
    if (len == 0) return {};
    auto freed = w.instance->call(w.free, {wasm::Value::i32(ptr), wasm::Value::i32(len)});
    if (!freed) return fail(memory_text(runner, "failed to free", label, describe_stop(freed.error())));
    return {};
}

Result<ValueBinary> take_guest_buffer(WasmInstance& w, const WasmRunner& runner, std::string_view label,
                                      std::uint64_t packed, std::uint64_t limit) {
    // The high half is the pointer and the low half the length: 4398046511120 is 1024 × 2^32 + 16,
    // so 16 bytes at 1024.
    const auto ptr = static_cast<std::uint32_t>(packed >> 32);
    const auto len = static_cast<std::uint32_t>(packed);
    // Failures are held here instead of returned at once, so that all three branches go on to the
    // free below.
    std::optional<std::string> failure;
    ValueBinary bytes;
    const wasi::GuestMemory memory = w.instance->memory();
    // Checked before the resize below, since `len` comes from the guest and sizes a host buffer. A
    // length equal to the limit passes.
    if (len > limit) {
        failure = lead(runner) + std::string(label) + "memory length " + std::to_string(len) +
                  " exceeds the limit of " + std::to_string(limit);
    } else if (!memory.contains(ptr, len)) {
        // With a memory of one 64 KiB page, ptr=65530 and len=10 would end at 65540, past 65536,
        // and fail here.
        failure = lead(runner) + std::string(label) + "memory is out of bounds: ptr=" + std::to_string(ptr) +
                  ", len=" + std::to_string(len) + ", memory=" + std::to_string(memory.size());
    } else {
        bytes.resize(len);
        if (auto read = w.instance->read_memory(ptr, bytes.data(), len); !read)
            failure = memory_text(runner, "failed to read", label, read.error());
    }
    // Must follow the copy, as the module may reuse the memory once `qvs_free` has run.
    const Result<void> freed = free_guest_buffer(w, runner, label, ptr, len);
    if (failure) return fail(join_failures(std::move(*failure), freed));
    if (!freed) return fail(std::move(freed).error());
    return bytes;
}

Result<void> check_lifecycle_result(const WasmRunner& runner, std::string_view export_name,
                                    std::span<const std::uint8_t> bytes) {
    // Two layers can fail: the bytes may not decode, or they decode to an envelope holding the
    // module's own error. A returned value is dropped.
    auto outcome = decode_call_result(bytes, runner.incoming);
    const std::string call = "lifecycle call `" + std::string(export_name) + "` ";
    if (!outcome) return fail(lead(runner) + call + "failed to decode its result: " + outcome.error());
    if (outcome->is_error) return fail(lead(runner) + call + "returned an error: " + outcome->error);
    return {};
}

Result<std::unique_ptr<WasmInstance>> wasm_runner_instantiate(const WasmRunner& runner,
                                                              std::shared_ptr<WasmTimeoutFlag> timeout_flag) {
    // The engine links the WASI preview 1 functions itself, and nothing else:
    // there is no linker of ours to set up, and so none to fail.
    wasi::Config config;
    // wasm_runner_new sets this root only for an extension with a file permission; without it no
    // folder is preopened.
    if (runner.canonical_project_root)
        config.preopens.push_back(wasi::project_preopen(*runner.canonical_project_root,
                                                        runner.has(ExtensionPermission::FsRead),
                                                        runner.has(ExtensionPermission::FsWrite)));
    auto context = wasi::Context::create(std::move(config));
    if (!context)
        return fail(lead(runner) + "failed to preopen WASI project directory `" +
                    path_display_string(runner.canonical_project_root.value_or("")) + "`: " + context.error());

    auto w = std::make_unique<WasmInstance>();
    auto instance =
        wasm::Instance::instantiate(runner.module, std::shared_ptr<wasi::Context>(std::move(context.value())));
    if (!instance)
        return fail(lead(runner) + "failed to instantiate WASM entry point `" + runner.entry_path +
                    "`: " + instance.error());
    w->instance = std::move(instance.value());
    // Armed before the exports are resolved, so `qvs_set_module_id` and `qvs_init` already run
    // under the deadline. The flag is copied into `w` first, because the callback then takes the
    // parameter by move.
    if (timeout_flag) {
        w->timeout_flag = timeout_flag;
        w->instance->set_epoch_deadline(1);
        // The callback owns its text and a share of the flag and holds no reference to `runner`,
        // so it does not depend on the runner's lifetime.
        w->instance->set_epoch_deadline_callback(
            [stop = lead(runner) + "shared worker received a timeout interrupt", flag = std::move(timeout_flag)] {
                wasm::EpochDecision d;
                if (flag->is_set()) d.stop = stop;
                return d;
            });
    }
    if (auto resolved = resolve_exports(*w, runner); !resolved) return fail(std::move(resolved).error());
    // On failure `w` is destroyed on return, so the caller never gets a half-initialised instance;
    // `qvs_shutdown` is not called here.
    if (w->init)
        if (auto initialised = run_init(*w, runner); !initialised) return fail(std::move(initialised).error());
    return w;
}

}  // namespace qv
