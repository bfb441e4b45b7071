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

// One machine of a quorl; an empty object is one.
struct QuorlMachine {
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<bool> ready;
  std::optional<std::string> not_ready;
  std::optional<std::string> device_id;
  std::optional<std::string> lease_id;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("QuorlMachine", r::optional("kind", &QuorlMachine::kind),
                    r::optional("name", &QuorlMachine::name),
                    r::optional("ready", &QuorlMachine::ready),
                    r::optional("not_ready", &QuorlMachine::not_ready),
                    r::optional("device_id", &QuorlMachine::device_id),
                    r::optional("lease_id", &QuorlMachine::lease_id))
        .optional_tail();
  }
};

// One of the owner's quorls with its machines, in the service's order.
struct QuorlDetail {
  std::string id;
  std::string name;
  std::optional<bool> is_public;
  std::vector<QuorlMachine> machines;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("QuorlDetail", r::required("id", &QuorlDetail::id),
                    r::required("name", &QuorlDetail::name),
                    r::optional("public", &QuorlDetail::is_public),
                    r::defaulted("machines", &QuorlDetail::machines))
        .optional_tail();
  }
};

// GET /quorls/{q}
struct QuorlDetailReply {
  QuorlDetail quorl;

  static constexpr auto fields() {
    return record::table("Reply", record::required("quorl", &QuorlDetailReply::quorl));
  }
};

// One device of the account, a computer or a phone.
struct Device {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> approval;
  bool online = false;
  std::optional<std::string> state;
  std::optional<std::string> last_seen_at;  // passed on as the service wrote it

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Device", r::required("id", &Device::id), r::optional("kind", &Device::kind),
                    r::optional("name", &Device::name), r::optional("platform", &Device::platform),
                    r::optional("approval", &Device::approval),
                    r::defaulted("online", &Device::online), r::optional("state", &Device::state),
                    r::optional("last_seen_at", &Device::last_seen_at))
        .optional_tail();
  }
};

// GET /devices
struct DevicesReply {
  std::vector<Device> devices;

  static constexpr auto fields() {
    return record::table("Reply", record::required("devices", &DevicesReply::devices));
  }
};

// One one-time enrolment code.
struct Code {
  std::string code;
  std::optional<std::string> expires_at;

  static constexpr auto fields() {
    return record::table("Code", record::required("code", &Code::code),
                         record::optional("expires_at", &Code::expires_at))
        .optional_tail();
  }
};

// POST /enrollment_codes
struct CodesReply {
  std::vector<Code> codes;

  static constexpr auto fields() {
    return record::table("Reply", record::required("codes", &CodesReply::codes));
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
