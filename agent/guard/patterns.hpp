// The shapes that names, digests and paths in signed documents must have.
// Each matcher accepts exactly what its anchored pattern in the comment does;
// they are written out because they run on every document and must not
// backtrack.
#pragma once

#include <string_view>

namespace tarnwick::guard::pattern {

// [A-Za-z0-9_][A-Za-z0-9_.-]{0,80}
bool FileName(std::string_view s);
// [0-9a-f]{64}
bool HexDigest(std::string_view s);
// FileName "/" FileName
bool DataPath(std::string_view s);
// [a-z0-9]([a-z0-9.-]{0,253}[a-z0-9])?(:[0-9]{1,5})?(/[a-z0-9]+([._-][a-z0-9]+)*){1,8}
bool ImageReference(std::string_view s);
// sha256:[0-9a-f]{64}
bool ImageDigest(std::string_view s);
// [a-z0-9][a-z0-9_-]{0,39}
bool VolumeName(std::string_view s);
// [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}
bool Identifier(std::string_view s);
// /nb/ Identifier /
bool NotebookBase(std::string_view s);

}  // namespace tarnwick::guard::pattern
