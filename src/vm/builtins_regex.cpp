// `regex`: a regular expression built at run time, compiled as literals are.
#include "lang/compiler.h"
#include "vm/builtins.h"

namespace qv {

CallResult builtin_regex(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    std::string pattern = args.empty() ? std::string() : value_to_string(args[0]);
    std::string flags = args.size() < 2 ? std::string() : value_to_string(args[1]);
    auto compiled = compile_regex(pattern, flags);
    if (!compiled) return fail(vm.runtime_error("Regular expression compilation failed: " + compiled.error(), pc));
    // The flags are kept whole: the methods read "g" from them.
    return Value::regex(make_ref<RegexObject>(StringObject::make(pattern), StringObject::make(flags),
                                              std::move(compiled.value())));
}

}  // namespace qv
