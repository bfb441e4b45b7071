// The one OpenSSH public-key rule: session keys are written into the tenant's
// authorized keys behind the agent's own options, so a line must hold nothing
// that could end or extend those options, and must carry a key of a type the
// agent installs.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/guard/guard.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

namespace tarnwick::guard {

namespace {

constexpr std::size_t kMaxLine = 8000;
// Fewer significant modulus bytes than this is under 2048 bits.
constexpr std::size_t kMinRSAModulus = 256;

const std::set<std::string, std::less<>>& key_types() {
  static const std::set<std::string, std::less<>> types = {
      "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521"};
  return types;
}

// Checks every character and splits the line at spaces. Tabs and all other
// white space are refused: OpenSSH splits at spaces and tabs only and reads
// any other white space as part of a field, so a line that split here at it
// would be another key there. Invalid UTF-8 is refused too: nothing in a key
// line has reason to hold it.
std::optional<std::vector<std::string_view>> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < line.size();) {
    const auto d = base::decode_rune(line, pos);
    const char32_t c = d.rune;
    if (!d.valid || c < 32 || c == 127 || c == '"' || c == '\'' || c == '\\' ||
        (base::is_white_space(c) && c != ' ')) {
      return std::nullopt;
    }
    if (c == ' ') {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.size;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Reads one SSH string (a 4-byte big-endian length and its bytes) at `pos`.
std::optional<std::string_view> ssh_string(std::string_view blob, std::size_t& pos) {
  if (blob.size() - pos < 4) return std::nullopt;
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(blob[pos + i]);
  pos += 4;
  if (blob.size() - pos < n) return std::nullopt;
  const auto s = blob.substr(pos, n);
  pos += n;
  return s;
}

}  // namespace

base::Status ValidPublicKey(std::string_view line) {
  const auto refuse = [] { return base::fail(ErrPublicKey()); };
  if (line.empty() || line.size() > kMaxLine) return refuse();
  const auto fields = fields_of(line);
  if (!fields || fields->size() < 2 || !key_types().contains((*fields)[0])) return refuse();
  const auto type = (*fields)[0];
  const auto blob = base::unbase64((*fields)[1]);
  if (!blob) return refuse();
  std::size_t pos = 0;
  const auto named = ssh_string(*blob, pos);
  if (!named || *named != type) return refuse();
  if (type == "ssh-rsa") {
    const auto exponent = ssh_string(*blob, pos);
    const auto modulus = exponent ? ssh_string(*blob, pos) : std::nullopt;
    if (!modulus) return refuse();
    const auto first = modulus->find_first_not_of('\0');
    const auto significant = first == std::string_view::npos ? 0 : modulus->size() - first;
    if (significant < kMinRSAModulus) return refuse();
  }
  return {};
}

}  // namespace tarnwick::guard
