#include "base/text.hpp"
#include "desktop/src/fleet/fleet.hpp"

namespace tarnwick::desktop::fleet {

namespace {

constexpr std::size_t kMaxLabel = 80;

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<std::string, api::Failure> label_check(std::string_view text) {
  const std::string_view name = base::trim_space(text);
  if (name.empty()) return api::failure("bad_label");
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = base::decode_rune(name, pos);
    if (!d.valid || control(d.rune) || ++count > kMaxLabel) return api::failure("bad_label");
    pos += d.size;
  }
  return std::string(name);
}

}  // namespace tarnwick::desktop::fleet
