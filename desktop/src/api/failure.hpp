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
  // Tells the page what a code shared by unrelated checks is about here:
  // "question" when a question to a model cannot be sent as it stands.
  std::optional<std::string> kind{};

  static Failure of(std::string code, std::uint16_t status = 0) {
    return Failure{std::move(code), status, std::nullopt};
  }
  static Failure question(std::string code) {
    return Failure{std::move(code), 0, std::nullopt, "question"};
  }
  // {"code", "status", "retry_ms"} with retry_ms null when absent, then
  // "kind" when there is one.
  Json to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["status"] = status;
    out["retry_ms"] = retry_ms ? Json(*retry_ms) : Json();
    if (kind) out["kind"] = *kind;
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
