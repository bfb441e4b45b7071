#include "desktop/src/shell/call.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace tarnwick::desktop::shell {

namespace {

// Texts from outside may hold invalid UTF-8; the page gets U+FFFD for it
// rather than an exception from the writer.
std::string to_text(const PageJson& value) {
  return value.dump(-1, ' ', false, PageJson::error_handler_t::replace);
}

}  // namespace

Resolver::Resolver(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}

Resolver::~Resolver() {
  if (!answered_) finish(false, "\"the command ended without an answer\"");
}

void Resolver::resolve(const PageJson& value) { finish(true, to_text(value)); }
void Resolver::reject(const PageJson& value) { finish(false, to_text(value)); }

bool Resolver::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

bool Resolver::send(std::uint64_t id, const PageJson& message) {
  std::string text = to_text(message);
  // The lock keeps each channel's indices in the order the messages are
  // handed on, and every message ahead of the answer.
  std::lock_guard lock(mu_);
  if (answered_ || !responder_) return false;
  const std::uint64_t index = counts_[id]++;
  responder_->message(id, index, std::move(text));
  return true;
}

void Resolver::finish(bool ok, std::string text) {
  std::lock_guard lock(mu_);
  if (answered_) return;
  answered_ = true;
  if (!responder_) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent(counts_.begin(), counts_.end());
  responder_->answer(ok, std::move(text), std::move(sent));
}

void States::put(std::type_index type, std::shared_ptr<void> state, const char* name) {
  std::unique_lock lock(mu_);
  if (!states_.emplace(type, std::move(state)).second) {
    std::fprintf(stderr, "state %s is already managed\n", name);
    std::abort();
  }
}

std::shared_ptr<void> States::find(std::type_index type) const {
  std::shared_lock lock(mu_);
  const auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("command {} not found", base::quote(name));
}

}  // namespace tarnwick::desktop::shell
