#include "desktop/src/lib/page/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "desktop/src/lib/states.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/update/install.hpp"
#include "desktop/src/update/test/release.hpp"

namespace tarnwick::desktop::lib {
namespace {

using namespace update::test;

// The states a check keeps its result in.
struct UpdateStates {
  Pending pending;
  UpdateLine line{std::make_shared<shell::KeptLine>(std::string(shell::kUpdatesText))};
  api::CommandResult check(const std::optional<std::string>& key) {
    return page::update_check_with(base::Context::background(), key, "0.2.0", &pending, &line);
  }
};

std::string feed_of(const std::string& version) {
  return R"({"version":")" + version +
         R"(","notes":"  \n ","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:9/p.tar","signature":"c2ln"}}})";
}

struct FeedSeam {
  explicit FeedSeam(const std::string& address) { update::replace_feed_address_for_tests(address); }
  ~FeedSeam() { update::replace_feed_address_for_tests(""); }
};

std::optional<std::string> pending_version(UpdateStates& app) {
  std::lock_guard lock(app.pending.mu);
  if (!app.pending.update) return std::nullopt;
  return app.pending.update->release.version;
}

TEST(UpdateCheck, KeepsAndShowsWhatTheFeedOffers) {
  ReleaseHost host;
  FeedSeam seam(host.url("/latest.json"));
  UpdateStates keyless;
  EXPECT_EQ(keyless.check(std::nullopt).error().code, "no_update_key");
  EXPECT_EQ(host.asked("/latest.json"), 0);

  UpdateStates app;
  host.serve("/latest.json", feed_of("0.3.0"));
  auto got = app.check(Keys().public_b64());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(), R"({"version":"0.3.0","current":"0.2.0","notes":null})");
  EXPECT_EQ(pending_version(app), "0.3.0");
  EXPECT_EQ(app.line.item->text(), "Update to 0.3.0 available\u2026");

  // A failed check leaves what an earlier one found.
  host.serve("/latest.json", "{", 200);
  EXPECT_EQ(app.check("a2V5").error().code, "update_list");
  EXPECT_EQ(pending_version(app), "0.3.0");
  EXPECT_EQ(app.line.item->text(), "Update to 0.3.0 available\u2026");

  // One that finds nothing clears it.
  host.serve("/latest.json", feed_of("0.2.0"));
  got = app.check("a2V5");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_null());
  EXPECT_EQ(pending_version(app), std::nullopt);
  EXPECT_EQ(app.line.item->text(), shell::kUpdatesText);
}

TEST(UpdateInstall, SwapsTheFilesAndAsksForTheRestartOrLeavesTheOldVersion) {
  TempDir t;
  Keys keys;
  ReleaseHost host;
  const auto install = t / "home/.local/lib/tarnwick";
  std::filesystem::create_directories(install + "/bin");
  for (const auto& [file, text] : update::test::layout("0.2.0", "old")) {
    spit(install + "/" + file, text);
  }
  const auto program = install + "/bin/tarnwick-desktop";
  const auto pkg = package_of(t, "fresh", update::test::layout("0.3.0", std::string(200000, 'n')));
  host.serve("/p.tar", pkg);

  UpdateStates s;
  agent::Agent agent;
  std::atomic<bool> leaving{false};
  std::vector<shell::PageJson> pairs;
  const auto sink = [&](const shell::PageJson& m) { pairs.push_back(m); };
  const auto ctx = base::Context::background();
  const auto run = [&] {
    return page::update_install_run(ctx, s.pending, leaving, agent, program, {"x", "--hidden"},
                                    sink);
  };
  EXPECT_EQ(run()->error().code, "no_update");

  const auto pend = [&](const std::string& signed_bytes) {
    std::lock_guard lock(s.pending.mu);
    s.pending.update = update::Found{{"0.3.0", std::nullopt, host.url("/p.tar"),
                                      base::base64(keys.sign(signed_bytes, "version:0.3.0"))},
                                     "0.2.0",
                                     {keys.public_b64(), ""}};
  };
  pend(pkg + "x");
  EXPECT_EQ(run()->error().code, "update_signature");
  EXPECT_FALSE(leaving.load());
  EXPECT_EQ(slurp(program), "old");

  pend(pkg);
  pairs.clear();
  EXPECT_FALSE(run().has_value());
  EXPECT_TRUE(leaving.load()) << "stays set until the process ends";
  ASSERT_FALSE(pairs.empty());
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    EXPECT_LT(pairs[i - 1][0].get<std::uint64_t>(), pairs[i][0].get<std::uint64_t>());
  }
  EXPECT_EQ(pairs.back().dump(),
            "[" + std::to_string(pkg.size()) + "," + std::to_string(pkg.size()) + "]");
  EXPECT_EQ(slurp(program), std::string(200000, 'n'));
  EXPECT_EQ(update::restart_command(), (std::vector<std::string>{program, "--hidden"}));
  update::restart_after_exit({});
}

// Every entry under `dir` with its kind, size and change time.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.insert(e.path().string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

// A signed 0.3.0 pending on a loopback host, and a marked 0.2.0 installation.
struct PendingRelease {
  Keys keys;
  ReleaseHost host;
  TempDir t;
  Pending pending;
  agent::Agent agent;
  std::atomic<bool> leaving{false};
  std::string install = t / "lib/tarnwick";
  PendingRelease() {
    std::filesystem::create_directories(install + "/bin");
    for (const auto& [file, text] : update::test::layout("0.2.0", "old")) {
      spit(install + "/" + file, text);
    }
    const auto pkg = package_of(t, "fresh", update::test::layout("0.3.0"));
    host.serve("/p.tar", pkg);
    pending.update = update::Found{
        {"0.3.0", std::nullopt, host.url("/p.tar"), base::base64(keys.sign(pkg, "version:0.3.0"))},
        "0.2.0",
        {keys.public_b64(), ""}};
  }
  std::optional<api::CommandResult> run(
      const std::string& program,
      const std::function<void(const shell::PageJson&)>& progress = [](const shell::PageJson&) {}) {
    return page::update_install_run(base::Context::background(), pending, leaving, agent, program,
                                    {"x"}, progress);
  }
};

TEST(UpdateInstall, ACopyNotInstalledByTheInstallerIsNotUpdatedInPlace) {
  PendingRelease r;
  const auto self = platform::executable_path();
  ASSERT_TRUE(self);
  const std::string bin = TARNWICK_BIN_DIR;
  const auto before = listing(bin);
  for (const std::string& program : {bin + "/tarnwick-desktop", *self, std::string("/usr/bin/x")}) {
    const auto got = r.run(program);
    ASSERT_TRUE(got && !*got) << program;
    EXPECT_EQ(got->error().to_json(),
              api::Json::parse(
                  R"({"code":"update_failed","status":0,"retry_ms":null,"kind":"not_installed"})"))
        << program;
  }
  EXPECT_EQ(r.host.asked("/p.tar"), 0) << "nothing downloaded";
  EXPECT_FALSE(r.leaving.load());
  EXPECT_EQ(listing(bin), before) << "no file changed";
  EXPECT_TRUE(update::restart_command().empty());
}

TEST(UpdateInstall, AStagingFolderTheUpdaterDidNotMakeIsRefusedBeforeTheDownload) {
  PendingRelease r;
  std::filesystem::create_directories(r.install + ".staging");
  spit(r.install + ".staging/notes", "mine");
  const auto got = r.run(r.install + "/bin/tarnwick-desktop");
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().to_json(),
            api::Json::parse(
                R"({"code":"update_failed","status":0,"retry_ms":null,"kind":"staging_foreign"})"));
  EXPECT_EQ(r.host.asked("/p.tar"), 0) << "nothing downloaded";
  EXPECT_FALSE(r.leaving.load());
  EXPECT_EQ(slurp(r.install + ".staging/notes"), "mine");
  EXPECT_EQ(slurp(r.install + "/bin/tarnwick-desktop"), "old");
  EXPECT_TRUE(update::restart_command().empty());
}

TEST(UpdateInstall, AFaultOnTheWayAnswersUpdateFailed) {
  PendingRelease r;
  const auto got = r.run(r.install + "/bin/tarnwick-desktop", [](const shell::PageJson&) {
    throw std::runtime_error("the page's channel broke");
  });
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "update_failed");
  EXPECT_FALSE(r.leaving.load());
  EXPECT_EQ(slurp(r.install + "/bin/tarnwick-desktop"), "old");
  EXPECT_TRUE(update::restart_command().empty());
}

}  // namespace
}  // namespace tarnwick::desktop::lib
