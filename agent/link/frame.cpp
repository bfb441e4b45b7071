#include "agent/link/frame.hpp"

#include "agent/link/detail/rawjson.hpp"

namespace tarnwick::link {

namespace {

void append_ref(std::string& out, const std::string& ref) {
  if (ref.empty()) {
    out += "null";
  } else {
    rawjson::AppendString(out, ref);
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
  rawjson::AppendString(out, frame.Topic);
  out += ',';
  rawjson::AppendString(out, frame.Event);
  out += ',';
  out += frame.Payload.empty() ? std::string_view("{}") : std::string_view(frame.Payload);
  out += ']';
  return out;
}

std::optional<Frame> UnmarshalJSON(std::string_view message) {
  constexpr auto npos = std::string_view::npos;
  std::size_t pos = rawjson::SkipWS(message, 0);
  if (pos >= message.size() || message[pos] != '[') return std::nullopt;
  Frame frame;
  std::string* const texts[] = {&frame.JoinRef, &frame.Ref, &frame.Topic, &frame.Event};
  pos = rawjson::SkipWS(message, pos + 1);
  if (pos < message.size() && message[pos] == ']') {
    ++pos;
  } else {
    for (std::size_t index = 0;; ++index) {
      pos = rawjson::SkipWS(message, pos);
      const std::size_t end = rawjson::SkipValue(message, pos);
      if (end == npos) return std::nullopt;
      const std::string_view value = message.substr(pos, end - pos);
      if (index < 4) {
        if (value[0] == '"') *texts[index] = rawjson::DecodeString(value);
      } else if (index == 4) {
        frame.Payload.assign(value);
      }
      pos = rawjson::SkipWS(message, end);
      if (pos >= message.size()) return std::nullopt;
      if (message[pos] == ']') {
        ++pos;
        break;
      }
      if (message[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  if (rawjson::SkipWS(message, pos) != message.size()) return std::nullopt;
  return frame;
}

}  // namespace tarnwick::link
