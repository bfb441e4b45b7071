#include "agent/guard/patterns.hpp"

namespace tarnwick::guard::pattern {

namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }
bool name_start(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || c == '.' || c == '-'; }

// One path part of an image reference: [a-z0-9]+([._-][a-z0-9]+)*
bool image_component(std::string_view s) {
  if (s.empty() || !lower_alnum(s.front()) || !lower_alnum(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower_alnum(s[i])) continue;
    if (s[i] != '.' && s[i] != '_' && s[i] != '-') return false;
    if (!lower_alnum(s[i + 1])) return false;  // the last byte is alphanumeric
  }
  return true;
}

}  // namespace

bool FileName(std::string_view s) {
  if (s.empty() || s.size() > 81 || !name_start(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!name_char(c)) return false;
  }
  return true;
}

bool HexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!hex(c)) return false;
  }
  return true;
}

bool DataPath(std::string_view s) {
  const auto slash = s.find('/');
  return slash != std::string_view::npos && FileName(s.substr(0, slash)) &&
         FileName(s.substr(slash + 1));
}

bool ImageReference(std::string_view s) {
  // The host runs up to the first byte it cannot hold; ':' and '/' are not
  // among its bytes, so no shorter host could let the rest match instead.
  std::size_t i = 0;
  while (i < s.size() && (lower_alnum(s[i]) || s[i] == '.' || s[i] == '-')) ++i;
  if (i == 0 || i > 255 || !lower_alnum(s[0]) || !lower_alnum(s[i - 1])) return false;
  if (i < s.size() && s[i] == ':') {
    std::size_t digits = 0;
    while (i + 1 + digits < s.size() && digit(s[i + 1 + digits])) ++digits;
    if (digits < 1 || digits > 5) return false;
    i += 1 + digits;
  }
  int parts = 0;
  while (i < s.size()) {
    if (s[i] != '/' || ++parts > 8) return false;
    const auto next = s.find('/', i + 1);
    const auto end = next == std::string_view::npos ? s.size() : next;
    if (!image_component(s.substr(i + 1, end - i - 1))) return false;
    i = end;
  }
  return parts >= 1;
}

bool ImageDigest(std::string_view s) { return s.starts_with("sha256:") && HexDigest(s.substr(7)); }

bool VolumeName(std::string_view s) {
  if (s.empty() || s.size() > 40 || !lower_alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lower_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool Identifier(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

bool NotebookBase(std::string_view s) {
  return s.size() == 41 && s.starts_with("/nb/") && s.back() == '/' && Identifier(s.substr(4, 36));
}

}  // namespace tarnwick::guard::pattern
