// Signed work from the service: job manifests and orders arrive inside
// envelopes signed with the service's Ed25519 key, which the agent pinned at
// enrolment. A document is taken only when the signature holds, it is meant
// for this device, it has not expired and it asks for nothing beyond the fixed
// bounds below. Every call verifies from the bytes it is given; nothing is
// cached, and everything but CheckFiles and hashFile is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::guard {

// Fixed refusals, compared by identity; longer messages wrap them.
const base::Error& ErrMalformed();    // "manifest is malformed"
const base::Error& ErrNotSigned();    // "manifest is not signed by the server"
const base::Error& ErrExpired();      // "manifest has expired"
const base::Error& ErrOtherDevice();  // "manifest is for another device"
const base::Error& ErrNotScreened();  // "code has not passed screening"
const base::Error& ErrNotAllowed();   // "manifest lists files or limits that are not allowed"
const base::Error&
ErrOrderNotAllowed();  // "order is malformed or asks for something that is not allowed"
const base::Error& ErrFilesDiffer();  // "job files do not match the manifest"
const base::Error& ErrPublicKey();    // "not an OpenSSH public key the agent would install"

using Clock = std::chrono::system_clock;

// Members mirror the documents' JSON keys.
struct Envelope {
  std::string payload;  // the document, standard base64
  std::string sig;      // Ed25519 over the decoded payload, standard base64
  std::string key_id;   // carried, not used
};

struct Limits {
  std::int64_t max_seconds = 0;
  std::int64_t mem_mb = 0;
  bool network = false;
  std::int64_t cpu_cores = 0;  // 0: no quota
  std::int64_t disk_mb = 0;    // 0: no scratch disk
};

struct Image {
  std::string reference;
  std::string digest;  // "sha256:" and 64 hex digits
  // reference@digest, the only form in which an image is pulled or run.
  std::string Pinned() const;
};

struct Volume {
  std::string id;  // lower-case UUID
  std::string name;
  std::int64_t size_mb = 0;
};

struct File {
  std::string name;
  std::string sha256;
  std::int64_t size = 0;
};

struct DataFile {
  std::string path;  // "folder/file"
  std::string sha256;
  std::int64_t size = 0;
};

struct Screening {
  std::string verdict;
  std::string rules_version;
  std::string model_version;
};

struct Manifest {
  std::int64_t v = 0;
  std::string job_id;
  std::string lease_id;
  std::string device_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string entry;
  std::vector<File> files;
  std::vector<DataFile> data;
  Screening screening;
  Limits limits;
  std::string isolation;
  std::optional<Image> image;
  std::vector<Volume> volumes;

  // The isolation, or "sandbox" when none is named.
  std::string Tier() const;
  // ErrNotAllowed at the first rule the manifest breaks.
  base::Status check() const;
};

struct SSHAccess {
  std::string public_key;
};

struct NotebookAccess {
  std::string base_url;
};

struct Order {
  std::int64_t v = 0;
  std::string order;  // "access" or "volume_delete"
  std::string device_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string volume_id;
  std::string session_id;
  std::string lease_id;
  std::string kind;  // "ssh", "notebook" or "terminal"
  std::string isolation;
  std::optional<Image> image;
  std::vector<Volume> volumes;
  Limits limits;
  std::int64_t session_expires_at = 0;
  std::optional<SSHAccess> ssh;
  std::optional<NotebookAccess> notebook;

  std::string Tier() const;
  // Whether the order asks for something this agent gives.
  bool allowed(Clock::time_point now) const;
};

// Opens a signed job manifest: `key` is the pinned key's 32 raw bytes. The
// error is one of the fixed refusals.
base::Result<Manifest> Verify(std::string_view envelope, std::string_view key,
                              std::string_view device_id, Clock::time_point now);

// Opens a signed order. Callers still check that its kind and subject are
// those of the event that carried it.
base::Result<Order> VerifyOrder(std::string_view envelope, std::string_view key,
                                std::string_view device_id, Clock::time_point now);

// Whether these limits, tier, image and volumes are within what any document
// may ask for (max_seconds is judged by the caller).
bool terms(const Limits& limits, std::string_view isolation, const std::optional<Image>& image,
           const std::vector<Volume>& volumes);

// ErrPublicKey unless `line` is one OpenSSH public-key line of a type the
// agent installs (RSA keys of at least 2048 bits).
base::Status ValidPublicKey(std::string_view line);

// Whether `folder` holds exactly the manifest's files: regular files only,
// examined without following links, each of the listed size and digest.
// Errors wrap ErrFilesDiffer.
base::Status CheckFiles(const std::string& folder, const Manifest& manifest);

// The file's SHA-256 as 64 lower-case hex digits.
base::Result<std::string> hashFile(const std::string& path);

}  // namespace tarnwick::guard
