// One message of the device channel: the Phoenix channels (v2) array
// [join_ref, ref, topic, event, payload], the payload kept as raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::link {

struct Frame {
  std::string JoinRef;  // empty: written as null
  std::string Ref;      // empty: written as null
  std::string Topic;
  std::string Event;
  std::string Payload;  // raw JSON; empty: written as {}
};

// The frame as one JSON text. The payload is copied as it is: the caller
// gives valid JSON (see base::rawjson::Valid).
std::string MarshalJSON(const Frame& frame);
// A frame when `message` is one JSON array: the first four elements when they
// are texts (anything else leaves the field empty), the fifth byte-exact;
// nullopt when it is no array or no valid JSON.
std::optional<Frame> UnmarshalJSON(std::string_view message);

}  // namespace tarnwick::link
