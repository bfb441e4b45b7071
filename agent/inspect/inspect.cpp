#include "agent/inspect/inspect.hpp"

#include <sodium.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::inspect {

std::optional<std::string> HashMachineID(std::string_view raw) {
  const auto id = base::trim_space(raw);
  if (id.empty()) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

std::optional<std::string> MachineID(const base::Context& ctx, const std::string& root) {
  if (ctx.done()) return std::nullopt;
  for (const char* rel : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto text = base::read_file(base::join_path(root, rel));
    if (!text) continue;
    if (auto hashed = HashMachineID(*text)) return hashed;
  }
  return std::nullopt;
}

}  // namespace tarnwick::inspect
