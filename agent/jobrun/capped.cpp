#include "agent/jobrun/jobrun.hpp"
#include "base/text.hpp"

namespace tarnwick::jobrun {

void Capped::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const std::size_t room = limit_ > held_.size() ? limit_ - held_.size() : 0;
  if (bytes.size() > room) dropped_ = true;
  held_.append(bytes.substr(0, std::min(room, bytes.size())));
}

std::string Capped::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(held_.size());
  bool in_invalid = false;
  for (std::size_t at = 0; at < held_.size();) {
    const auto d = base::decode_rune(held_, at);
    if (d.valid) {
      out.append(held_, at, d.size);
      in_invalid = false;
    } else if (!in_invalid) {
      out += '?';
      in_invalid = true;
    }
    at += d.size;
  }
  if (dropped_) out += "\n[the rest of the output was left out]\n";
  return out;
}

}  // namespace tarnwick::jobrun
