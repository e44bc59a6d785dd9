// The tray's icon sources and files, and where file dialogs start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/commands/dialog_options.h"
#include "app/commands/tray_icon.h"

namespace qv {
namespace {

// Builds an opaque image of one colour, four bytes a pixel, so side 4 gives 16 pixels and 64
// bytes. Varying `red` tells two images of the same size apart.
RgbaImage square(std::uint32_t side, std::uint8_t red) {
    RgbaImage image{side, side, {}};
    for (std::uint32_t i = 0; i < side * side; ++i) image.pixels.insert(image.pixels.end(), {red, 20, 30, 255});
    return image;
}

TEST(TrayIcon, PngFilesGetFreshNamesInTheOwnersFolder) {
    TrayIconFolder folder;
    auto first = folder.write(square(4, 200));
    auto second = folder.write(square(4, 100));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->folder, second->folder);
    EXPECT_NE(first->name, second->name);
    struct stat info {};
    ASSERT_EQ(::stat(first->folder.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may enter the
    // folder, group and others may not.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream file(first->folder / (first->name + ".png"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // PNG is lossless, so the pixels must come back exactly. Finding red 200 here also shows that
    // the second write did not replace the first file.
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, 4u);
    EXPECT_EQ(decoded->pixels, square(4, 200).pixels);
    TrayIconFolder::remove(first.value());
    EXPECT_NE(::access((first->folder / (first->name + ".png")).c_str(), F_OK), 0);
    EXPECT_FALSE(encode_png(RgbaImage{}));
}

TEST(TrayIcon, AResourceComesBeforeTheFileOfTheSameNameAndBlankIsTheAppIcon) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char root[] = "/tmp/qv-tray-root-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    ::mkdir((std::string(root) + "/icons").c_str(), 0700);
    // Text under the same path as the built-in page below: the load can succeed only if the
    // built-in one is taken first.
    std::ofstream(std::string(root) + "/icons/tray.png") << "not an image";
    std::ofstream(std::string(root) + "/plain.txt") << "not an image either";
    AppState app;
    {
        // The block releases the lock before load_tray_icon needs the same runtime state.
        auto runtime = lock_app_state(app);
        (*runtime)->project_root = root;
        (*runtime)->source = std::make_shared<const std::vector<BuiltInPage>>(
            std::vector<BuiltInPage>{{"icons/tray.png", encode_png(square(3, 9)).value()}});
    }
    // Spaces are trimmed, the backslash counts as a slash and the leading slash is dropped for the
    // built-in lookup. Width 3 identifies the built-in image.
    auto icon = load_tray_icon(app, " /icons\\tray.png ");
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 3u);
    // As a file, a path with a leading slash is looked up from the system root, so nothing is
    // found. The relative one below is found under project_root and fails later, in decoding,
    // hence the different prefix.
    EXPECT_EQ(load_tray_icon(app, "/plain.txt").error(),
              "Read tray icon file failed: No such file or directory (os error 2)");
    EXPECT_EQ(load_tray_icon(app, "plain.txt").error().rfind("Read tray icon failed: ", 0), 0u);
    auto fallback = load_tray_icon(app, "   ");
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_GT(fallback->width, 0u);
    // One step down and two up would leave the root, so the path itself is refused.
    EXPECT_EQ(load_tray_icon(app, "a/../../b.png").error().rfind("tray.icon ", 0), 0u);
    // 100 MB that are no image are read and refused by the decoder.
    const std::string big = std::string(root) + "/big.png";
    std::ofstream{big}.close();
    std::filesystem::resize_file(big, 100u << 20);
    EXPECT_EQ(load_tray_icon(app, big).error().rfind("Read tray icon failed: ", 0), 0u);
    // Poisoning comes last because even a path that loaded before fails after it.
    app.runtime.poison_for_test();
    EXPECT_NE(load_tray_icon(app, "icons/tray.png").error().find(kAppStatePoisonedText), std::string::npos);
    std::filesystem::remove_all(root);
}

TEST(DialogStart, AFolderStartsThereAndAnythingElseProposesItsName) {
    // Stands in for the file system: two paths count as folders and no disk is touched.
    const auto folders = [](const std::string& path) { return path == "/home/me" || path == "/"; };
    struct Case {
        const char* path;
        std::optional<std::string> folder, name;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/home/me", "/home/me", std::nullopt},
             {"/home/me/new.txt", "/home/me", "new.txt"},
             {"new.txt", std::nullopt, "new.txt"},
             {"/", "/", std::nullopt},
         }) {
        const DialogStart start = dialog_start(c.path, folders);
        EXPECT_EQ(start.folder, c.folder) << c.path;
        EXPECT_EQ(start.file_name, c.name) << c.path;
    }
    // A letter becomes a bracket with both cases and a digit stays as it is. A `*` in the
    // extension is bracketed too, so it matches a literal star.
    EXPECT_EQ(extension_pattern("tXt"), "*.[tT][xX][tT]");
    EXPECT_EQ(extension_pattern("7z"), "*.7[zZ]");
    EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");
    // A blank title gives way to the default, but a title with text keeps its outer spaces. A
    // message kind is trimmed, yet its case must match.
    EXPECT_EQ(title_or_default("  ", "Notice"), "Notice");
    EXPECT_EQ(title_or_default(" Mine ", "Notice"), " Mine ");
    EXPECT_EQ(parse_message_kind("  ", MessageKind::Warning).value(), MessageKind::Warning);
    EXPECT_EQ(parse_message_kind(" error ", MessageKind::Warning).value(), MessageKind::Error);
    EXPECT_EQ(parse_message_kind("Info", MessageKind::Info).error(), "Unsupported message kind: Info");
}

}  // namespace
}  // namespace qv
