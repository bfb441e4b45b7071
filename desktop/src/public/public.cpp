#include "desktop/src/public/public.hpp"

#include "base/text.hpp"
#include "desktop/src/agent/signed_in.hpp"

namespace tarnwick::desktop::public_ {

namespace {

constexpr std::size_t kSearchCharacters = 80;

// The first membership of `device_id`, by bytes; the others are dropped.
std::optional<api::Membership> take_entry_by_key(std::vector<api::Membership>&& list,
                                                 std::string_view device_id) {
  for (auto& m : list) {
    if (m.device_id == device_id) return std::move(m);
  }
  return std::nullopt;
}

api::Json public_view_write(const std::optional<api::Membership>& m) {
  return m ? record::write(*m) : api::Json();
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string search_text(std::string_view q) {
  const std::string_view trimmed = base::trim_space(q);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kSearchCharacters && pos < trimmed.size(); ++n) {
    pos += base::decode_rune(trimmed, pos).size;
  }
  return std::string(trimmed.substr(0, pos));
}

api::CommandResult public_view(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent) {
  auto who = agent::signed_in_device(ctx, session, agent);
  if (!who) return std::unexpected(std::move(who.error()));
  const auto& [token, device_id] = *who;
  const api::Service& service = session.service();
  auto members = api::api_send_decode<api::Memberships>(
      ctx, service, {"GET", service.url("/quorl_memberships")}, token);
  if (!members) return std::unexpected(std::move(members.error()));
  auto member_of = take_entry_by_key(std::move(members->memberships), device_id);
  auto devices = api::api_send_decode<api::ActiveDevices>(ctx, service,
                                                          {"GET", service.url("/devices")}, token);
  if (!devices) return std::unexpected(std::move(devices.error()));
  api::Json activity;
  for (const auto& d : devices->devices) {
    if (d.id != device_id) continue;
    activity = record::write(d.activity.value_or(api::Activity{}));
    break;
  }
  api::Json out = api::Json::object();
  out["member_of"] = public_view_write(member_of);
  out["activity"] = std::move(activity);
  return out;
}

api::CommandResult public_member(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view quorl_id,
                                 bool attach) {
  auto who = agent::signed_in_device(ctx, session, agent);
  if (!who) return std::unexpected(std::move(who.error()));
  const auto& [token, device_id] = *who;
  if (!api::id_check(quorl_id) || !api::id_check(device_id)) return api::failure("bad_answer");
  const api::Service& service = session.service();
  api::ApiRequest req{
      attach ? "PUT" : "DELETE",
      service.url("/public_quorls/" + std::string(quorl_id) + "/members/" + device_id)};
  if (attach) req.body = api::Json{{"terms", "free"}};
  auto members = api::api_send_decode<api::Memberships>(ctx, service, req, token);
  if (!members) return std::unexpected(std::move(members.error()));
  return public_view_write(take_entry_by_key(std::move(members->memberships), device_id));
}

api::CommandResult public_quorls(const base::Context& ctx, const session::Session& session,
                                 std::string_view q) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  const api::Service& service = session.service();
  const std::string url = service.url("/public_quorls?q=" + form_encode(search_text(q)));
  auto found = api::api_send_decode<api::PublicQuorlsReply>(ctx, service, {"GET", url}, *token);
  if (!found) return std::unexpected(std::move(found.error()));
  return record::write(found->quorls);
}

api::CommandResult public_chat(const base::Context& ctx, const session::Session& session,
                               std::string_view quorl_id) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  if (!api::id_check(quorl_id)) return api::failure("bad_answer");
  const api::Service& service = session.service();
  auto offer = api::api_send_decode<api::PublicChat>(
      ctx, service, {"GET", service.url("/public_quorls/" + std::string(quorl_id) + "/models")},
      *token);
  if (!offer) return std::unexpected(std::move(offer.error()));
  return record::write(*offer);
}

}  // namespace tarnwick::desktop::public_
