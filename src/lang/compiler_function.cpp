// Functions and classes. Each function body gets its own chunk from a nested
// compiler; the defining chunk keeps its prototype and one MakeFunction.
// Captures are not analysed: outer variables are named like any other and
// bound by the machine.
#include "lang/compiler.h"

namespace qv {

// The nested compiler takes over the source location and the global constants, but not the loops
// or the try depth. A `break` in a function body thus cannot reach a loop around the function's
// definition.
Compiler Compiler::nested() const {
    Compiler c;
    c.chunk = new_chunk();
    c.chunk->source_file = chunk->source_file;
    c.chunk->source_dir = chunk->source_dir;
    c.global_constants = global_constants;
    c.in_function = true;
    return c;
}

std::uint32_t Compiler::compile_function(const std::string& name, const std::vector<Param>& params,
                                         const StmtList& body) {
    Compiler inner = nested();
    FunctionProto proto;
    proto.name = name;
    proto.params.reserve(params.size());
    for (const Param& param : params) {
        // The default value is the only source of a location here, so a bad name on a parameter
        // without a default is reported with a null span.
        SpanRef at = param.default_value ? &param.default_value->span : nullptr;
        inner.check_lowercase_name(param.name, "function parameter", at);
        ParamProto p;
        // Interned through `inner`, because the index must refer to the names of the function's
        // own chunk, not those of the defining one.
        p.name = inner.intern(param.name);
        chunk_mark_local(*inner.chunk, p.name);
        if (param.default_value) p.default_value = param_default_value(*param.default_value);
        proto.params.push_back(std::move(p));
    }

    // The three branches give the function its result: Empty for an empty body, the operand of a
    // closing `return`, or the value of the last statement. Only a `return` that is the last
    // top-level statement is handled here; earlier ones go through compile_statement.
    if (body.empty()) {
        std::uint32_t r = inner.emit_load_const(Value::empty());
        inner.emit(ins::return_value(r), nullptr);
    } else if (body.back().kind == StmtKind::Return) {
        for (std::size_t i = 0; i + 1 < body.size(); ++i) inner.compile_statement(body[i]);
        const Expr& value = body.back().as<ReturnStmt>().value;
        std::uint32_t v = inner.compile_expression(value);
        inner.emit(ins::return_value(v), &value.span);
    } else {
        // The value of the last statement is the function's result.
        std::uint32_t r = inner.compile_block_value(body);
        // stmt_span can give null for some statements; the final return then carries this
        // placeholder location.
        static const Span kUnknown{SourceName("<unknown>"), 0, 0};
        SpanRef at = stmt_span(body.back());
        inner.emit(ins::return_value(r), at ? at : &kUnknown);
    }
    inner.emit(ins::end(), nullptr);
    proto.chunk = inner.finish();
    // `this` in a nested function is the enclosing function's receiver: the
    // enclosing function names it too, so that its call binds the receiver
    // where the nested function captures it.
    if (in_function && name_table_lookup(proto.chunk->names, "this")) intern("this");

    // Taken before the push, so it is the slot the prototype is about to fill: with two functions
    // already in the chunk, the new one gets index 2. Functions defined inside the body were added
    // to the inner chunk and do not shift this count.
    auto index = static_cast<std::uint32_t>(chunk->functions.size());
    chunk->functions.push_back(std::move(proto));
    std::uint32_t d = alloc_register();
    emit(ins::make_function(d, index), nullptr);
    return d;
}

// Parameter defaults are constants computed once, at compile time.
Value Compiler::param_default_value(const Expr& expr) const {
    // Builds the value directly and emits no code, so nothing here can depend on a variable or a
    // call. Arrays and objects recurse, and one unsupported element fails the whole default. A
    // template string is taken as its raw text, without interpolation.
    switch (expr.kind) {
        case ExprKind::Int: return Value::integer(expr.as<IntExpr>().value);
        case ExprKind::Float: return Value::number(expr.as<FloatExpr>().value);
        case ExprKind::String: return Value::string(expr.as<StringExpr>().value);
        case ExprKind::Bool: return Value::boolean(expr.as<BoolExpr>().value);
        case ExprKind::Null: return Value::null();
        case ExprKind::Empty: return Value::empty();
        case ExprKind::TemplateString: return Value::string(expr.as<TemplateStringExpr>().text);
        case ExprKind::Array: {
            auto array = make_ref<ArrayObject>();
            for (const Expr& item : expr.as<ArrayExpr>().items) array->items.push_back(param_default_value(item));
            return Value::array(std::move(array));
        }
        case ExprKind::Object: {
            auto object = make_ref<MapObject>();
            for (const ObjectEntry& entry : expr.as<ObjectExpr>().entries)
                object->map.set(std::string_view(entry.key), param_default_value(entry.value));
            return Value::object(std::move(object));
        }
        default:
            fail_at(&expr.span, "Function parameter defaults currently support only literals, arrays, and objects");
    }
}

std::uint32_t Compiler::compile_class(const ClassStmt& stmt) {
    std::vector<ClassMemberOperand> members;
    members.reserve(stmt.members.size());
    // Member values are emitted in declaration order, ahead of the instruction that builds the
    // class from their registers. Each operand joins a name index, a value register and a flag of
    // 1 for public or 0 otherwise. Methods are compiled under the member's name.
    for (const ClassMember& member : stmt.members) {
        const Stmt& m = member.member;
        std::uint32_t value;
        switch (m.kind) {
            case StmtKind::Expr: value = compile_expression(m.as<ExprStmt>().expr); break;
            case StmtKind::Fn: {
                const auto& fn = m.as<FnStmt>();
                value = compile_function(member.name, fn.params, fn.body);
                break;
            }
            case StmtKind::Empty: value = emit_load_const(Value::empty()); break;
            default: {
                std::string message = "The current bytecode compiler does not support the `" +
                                      std::string(stmt_kind_name(m.kind)) + "` statement";
                // Uses the statement's location if it has one. Neither failure call may return,
                // since `value` would be read unset after the switch.
                if (SpanRef at = stmt_span(m)) fail_at(at, std::move(message));
                fail_unknown(std::move(message));
            }
        }
        members.push_back({intern(member.name), value, static_cast<std::uint8_t>(member.is_public ? 1 : 0)});
    }
    std::uint32_t d = alloc_register();
    std::uint32_t name = intern(stmt.name);
    emit(chunk_make_class(*chunk, members, d, name), nullptr);
    return d;
}

}  // namespace qv
