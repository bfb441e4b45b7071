#include "desktop/src/pairing/device_name.hpp"

#include "base/text.hpp"

namespace tarnwick::desktop::pairing {

std::string device_name_from_host(std::string_view host) {
  std::string_view name = base::trim_space(host);
  name = name.substr(0, name.find('.'));
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = base::decode_rune(name, pos);
    pos += d.size;
    const char32_t c = d.rune;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '_');
    if (out.empty() && (!keep || c == '_')) continue;  // leading "-" and "_" dropped
    out += keep ? static_cast<char>(c) : '-';
  }
  if (out.empty()) return "my-computer";
  if (out.size() > 40) out.resize(40);
  return out;
}

}  // namespace tarnwick::desktop::pairing
