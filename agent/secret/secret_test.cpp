#include "agent/secret/secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::secret {
namespace {

// One private keyring for the whole binary: libsecret keeps its first
// connection for the life of the process.
const auto* const keyring = testing::KeyringEnvironment::Install();

TEST(Secret, SealedTokenComesBackOnlyWithItsKey) {
  ::unsetenv("TARNWICK_IDENTITY_PLAIN");
  const std::string token = "twd_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  auto kept = Keep("dev-1", token);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->kind, "secret-service");
  EXPECT_EQ(kept->sealed.find(token), std::string::npos);
  EXPECT_EQ(*Fetch(kept->kind, "dev-1", kept->sealed), token);

  // Another device's key does not open it, and a forgotten key is gone.
  ASSERT_TRUE(Keep("dev-2", "twd_other"));
  auto crossed = Fetch(kept->kind, "dev-2", kept->sealed);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(),
            "the device's token in the identity file does not match its key in the Secret Service; "
            "enroll again");
  ASSERT_TRUE(Forget(kept->kind, "dev-1"));
  auto forgotten = Fetch(kept->kind, "dev-1", kept->sealed);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().message(),
            "the device's token can be read only by the user who enrolled this computer, in their "
            "own session");
}

TEST(Secret, BadSealedTextsAreRefusedWithTheirSentence) {
  const struct {
    const char* kind;
    const char* sealed;
    const char* want;
  } cases[] = {
      {"dpapi", "AAAA", "this identity was saved on another kind of system; enroll again"},
      {"", "AAAA", "this identity was saved on another kind of system; enroll again"},
      {"secret-service", "not base64!", "the device's token in the identity file is damaged"},
      {"secret-service", "AAAA", "the device's token in the identity file is damaged"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.kind, "dev-x", c.sealed);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().message(), c.want) << c.kind << " " << c.sealed;
  }
}

TEST(Secret, PlainOnlyWhenAskedExactly) {
  for (const char* value : {"true", "yes", "1 ", ""}) {
    ::setenv("TARNWICK_IDENTITY_PLAIN", value, 1);
    auto kept = Keep("dev-3", "twd_x");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->kind, "secret-service") << '"' << value << '"';
  }
  ::setenv("TARNWICK_IDENTITY_PLAIN", "1", 1);
  auto plain = Keep("dev-3", "twd_x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, "");
  ::unsetenv("TARNWICK_IDENTITY_PLAIN");
  EXPECT_TRUE(Probe());
  EXPECT_EQ(Keep("dev-4", "").error().message(), "nothing to protect");
}

}  // namespace
}  // namespace tarnwick::secret
