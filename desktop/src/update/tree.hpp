// Removing the application's own folders: a guard that refuses any folder the
// application did not make, and a removal that never follows a symbolic link
// and never crosses into another file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::desktop::update {

// Whether `folder` may be removed: absolute, no "." or ".." part, its last
// part one of `names`, and strictly inside one of `roots` (each absolute with
// at least three parts).
bool folder_allowed(const std::vector<std::string>& roots, const std::vector<std::string>& names,
                    const std::string& folder);

// Removes `path` and everything in it, except `kept` (compared by device and
// inode too) and the folders that lead to it. A missing path is no error.
// None, or the text of the first removal that failed.
std::optional<std::string> remove_tree(const std::string& path,
                                       const std::optional<std::string>& kept = std::nullopt);

// Whether `inner` lies inside `outer`, comparing whole parts; `or_same` also
// accepts the two being equal.
bool lies_inside(const std::string& outer, const std::string& inner, bool or_same = false);

}  // namespace tarnwick::desktop::update
