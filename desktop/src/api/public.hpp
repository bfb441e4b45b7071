// The records behind the public-quorl screens: a public quorl, a computer's
// membership of one, what a computer runs now (as the device list gives it),
// and a public quorl's chat offer. The desktop passes them on unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct PublicQuorl {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool paid = false;
  std::optional<std::uint32_t> computers;
  std::optional<std::uint32_t> phones;
  std::optional<bool> open_chat;
  std::optional<std::uint64_t> chat_price;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("PublicQuorl", r::required("id", &PublicQuorl::id),
                    r::required("name", &PublicQuorl::name),
                    r::optional("description", &PublicQuorl::description),
                    r::defaulted("paid", &PublicQuorl::paid),
                    r::optional("computers", &PublicQuorl::computers),
                    r::optional("phones", &PublicQuorl::phones),
                    r::optional("open_chat", &PublicQuorl::open_chat),
                    r::optional("chat_price", &PublicQuorl::chat_price))
        .optional_tail();
  }
};

struct Membership {
  std::string device_id;
  PublicQuorl quorl;
  std::optional<std::string> joined_at;
  std::optional<std::string> state;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Membership", r::required("device_id", &Membership::device_id),
                    r::required("quorl", &Membership::quorl),
                    r::optional("joined_at", &Membership::joined_at),
                    r::optional("state", &Membership::state))
        .optional_tail();
  }
};

// GET /quorl_memberships, and the reply of both member requests.
struct Memberships {
  std::vector<Membership> memberships;

  static constexpr auto fields() {
    return record::table("Memberships", record::required("memberships", &Memberships::memberships));
  }
};

struct InUse {
  std::string for_;  // "for"
  std::optional<std::string> quorl;
  std::optional<std::string> since;
  std::optional<std::string> until;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("InUse", r::required("for", &InUse::for_), r::optional("quorl", &InUse::quorl),
                    r::optional("since", &InUse::since), r::optional("until", &InUse::until))
        .optional_tail();
  }
};

struct RunningJob {
  std::optional<std::string> purpose;
  std::optional<std::string> state;
  std::optional<std::string> started_at;
  std::optional<std::string> entry;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("RunningJob", r::optional("purpose", &RunningJob::purpose),
                    r::optional("state", &RunningJob::state),
                    r::optional("started_at", &RunningJob::started_at),
                    r::optional("entry", &RunningJob::entry))
        .optional_tail();
  }
};

struct SharedTask {
  std::optional<std::string> workload;
  std::optional<std::string> since;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("SharedTask", r::optional("workload", &SharedTask::workload),
                    r::optional("since", &SharedTask::since))
        .optional_tail();
  }
};

struct Activity {
  std::optional<InUse> use;
  std::vector<RunningJob> jobs;
  std::uint32_t sessions = 0;
  std::optional<SharedTask> task;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Activity", r::optional("use", &Activity::use),
                    r::defaulted("jobs", &Activity::jobs),
                    r::defaulted("sessions", &Activity::sessions),
                    r::optional("task", &Activity::task))
        .optional_tail();
  }
};

// One entry of GET /devices as the public view reads it.
struct ActiveDevice {
  std::string id;
  std::optional<Activity> activity;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Device", r::required("id", &ActiveDevice::id),
                    r::optional("activity", &ActiveDevice::activity))
        .optional_tail();
  }
};

struct ActiveDevices {
  std::vector<ActiveDevice> devices;

  static constexpr auto fields() {
    return record::table("Reply", record::required("devices", &ActiveDevices::devices));
  }
};

// GET /public_quorls?q=
struct PublicQuorlsReply {
  std::vector<PublicQuorl> quorls;

  static constexpr auto fields() {
    return record::table("Reply", record::required("quorls", &PublicQuorlsReply::quorls));
  }
};

struct ChatModel {
  std::string name;

  static constexpr auto fields() {
    return record::table("ChatModel", record::required("name", &ChatModel::name));
  }
};

struct Allowance {
  std::optional<std::uint32_t> daily_limit;
  std::uint32_t used_today = 0;
  std::uint64_t price = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Allowance", r::optional("daily_limit", &Allowance::daily_limit),
                    r::defaulted("used_today", &Allowance::used_today),
                    r::defaulted("price", &Allowance::price))
        .optional_tail();
  }
};

// GET /public_quorls/{id}/models
struct PublicChat {
  std::vector<ChatModel> models;
  Allowance allowance;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("PublicChat", r::required("models", &PublicChat::models),
                    r::defaulted("allowance", &PublicChat::allowance));
  }
};

}  // namespace tarnwick::desktop::api
