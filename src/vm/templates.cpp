// Template strings: backtick literals whose "${" ... "}" expression tags and
// "${" ... "}$" script tags are evaluated when the string is built.
#include "vm/compile_cache.h"
#include "vm/exec.h"

namespace qv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into `s`, not a copy; expression_tag relies on that to measure the leading
// blanks by pointer difference. Text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_identifier(std::string_view s) {
    auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (s.empty() || !head(s[0])) return false;
    for (char c : s.substr(1))
        if (!head(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The text between matching quotes with \n, \r, \t; a backslash before any
// other character stands for that character.
std::string unquote(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        char e = inner[++i];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    return out;
}

// The running function's variables by name, in slot order: what a tag's
// machine sees over the globals of the machine rendering it.
NameMap<Value> template_visible_cells(const Chunk& chunk, const CellVector* cells) {
    NameMap<Value> vars;
    // The two lengths can differ: write_own_slot grows the cells as variables are first written,
    // so later names may have no cell yet. Values are copied out of the cells, so an assignment in
    // the tag leaves the function's variable as it was.
    if (cells) {
        for (std::size_t s = 0; s < cells->size() && s < chunk.names.list.size(); ++s)
            if ((*cells)[s]) vars.insert_or_assign(chunk.names.list[s], (*cells)[s]->value);
    }
    return vars;
}

// A script tag, or an expression tag that is not a simple form: run in a child Vm.
Result<void, RuntimeError> run_tag(ExecContext& ctx, const Span& position, std::string_view code, bool script,
                                   std::string& out) {
    Vm& vm = ctx.vm;
    auto chunk = compile_template_tag(vm, position, code, script, ctx.pc);
    if (!chunk) return fail(std::move(chunk).error());
    Vm child = vm.fork_for_template();
    // The fork leaves globals empty. Filling them with the function's variables and linking the
    // parent for the rest makes peek_global find a local before a global of the same name.
    child.globals = template_visible_cells(ctx.chunk, ctx.cells);
    child.template_parent = &vm;
    // Declared after child, so it is destroyed first, while the machine it was given still exists.
    const RunStop::Scope stepping(child.run_stop.get(), child);
    auto flow = child.run_chunk(*chunk.value());
    if (!flow) {
        RuntimeError e = std::move(flow).error();
        // An error the child meets before it runs an instruction (the
        // nesting limit) has no position of its own: it is the tag's.
        if (!e.span) {
            RuntimeError at = vm.runtime_error_at(std::move(e.message), position, ctx.pc);
            // runtime_error_at sets no thrown value, so it is carried over before `e` is
            // overwritten.
            at.thrown_value = std::move(e.thrown_value);
            e = std::move(at);
        }
        return fail(std::move(e));
    }
    // A return or exit value becomes the tag's text, and what the child gathered in output is then
    // left out; a run that just ends gives that output instead. An exit ends the tag, and
    // rendering goes on after it.
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: value_append_string(out, flow->value); break;
        case FlowKind::Thrown: return fail(child.uncaught_exception(ctx.pc, flow->value));
        default: out += child.output; break;
    }
    return {};
}

Result<void, RuntimeError> expression_tag(ExecContext& ctx, std::string_view text, std::size_t a,
                                          std::string_view content, std::string& out) {
    std::string_view c = trim(content);
    if (c.empty()) return {};
    // These words would also pass is_identifier, so they are settled before the variable lookup.
    if (c == "true" || c == "false" || c == "null") {
        out += c;
        return {};
    }
    if (c == "empty") return {};
    if (auto i = parse_integer_text(c)) {
        out += std::to_string(*i);
        return {};
    }
    if (c.find('.') != std::string_view::npos) {
        if (auto f = parse_float_text(c)) {
            append_float(out, *f);
            return {};
        }
    }
    if (c.size() > 1 && (c.front() == '\'' || c.front() == '"') && c.back() == c.front()) {
        out += unquote(c.substr(1, c.size() - 2));
        return {};
    }
    if (is_identifier(c)) {
        if (ctx.cells) {
            const auto& names = ctx.chunk.names.list;
            // An empty slot is passed over, so a variable not yet assigned falls through to a
            // global of that name; a name found nowhere adds no text.
            for (std::size_t s = 0; s < names.size() && s < ctx.cells->size(); ++s) {
                if (names[s] == c && (*ctx.cells)[s]) {
                    value_append_string(out, (*ctx.cells)[s]->value);
                    return {};
                }
            }
        }
        if (const Value* global = ctx.vm.peek_global(c)) value_append_string(out, *global);
        return {};
    }
    // For `${  a+b }` content is `  a+b `, so lead is 2 and the position points at `a`, not at the
    // blanks.
    const std::size_t lead = static_cast<std::size_t>(c.data() - content.data());
    return run_tag(ctx, ctx.vm.template_position(text, a + lead), c, false, out);
}

}  // namespace

Span Vm::template_position(std::string_view text, std::size_t offset) const {
    if (!current_span()) return Span{SourceName("<template>"), 1, 1};
    // Column + 1 steps over the opening backtick. With the literal at column 5 and text `ab${x}`,
    // the tag's content begins at offset 4, giving column 6 + 4 = 10, where `x` stands.
    Span s{current_span()->file, current_span()->line, current_span()->column + 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: same character
        if (b == '\n') {
            ++s.line;
            s.column = 1;
        } else {
            ++s.column;
        }
    }
    return s;
}

// The shared pointers replace the ones the constructor made, so a handle disposed or a file
// included once in the tag is recorded for the parent too. Names and chunk tables are copies, so
// constants the tag defines stay in the child. globals is left for the caller to fill.
Vm Vm::fork_for_template() const {
    Vm child;
    child.constant_names = constant_names;
    child.root_path = root_path;
    child.root_path_is_utf8 = root_path_is_utf8;
    child.source_frames = source_frames;
    child.native_depth = native_depth;
    child.defining_chunks = defining_chunks;
    child.disposed_handles = disposed_handles;
    child.include_once = include_once;
    child.extension_manager = extension_manager;
    child.capability_limit = capability_limit;
    child.web_request = web_request;
    // The child runs on this thread's stack: it continues the nesting count.
    child.outer_run_depth = run_depth();
    // Starting from the steps already run keeps a tag from beginning with a full budget.
    child.step_budget_ = step_budget_;
    child.steps_run_ = steps_run_;
    child.run_stop = run_stop;
    return child;
}

namespace exec {

Result<Value, RuntimeError> render_template(ExecContext& ctx, const Value& source) {
    if (!source.is_string()) return fail(ctx.vm.runtime_error("template string source value must be a string", ctx.pc));
    const std::string_view text = source.text();
    if (text.size() < 2 || text.find("${") == std::string_view::npos) return source;

    std::string out;
    out.reserve(text.size());
    std::size_t p = 0;
    for (;;) {
        std::size_t open = text.find("${", p);
        if (open == std::string_view::npos) {
            out += text.substr(p);
            break;
        }
        out += text.substr(p, open - p);
        const std::size_t a = open + 2;

        // Kind: blanks with a line feed before a "}$" make a script tag;
        // otherwise the first "{" or "}$" (script) or lone "}" (expression) decides.
        std::size_t q = a;
        bool line_feed = false;
        while (q < text.size() && (text[q] == '\t' || text[q] == '\r' || text[q] == ' ' || text[q] == '\n')) {
            if (text[q] == '\n') line_feed = true;
            ++q;
        }
        bool script = false;
        if (line_feed && text.find("}$", a) != std::string_view::npos) {
            script = true;
        } else {
            // q already stands past the leading blanks. When neither brace turns up, script stays
            // false and the search for `}` below reports the missing end.
            for (; q < text.size(); ++q) {
                if (text[q] == '{') {
                    script = true;
                    break;
                }
                if (text[q] == '}') {
                    // In `${a}` the brace is at 3 and the size is 4, so the bounds test makes it
                    // an expression; in `${a}$` the `$` at 4 makes it a script.
                    script = q + 1 < text.size() && text[q + 1] == '$';
                    break;
                }
            }
        }

        const std::size_t close = script ? text.find("}$", a) : text.find('}', a);
        if (close == std::string_view::npos) {
            std::string m = script ? "The template script tag is missing the closing tag `}$`"
                                   : "The template expression tag is missing the closing tag `}`";
            return fail(ctx.vm.runtime_error_at(std::move(m), ctx.vm.template_position(text, a), ctx.pc));
        }
        const std::string_view content = text.substr(a, close - a);
        // Each tag appends straight to `out`; on an error the partly built string is dropped.
        Result<void, RuntimeError> r =
            script ? run_tag(ctx, ctx.vm.template_position(text, a), content, true, out)
                   : expression_tag(ctx, text, a, content, out);
        if (!r) return fail(std::move(r).error());
        p = close + (script ? 2 : 1);
    }
    return Value::string(out);
}

}  // namespace exec
}  // namespace qv
