// Account deletion: whether the account can go now and what it would give
// up, and the deletion itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

// Subcredits a deletion gives up, as the service wrote them.
struct Forfeits {
  std::int64_t purchased = 0;
  std::int64_t promotional = 0;

  static constexpr auto fields() {
    return record::table("Forfeits", record::defaulted("purchased", &Forfeits::purchased),
                         record::defaulted("promotional", &Forfeits::promotional));
  }
  bool operator==(const Forfeits&) const = default;
};

// GET /me/deletion, unwrapped.
struct Deletion {
  bool can_delete = false;
  std::vector<std::string> reasons;
  std::optional<std::string> detail;
  Forfeits forfeits;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Deletion", r::required("can_delete", &Deletion::can_delete),
                    r::defaulted("reasons", &Deletion::reasons),
                    r::optional("detail", &Deletion::detail),
                    r::defaulted("forfeits", &Deletion::forfeits))
        .optional_tail();
  }
  bool operator==(const Deletion&) const = default;
};

std::expected<Deletion, Failure> deletion_read(const base::Context& ctx, const Service& service,
                                               std::string_view token);

// DELETE /me {"confirm":"delete"}; any JSON 2xx body (empty included) counts
// as done.
std::expected<void, Failure> account_delete_request(const base::Context& ctx,
                                                    const Service& service, std::string_view token);

}  // namespace tarnwick::desktop::api
