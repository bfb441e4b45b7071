// The account flow against the stand-in service with the session token in a
// real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/src/session/commands.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/keyring_env.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::session {
namespace {

using testing::standin::Scripted;
using testing::standin::Standin;

// One private keyring for the whole binary: libsecret keeps its first
// connection for the life of the process.
const auto* const keyring = testing::KeyringEnvironment::Install();

constexpr const char* kAppId = "app.tarnwick.desktop.test";
constexpr const char* kPassword = "a long enough password";

// Whether any regular file under `root` holds one of `needles`.
bool found_on_disk(const std::filesystem::path& root, const std::vector<std::string>& needles) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& n : needles) {
      if (text.str().find(n) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(AccountFlow, SignUpSignInViewAndSignOutWithTheTokenInTheKeyring) {
  testing::TempDir home;  // the application's folders
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(var, (home / var).c_str(), 1);
  }
  Standin standin;
  ASSERT_TRUE(standin.start());
  const std::string server = standin.base_url();
  const auto ctx = base::Context::background();
  auto store = std::make_shared<SystemTokenStore>(kAppId);
  ASSERT_TRUE(store->remove());
  Session session(api::make_service(server + "/api/v1"), store);

  auto first = session_view(ctx, session);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(),
            R"({"signed_in":false,"account":null,"server":")" + server + R"(","offline":false})");
  EXPECT_TRUE(standin.requests().empty());

  // Sign up: the token goes to the keyring, the account to the cache.
  auto up = sign_up(ctx, session, " ada@example.com ", kPassword, "Ada");
  ASSERT_TRUE(up) << up.error().code;
  EXPECT_EQ((*up)["signed_in"], true);
  EXPECT_EQ((*up)["account"]["email"], "ada@example.com");
  auto kept = SystemTokenStore(kAppId).read();  // another object, the same entry
  ASSERT_TRUE(kept && *kept && (*kept)->starts_with("tws_"));
  std::vector<std::string> secrets = {**kept, kPassword};

  // Sign out, then in again with this computer's label.
  auto out = sign_out(ctx, session);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["signed_in"], false);
  auto gone = store->read();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(standin.accounts().list().at(0).sessions, 0u);

  auto in = sign_in(ctx, session, "ada@example.com", kPassword, "lab-pc");
  ASSERT_TRUE(in) << in.error().code;
  EXPECT_EQ((*in)["account"]["display_name"], "Ada");
  auto token = store->read();
  ASSERT_TRUE(token && *token && **token != secrets[0]);
  secrets.push_back(**token);
  EXPECT_EQ(standin.accounts().list().at(0).labels, std::vector<std::string>{"lab-pc"});

  // The view online, then with the service out of reach: from the cache.
  auto online = session_view(ctx, session);
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["account"], (*in)["account"]);
  standin.script("GET", "/api/v1/me", Scripted{.drop = true});
  auto offline = session_view(ctx, session);
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["offline"], true);
  EXPECT_EQ((*offline)["account"], (*in)["account"]);

  // After a restart nothing is cached, but the keyring still signs it in.
  Session restarted(api::make_service(server + "/api/v1"),
                    std::make_shared<SystemTokenStore>(kAppId));
  auto fresh = session_view(ctx, restarted);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dump(),
            R"({"signed_in":true,"account":null,"server":")" + server + R"(","offline":true})");
  standin.clear_scripts();
  auto back = session_view(ctx, restarted);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["account"], (*in)["account"]);

  auto reset = request_reset(ctx, restarted, "ada@example.com");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->is_null());

  ASSERT_TRUE(sign_out(ctx, restarted));
  EXPECT_EQ(standin.accounts().list().at(0).sessions, 0u);
  auto after = store->read();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // Nothing of it on disk: not in the application's folders, not in the clear
  // in the keyring's own files.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_FALSE(found_on_disk(home.path(), secrets));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(found_on_disk(std::filesystem::path(runtime).parent_path(), secrets));
}

TEST(SystemTokenStore, WritesReplaceAndDeletingNothingSucceeds) {
  SystemTokenStore store(kAppId);
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.write("tws_one"));
  ASSERT_TRUE(store.write("tws_two"));
  auto got = store.read();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == "tws_two");
  // Another application's entry is another entry.
  auto other = SystemTokenStore("app.tarnwick.other").read();
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // Texts are kept exactly, white space and all.
  ASSERT_TRUE(store.write(" tws_\xC3\xA9 "));
  got = store.read();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == " tws_\xC3\xA9 ");
  ASSERT_TRUE(store.remove());
}

}  // namespace
}  // namespace tarnwick::desktop::session
