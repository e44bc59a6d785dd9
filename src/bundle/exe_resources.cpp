/*
 * Keeps an executable's resource records in memory and converts them to and from the bytes of one
 * ELF section. Reading goes from elf_read_section to parse_exe_resource_table, which checks the
 * count, the list and each record's range before copying bytes. Editing goes through
 * ExeResourceUpdate: begin loads the present table, put changes only memory, and end serializes
 * the whole table and writes it, so without end the file stays as it was. In ExeResourceTable the
 * vector gives the order of records and the map finds them by key; put keeps the two in step.
 */
#include "bundle/exe_resources.h"

#include <limits>

#include "bundle/elf_section.h"
#include "bundle/exe_bundle.h"
#include "lang/little_endian.h"

namespace qv {

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

DesktopError damaged(std::string_view why) {
    return DesktopError::bundle("The executable's resource table is damaged: " + std::string(why));
}

}  // namespace

void ExeResourceTable::put(ExeResource record) {
    // records_.size() is the place a new record is about to take. When the key is already there,
    // the map keeps the old place and only the bytes change, so the record order stays the same.
    const auto [at, added] = positions_.try_emplace(key(record.type, record.id, record.language), records_.size());
    if (added)
        records_.push_back(std::move(record));
    else
        records_[at->second].bytes = std::move(record.bytes);
}

// The pointer leads into records_, so a later put that adds a record can leave it dangling.
const ExeResource* ExeResourceTable::find(std::uint16_t type, std::uint16_t id, std::uint16_t language) const {
    const auto at = positions_.find(key(type, id, language));
    return at == positions_.end() ? nullptr : &records_[at->second];
}

const ExeResource* ExeResourceTable::find_any_language(std::uint16_t type, std::uint16_t id) const {
    // The language is the low 16 bits of the key, so the first key at or after language 0 is the
    // lowest language of this type and id, if there is one. Otherwise it belongs to a later type
    // or id, which the comparison without those 16 bits detects.
    const auto at = positions_.lower_bound(key(type, id, 0));
    if (at == positions_.end() || at->first >> 16 != key(type, id, 0) >> 16) return nullptr;
    return &records_[at->second];
}

Result<std::string> exe_resource_table_bytes(const ExeResourceTable& table) {
    if (table.records().size() > kExeResourceMaxRecords) return fail("too many resources");
    // Offsets are worked out here and the bytes are laid down in a second pass, so both loops must
    // align in the same way. Records of 5 and 3 bytes start at 24 + 2 * 16 = 56 and, after ending
    // at 61, at 64.
    std::size_t at = kExeResourceHeaderBytes + table.records().size() * kExeResourceEntryBytes;
    std::string out(kExeResourceMagic);
    append_little_endian(out, table.records().size(), 4);
    append_little_endian(out, 0, 4);
    for (const ExeResource& r : table.records()) {
        at = align4(at);
        // The offset is compared first so that the subtraction cannot wrap.
        if (at > kExeResourceMaxBytes || r.bytes.size() > kExeResourceMaxBytes - at) return fail("the resources are too large");
        append_little_endian(out, r.type, 2);
        append_little_endian(out, r.id, 2);
        append_little_endian(out, r.language, 2);
        append_little_endian(out, 0, 2);
        append_little_endian(out, at, 4);
        append_little_endian(out, r.bytes.size(), 4);
        at += r.bytes.size();
    }
    out.reserve(at);
    for (const ExeResource& r : table.records()) {
        out.resize(align4(out.size()), '\0');
        out += r.bytes;
    }
    return out;
}

Result<ExeResourceTable, DesktopError> parse_exe_resource_table(std::string_view section) {
    if (section.size() < kExeResourceHeaderBytes || section.substr(0, kExeResourceMagic.size()) != kExeResourceMagic)
        return fail(damaged("it does not start with its marker"));
    const std::uint64_t count = read_little_endian(section.substr(16), 4);
    if (count > kExeResourceMaxRecords) return fail(damaged("it holds too many records"));
    // The header test above keeps the subtraction from wrapping, and the limit on count keeps the
    // product small.
    if (section.size() - kExeResourceHeaderBytes < count * kExeResourceEntryBytes)
        return fail(damaged("its record list passes its end"));
    ExeResourceTable table;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view e = section.substr(kExeResourceHeaderBytes + i * kExeResourceEntryBytes, kExeResourceEntryBytes);
        ExeResource r;
        r.type = static_cast<std::uint16_t>(read_little_endian(e, 2));
        r.id = static_cast<std::uint16_t>(read_little_endian(e.substr(2), 2));
        r.language = static_cast<std::uint16_t>(read_little_endian(e.substr(4), 2));
        const std::uint64_t offset = read_little_endian(e.substr(8), 4);
        const std::uint64_t size = read_little_endian(e.substr(12), 4);
        // A record of size 0 may start exactly at the section's end.
        if (offset > section.size() || size > section.size() - offset)
            return fail(damaged("record " + std::to_string(i) + " passes its end"));
        // put would quietly replace the earlier bytes, so a repeated key has to be caught before
        // it.
        if (table.find(r.type, r.id, r.language)) return fail(damaged("record " + std::to_string(i) + " is listed twice"));
        r.bytes = std::string(section.substr(offset, size));
        table.put(std::move(r));
    }
    return table;
}

Result<ExeResourceTable, DesktopError> exe_resources_read(const std::filesystem::path& exe) {
    auto section = elf_read_section(exe, kExeResourceSection, kExeResourceMaxBytes);
    if (!section)
        return fail(DesktopError::bundle("Failed to read the resources of " + exe.string() + ": " + section.error()));
    // The read succeeded but found no such section, which is not an error.
    if (!section.value()) return ExeResourceTable{};
    return parse_exe_resource_table(*section.value());
}

bool exe_resources_windowed(const ExeResourceTable& table) {
    const ExeResource* r = table.find(kResourceSubsystem, 1, kLanguageNeutral);
    // The size is checked first: a record that is not exactly a u16 counts as not windowed.
    return r && r->bytes.size() == 2 && read_little_endian(r->bytes, 2) == kSubsystemWindowed;
}

bool exe_is_windowed(const std::filesystem::path& exe) {
    auto table = exe_resources_read(exe);
    return table && exe_resources_windowed(table.value());
}

Result<ExeResourceUpdate, DesktopError> ExeResourceUpdate::begin(const std::filesystem::path& exe, std::string_view action) {
    // The table is written behind everything the file uses; an appended
    // bundle would be cut off.
    if (exe_bundle_probe(exe))
        return fail(DesktopError::bundle(std::string(action) + ": the executable already carries a bundle"));
    // Reads and parses here instead of calling exe_resources_read, so that the error text starts
    // with the action.
    auto section = elf_read_section(exe, kExeResourceSection, kExeResourceMaxBytes);
    if (!section) return fail(DesktopError::bundle(std::string(action) + ": " + section.error()));
    ExeResourceUpdate update;
    update.exe_ = exe;
    if (section.value()) {
        auto table = parse_exe_resource_table(*section.value());
        if (!table) return fail(DesktopError::bundle(std::string(action) + ": " + table.error().text()));
        update.table_ = std::move(table).value();
    }
    return update;
}

Result<void, DesktopError> ExeResourceUpdate::put(ExeResource record, std::string_view action) {
    // Sizes are stored in 32 bits. The lower limit on the whole table is applied only when end
    // serializes it.
    if (record.bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(DesktopError::bundle(std::string(action) + ": the resource is too large"));
    table_.put(std::move(record));
    return {};
}

Result<void, DesktopError> ExeResourceUpdate::end(std::string_view action) {
    // The full section is built before the file is touched, so a table that is too large fails
    // without a write.
    auto bytes = exe_resource_table_bytes(table_);
    if (!bytes) return fail(DesktopError::bundle(std::string(action) + ": " + bytes.error()));
    auto written = elf_write_section(exe_, kExeResourceSection, bytes.value());
    if (!written) return fail(DesktopError::bundle(std::string(action) + ": " + written.error()));
    return {};
}

}  // namespace qv
