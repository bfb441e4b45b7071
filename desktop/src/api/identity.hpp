// The identity check: where the owner stands, and withdrawing a request that
// still waits for review. The service's words are passed on unread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct IdentityCheck {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> method;
  std::optional<std::string> reason;
  std::optional<std::string> submitted_at;  // as the service wrote it

  static constexpr auto fields() {
    namespace r = record;
    return r::table("IdentityCheck", r::required("id", &IdentityCheck::id),
                    r::optional("status", &IdentityCheck::status),
                    r::optional("method", &IdentityCheck::method),
                    r::optional("reason", &IdentityCheck::reason),
                    r::optional("submitted_at", &IdentityCheck::submitted_at))
        .optional_tail();
  }
  bool operator==(const IdentityCheck&) const = default;
};

struct Identity {
  bool required = false;
  std::optional<std::string> method;
  bool verified = false;
  std::optional<IdentityCheck> check;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Identity", r::defaulted("required", &Identity::required),
                    r::optional("method", &Identity::method),
                    r::defaulted("verified", &Identity::verified),
                    r::optional("check", &Identity::check))
        .optional_tail();
  }
  bool operator==(const Identity&) const = default;
};

// GET /me/identity
struct IdentityReply {
  Identity identity;

  static constexpr auto fields() {
    return record::table("IdentityReply", record::required("identity", &IdentityReply::identity));
  }
};

std::expected<Identity, Failure> identity_read(const base::Context& ctx, const Service& service,
                                               std::string_view token);

// DELETE /me/identity/{check_id}; `check_id` goes into the path unchanged, so
// the caller lets through only characters that need no escaping. Any JSON
// 2xx body (empty included) counts as done.
std::expected<void, Failure> identity_cancel_request(const base::Context& ctx,
                                                     const Service& service, std::string_view token,
                                                     std::string_view check_id);

}  // namespace tarnwick::desktop::api
