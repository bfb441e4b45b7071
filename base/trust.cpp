#include "base/trust.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace tarnwick::base::tls {

namespace {

// Debian's bundle of the system's authorities, and the folder it is made from.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemFolder = "/etc/ssl/certs";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Sources system_store() {
  struct stat st {};
  if (::stat(kSystemBundle, &st) == 0 && S_ISREG(st.st_mode)) return {{kSystemBundle}, {}};
  return {{}, {kSystemFolder}};
}

Sources named_by_environment() {
  Sources out;
  if (const auto file = env("SSL_CERT_FILE"); !file.empty()) out.files.push_back(file);
  const std::string dirs = env("SSL_CERT_DIR");
  for (std::string_view rest = dirs; !rest.empty();) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) out.folders.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return out;
}

Sources trusted() {
  Sources out = system_store();
  const Sources named = named_by_environment();
  out.files.insert(out.files.end(), named.files.begin(), named.files.end());
  out.folders.insert(out.folders.end(), named.folders.begin(), named.folders.end());
  return out;
}

bool hashed_name(const std::string& name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!hex(name[i])) return false;
  }
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace tarnwick::base::tls
