#include "agent/link/frame.hpp"

#include "base/rawjson.hpp"

namespace tarnwick::link {

namespace {

void append_ref(std::string& out, const std::string& ref) {
  if (ref.empty()) {
    out += "null";
  } else {
    base::rawjson::AppendString(out, ref);
  }
}

}  // namespace

std::string MarshalJSON(const Frame& frame) {
  std::string out;
  out.reserve(frame.Topic.size() + frame.Event.size() + frame.Payload.size() + 32);
  out += '[';
  append_ref(out, frame.JoinRef);
  out += ',';
  append_ref(out, frame.Ref);
  out += ',';
  base::rawjson::AppendString(out, frame.Topic);
  out += ',';
  base::rawjson::AppendString(out, frame.Event);
  out += ',';
  out += frame.Payload.empty() ? std::string_view("{}") : std::string_view(frame.Payload);
  out += ']';
  return out;
}

std::optional<Frame> UnmarshalJSON(std::string_view message) {
  constexpr auto npos = std::string_view::npos;
  std::size_t pos = base::rawjson::SkipWS(message, 0);
  if (pos >= message.size() || message[pos] != '[') return std::nullopt;
  Frame frame;
  std::string* const texts[] = {&frame.JoinRef, &frame.Ref, &frame.Topic, &frame.Event};
  pos = base::rawjson::SkipWS(message, pos + 1);
  if (pos < message.size() && message[pos] == ']') {
    ++pos;
  } else {
    for (std::size_t index = 0;; ++index) {
      pos = base::rawjson::SkipWS(message, pos);
      const std::size_t end = base::rawjson::SkipValue(message, pos);
      if (end == npos) return std::nullopt;
      const std::string_view value = message.substr(pos, end - pos);
      if (index < 4) {
        if (value[0] == '"') *texts[index] = base::rawjson::DecodeString(value);
      } else if (index == 4) {
        frame.Payload.assign(value);
      }
      pos = base::rawjson::SkipWS(message, end);
      if (pos >= message.size()) return std::nullopt;
      if (message[pos] == ']') {
        ++pos;
        break;
      }
      if (message[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  if (base::rawjson::SkipWS(message, pos) != message.size()) return std::nullopt;
  return frame;
}

}  // namespace tarnwick::link
