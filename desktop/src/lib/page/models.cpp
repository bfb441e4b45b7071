// The models page: the models, ordering one, this computer's measurements and
// asking a model.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/models/models.hpp"
#include "desktop/src/public/public.hpp"
#include "desktop/src/specs/specs.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;

api::CommandResult models_view(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return models::models(ctx, *c.session, *c.agent, c.settings->path);
}

api::CommandResult order_model(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return models::order_model(ctx, *c.session, *c.agent, c.settings->path, a.text("model"),
                             a.boolean("install"));
}

api::CommandResult specs(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return specs::specs(ctx, *c.session, *c.agent);
}

api::CommandResult retest(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return specs::retest(ctx, *c.session, *c.agent);
}

api::CommandResult test_computer(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return specs::test_computer(ctx, *c.agent);
}

// The stop of `stop_asking`, as the ask listens for it.
api::StopListen stop_listen(Asking& asking) {
  return [&asking](std::function<void()> on_stop) -> std::function<void()> {
    const Asking::Id id = asking.listen(std::move(on_stop));
    return [&asking, id] { asking.forget(id); };
  };
}

base::async::Task<void> ask(shell::Call call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto asking = p.state<Asking>("asking");
  const auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const auto messages =
      record_arg<std::vector<api::Message>>(call, "messages", "Message", args.any("messages"));
  if (!messages) co_return;
  std::optional<api::Guest> guest;
  if (const auto& given = args.maybe("guest")) {
    guest = record_arg<api::Guest>(call, "guest", "Guest", *given);
    if (!guest) co_return;
  }
  const shell::Channel pieces = args.channel("pieces");
  const auto listen = stop_listen(*asking);
  const auto send = [&pieces](const std::string& piece) {
    (void)pieces.send(shell::PageJson(piece));
  };
  const auto run = [&](const base::Context& ctx) {
    return public_::ask(ctx, *s, settings->path, args.text("model"), *messages, guest, listen,
                        send);
  };
  co_await answer_on_pool(call, run);
}

}  // namespace

std::vector<CommandEntry> models_rows() {
  return {
      {"models", Run::task, nullptr, &on_service<models_view>},
      {"order_model",
       Run::task,
       nullptr,
       &on_service<order_model>,
       {{"model", A::text}, {"install", A::boolean}}},
      {"specs", Run::task, nullptr, &on_service<specs>},
      {"retest", Run::task, nullptr, &on_service<retest>},
      {"test_computer", Run::task, nullptr, &on_service<test_computer, false>},
      {"ask",
       Run::task,
       nullptr,
       &ask,
       {{"model", A::text}, {"messages", A::any}, {"pieces", A::channel}, {"guest", A::maybe}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
