#include "base/sse.hpp"

namespace tarnwick::base::sse {

namespace {

std::string_view without_returns(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> data(std::string_view line) {
  constexpr std::string_view kPrefix = "data:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  return line.substr(kPrefix.size());
}

Lines::Fed Lines::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    const std::size_t length = held_.size() + piece.size();
    if (length > limits_.line || (lf == bytes.npos && length > limits_.held)) {
      return Fed::too_long;
    }
    if (lf == bytes.npos) {
      held_.append(piece);
      break;
    }
    bytes.remove_prefix(lf + 1);
    // A line within one read is handed on from the read itself.
    std::string_view line = piece;
    if (!held_.empty()) {
      held_.append(piece);
      line = held_;
    }
    const bool go_on = on_line(without_returns(line));
    held_.clear();
    if (!go_on) return Fed::stopped;
  }
  return Fed::more;
}

void Lines::finish(const OnLine& on_line) {
  if (held_.empty()) return;
  const std::string last = std::move(held_);
  held_.clear();
  on_line(without_returns(last));
}

}  // namespace tarnwick::base::sse
