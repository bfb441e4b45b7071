#include "desktop/src/platform/autostart.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/files.hpp"
#include "desktop/src/platform/folders.hpp"

namespace tarnwick::desktop::platform {

namespace {

// One Exec argument: quoted when it holds anything but plain characters, with
// the entry format's reserved characters escaped; "%" doubled (field codes).
// The whole value then gets the string escapes of the key file format.
std::string exec_argument(const std::string& arg) {
  std::string quoted;
  bool plain = !arg.empty();
  for (const char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' ||
          c == '.' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@')) {
      plain = false;
    }
  }
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return plain ? quoted : "\"" + quoted + "\"";
}

std::string key_file_escape(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool has_line_break(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

}  // namespace

StartAtLogin::StartAtLogin(std::string entry_name, std::string display_name, std::string program,
                           std::vector<std::string> args)
    : entry_name_(std::move(entry_name)),
      display_name_(std::move(display_name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

base::Result<std::string> StartAtLogin::entry_path() const {
  auto config = roaming_data_dir();
  if (!config) return config;
  return base::join_path(base::join_path(*config, "autostart"), entry_name_ + ".desktop");
}

base::Result<std::string> StartAtLogin::entry_text() const {
  if (has_line_break(program_) || has_line_break(display_name_)) {
    return base::fail("the program path cannot be written into an autostart entry");
  }
  std::string exec = exec_argument(program_);
  for (const auto& a : args_) {
    if (has_line_break(a)) return base::fail("a launch argument holds a line break");
    exec += " " + exec_argument(a);
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + display_name_ +
         "\nExec=" + key_file_escape(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

base::Status StartAtLogin::enable() const {
  auto path = entry_path();
  if (!path) return base::fail(path.error());
  auto text = entry_text();
  if (!text) return base::fail(text.error());
  if (auto made = base::make_dirs(base::parent_dir(*path)); !made) return made;
  return base::write_file_atomic(*path, *text, 0644);
}

base::Status StartAtLogin::disable() const {
  auto path = entry_path();
  if (!path) return base::fail(path.error());
  if (auto removed = base::remove_file(*path);
      !removed && !base::is(removed.error(), base::ErrNotExist())) {
    return removed;
  }
  return {};
}

base::Result<bool> StartAtLogin::is_enabled() const {
  auto path = entry_path();
  if (!path) return base::fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::fail(base::path_error("stat", *path, errno));
  }
  return S_ISREG(st.st_mode);
}

}  // namespace tarnwick::desktop::platform
