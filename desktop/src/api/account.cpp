#include "desktop/src/api/account.hpp"

namespace tarnwick::desktop::api {

namespace {

ApiRequest post(const Service& service, std::string_view path, Json body) {
  return ApiRequest{"POST", service.url(path), std::move(body), std::nullopt};
}

std::expected<SessionReply, Failure> open_session(const base::Context& ctx, const Service& service,
                                                  const ApiRequest& request) {
  auto reply = api_send(ctx, service, request, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) return std::unexpected(api_error_body(*reply));
  auto decoded = session_reply_decode(*reply);
  if (!decoded) return std::unexpected(Failure::of("bad_answer"));
  return std::move(*decoded);
}

// Success for any 2xx, whatever its body.
std::expected<void, Failure> done_unread(const std::expected<Reply, Failure>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) return std::unexpected(api_error_body(*reply));
  return {};
}

}  // namespace

std::expected<Account, Failure> me_read(const base::Context& ctx, const Service& service,
                                        std::string_view token) {
  auto me = api_send_decode<MeReply>(ctx, service, ApiRequest{"GET", service.url("/me")}, token,
                                     BodyForm::direct);
  if (!me) return std::unexpected(std::move(me.error()));
  return std::move(me->account);
}

std::expected<SessionReply, Failure> session_create(const base::Context& ctx,
                                                    const Service& service, std::string_view email,
                                                    std::string_view password,
                                                    std::string_view label) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["label"] = label;
  return open_session(ctx, service, post(service, "/sessions", std::move(body)));
}

std::expected<SessionReply, Failure> account_create(const base::Context& ctx,
                                                    const Service& service, std::string_view email,
                                                    std::string_view password,
                                                    std::string_view display_name) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  if (!display_name.empty()) body["display_name"] = display_name;
  return open_session(ctx, service, post(service, "/accounts", std::move(body)));
}

std::optional<SessionReply> session_reply_decode(const Reply& reply) {
  if (!reply.body_whole) return std::nullopt;
  auto read = record::read<SessionReply>(reply.body);
  // A token that could never be sent back as it came is no session.
  if (!read || !bearer_safe(read->session_token)) return std::nullopt;
  return std::move(*read);
}

std::expected<void, Failure> password_reset_request(const base::Context& ctx,
                                                    const Service& service,
                                                    std::string_view email) {
  Json body = Json::object();
  body["email"] = email;
  ApiRequest request = post(service, "/accounts/password_reset", std::move(body));
  request.unread_2xx = true;
  return done_unread(api_send(ctx, service, request, std::nullopt));
}

std::expected<void, Failure> session_delete(const base::Context& ctx, const Service& service,
                                            std::string_view token) {
  ApiRequest request{"DELETE", service.url("/sessions/current")};
  request.unread_2xx = true;
  return done_unread(api_send(ctx, service, request, token));
}

}  // namespace tarnwick::desktop::api
