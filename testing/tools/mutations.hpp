// Damaged copies of a message as an outside peer could send it: for each
// place in it (the whole value, every member at any depth and each array's
// first element) a value of another JSON type, null, nothing at all, and one
// too large to carry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct Mutation {
  std::string where;  // a JSON pointer; "" is the whole message
  std::string how;    // "wrong type", "null", "missing" or "huge"
  std::string text;   // the whole message with the change
};

namespace mutation_detail {

using nlohmann::json;

inline void places(const json& v, const json::json_pointer& at,
                   std::vector<json::json_pointer>& out) {
  out.push_back(at);
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) places(member, at / key, out);
  } else if (v.is_array() && !v.empty()) {
    places(v.front(), at / 0, out);
  }
}

inline std::string wrong_type(const json& v) {
  if (v.is_string()) return "7";
  if (v.is_number()) return "\"7\"";
  if (v.is_boolean()) return "\"true\"";
  if (v.is_object()) return "[1]";
  if (v.is_array()) return "{\"0\":1}";
  return "7";
}

// Large enough that no field of a message may carry it, small enough that
// the message still fits in one WebSocket frame the agent reads.
inline std::string huge(const json& v) {
  if (v.is_number()) return "-184467440737095516160000000000";
  if (v.is_object()) {
    std::string out = "{";
    for (int i = 0; i < 20000; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (int i = 0; i < 100000; ++i) out += i ? ",0" : "0";
    return out + "]";
  }
  return "\"" + std::string(256 * 1024, 'x') + "\"";
}

// `good` with the value at `at` replaced by raw JSON text.
inline std::string replaced(json good, const json::json_pointer& at, const std::string& raw) {
  static const std::string mark = "@@tarnwick-mutation@@";
  if (at.empty()) return raw;
  good[at] = mark;
  std::string text = good.dump();
  text.replace(text.find("\"" + mark + "\""), mark.size() + 2, raw);
  return text;
}

inline std::string removed(json good, const json::json_pointer& at) {
  if (at.empty()) return "{}";
  json& parent = good[at.parent_pointer()];
  if (parent.is_object()) {
    parent.erase(at.back());
  } else {
    parent.erase(parent.begin());
  }
  return good.dump();
}

}  // namespace mutation_detail

inline std::vector<Mutation> Mutations(const nlohmann::json& good) {
  using namespace mutation_detail;
  std::vector<json::json_pointer> at;
  places(good, json::json_pointer(), at);
  std::vector<Mutation> out;
  for (const auto& p : at) {
    const json& v = good[p];
    const std::string where = p.to_string();
    out.push_back({where, "wrong type", replaced(good, p, wrong_type(v))});
    if (!v.is_null()) out.push_back({where, "null", replaced(good, p, "null")});
    out.push_back({where, "missing", removed(good, p)});
    out.push_back({where, "huge", replaced(good, p, huge(v))});
  }
  return out;
}

}  // namespace tarnwick::testing
