/*
 * Turns the bytes of an appended bundle into a map of files and answers lookups in it.
 * exe_bundle_parse goes through the payload once, front to back, with a PayloadReader whose
 * position moves past whatever it hands out, and the first failure ends the parse. A name must
 * pass validate_bundle_file_name before it is stored, and exe_bundle_get puts the name asked for
 * through the same check. The pointer it returns leads into the ExeBundle, so it is good only
 * while that bundle keeps the entry.
 */
#include "bundle/exe_bundle_table.h"

#include <algorithm>
#include <cstdint>

#include "lang/little_endian.h"
#include "bundle/qvr_package.h"
#include "lang/white_space.h"
#include "bundle/windows_path.h"
#include "lang/utf8_valid.h"

namespace qv {

namespace {

DesktopError refuse(std::string text) { return DesktopError::bundle(std::move(text)); }

// The smallest entry: a 2-byte name length and an 8-byte data length.
constexpr std::size_t kMinEntryBytes = 10;

// Keeps a view, not a copy: the payload must outlive the reader and the parts taken from it.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view payload) : payload_(payload) {}

    Result<std::string_view, DesktopError> take(std::uint64_t n) {
        // A length field can hold any 64-bit value. At position 14 a length of UINT64_MAX would
        // wrap the sum to 13 and pass the size test below.
        if (n > UINT64_MAX - position_) return fail(refuse("Bundle offset overflow"));
        if (position_ + n > payload_.size()) return fail(refuse("Bundle data is truncated"));
        const std::string_view part = payload_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(n));
        position_ += n;
        return part;
    }

    Result<std::uint64_t, DesktopError> take_number(std::size_t bytes) {
        auto part = take(bytes);
        if (!part) return fail(std::move(part.error()));
        return read_little_endian(part.value(), bytes);
    }

    // Cannot wrap, because take never moves the position past the payload's end.
    std::uint64_t left() const { return payload_.size() - position_; }

private:
    std::string_view payload_;
    std::uint64_t position_ = 0;
};

}  // namespace

Result<void, DesktopError> validate_bundle_file_name(std::string_view name) {
    if (trim_white_space(name).empty()) return fail(refuse("Bundle file name cannot be empty"));
    const std::string text(name);
    if (name.find('\0') != std::string_view::npos) return fail(refuse("Bundle file name contains a null byte: " + text));
    const WindowsPath path = parse_windows_path(name);
    // has_root is tested as well because under Windows rules a path such as \dir\file has a root
    // but, with no drive, is not absolute. The loop below catches a drive without a root, as in
    // C:file.
    if (path.has_root || path.absolute()) return fail(refuse("Bundle forbids absolute paths: " + text));
    for (const auto& component : path.components) {
        if (component.kind == PathComponentKind::Prefix || component.kind == PathComponentKind::Root)
            return fail(refuse("Bundle forbids root paths: " + text));
        if (component.kind == PathComponentKind::ParentDir) return fail(refuse("Bundle forbids `..` paths: " + text));
    }
    return {};
}

Result<ExeBundle, DesktopError> exe_bundle_parse(std::string_view payload) {
    PayloadReader reader(payload);
    auto count = reader.take_number(4);
    if (!count) return fail(std::move(count.error()));
    // Like a package, a bundle holds at most 4096 files.
    if (count.value() > kQvrMaxEntries) return fail(refuse("Bundle file entry count exceeds 4096"));
    ExeBundle bundle;
    // The count is only what the payload claims, so the reservation is limited by what the
    // remaining bytes could hold: 25 bytes left allow 2 entries at most.
    bundle.files.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count.value(), reader.left() / kMinEntryBytes)));
    for (std::uint64_t i = 0; i < count.value(); ++i) {
        auto name_length = reader.take_number(2);
        if (!name_length) return fail(std::move(name_length.error()));
        auto name = reader.take(name_length.value());
        if (!name) return fail(std::move(name.error()));
        if (const auto fault = utf8_first_fault(name.value()))
            return fail(refuse("Bundle file name is not UTF-8: " + utf8_fault_text(*fault)));
        if (auto checked = validate_bundle_file_name(name.value()); !checked) return fail(std::move(checked.error()));
        auto data_length = reader.take_number(8);
        if (!data_length) return fail(std::move(data_length.error()));
        auto data = reader.take(data_length.value());
        if (!data) return fail(std::move(data.error()));
        // emplace leaves an existing entry alone and reports false, so a repeated name fails
        // instead of replacing the earlier bytes.
        if (!bundle.files.emplace(std::string(name.value()), std::string(data.value())).second)
            return fail(refuse("Bundle contains a duplicate file: " + std::string(name.value())));
    }
    if (reader.left() > 0)
        return fail(refuse("Bundle contains trailing data: " + std::to_string(reader.left()) + " bytes"));
    return bundle;
}

std::vector<std::string> exe_bundle_list_files(const ExeBundle& bundle) {
    std::vector<std::string> names;
    names.reserve(bundle.files.size());
    for (const auto& [name, bytes] : bundle.files) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

const std::string* exe_bundle_get(const ExeBundle& bundle, std::string_view name) {
    if (!validate_bundle_file_name(name)) return nullptr;
    const auto found = bundle.files.find(std::string(name));
    return found == bundle.files.end() ? nullptr : &found->second;
}

// Tests the pointer, not the bytes, so a stored file of zero length counts as contained.
bool exe_bundle_contains(const ExeBundle& bundle, std::string_view name) { return exe_bundle_get(bundle, name); }

}  // namespace qv
