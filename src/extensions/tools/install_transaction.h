// Installing a package into a project so that a failure at any step leaves
// the project as it was: folders made on the way, files written and the
// earlier packages of the extension are tracked. Earlier packages are only
// renamed aside (to hidden names without the package suffix, which no load
// picks up) until the new one is in place and proven; `commit` then deletes
// them, while dropping the transaction uncommitted undoes every step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"

namespace qv {

class InstallTransaction {
public:
    InstallTransaction() = default;
    ~InstallTransaction() {
        if (!done_) rollback();
    }
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;

    // Creates `folder` and its missing ancestors; the error is the system's text.
    Result<void> create_folders(const std::string& folder);
    // A file this install wrote: deleted again on rollback.
    void track_new(std::string path);
    // Renames the new file `from` to `to`, which is then tracked instead;
    // the error is the system's text.
    Result<void> place(const std::string& from, const std::string& to);
    // Renames an existing file aside; the error is the system's text.
    Result<void> set_aside(const std::string& path);
    // Sets aside every earlier package of extension `name` in `folder`:
    // each entry that is neither a folder nor a link, whose UTF-8 name starts
    // with "{name}-" and ends in ".qvs" in any letter case, except the file
    // `keep` names (the package being installed). Failures: "Failed to read
    // extension directory: {}", "Failed to read extension directory entry:
    // {}", "Failed to remove old extension package `{}`: {}".
    Result<void> set_aside_old_packages(const std::string& folder, std::string_view name,
                                        const std::optional<std::string>& keep);

    // The folders made so far, outermost first.
    const std::vector<std::string>& created_folders() const noexcept { return created_folders_; }

    // Deletes what was set aside and forgets the rest: the install stands.
    void commit() noexcept;
    // Deletes the new files, renames back what was set aside and removes
    // the folders made, newest first; errors are ignored.
    void rollback() noexcept;

private:
    std::vector<std::string> created_folders_;                   // outermost first
    std::vector<std::string> new_files_;
    std::vector<std::pair<std::string, std::string>> asides_;    // (path, where it went)
    bool done_ = false;
};

}  // namespace qv
