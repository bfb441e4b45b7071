#include "testing/standin/standin.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "base/files.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/channel.hpp"
#include "testing/standin/deletion.hpp"
#include "testing/standin/enrollment.hpp"
#include "testing/standin/hooks.hpp"
#include "testing/standin/hosting.hpp"
#include "testing/standin/identity.hpp"
#include "testing/standin/jobs.hpp"
#include "testing/standin/public.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/standin/relay.hpp"
#include "testing/standin/reports.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/server.hpp"
#include "testing/standin/state.hpp"
#include "testing/standin/storage.hpp"
#include "testing/standin/upgrade.hpp"
#include "testing/standin/wallet.hpp"

namespace tarnwick::testing::standin {

base::Result<TlsOptions> TlsOptions::from_files(const std::string& certificate_file,
                                                const std::string& key_file) {
  auto certificate = base::read_file(certificate_file);
  if (!certificate) return base::fail(certificate.error());
  auto key = base::read_file(key_file);
  if (!key) return base::fail(key.error());
  return TlsOptions{std::move(*certificate), std::move(*key)};
}

struct Standin::Impl {
  Options options;
  State state;
  Accounts accounts;  // before the server, whose routes use it
  Wallets wallets;
  Identities identities;
  Quorls quorls{state, accounts,
                [this](std::string_view id) { return channels.connected(id); },
                [this](std::string_view id) { (void)channels.drop(id); }};
  Publics publics{accounts, quorls};

  Storage storage;  // where the job routes' links point
  // Outlive the server, whose connections use them.
  Channels channels;
  Hosting hosting{state, accounts, quorls, channels};
  Relay relay{state};
  Server server;

  explicit Impl(Options o)
      : options(std::move(o)),
        state(options.now),
        channels(Channels::Config{
            .device_for_token =
                [this](std::string_view token) { return state.device_for_token(token); },
            .manifest_key = state.keys().public_hex(),
            .heartbeat_sec = options.heartbeat_sec}),
        server(routes()) {
    server.add_upgrade(std::string(kDeviceSocketPath), channels.handler());
    server.add_upgrade("/device/relay", relay.handler());
  }

  ~Impl() {
    channels.halt();
    server.stop();
  }

  // Every route of the stand-in.
  Router routes() {
    Router r;
    add_account_routes(r, accounts);
    add_wallet_routes(r, accounts, wallets);
    add_identity_routes(r, accounts, identities);
    add_deletion_routes(r, accounts, wallets, identities);
    add_report_routes(r);
    add_enrollment_routes(r, state);
    add_quorl_routes(r, quorls);
    add_hook_routes(r, state, channels, server);
    add_job_routes(r, state, storage);
    relay.add_routes(r);
    add_public_routes(r, publics);
    add_hosting_routes(r, hosting);
    return r;
  }
};

Standin::Standin(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Standin::~Standin() = default;

Accounts& Standin::accounts() { return impl_->accounts; }
Wallets& Standin::wallets() { return impl_->wallets; }
Identities& Standin::identities() { return impl_->identities; }

Quorls& Standin::quorls() { return impl_->quorls; }
Storage& Standin::storage() { return impl_->storage; }
Relay& Standin::relay() { return impl_->relay; }
Publics& Standin::publics() { return impl_->publics; }
Hosting& Standin::hosting() { return impl_->hosting; }

base::Status Standin::start(std::uint16_t port) {
  if (impl_->options.tls) {
    auto tls =
        impl_->server.use_tls(impl_->options.tls->certificate_pem, impl_->options.tls->key_pem);
    if (!tls) return tls;
  }
  impl_->channels.resume();
  if (auto up = impl_->storage.start(); !up) return up;
  return impl_->server.start(port);
}

void Standin::stop() {
  impl_->channels.halt();
  impl_->server.stop();
  impl_->storage.stop();
  impl_->channels.forget_connections();
}

std::uint16_t Standin::port() const { return impl_->server.port(); }

std::string Standin::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->server.tls() ? "https" : "http", port());
}

std::string Standin::issue_code() { return impl_->state.issue_code(); }

bool Standin::code_used(std::string_view code) const { return impl_->state.code_used(code); }

std::vector<Device> Standin::devices() const {
  std::vector<Device> list = impl_->state.devices();
  for (auto& d : list) d.connected = impl_->channels.connected(d.id);
  return list;
}

std::string Standin::manifest_key() const { return impl_->state.keys().public_hex(); }

std::string Standin::sign(std::string_view message) const {
  return impl_->state.keys().sign(message);
}

std::vector<LoggedRequest> Standin::requests() const { return impl_->server.requests(); }

void Standin::clear_requests() { impl_->server.clear_requests(); }

void Standin::script(std::string method, std::string path, Scripted reply) {
  if (!impl_->server.script(std::move(method), std::move(path), std::move(reply))) {
    throw std::invalid_argument("paths under /standin/ cannot be scripted");
  }
}

void Standin::clear_scripts() { impl_->server.clear_scripts(); }

base::Status Standin::push(std::string_view device_id, std::string_view event,
                           std::string_view payload, std::string_view topic) {
  return impl_->channels.push(device_id, event, payload, topic);
}

base::Status Standin::send_raw(std::string_view device_id, std::string text, bool binary) {
  return impl_->channels.send_raw(device_id, std::move(text), binary);
}

base::Status Standin::drop(std::string_view device_id) { return impl_->channels.drop(device_id); }

base::Status Standin::close(std::string_view device_id, std::uint16_t code,
                            std::string_view reason) {
  return impl_->channels.close(device_id, code, reason);
}

base::Status Standin::script_reply(ReplyScript script) {
  return impl_->channels.script_reply(std::move(script));
}

void Standin::clear_reply_scripts() { impl_->channels.clear_reply_scripts(); }

ChannelState Standin::channel(std::string_view device_id) const {
  return impl_->channels.state(device_id);
}

bool Standin::wait_channel(std::string_view device_id,
                           const std::function<bool(const ChannelState&)>& until,
                           std::chrono::milliseconds timeout) const {
  return impl_->channels.wait(device_id, until, timeout);
}

bool Standin::wait_joined(std::string_view device_id, std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [](const ChannelState& s) { return s.joined; }, timeout);
}

bool Standin::wait_left(std::string_view device_id, std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [](const ChannelState& s) { return !s.joined; }, timeout);
}

bool Standin::wait_connections(std::string_view device_id, std::uint64_t count,
                               std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [count](const ChannelState& s) { return s.connections >= count; }, timeout);
}

bool Standin::wait_frames(std::string_view device_id, std::size_t count,
                          std::chrono::milliseconds timeout) const {
  return wait_channel(
      device_id, [count](const ChannelState& s) { return s.frames.size() >= count; }, timeout);
}

std::optional<ChannelFrame> Standin::wait_event(std::string_view device_id, std::string_view event,
                                                std::chrono::milliseconds timeout, std::size_t from,
                                                std::string_view topic) const {
  std::optional<ChannelFrame> found;
  wait_channel(
      device_id,
      [&](const ChannelState& s) {
        const ChannelFrame* f = find_event(s, event, from, topic);
        if (f) found = *f;
        return f != nullptr;
      },
      timeout);
  return found;
}

}  // namespace tarnwick::testing::standin
