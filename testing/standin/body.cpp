#include "testing/standin/body.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarnwick::testing::standin {

using nlohmann::json;

json parse_object(const std::string& body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : json();
}

std::string required_text(const json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    *problem = fmt::format("{} is missing", key);
  } else if (!it->is_string()) {
    *problem = fmt::format("{} is not text", key);
  } else if (it->get_ref<const std::string&>().empty()) {
    *problem = fmt::format("{} is empty", key);
  } else {
    return it->get<std::string>();
  }
  return {};
}

std::optional<std::string> present_text(const json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    *problem = fmt::format("{} is missing or not text", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string optional_text(const json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) {
    *problem = fmt::format("{} is not text", key);
    return {};
  }
  return it->get<std::string>();
}

std::uint64_t optional_count(const json& body, const char* key, std::uint64_t fallback,
                             std::uint64_t max, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    *problem = fmt::format("{} is not a whole number from 0 to {}", key, max);
    return fallback;
  }
  return it->get<std::uint64_t>();
}

bool optional_flag(const json& body, const char* key, bool fallback, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) {
    *problem = fmt::format("{} is not true or false", key);
    return fallback;
  }
  return it->get<bool>();
}

std::string optional_json(const json& body, const char* key, std::string fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick::testing::standin
