// Opening envelopes and the two verifications.
#include <sodium.h>

#include "agent/guard/detail/documents.hpp"
#include "agent/guard/document.hpp"
#include "agent/guard/guard.hpp"
#include "base/base64.hpp"

namespace tarnwick::guard {

namespace {

// The refusals, made once so that each keeps one identity, and never
// destroyed, so that a late reader never meets a freed one.
struct Refusals {
  base::Error malformed{"manifest is malformed"};
  base::Error not_signed{"manifest is not signed by the server"};
  base::Error expired{"manifest has expired"};
  base::Error other_device{"manifest is for another device"};
  base::Error not_screened{"code has not passed screening"};
  base::Error not_allowed{"manifest lists files or limits that are not allowed"};
  base::Error order_not_allowed{"order is malformed or asks for something that is not allowed"};
  base::Error files_differ{"job files do not match the manifest"};
  base::Error public_key{"not an OpenSSH public key the agent would install"};
};

const Refusals& refusals() {
  static const auto* const r = new Refusals;
  return *r;
}

}  // namespace

const base::Error& ErrMalformed() { return refusals().malformed; }
const base::Error& ErrNotSigned() { return refusals().not_signed; }
const base::Error& ErrExpired() { return refusals().expired; }
const base::Error& ErrOtherDevice() { return refusals().other_device; }
const base::Error& ErrNotScreened() { return refusals().not_screened; }
const base::Error& ErrNotAllowed() { return refusals().not_allowed; }
const base::Error& ErrOrderNotAllowed() { return refusals().order_not_allowed; }
const base::Error& ErrFilesDiffer() { return refusals().files_differ; }
const base::Error& ErrPublicKey() { return refusals().public_key; }

namespace detail {

std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace detail

namespace {

// The signed payload's bytes, or the refusal.
base::Result<std::string> Open(std::string_view envelope, std::string_view key) {
  static const bool ready = sodium_init() >= 0;
  Envelope env;
  if (!document::Read(envelope, env)) return base::fail(ErrMalformed());
  auto payload = base::unbase64(env.payload);
  if (!payload || payload->empty()) return base::fail(ErrMalformed());
  const auto sig = base::unbase64(env.sig);
  if (!sig) return base::fail(ErrMalformed());
  if (!ready || key.size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()),
                                  payload->size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return base::fail(ErrNotSigned());
  }
  return std::move(*payload);
}

}  // namespace

base::Result<Manifest> Verify(std::string_view envelope, std::string_view key,
                              std::string_view device_id, Clock::time_point now) {
  auto payload = Open(envelope, key);
  if (!payload) return base::fail(payload.error());
  Manifest m;
  if (!document::Read(*payload, m) || (m.v != 1 && m.v != 2)) return base::fail(ErrMalformed());
  if (detail::UnixSeconds(now) >= m.expires_at) return base::fail(ErrExpired());
  if (device_id.empty() || device_id != m.device_id) return base::fail(ErrOtherDevice());
  if (m.screening.verdict != "pass" && m.screening.verdict != "approved") {
    return base::fail(ErrNotScreened());
  }
  if (auto ok = m.check(); !ok) return base::fail(ok.error());
  return m;
}

base::Result<Order> VerifyOrder(std::string_view envelope, std::string_view key,
                                std::string_view device_id, Clock::time_point now) {
  auto payload = Open(envelope, key);
  if (!payload) return base::fail(payload.error());
  Order o;
  if (!document::Read(*payload, o) || o.v != 1) return base::fail(ErrMalformed());
  if (device_id.empty() || device_id != o.device_id) return base::fail(ErrOtherDevice());
  if (detail::UnixSeconds(now) >= o.expires_at) return base::fail(ErrExpired());
  if (!o.allowed(now)) return base::fail(ErrOrderNotAllowed());
  return o;
}

}  // namespace tarnwick::guard
