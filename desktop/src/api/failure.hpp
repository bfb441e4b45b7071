// The error value of every desktop command: a short snake_case code, the HTTP
// status of the service's reply (0 when none) and the service's retry hint.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::desktop::api {

// What commands hand to the page: objects keep the order in which their keys
// were written, so records come out in their field order.
using Json = nlohmann::ordered_json;

struct Failure {
  std::string code;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_ms;

  static Failure of(std::string code, std::uint16_t status = 0) {
    return Failure{std::move(code), status, std::nullopt};
  }
  // {"code", "status", "retry_ms"} with retry_ms null when absent.
  Json to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["status"] = status;
    out["retry_ms"] = retry_ms ? Json(*retry_ms) : Json();
    return out;
  }
  bool operator==(const Failure&) const = default;
};

// What a command answers: its JSON result or a Failure.
using CommandResult = std::expected<Json, Failure>;

inline std::unexpected<Failure> failure(std::string code, std::uint16_t status = 0) {
  return std::unexpected<Failure>(Failure::of(std::move(code), status));
}

}  // namespace tarnwick::desktop::api
