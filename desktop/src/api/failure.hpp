// The error value of every desktop command: a short snake_case code, the HTTP
// status of the service's reply (0 when none) and the service's retry hint.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::desktop::api {

struct Failure {
  std::string code;
  std::uint16_t status = 0;
  std::optional<std::int64_t> retry_ms;

  static Failure of(std::string code, std::uint16_t status = 0) {
    return Failure{std::move(code), status, std::nullopt};
  }
  // {"code", "status", "retry_ms"} with retry_ms null when absent.
  nlohmann::json to_json() const {
    return nlohmann::json{{"code", code},
                          {"status", status},
                          {"retry_ms", retry_ms ? nlohmann::json(*retry_ms) : nlohmann::json()}};
  }
  bool operator==(const Failure&) const = default;
};

// What a command answers: its JSON result or a Failure.
using CommandResult = std::expected<nlohmann::json, Failure>;

inline std::unexpected<Failure> failure(std::string code, std::uint16_t status = 0) {
  return std::unexpected<Failure>(Failure::of(std::move(code), status));
}

}  // namespace tarnwick::desktop::api
