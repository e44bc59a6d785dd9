// Parsing and compiling large sources while every allocation over a cap
// fails: each gives the front end's out-of-memory error, never an escaped
// std::bad_alloc. The program replaces the global allocation functions to
// impose the cap (sanitizers never throw from their own).
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "lang/compiler.h"
#include "lang/parser.h"

namespace {

std::size_t g_cap = SIZE_MAX;

void* allocate(std::size_t n) {
    if (n > g_cap) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What parsing and compiling `source` answered, in one line.
std::string front_end_outcome(const std::string& source) {
    qv::Parser parser(qv::SourceName("big.qv"), source);
    auto program = parser.parse_program();
    if (!program) return program.error().to_string();
    // As the script runner compiles: each statement's tree released once compiled.
    auto chunk = qv::compile_program(qv::Compiler::for_path_str("big.qv", "."), std::move(*program));
    if (!chunk) return chunk.error().to_string();
    return "compiled";
}

struct Case {
    const char* what;
    std::string source;
    std::string expected;
};

}  // namespace

int main() {
    // An array literal whose item list alone outgrows the cap.
    std::string array = "let a = [";
    for (int i = 0; i < 100000; ++i) array += std::to_string(i) + ",";
    array += "]\n";
    // One operator chain: small nodes, but a long instruction list.
    std::string chain = "let x = a";
    for (int i = 0; i < 200000; ++i) chain += "+a";
    chain += "\n";
    // Many short statements: a small tree each, but together a long code.
    std::string statements = "let x = 0\n";
    for (int i = 0; i < 30000; ++i) statements += "x = x + " + std::to_string(i) + "\n";

    const Case cases[] = {
        {"parse", array, "big.qv:1:"},
        {"compile", chain, "big.qv:1:1: Compilation error: out of memory while compiling the source"},
        {"compile statements", statements, "big.qv:1:1: Compilation error: out of memory while compiling the source"},
    };
    const std::string parse_message = "Syntax error: out of memory while parsing the source";
    int failures = 0;
    for (const Case& c : cases) {
        g_cap = std::size_t{4} << 20;
        std::string outcome = front_end_outcome(c.source);
        g_cap = SIZE_MAX;
        bool ok = outcome.starts_with(c.expected) &&
                  (std::string_view(c.what) != "parse" || outcome.find(parse_message) != std::string::npos);
        std::printf("%s: %s\n  %.200s\n", c.what, ok ? "ok" : "FAILED", outcome.c_str());
        failures += ok ? 0 : 1;
    }
    // Without the cap both compile.
    for (const Case& c : cases) {
        std::string outcome = front_end_outcome(c.source);
        bool ok = outcome == "compiled";
        std::printf("%s without a cap: %s\n", c.what, ok ? "ok" : outcome.c_str());
        failures += ok ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
