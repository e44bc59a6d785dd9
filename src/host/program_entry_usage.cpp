// The banner and the usage table.
#include <array>

#include "host/program_entry.h"
#include "host/program_entry_internal.h"

namespace qv {

namespace {

struct UsageRow {
    std::string_view option;
    std::string_view description;
};

// The row count is part of the type: adding a row means raising the 6, and a number too high would
// print blank rows.
constexpr std::array<UsageRow, 6> kUsageRows{{
    {"-c <file>", "Run script"},
    {"-v", "Show version"},
    {"-h", "Show help"},
    {"ext <cmd>", "Extension tools"},
    {"install <name>", "Install official extension"},
    {"-e", "Exit"},
}};

// The two leading spaces, this column and the description column fill the box: 2 + 15 + 32 = 49,
// the length of the border, so these numbers change together.
constexpr size_t kOptionWidth = 15;
constexpr size_t kDescriptionWidth = 32;

// 49 horizontal box-drawing lines between two corners.
std::string box_border(std::string_view left, std::string_view right) {
    std::string line(left);
    // Appended as a string because the character takes several bytes in UTF-8.
    for (int i = 0; i < 49; ++i) line += "─";
    line += right;
    return line;
}

std::string padded(std::string_view text, size_t width) {
    std::string out(text);
    // Widths count bytes, which match columns only for ASCII text. Longer text is returned uncut
    // and would push the right border out.
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

}  // namespace

void print_usage() {
    auto& out = StyledStream::standard_output();
    auto muted_line = [&](std::string_view content) {
        out.write("  ");
        out.write_line(content, kMuted);
    };
    muted_line(box_border("┌", "┐"));
    muted_line("│ Command Help.                                   │");
    muted_line(box_border("├", "┤"));
    for (const auto& row : kUsageRows) {
        out.write("  ");
        out.write("│", kMuted);
        out.write("  ");
        out.write(row.option, kAccent.bold());
        // An option may have at most 15 bytes, or the unsigned subtraction wraps to a huge count;
        // "install <name>" has 14 and gets one space.
        out.write(std::string(kOptionWidth - row.option.size(), ' '));
        out.write(padded(row.description, kDescriptionWidth), kMuted);
        out.write_line("│", kMuted);
    }
    muted_line(box_border("└", "┘"));
    out.write("\n");
}

void print_banner() {
    auto& out = StyledStream::standard_output();
    out.write("\n");
    out.write("   ");
    out.write_line(" /\\_/\\`", kAccent);
    out.write("   ");
    out.write_line("( •.• )", kAccent);
    out.write("   ");
    out.write(" / >QV Language", kAccent);
    out.write(" ");
    out.write_line(kVersionText, kMuted.bold());
    print_usage();
}

}  // namespace qv
