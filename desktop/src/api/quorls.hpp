// The quorl and device endpoints: the account's quorls, a new quorl, putting
// a device into a quorl and taking a device off the account; and the record
// of a quorl, which the settings file and the page reuse.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct Quorl {
  std::string id;
  std::string name;
  bool operator==(const Quorl&) const = default;

  static constexpr auto fields() {
    return record::table("Quorl", record::required("id", &Quorl::id),
                         record::required("name", &Quorl::name));
  }
};

// GET /quorls
struct QuorlsReply {
  std::vector<Quorl> quorls;

  static constexpr auto fields() {
    return record::table("Reply", record::required("quorls", &QuorlsReply::quorls));
  }
};

// POST /quorls
struct QuorlReply {
  Quorl quorl;

  static constexpr auto fields() {
    return record::table("Reply", record::required("quorl", &QuorlReply::quorl));
  }
};

// The account's quorls in the service's order.
std::expected<std::vector<Quorl>, Failure> list_quorls(const base::Context& ctx,
                                                       const Service& service,
                                                       std::string_view token);

// A new quorl with `name` sent as given: {"name": name}.
std::expected<Quorl, Failure> create_quorl(const base::Context& ctx, const Service& service,
                                           std::string_view token, std::string_view name);

// PUT /quorls/{q}/devices/{d}; ids failing id_check are "bad_answer" and
// nothing is sent. Any JSON body of a 2xx counts.
std::expected<void, Failure> put_quorl_device(const base::Context& ctx, const Service& service,
                                              std::string_view token, std::string_view quorl_id,
                                              std::string_view device_id);

// DELETE /devices/{d}; a 2xx (its body unread) or 404 counts as done.
std::expected<void, Failure> delete_device(const base::Context& ctx, const Service& service,
                                           std::string_view token, std::string_view device_id);

// 0 for "id", 1 for "name", none for a key the record skips.
std::optional<std::size_t> quorl_field_index(std::string_view key);

// The settings file's "quorl" value: null is none, else a Quorl.
base::Result<std::optional<Quorl>> settings_quorl_decode(std::string_view text);

// {"id", "name"}.
Json quorl_write(const Quorl& quorl);
// Adds "quorl" to an object being written: null or quorl_write's object.
void quorl_field_write(Json& object, const std::optional<Quorl>& quorl);

}  // namespace tarnwick::desktop::api
