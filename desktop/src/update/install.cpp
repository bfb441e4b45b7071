#include "desktop/src/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <string_view>

#include "base/http.hpp"
#include "desktop/src/update/signature.hpp"
#include "desktop/src/update/tree.hpp"

namespace tarnwick::desktop::update {

namespace {

// Whether a path has a ".." part ("a..b" is an ordinary name).
bool has_dot_dot(std::string_view name) {
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

// Unpacks into `dir` (made here); refuses absolute entries, ".." and links
// that lead out (the entries get `dir` before them, so the absolute-path
// guard of libarchive is ours). None, or the failure text.
std::optional<std::string> unpack(const std::string& package, const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) return "cannot make the staging folder";
  archive* in = archive_read_new();
  archive_read_support_format_tar(in);
  archive_read_support_filter_all(in);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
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
    std::string name = archive_entry_pathname(entry);
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") {
      archive_read_data_skip(in);
      continue;
    }
    if (name.front() == '/' || has_dot_dot(name)) {
      error = "an archive entry outside the folder";
      break;
    }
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
  archive_write_free(out);
  return error;
}

}  // namespace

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
    if (const auto len = r.header("Content-Length")) total = content_length(*len);
  };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) return false;
    package.append(piece);
    if (progress) progress(package.size(), total);
    return true;
  };
  const auto reply = client.send(ctx, req);
  if (status != 0 && (status < 200 || status > 299)) return Refusal{"update_network"};
  if (!reply) return Refusal{"update_network"};
  const auto verdict =
      verify_package(found.settings.key, found.release.signature, package, found.release.version);
  if (verdict != Verdict::good) return Refusal{verdict_code(verdict)};
  return package;
}

std::optional<std::string> install_package(const Found& found, const std::string& package,
                                           const std::string& install_folder) {
  const auto verdict =
      verify_package(found.settings.key, found.release.signature, package, found.release.version);
  if (verdict != Verdict::good) return verdict_code(verdict);
  const std::string staging = install_folder + ".staging";
  (void)remove_tree(staging);
  if (auto error = unpack(package, staging)) {
    (void)remove_tree(staging);
    return "update_failed";
  }
  struct stat st {};
  const auto program = staging + "/" + kDesktopProgram;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    (void)remove_tree(staging);
    return "update_failed";
  }
  // One exchange: either the new files are in place, or the old ones still are.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, install_folder.c_str(),
                RENAME_EXCHANGE) != 0) {
    (void)remove_tree(staging);
    return "update_failed";
  }
  (void)remove_tree(staging);  // now the old version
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
