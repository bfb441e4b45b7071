// A GoogleTest environment that gives the whole test binary one private
// keyring: libsecret keeps its first connection for the life of the process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/tools/process.hpp"

namespace tarnwick::testing {

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = std::make_unique<KeyringSession>();
    ASSERT_TRUE(session_->ok()) << session_->error();
    session_->apply();
    ::unsetenv("TARNWICK_IDENTITY_PLAIN");
  }
  void TearDown() override { session_.reset(); }
  const KeyringSession& session() const { return *session_; }

  // Registers the environment once; call from a namespace-scope initialiser.
  static KeyringEnvironment* Install() {
    static auto* env = static_cast<KeyringEnvironment*>(
        ::testing::AddGlobalTestEnvironment(new KeyringEnvironment));
    return env;
  }

 private:
  std::unique_ptr<KeyringSession> session_;
};

}  // namespace tarnwick::testing
