// A device the service knows: a stand-in service of its own in this process,
// a code redeemed with the agent's own enrolment, and the identity file
// written (token in plain) into a temporary folder. Tests that need a device
// start from here; a stand-in that does not start, or a redeem that fails,
// fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/enroll/enroll.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing {

class EnrolledDevice {
 public:
  explicit EnrolledDevice(standin::Options options = {}) : standin_(std::move(options)) {}

  // Starts the stand-in and enrols as `name`; the identity is written to
  // `file`, or to agent.json in the fixture's own folder when empty.
  ::testing::AssertionResult enroll(const std::string& name = "rig", std::string file = "") {
    if (!standin_.start()) return ::testing::AssertionFailure() << "the stand-in did not start";
    const base::http::Client http(base::http::Options{.timeout = std::chrono::seconds(10)});
    auto id = enroll::Redeem(base::Context::background(), http, standin_.base_url(),
                             standin_.issue_code(), name, std::nullopt);
    if (!id) return ::testing::AssertionFailure() << "enrolment failed: " << id.error().message();
    identity_ = std::move(*id);
    file_ = file.empty() ? std::string(dir_ / "agent.json") : std::move(file);
    if (auto made = base::make_dirs(file_.substr(0, file_.rfind('/')), 0700); !made) {
      return ::testing::AssertionFailure() << made.error().message();
    }
    if (auto saved = base::write_file_atomic(file_, enroll::Encode(identity_, {})); !saved) {
      return ::testing::AssertionFailure() << saved.error().message();
    }
    return ::testing::AssertionSuccess();
  }

  standin::Standin& standin() { return standin_; }
  const enroll::Identity& identity() const { return identity_; }
  const std::string& file() const { return file_; }
  const std::string& id() const { return identity_.DeviceID; }
  const std::string& token() const { return identity_.Token; }

 private:
  standin::Standin standin_;
  TempDir dir_;
  enroll::Identity identity_;
  std::string file_;
};

}  // namespace tarnwick::testing
