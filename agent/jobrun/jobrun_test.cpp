// The runner against the stand-in: refusals, jobs that end before they run,
// the hand-in's attempts, the capped log and output collection.
#include "agent/jobrun/jobrun.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/guard/box.hpp"
#include "agent/guard/guard.hpp"
#include "agent/jobrun/test/fixture.hpp"
#include "base/files.hpp"
#include "testing/tools/damaged_notes.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::jobrun {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::RunnerTest;
using testing::Simple;
using testing::Spec;

TEST_F(RunnerTest, RefusalHandsInItsReason) {
  call("POST", "/standin/jobs/job-r", {{"files", json::object()}});
  const std::string reason = "this machine is paused by its owner; nothing was run";
  runner_.Refuse("job-r", reason);
  const auto reports = Reports("job-r");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], json({{"error", reason}}));
  EXPECT_EQ(Log(), std::vector<std::string>{"job job-r was not run: " + reason});
}

TEST_F(RunnerTest, JobsThatCannotRunReportWhy) {
  struct Case {
    const char* name;
    std::function<void(Spec&, Runner&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no key", [](Spec&, Runner& r) { r.ServerKey.clear(); },
       "this agent does not hold the server's signing key; enroll again"},
      {"short key", [](Spec&, Runner& r) { r.ServerKey = "abcd"; },
       "this agent does not hold the server's signing key; enroll again"},
      {"other key", [](Spec&, Runner& r) { r.ServerKey = std::string(64, 'a'); },
       "the manifest was refused: manifest is not signed by the server"},
      {"other device", [](Spec& s, Runner&) { s.device = "someone-else"; },
       "the manifest was refused: manifest is for another device"},
      {"missing file",
       [](Spec& s, Runner&) {
         s.listed = {{"main.py", "print(1)\n"}};
         s.files.clear();
       },
       "file main.py could not be fetched: the server answered 404"},
      {"changed file",
       [](Spec& s, Runner&) {
         s.listed = {{"main.py", "print(2)\n"}};
       },
       "job files do not match the manifest: \"main.py\" has changed since screening"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Spec s = Simple("job-" + std::to_string(n++));
    Runner r = runner_;
    c.change(s, r);
    r.Run(base::Context::background(), s.id, Offer(s));
    const auto reports = Reports(s.id);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0]["error"], c.error) << c.name;
    EXPECT_FALSE(reports[0].contains("exit_code")) << c.name;
  }
  ExpectNoToken();
}

TEST_F(RunnerTest, AManifestForAnotherJobIsNotRun) {
  Spec s;
  s.id = "job-b";
  s.files = {{"main.py", "print(1)\n"}};
  const std::string envelope = Offer(s);
  call("POST", "/standin/jobs/job-a", {{"files", json::object()}});
  runner_.Run(base::Context::background(), "job-a", envelope);
  const auto reports = Reports("job-a");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], json({{"error", "the manifest is for another job"}}));
  EXPECT_TRUE(Seen("job-b")["fetches"].empty()) << "nothing is fetched for it";
  EXPECT_EQ(Log().at(0), "job job-a could not be run: the manifest is for another job");
}

// Data files come through storage links, never with the token, into the
// memory-only folder; every way a link or storage can fail ends the job with
// its sentence and leaves nothing behind. (Their run in the box is in
// jobrun_real_test.)
TEST_F(RunnerTest, DataFilesThatCannotBeMadeReadyReportWhy) {
  testing::MemoryMount shm;
  runner_.MemoryDir = shm.path();
  auto& storage = device_.standin().storage();
  using tarnwick::testing::standin::Scripted;
  const std::string bytes = "0123456789";
  struct Case {
    const char* name;
    std::function<void(const std::string& job, const std::string& link)> script;
    std::string
        error;  // after "data file d/x.csv could not be made ready: "; "" = it was made ready
    std::string listed = "0123456789";
  };
  const std::vector<Case> cases = {
      {"ready", [](auto&, auto&) {}, ""},
      {"no link",
       [&](const std::string& job, auto&) {
         device_.standin().script("GET", "/api/v1/device/jobs/" + job + "/data",
                                  Scripted{.status = 500, .body = "{}"});
       },
       "the server gave no link (500)"},
      // An answer past the length kept is read from its status line all the same.
      {"no link, a long refusal",
       [&](const std::string& job, auto&) {
         device_.standin().script(
             "GET", "/api/v1/device/jobs/" + job + "/data",
             Scripted{.status = 500, .body = json{{"pad", std::string(70000, 'p')}}.dump()});
       },
       "the server gave no link (500)"},
      {"a link in a long refusal",
       [&](const std::string& job, const std::string& link) {
         device_.standin().script(
             "GET", "/api/v1/device/jobs/" + job + "/data",
             Scripted{.status = 403,
                      .body = json{{"url", device_.standin().base_url() + link},
                                   {"pad", std::string(70000, 'p')}}
                                  .dump()});
       },
       "the server gave no link (403)"},
      {"link not json",
       [&](const std::string& job, auto&) {
         device_.standin().script("GET", "/api/v1/device/jobs/" + job + "/data",
                                  Scripted{.body = "not json"});
       },
       "the server gave no link (200)"},
      {"link not http",
       [&](const std::string& job, auto&) {
         device_.standin().script("GET", "/api/v1/device/jobs/" + job + "/data",
                                  Scripted{.body = R"({"url":"file:///etc/passwd"})"});
       },
       "the link is not an address"},
      {"storage refuses",
       [&](auto&, const std::string& link) { storage.put(link, {.status = 403, .body = "no"}); },
       "storage answered 403"},
      {"storage unreachable",
       [&](const std::string& job, auto&) {
         device_.standin().script("GET", "/api/v1/device/jobs/" + job + "/data",
                                  Scripted{.body = R"({"url":"http://127.0.0.1:1/x"})"});
       },
       "storage could not be reached"},
      {"broken off",
       [&](auto&, const std::string& link) { storage.put(link, {.bytes = bytes, .cut_after = 4}); },
       "the download broke off"},
      {"one byte more",
       [&](auto&, const std::string& link) { storage.put(link, {.bytes = bytes + "!"}); },
       "it is not the file the manifest names"},
      {"other bytes",
       [&](auto&, const std::string& link) { storage.put(link, {.bytes = "9876543210"}); },
       "it is not the file the manifest names"},
      {"redirected",
       [&](auto&, const std::string& link) {
         storage.put(link, {.redirect = "/moved" + link});
         storage.put("/moved" + link, {.bytes = bytes, .delay_ms = 100});
       },
       ""},
      {"redirected off http",
       [&](auto&, const std::string& link) {
         storage.put(link, {.redirect = "file:///etc/passwd"});
       },
       "the link is not an address"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Spec s = Simple("data-" + std::to_string(i));
    s.data = {{"d/x.csv", bytes}};
    const std::string envelope = Offer(s);
    c.script(s.id, "/data/" + s.id + "/d/x.csv");
    runner_.Run(base::Context::background(), s.id, envelope);
    const auto reports = Reports(s.id);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const std::string error = reports[0].value("error", "");
    const std::string prefix = "data file d/x.csv could not be made ready: ";
    if (c.error.empty()) {
      // Ready: what ends the job here is that this machine has no box.
      EXPECT_FALSE(error.starts_with(prefix)) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, prefix + c.error) << c.name;
    }
    EXPECT_TRUE(shm.left().empty()) << c.name << ": the data folder is removed";
    device_.standin().clear_scripts();
  }
  for (const auto& seen : storage.seen()) {
    EXPECT_FALSE(seen.authorized) << seen.path << ": storage never gets an authorization";
  }
  EXPECT_GE(storage.seen().size(), 8u);
  ExpectNoToken();

  // A context that ends while storage keeps its answer back.
  Spec slow = Simple("data-slow");
  slow.data = {{"d/x.csv", bytes}};
  const std::string envelope = Offer(slow);
  // Long enough for the code's own fetches on a loaded machine, well short
  // of storage's answer.
  storage.put("/data/data-slow/d/x.csv", {.bytes = bytes, .delay_ms = 8000});
  runner_.Run(base::Context::background().with_timeout(std::chrono::milliseconds(2500)), slow.id,
              envelope);
  EXPECT_EQ(Reports(slow.id).at(0)["error"],
            "data file d/x.csv could not be made ready: storage could not be reached");

  // Without a memory-only folder no job with data files runs.
  tarnwick::testing::TempDir disk;
  runner_.MemoryDir = disk.path();
  Spec plain = slow;
  plain.id = "data-disk";
  runner_.Run(base::Context::background(), plain.id, Offer(plain));
  EXPECT_EQ(Reports(plain.id).at(0)["error"],
            "this machine has no memory-only folder to hold training data in");
}

// A note in the agent's folder that is not what the agent writes is logged
// and left in place; the others are acted on and removed all the same.
TEST_F(RunnerTest, DamagedJobNotesAreLoggedAndLeftAtStartUp) {
  const tarnwick::testing::DamagedNotes notes(
      "job", {
                 {"a-unit-number", R"({"job":"a","unit":5})"},
                 {"a-unit-null-and-tier-list", R"({"job":"b","unit":null,"tier":[1]})"},
                 {"volumes-of-numbers", R"({"job":"c","volumes":[1,2]})"},
                 {"volumes-an-object", R"({"job":"d","volumes":{"v":"x"}})"},
                 {"a-folder-object", R"({"job":"e","folder":{}})"},
                 {"a-huge-number", R"({"job":"f","data":1e999})"},
                 {"not-json", "{\"job\":"},
                 {"a-list", R"(["job"])"},
                 {"text-after-a-nul", std::string(R"({"job":"g"})") + std::string("\0junk", 5)},
             });
  runner_.StateDir = notes.state();
  const std::string folder = notes.state() + "/tarnwick-job-left";
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_TRUE(notes.write(
      "good",
      json{{"job", "good"}, {"unit", nullptr}, {"folder", folder}, {"volumes", json::array()}}
          .dump()));

  runner_.Recover();

  EXPECT_FALSE(fs::exists(notes.path("good")));
  EXPECT_FALSE(fs::exists(folder)) << "the good note's folder is cleared";
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "job good was cut short when this agent last stopped: its box and folders "
                      "are cleared away"),
            log.end());
  notes.expect_left(log);
}

TEST_F(RunnerTest, HandInsAreTriedThreeTimes) {
  struct Case {
    json statuses;
    std::size_t attempts;
    std::string logged;    // "" when it went in
    bool endless = false;  // a taken hand-in's answer never ends its body
  };
  const std::vector<Case> cases = {
      {{500, 500}, 3, ""},
      {{500, 500, 500, 200}, 3, "the server answered 500"},
      {{404, 200}, 1, "the server no longer wants it (cancelled, or the rental ended)"},
      // Only the status counts: the body after it is not waited for or kept.
      {json::array(), 1, "", true},
      {{503}, 2, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "hand-" + std::to_string(n++);
    call("POST", "/standin/jobs/" + id,
         {{"files", json::object()},
          {"result_statuses", c.statuses},
          {"endless_replies", c.endless}});
    log_.clear();
    runner_.Refuse(id, "no");
    EXPECT_EQ(Seen(id)["results"].size(), c.attempts) << c.statuses;
    const auto log = Log();
    if (c.logged.empty()) {
      EXPECT_EQ(log.size(), 1u) << c.statuses;
    } else {
      ASSERT_EQ(log.size(), 2u) << c.statuses;
      EXPECT_EQ(log[1], "job " + id + ": the refusal could not be handed in: " + c.logged);
    }
  }
}

TEST_F(RunnerTest, AnUnreachableServiceIsLoggedWithoutTheToken) {
  runner_.Server = "http://127.0.0.1:1/" + device_.token();
  runner_.Refuse("job-x", "no");
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("[token]"), std::string::npos) << log[1];
  ExpectNoToken();
}

TEST_F(RunnerTest, VolumeDeletionsAreVerifiedDoneAndConfirmed) {
  tarnwick::testing::TempDir volumes;
  ::setenv("TARNWICK_VOLUMES_DIR", volumes.path().c_str(), 1);
  constexpr const char* kOther = "11111111-2222-3333-4444-666666666666";
  struct Case {
    const char* name;
    bool present;         // the volume's file is there
    bool expected;        // the service expects the deletion
    std::string device;   // of the order; "" the enrolled one
    std::string ordered;  // the order's volume; "" the one deleted
    bool keyless = false;
    std::string logged;        // {} stands for the volume id
    json confirmed = nullptr;  // the body the service got, or none
    bool endless = false;      // the confirmation's answer never ends its body
  };
  const std::vector<Case> cases = {
      {"present",
       true,
       true,
       "",
       "",
       false,
       "volume {} is deleted and confirmed",
       {{"existed", true}}},
      {"absent",
       false,
       true,
       "",
       "",
       false,
       "volume {} is deleted and confirmed",
       {{"existed", false}}},
      {"not expected", true, false, "", "", false,
       "volume {} is deleted, but the server could not be told (it will ask again): the server "
       "does not expect this volume to be deleted by this machine"},
      {"another volume", true, true, "", kOther, false,
       "an order to delete a volume was refused: it is for something else"},
      {"another device", true, true, "dev-other", "", false,
       "an order to delete a volume was refused: " + guard::ErrOtherDevice().message()},
      {"no key", true, true, "", "", true,
       "a volume deletion was ordered, but this agent does not hold the server's signing key; "
       "enroll again"},
      {"endless answer",
       true,
       true,
       "",
       "",
       false,
       "volume {} is deleted and confirmed",
       {{"existed", true}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string volume = fmt::format("11111111-2222-3333-4444-{:012}", n++);
    const std::string file = guard::volumeFile(volume);
    ASSERT_TRUE(base::make_dirs(base::parent_dir(file)));
    fs::remove(file);
    if (c.present) std::ofstream(file) << "ext4";
    if (c.expected) call("POST", "/standin/volumes/" + volume, {{"endless_replies", c.endless}});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json order = {{"v", 1},
                        {"order", "volume_delete"},
                        {"device_id", c.device.empty() ? device_.id() : c.device},
                        {"issued_at", now - 1},
                        {"expires_at", now + 600},
                        {"volume_id", c.ordered.empty() ? volume : c.ordered}};
    const std::string envelope = call("POST", "/standin/sign", {{"payload", order.dump()}}).dump();
    Runner r = runner_;
    if (c.keyless) r.ServerKey.clear();
    log_.clear();
    r.VolumeDelete(base::Context::background(), volume, envelope);
    std::string logged = c.logged;
    if (auto at = logged.find("{}"); at != std::string::npos) logged.replace(at, 2, volume);
    EXPECT_EQ(Log(), std::vector<std::string>{logged}) << c.name;
    const bool done = c.confirmed != nullptr || std::string(c.name) == "not expected";
    EXPECT_EQ(fs::exists(file), c.present && !done) << c.name;
    if (c.confirmed != nullptr) {
      base::http::Request q;
      q.url = base_ + "/standin/volumes/" + volume;
      auto got = http_->send(base::Context::background(), q);
      ASSERT_TRUE(got);
      const json seen = json::parse(got->body);
      ASSERT_FALSE(seen["confirmations"].empty()) << c.name;
      const json& last = seen["confirmations"].back();
      EXPECT_TRUE(last["authorized"].get<bool>());
      EXPECT_EQ(json::parse(last["body"].get<std::string>()), c.confirmed) << c.name;
    }
  }
  ExpectNoToken();
}

TEST(Capped, KeepsTheFirstBytesAndSaysSo) {
  struct Case {
    std::vector<std::string> writes;
    std::string text;
  };
  const std::string tail = "\n[the rest of the output was left out]\n";
  const std::vector<Case> cases = {
      {{"ab", "cd"}, "abcd"},
      {{"abc", "defgh"}, "abcdefgh"},
      {{"abcdefgh", ""}, "abcdefgh"},
      {{"abcdefg", "hij"}, "abcdefgh" + tail},
      {{"abcdefgh", "i"}, "abcdefgh" + tail},
      {{"a\xff\xfe"
        "b",
        "\xc3"},
       "a?b?"},
  };
  for (const auto& c : cases) {
    Capped capped(8);
    for (const auto& w : c.writes) capped.Write(w);
    EXPECT_EQ(capped.String(), c.text);
  }
}

class Collect : public ::testing::Test {
 protected:
  void Put(const std::string& name, std::size_t size, char fill = 'x') {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, fill);
  }
  std::vector<std::string> Names(const std::set<std::string>& excluded = {}) {
    std::vector<std::string> names;
    for (const auto& o : collect(dir_.path(), excluded)) names.push_back(o["name"]);
    return names;
  }
  tarnwick::testing::TempDir dir_;
};

TEST_F(Collect, TakesPlainRegularFilesWithinTheBounds) {
  Put("b.txt", 3, 'b');
  Put("a.txt", 2, 'a');
  Put(".hidden", 1);
  Put("-dash", 1);
  Put(std::string(82, 'n'), 1);
  Put("skip.ckpt", 1);
  fs::create_directory(dir_ / "sub");
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  const auto outputs = collect(dir_.path(), {"skip.ckpt"});
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], json({{"name", "a.txt"}, {"content", "YWE="}}));
  EXPECT_EQ(outputs[1], json({{"name", "b.txt"}, {"content", "YmJi"}}));
}

TEST_F(Collect, FollowsNoLink) {
  tarnwick::testing::TempDir outside;
  std::ofstream(outside / "secret") << "host file";
  Put("real", 1);
  fs::create_symlink(outside / "secret", dir_ / "link");
  fs::create_symlink(outside.path(), dir_ / "dirlink");
  EXPECT_EQ(Names(), std::vector<std::string>{"real"});
  // The folder itself given as a link yields nothing.
  fs::create_directory_symlink(dir_.path(), outside / "work");
  EXPECT_TRUE(collect(outside / "work", {}).empty());
}

TEST_F(Collect, StopsAtTwentyFilesAndFourMebibytes) {
  for (int i = 0; i < 25; ++i) Put(fmt::format("f{:02}", i), 1);
  auto names = Names();
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "f00");
  EXPECT_EQ(names.back(), "f19");

  for (int i = 0; i < 25; ++i) fs::remove(dir_ / fmt::format("f{:02}", i));
  Put("a", 3 << 20);
  Put("b", 5 << 20);  // too big on its own
  Put("c", 2 << 20);  // over the total with "a"
  Put("d", 1 << 20);  // still fits
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace tarnwick::jobrun
