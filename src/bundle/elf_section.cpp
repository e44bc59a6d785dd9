/*
 * Reads and writes one named section of an ELF file by working on its headers directly. Both
 * directions first load the ELF header, the segment and section tables and the section names into
 * one layout, checking each range against the file size before it is read. Reading then looks up
 * the name and returns the bytes, from a descriptor or from memory through the same reader
 * interface. Writing changes the layout in memory, works out where the new tail of the file goes,
 * writes that tail, and writes the ELF header last.
 */
#include "bundle/elf_section.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// Section names are short; a larger name table is not one a linker wrote.
constexpr std::uint64_t kMaxNameTableBytes = 16u << 20;
// Start offsets of the data and of the section table are rounded up to this; eight bytes is the
// size of the widest fields in a 64-bit section header.
constexpr std::uint64_t kSectionAlign = 8;

using ReadAt = std::function<Result<std::string>(std::uint64_t offset, std::size_t bytes)>;

// A copy of the file's structure in memory. The writer edits this copy and can then overwrite the
// old tables in the file without losing anything it still needs.
struct ElfLayout {
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;
    std::string names;  // the section name table
};

// Compares by subtraction because offset + bytes could wrap around for values taken from a damaged
// file. With a file of 100 bytes, offset 90 and 20 bytes, the test is 20 <= 10, which is false.
bool fits(std::uint64_t offset, std::uint64_t bytes, std::uint64_t file_size) {
    return offset <= file_size && bytes <= file_size - offset;
}

template <class T>
Result<std::vector<T>> read_table(const ReadAt& read, std::uint64_t offset, std::size_t count, std::uint64_t file_size,
                                  const char* what) {
    // Both callers pass a 16-bit count from the header, so this product cannot overflow.
    if (!fits(offset, std::uint64_t{count} * sizeof(T), file_size))
        return fail(std::string("the ELF ") + what + " table passes the end of the file");
    auto bytes = read(offset, count * sizeof(T));
    if (!bytes) return fail(std::move(bytes).error());
    std::vector<T> table(count);
    // An empty table may have a null data pointer, which memcpy must not be given.
    if (count) std::memcpy(table.data(), bytes->data(), count * sizeof(T));
    return table;
}

// The checks run in order of dependence: the length before the header is copied, the
// identification bytes before the other fields are interpreted, and the entry sizes and counts
// before the tables are read.
Result<ElfLayout> read_layout(const ReadAt& read, std::uint64_t file_size) {
    ElfLayout layout;
    if (file_size < sizeof(Elf64_Ehdr)) return fail("the file is too short to be an ELF file");
    auto head = read(0, sizeof(Elf64_Ehdr));
    if (!head) return fail(std::move(head).error());
    std::memcpy(&layout.header, head->data(), sizeof(Elf64_Ehdr));
    const Elf64_Ehdr& h = layout.header;
    if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail("the file is not an ELF file");
    if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail("the file is not a 64-bit little-endian ELF file");
    // Position-independent executables carry ET_DYN, the type of shared libraries, so both types
    // are accepted.
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return fail("the ELF file is not an executable");
    if (h.e_phnum != 0 && h.e_phentsize != sizeof(Elf64_Phdr)) return fail("the ELF program header size is wrong");
    // ELF marks a section count too large for its field with 0 here and keeps the real count
    // elsewhere; such files are refused. The last test makes the name table's index valid for the
    // lookup below.
    if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shnum == 0 || h.e_shnum >= SHN_LORESERVE ||
        h.e_shstrndx >= h.e_shnum)
        return fail("the ELF file has no section table this program can edit");
    auto segments = read_table<Elf64_Phdr>(read, h.e_phoff, h.e_phnum, file_size, "program header");
    if (!segments) return fail(std::move(segments).error());
    layout.segments = std::move(segments).value();
    auto sections = read_table<Elf64_Shdr>(read, h.e_shoff, h.e_shnum, file_size, "section header");
    if (!sections) return fail(std::move(sections).error());
    layout.sections = std::move(sections).value();
    const Elf64_Shdr& names = layout.sections[h.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxNameTableBytes || !fits(names.sh_offset, names.sh_size, file_size))
        return fail("the ELF section name table is damaged");
    auto text = read(names.sh_offset, names.sh_size);
    if (!text) return fail(std::move(text).error());
    layout.names = std::move(text).value();
    return layout;
}

// Starts at 1 because ELF reserves entry 0 as a null section. Names are compared up to their zero
// byte, so a longer name with the same beginning does not match, and the first match wins. An
// entry whose name offset lies outside the table is skipped.
std::optional<std::size_t> section_index(const ElfLayout& layout, std::string_view name) {
    for (std::size_t i = 1; i < layout.sections.size(); ++i) {
        const std::uint64_t at = layout.sections[i].sh_name;
        if (at >= layout.names.size()) continue;
        const std::string_view rest = std::string_view(layout.names).substr(at);
        if (rest.substr(0, rest.find('\0')) == name) return i;
    }
    return std::nullopt;
}

Result<std::optional<std::string>> find_section(const ReadAt& read, std::uint64_t file_size, std::string_view name,
                                                std::uint64_t cap) {
    auto layout = read_layout(read, file_size);
    if (!layout) return fail(std::move(layout).error());
    const auto index = section_index(layout.value(), name);
    // An absent section is an empty optional, which callers can tell apart from an error and from
    // a section of zero bytes.
    if (!index) return std::optional<std::string>();
    const Elf64_Shdr& s = layout->sections[*index];
    // A SHT_NOBITS section occupies no bytes in the file, so there would be nothing to read at its
    // offset.
    if (s.sh_type == SHT_NOBITS || !fits(s.sh_offset, s.sh_size, file_size))
        return fail("the ELF section " + std::string(name) + " passes the end of the file");
    // Checked before the read so that the size in the file cannot make it allocate more than the
    // caller allows.
    if (s.sh_size > cap)
        return fail("the ELF section " + std::string(name) + " is larger than " + std::to_string(cap) + " bytes");
    auto bytes = read(s.sh_offset, s.sh_size);
    if (!bytes) return fail(std::move(bytes).error());
    return std::optional<std::string>(std::move(bytes).value());
}

// The reader holds only the descriptor's number, not its ownership, so the descriptor must stay
// open as long as the reader is used. pread takes an explicit offset and leaves the file position
// alone.
ReadAt fd_reader(int fd) {
    return [fd](std::uint64_t offset, std::size_t bytes) -> Result<std::string> {
        std::string out(bytes, '\0');
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::pread(fd, out.data() + done, bytes - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            // Zero bytes before the request is complete means the file became shorter after its
            // size was taken.
            if (n == 0) return fail("the file ended while it was read");
            done += static_cast<std::size_t>(n);
        }
        return out;
    };
}

// A short write moves both the view and the offset forward and the loop goes on, so success means
// every byte was accepted. Empty input succeeds without a system call, which suits a gap or pad of
// length zero.
Result<void> write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Rounds up by integer division: 13 gives 20 / 8 * 8 = 16, while 16 gives 23 / 8 * 8 = 16 and
// stays.
std::uint64_t align_up(std::uint64_t value) { return (value + kSectionAlign - 1) / kSectionAlign * kSectionAlign; }

// The view points into the vector, so the table must not be resized or destroyed while it is in
// use.
template <class T>
std::string_view bytes_of(const std::vector<T>& table) {
    return {reinterpret_cast<const char*>(table.data()), table.size() * sizeof(T)};
}

}  // namespace

Result<std::optional<std::string>> elf_read_section(const std::filesystem::path& file, std::string_view name,
                                                    std::uint64_t cap) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    return find_section(fd_reader(fd.get()), static_cast<std::uint64_t>(st.st_size), name, cap);
}

Result<std::optional<std::string>> elf_section_in(std::string_view file, std::string_view name, std::uint64_t cap) {
    const ReadAt read = [file](std::uint64_t offset, std::size_t bytes) -> Result<std::string> {
        if (!fits(offset, bytes, file.size())) return fail("the file ended while it was read");
        return std::string(file.substr(offset, bytes));
    };
    return find_section(read, file.size(), name, cap);
}

// All checks and offsets are settled before the first write, so a file refused for its structure
// is left unchanged.
Result<void> elf_write_section(const std::filesystem::path& file, std::string_view name, std::string_view data) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    auto read = read_layout(fd_reader(fd.get()), file_size);
    if (!read) return fail(std::move(read).error());
    ElfLayout& layout = read.value();
    Elf64_Ehdr& h = layout.header;
    auto index = section_index(layout, name);
    // Uses the same limit as the reader, so a file that gains a section here can still be opened
    // by it.
    if (!index && h.e_shnum + 1 >= SHN_LORESERVE) return fail("the ELF file has too many sections");

    // What must stay: the headers, every segment and every section but ours
    // and the name table, which move behind them.
    std::uint64_t keep = std::max<std::uint64_t>(sizeof(Elf64_Ehdr), h.e_phoff + std::uint64_t{h.e_phnum} * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& p : layout.segments) {
        // Uses the size in the file, not the size in memory, since zero-filled memory at a
        // segment's end has no bytes here.
        if (!fits(p.p_offset, p.p_filesz, file_size)) return fail("an ELF segment passes the end of the file");
        keep = std::max(keep, p.p_offset + p.p_filesz);
    }
    for (std::size_t i = 1; i < layout.sections.size(); ++i) {
        const Elf64_Shdr& s = layout.sections[i];
        // Leaving out our own section lets a repeated write reuse its space instead of growing the
        // file each time.
        if (i == h.e_shstrndx || (index && i == *index) || s.sh_type == SHT_NOBITS) continue;
        if (!fits(s.sh_offset, s.sh_size, file_size)) return fail("an ELF section passes the end of the file");
        keep = std::max(keep, s.sh_offset + s.sh_size);
    }

    // The new name goes to the end of the name table and the new entry to the end of the section
    // table, so existing name offsets and section indexes remain valid. References into the
    // section vector are taken only after this block, because push_back may move its storage.
    if (!index) {
        Elf64_Shdr ours{};
        ours.sh_name = static_cast<Elf64_Word>(layout.names.size());
        layout.names.append(name);
        layout.names += '\0';
        layout.sections.push_back(ours);
        index = layout.sections.size() - 1;
        h.e_shnum = static_cast<Elf64_Half>(layout.sections.size());
    }
    // For example, keep 1001, 10 bytes of data, 31 bytes of names and 3 sections give data_at
    // 1008, names_at 1018, table_at 1056 and, at 64 bytes per entry, end 1248. The gap is then 7
    // bytes and the pad 7.
    const std::uint64_t data_at = align_up(keep);
    const std::uint64_t names_at = data_at + data.size();
    const std::uint64_t table_at = align_up(names_at + layout.names.size());
    const std::uint64_t end = table_at + layout.sections.size() * sizeof(Elf64_Shdr);

    Elf64_Shdr& ours = layout.sections[*index];
    ours.sh_type = SHT_PROGBITS;
    ours.sh_flags = 0;  // not allocated: in no segment, never loaded
    ours.sh_addr = 0;
    ours.sh_offset = data_at;
    ours.sh_size = data.size();
    ours.sh_link = 0;
    ours.sh_info = 0;
    ours.sh_addralign = kSectionAlign;
    ours.sh_entsize = 0;
    Elf64_Shdr& names = layout.sections[h.e_shstrndx];
    names.sh_offset = names_at;
    names.sh_size = layout.names.size();
    h.e_shoff = table_at;

    // Zeros fill the alignment holes, so no bytes of the former tail remain between the new
    // pieces.
    const std::string gap(data_at - keep, '\0'), pad(table_at - names_at - layout.names.size(), '\0');
    // The five pieces follow each other without holes from keep to end, and together they replace
    // everything behind keep.
    for (auto [offset, bytes] : {std::pair<std::uint64_t, std::string_view>{keep, gap}, {data_at, data},
                                 {names_at, layout.names}, {names_at + layout.names.size(), pad},
                                 {table_at, bytes_of(layout.sections)}}) {
        auto written = write_at(fd.get(), offset, bytes);
        if (!written) return written;
    }
    // Needed when the new tail is shorter than the old one; otherwise old bytes would remain
    // behind the section table.
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) return fail(os_error_text(errno));
    // Written last because it holds the new table offset and section count, which are right only
    // once the table is in place.
    auto header = write_at(fd.get(), 0, {reinterpret_cast<const char*>(&h), sizeof h});
    if (!header) return header;
    // release() gives up ownership first, so the descriptor is not closed twice and an error
    // reported by close can still reach the caller.
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace qv
