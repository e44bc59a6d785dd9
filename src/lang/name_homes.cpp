/*
 * Marks the chunk's own variables Local by slot, then looks up each non-local name of the directly
 * nested function bodies in the chunk's name table and turns a matching Local into Captured.
 */
#include "lang/name_homes.h"

namespace qv {

std::vector<NameHome> resolve_name_homes(const Chunk& chunk) {
    const std::size_t n = chunk.names.list.size();
    std::vector<NameHome> homes(n, NameHome::Free);
    for (std::uint32_t s = 0; s < n; ++s)
        if (chunk.is_local(s)) homes[s] = NameHome::Local;
    for (const FunctionProto& function : chunk.functions) {
        if (!function.chunk) continue;
        const Chunk& body = *function.chunk;
        for (std::uint32_t s = 0; s < body.names.list.size(); ++s) {
            if (body.is_local(s)) continue;
            const std::optional<std::uint32_t> outer = name_table_lookup(chunk.names, body.names.list[s]);
            // A Free slot stays Free even when a nested body names it.
            if (outer && homes[*outer] == NameHome::Local) homes[*outer] = NameHome::Captured;
        }
    }
    return homes;
}

}  // namespace qv
