#include "agent/link/frame.hpp"

#include "agent/link/rawjson.hpp"

namespace tarnwick::link {

namespace {

void append_ref(std::string& out, const std::string& ref) {
  if (ref.empty()) {
    out += "null";
  } else {
    rawjson::append_string(out, ref);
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
  rawjson::append_string(out, frame.Topic);
  out += ',';
  rawjson::append_string(out, frame.Event);
  out += ',';
  out += frame.Payload.empty() ? std::string_view("{}") : std::string_view(frame.Payload);
  out += ']';
  return out;
}

std::optional<Frame> UnmarshalJSON(std::string_view message) {
  constexpr auto npos = std::string_view::npos;
  std::size_t pos = rawjson::skip_ws(message, 0);
  if (pos >= message.size() || message[pos] != '[') return std::nullopt;
  Frame frame;
  std::string* const texts[] = {&frame.JoinRef, &frame.Ref, &frame.Topic, &frame.Event};
  pos = rawjson::skip_ws(message, pos + 1);
  if (pos < message.size() && message[pos] == ']') {
    ++pos;
  } else {
    for (std::size_t index = 0;; ++index) {
      pos = rawjson::skip_ws(message, pos);
      const std::size_t end = rawjson::skip_value(message, pos);
      if (end == npos) return std::nullopt;
      const std::string_view value = message.substr(pos, end - pos);
      if (index < 4) {
        if (value[0] == '"') *texts[index] = rawjson::decode_string(value);
      } else if (index == 4) {
        frame.Payload.assign(value);
      }
      pos = rawjson::skip_ws(message, end);
      if (pos >= message.size()) return std::nullopt;
      if (message[pos] == ']') {
        ++pos;
        break;
      }
      if (message[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  if (rawjson::skip_ws(message, pos) != message.size()) return std::nullopt;
  return frame;
}

}  // namespace tarnwick::link
