#include "agent/secret/secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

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

bool maps_libsecret() { return testing::maps_library("libsecret-1.so"); }

// The Secret Service's client libraries stay out of a process that is alone
// on its thread: the calls run in a child.
TEST(Secret, SingleThreadedCallsLeaveTheKeyringLibrariesOutOfThisProcess) {
  if (maps_libsecret()) GTEST_SKIP() << "an earlier test in this process loaded libsecret here";
  auto kept = Keep("dev-5", "twd_five");
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(Fetch(kept->kind, "dev-5", kept->sealed));
  EXPECT_FALSE(maps_libsecret());
  ASSERT_TRUE(Forget(kept->kind, "dev-5"));
  EXPECT_FALSE(Fetch(kept->kind, "dev-5", kept->sealed));
  EXPECT_FALSE(maps_libsecret());
}

// With other threads running the call cannot fork safely and runs here.
TEST(Secret, CallsWorkWithOtherThreadsRunning) {
  std::promise<void> stop;
  std::thread other([f = stop.get_future()] { f.wait(); });
  auto kept = Keep("dev-6", "twd_six");
  auto back = kept ? Fetch(kept->kind, "dev-6", kept->sealed) : base::Result<std::string>();
  stop.set_value();
  other.join();
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "twd_six");
}

// A connected agent re-saves its identity with the key it read at start: no
// trip to the service, and the new sealed text opens with the stored key.
TEST(Secret, ResealingReusesTheKeyReadEarlier) {
  // Once loaded here, libsecret keeps its connection and the bus cannot be
  // taken away below.
  if (maps_libsecret()) GTEST_SKIP() << "an earlier test in this process loaded libsecret here";
  auto first = Keep("dev-7", "twd_seven");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(Fetch(first->kind, "dev-7", first->sealed));
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto again = Keep("dev-7", "twd_seven");
  auto unreachable = Keep("dev-8", "twd_eight");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->sealed, first->sealed);  // a fresh nonce
  EXPECT_FALSE(unreachable);
  auto back = Fetch(again->kind, "dev-7", again->sealed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "twd_seven");
}

}  // namespace
}  // namespace tarnwick::secret
