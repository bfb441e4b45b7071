// File helpers for state and secrets: whole-file atomic writes and owner-only
// folders. Error texts follow Go's os package ("open PATH: permission denied").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::base {

// Carried by every error about a file or folder that does not exist.
const Error& ErrNotExist();

// An error for a failed system call on `path`, from errno's value.
Error path_error(std::string_view op, const std::string& path, int errnum);

Result<std::string> read_file(const std::string& path);

// Writes `data` to PATH.tmp (mode `mode`, even over a stale .tmp with wider
// rights), flushes it to disk and renames it over `path`. On failure the old
// file is untouched and the .tmp is removed.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The same through a temporary sibling of a unique name (mkstemp, 0600), for a
// file that more than one process may write at once: two writers never share
// one temporary file. Serialising their load-change-write is the caller's.
Status write_file_unique(const std::string& path, std::string_view data);

// Creates `path` and its missing parents with `mode`.
Status make_dirs(const std::string& path, unsigned mode = 0700);

// Deletes a file; a missing file is an error carrying ErrNotExist.
Status remove_file(const std::string& path);

std::string parent_dir(const std::string& path);
std::string join_path(std::string_view a, std::string_view b);

// Go's exec.LookPath: a name holding a slash must be an executable file;
// otherwise the first executable file of that name in a folder of $PATH.
std::optional<std::string> look_path(const std::string& name);

}  // namespace tarnwick::base
