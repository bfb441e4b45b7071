// Readers of the JSON bodies that the stand-in's routes take. Each reader that
// can fail sets `*problem` to a short sentence for the 422 reply and leaves it
// alone on success, so a route can chain readers while the problem is empty.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tarnwick::testing::standin {

// The body as a JSON object; null when it is not one.
nlohmann::json parse_object(const std::string& body);

// A required, non-empty text field; "" with `problem` set otherwise.
std::string required_text(const nlohmann::json& body, const char* key, std::string* problem);

// A text field that must be there, empty or not; nullopt with `problem` set
// when it is absent, null or not text.
std::optional<std::string> present_text(const nlohmann::json& body, const char* key,
                                        std::string* problem);

// An optional text field: absent or null gives "".
std::string optional_text(const nlohmann::json& body, const char* key, std::string* problem);

// A whole number in [0, max]; `fallback` when absent or null.
std::uint64_t optional_count(const nlohmann::json& body, const char* key, std::uint64_t fallback,
                             std::uint64_t max, std::string* problem);

// An optional flag: absent or null gives `fallback`.
bool optional_flag(const nlohmann::json& body, const char* key, bool fallback,
                   std::string* problem);

// Any JSON value, as compact text; `fallback` when absent.
std::string optional_json(const nlohmann::json& body, const char* key, std::string fallback);

}  // namespace tarnwick::testing::standin
