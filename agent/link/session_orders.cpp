// The session's orders: interactive sessions and volume deletions, which run
// beside the link and outlive the session, and model installs and removals.
#include <fmt/format.h>

#include "agent/link/detail/session.hpp"
#include "base/text.hpp"

namespace tarnwick::link {

using base::Context;
using base::async::Task;

Task<Session::End> Session::on_access(const std::string& raw) {
  std::string id, envelope;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"session_id", K::Text, &id}, {"envelope", K::Raw, &envelope}}) ||
      !id_ok(id)) {
    co_return std::nullopt;
  }
  if (!ports_.Access) {
    log("a session was ordered, but this agent gives none");
    co_return std::nullopt;
  }
  constexpr int kLimit = 8;
  const bool started = client_.StartSide(
      Client::Side::Sessions, kLimit, [access = ports_.Access, id, envelope](const Context& life) {
        access->Open(life, id, envelope);
      });
  if (!started)
    log(fmt::format("a session was ordered while {} are open: it was not started", kLimit));
  co_return std::nullopt;
}

Task<Session::End> Session::on_access_end(const std::string& raw) {
  std::string id;
  if (!payload::Read(raw, {{"session_id", payload::Field::Kind::Text, &id}}) || id.empty())
    co_return std::nullopt;
  if (ports_.Access) co_await call([this, &id] { ports_.Access->End(id); });
  co_return std::nullopt;
}

Task<Session::End> Session::on_volume_delete(const std::string& raw) {
  std::string id, envelope;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"volume_id", K::Text, &id}, {"envelope", K::Raw, &envelope}}) ||
      !id_ok(id) || !ports_.Volumes) {
    co_return std::nullopt;
  }
  client_.StartSide(Client::Side::Deleting, 4,
                    [volumes = ports_.Volumes, id, envelope](const Context& life) {
                      volumes->Delete(life, id, envelope);
                    });
  co_return std::nullopt;
}

Task<Session::End> Session::on_model_install(const std::string& raw) {
  const std::string kind = "install";
  co_return co_await model_order(kind, raw);
}

Task<Session::End> Session::on_model_remove(const std::string& raw) {
  const std::string kind = "remove";
  co_return co_await model_order(kind, raw);
}

Task<Session::End> Session::model_order(const std::string& kind, const std::string& raw) {
  std::string id, order;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &id}, {"order", K::Raw, &order}}) || !id_ok(id)) {
    co_return std::nullopt;
  }
  std::optional<std::string> error;
  if (!ports_.Models) {
    error = "no_runtime";
  } else {
    auto done = co_await call([this, &kind, &order] { return ports_.Models->Order(kind, order); });
    if (!done) error = done.error().message();
  }
  std::string text = payload::ModelResult(id, error);
  // Only the error can be long (the id is at most 64 bytes): it is cut.
  if (!fits("model_result", text) && error)
    text = payload::ModelResult(id, base::cut(*error, kTextCut));
  co_return co_await push("model_result", std::move(text));
}

}  // namespace tarnwick::link
