// The wallet page.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/wallet/wallet.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;
api::CommandResult wallet_view(const base::Context& ctx, session::Session& s, const shell::Args&) {
  return wallet::wallet_view(ctx, s);
}

api::CommandResult wallet_convert(const base::Context& ctx, session::Session& s,
                                  const shell::Args& a) {
  return wallet::wallet_convert(ctx, s, a.whole("amount"), a.text("key"));
}

}  // namespace

std::vector<CommandEntry> wallet_rows() {
  return {
      {"wallet_view", Run::task, nullptr, &on_session<wallet_view>},
      {"wallet_convert",
       Run::task,
       nullptr,
       &on_session<wallet_convert>,
       {{"amount", A::whole}, {"key", A::text}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
