#include "desktop/src/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "base/files.hpp"
#include "base/http.hpp"
#include "desktop/src/update/signature.hpp"
#include "desktop/src/update/tree.hpp"

namespace tarnwick::desktop::update {

namespace {

// The package's one folder; its entries are the installation's.
constexpr std::string_view kPackageFolder = "tarnwick";

// The parts of an entry's name inside the package folder, or none when the
// name is absolute, has a "." or ".." part or lies outside that folder.
// "a..b" is an ordinary name; "./" before the folder is allowed.
std::optional<std::vector<std::string>> package_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && (part != "." || !parts.empty())) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts.front() != kPackageFolder) return std::nullopt;
  parts.erase(parts.begin());
  for (const auto& p : parts) {
    if (p == ".") return std::nullopt;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Whether a link at `parts` (inside the folder) with `target` stays inside
// the folder. Only leading ".." parts are allowed: they climb real folders
// (nothing is unpacked through a link), and every name after them is either
// a real entry or a link that obeys the same rule, so no chain leads out.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = parts.size() - 1;  // the folders above the link
  bool climbing = true;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      if (!climbing || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      climbing = false;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// The staging folder beside an installation.
std::string staging_of(const std::string& install_folder) { return install_folder + ".staging"; }

// Whether `dir` is a folder (not a link) holding the updater's marker.
bool is_our_staging(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string marker = dir + "/" + kStagingMarker;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto text = base::read_file(marker);
  return text && *text == kStagingText;
}

bool mark_staging(const std::string& dir) {
  return base::write_file_atomic(dir + "/" + kStagingMarker, kStagingText, 0644).has_value();
}

// Removes the updater's staging folder, its marker last, so that whatever a
// failure leaves is still known for the updater's.
std::optional<std::string> remove_staging(const std::string& dir) {
  const std::string marker = dir + "/" + kStagingMarker;
  if (auto error = remove_tree(dir, marker)) return error;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return "cannot remove " + marker;
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return "cannot remove " + dir;
  return std::nullopt;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Unpacks into `dir` (made here): regular files, folders, links that stay
// inside and hard links to files unpacked before them from the same package.
// Every entry gets `dir` before it, so libarchive's own absolute-path guard
// is not what keeps it in. None, or the failure text.
std::optional<std::string> unpack(const std::string& package, const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 || !mark_staging(dir))
    return "cannot make the staging folder";
  archive* in = archive_read_new();
  archive_read_support_format_tar(in);
  archive_read_support_filter_gzip(in);
  archive_read_support_filter_none(in);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::set<std::string> files;  // the regular files unpacked so far
  std::optional<std::string> error;
  if (archive_read_open_memory(in, package.data(), package.size()) != ARCHIVE_OK) {
    error = "not an archive";
  }
  while (!error) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      error = "a damaged archive";
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    const auto parts = package_parts(raw ? raw : "");
    if (!parts) {
      error = "an archive entry outside the package folder";
      break;
    }
    if (parts->empty()) {
      if (archive_entry_filetype(entry) != AE_IFDIR) {
        error = "the package folder is not a folder";
        break;
      }
      archive_read_data_skip(in);
      continue;
    }
    const std::string name = joined(*parts);
    if (const char* link = archive_entry_hardlink(entry)) {
      const auto target = package_parts(link);
      if (!target || target->empty() || !files.contains(joined(*target))) {
        error = "a hard link to something outside the package: " + name;
        break;
      }
      archive_entry_set_hardlink(entry, (dir + "/" + joined(*target)).c_str());
    } else {
      files.erase(name);
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          files.insert(name);
          break;
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (!link_stays_inside(*parts, target ? target : "")) {
            error = "a link that leads out of the package: " + name;
          }
          break;
        }
        default:
          error = "an entry that is neither a file, a folder nor a link: " + name;
      }
      if (error) break;
    }
    // No set-id or sticky bits and nothing writable by others, whatever the
    // package says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (dir + "/" + name).c_str());
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      error = "cannot unpack " + name + ": " + archive_error_string(out);
      break;
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int d = ARCHIVE_OK;
    while ((d = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) break;
    }
    if (d != ARCHIVE_EOF || archive_write_finish_entry(out) != ARCHIVE_OK) {
      error = "cannot unpack " + name;
    }
  }
  archive_read_free(in);
  // Closing sets the folders' modes, which libarchive keeps for the end.
  if (archive_write_close(out) != ARCHIVE_OK && !error) error = "cannot finish unpacking";
  archive_write_free(out);
  return error;
}

bool is_program(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Whether the unpacked package is an installation of `version`: the marker,
// both programs and the uninstaller.
bool carries_layout(const std::string& dir, const std::string& version) {
  const auto marker = read_marker(dir);
  if (!marker || marker->version != version) return false;
  const std::string bin = dir + "/" + kProgramFolder + "/";
  return is_program(bin + kDesktopProgram) && is_program(bin + kAgentProgram) &&
         is_program(dir + "/" + kUninstaller);
}

// Copies the installer's list of what it made into the new version, so its
// uninstaller still finds it.
bool carry_installed_list(const std::string& from, const std::string& to) {
  const auto text = base::read_file(from + "/" + kInstalledList);
  if (!text) return true;
  return base::write_file_atomic(to + "/" + kInstalledList, *text, 0644).has_value();
}

}  // namespace

std::optional<Marker> read_marker(const std::string& folder) {
  const auto text = base::read_file(folder + "/" + kMarkerFile);
  if (!text || text->size() > 4096) return std::nullopt;
  Marker m;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    if (line.starts_with("product=")) m.product = line.substr(8);
    if (line.starts_with("version=")) m.version = line.substr(8);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (m.product != kProductName || m.version.empty()) return std::nullopt;
  return m;
}

std::optional<std::string> installation_of(const std::string& program) {
  const std::filesystem::path path(program);
  if (!path.is_absolute()) return std::nullopt;
  const auto bin = path.parent_path();
  if (bin.filename() != kProgramFolder) return std::nullopt;
  const auto folder = bin.parent_path();
  if (folder == folder.root_path() || !read_marker(folder.string())) return std::nullopt;
  return folder.string();
}

std::optional<std::uint64_t> content_length(const std::string& value) {
  std::string_view v = value;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::variant<std::string, Refusal> download_package(const base::Context& ctx, const Found& found,
                                                    const Progress& progress) {
  base::http::Client client(
      {.connect_timeout = std::chrono::seconds(10), .stall_limit = kStallLimit});
  std::string package;
  std::optional<std::uint64_t> total;
  int status = 0;
  base::http::Request req{.url = found.release.url,
                          .headers = {{"Accept", "application/octet-stream"}}};
  req.on_headers = [&](const base::http::Response& r) {
    status = r.status;
    total.reset();  // a redirect's length is not the package's
    if (const auto len = r.header("Content-Length")) total = content_length(*len);
  };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) return false;
    package.append(piece);
    if (progress) progress(package.size(), total);
    return true;
  };
  const auto reply = get_following(ctx, client, req);
  if (const auto* refusal = std::get_if<Refusal>(&reply)) {
    // A status outside 200-299 ends the transfer from the body handler.
    if (status != 0 && (status < 200 || status > 299)) return Refusal{"update_network"};
    return *refusal;
  }
  if (status < 200 || status > 299) return Refusal{"update_network"};
  const auto verdict =
      verify_package(found.settings.key, found.release.signature, package, found.release.version);
  if (verdict != Verdict::good) return Refusal{verdict_code(verdict)};
  return package;
}

std::optional<std::string> installation_holding(const std::string& program) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  return installation_of(canonical.string());
}

bool can_replace(const std::string& folder) {
  const auto parent = std::filesystem::path(folder).parent_path().string();
  // As this process's own user and groups would be checked when it writes.
  const auto writable = [](const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  };
  return !parent.empty() && writable(folder) && writable(parent);
}

std::optional<std::string> install_refusal(const std::string& install_folder) {
  if (!can_replace(install_folder)) return "system_wide";
  const std::string staging = staging_of(install_folder);
  if (exists(staging) && !is_our_staging(staging)) return "staging_foreign";
  return std::nullopt;
}

std::optional<std::string> install_package(const Found& found, const std::string& package,
                                           const std::string& install_folder) {
  const auto verdict =
      verify_package(found.settings.key, found.release.signature, package, found.release.version);
  if (verdict != Verdict::good) return verdict_code(verdict);
  if (!read_marker(install_folder)) return "update_failed";
  const std::string staging = staging_of(install_folder);
  // A staging folder that an earlier run could not remove must go first;
  // one the updater did not make is not its to remove.
  if (install_refusal(install_folder) || remove_staging(staging)) return "update_failed";
  if (unpack(package, staging) || !carries_layout(staging, found.release.version) ||
      !carry_installed_list(install_folder, staging)) {
    (void)remove_staging(staging);
    return "update_failed";
  }
  // The old version is the staging folder once the two are exchanged, and is
  // removed as the updater's.
  if (!mark_staging(install_folder)) {
    (void)remove_staging(staging);
    return "update_failed";
  }
  // One exchange: either the new files are in place, or the old ones still are.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_folder.c_str(),
                RENAME_EXCHANGE) != 0) {
    (void)::unlink((install_folder + "/" + kStagingMarker).c_str());
    (void)remove_staging(staging);
    return "update_failed";
  }
  (void)::unlink((install_folder + "/" + kStagingMarker).c_str());  // the new version's copy
  (void)remove_staging(staging);                                    // now the old version
  return std::nullopt;
}

}  // namespace tarnwick::desktop::update

namespace tarnwick::desktop::update {

namespace {

std::mutex restart_mu;
std::vector<std::string> restart_argv;

}  // namespace

void restart_after_exit(std::vector<std::string> argv) {
  std::lock_guard lock(restart_mu);
  restart_argv = std::move(argv);
}

std::vector<std::string> restart_command() {
  std::lock_guard lock(restart_mu);
  return restart_argv;
}

void restart_if_asked() {
  auto argv = restart_command();
  if (argv.empty()) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
}

}  // namespace tarnwick::desktop::update
