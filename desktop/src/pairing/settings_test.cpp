#include "desktop/src/pairing/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::pairing {
namespace {

using tarnwick::testing::TempDir;

// Files in `dir` beside the settings file and its lock: temporary files left over.
std::vector<std::string> strays(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("settings.json") && name != "settings.json" &&
        name != "settings.json.lock") {
      out.push_back(name);
    }
  }
  return out;
}

Settings joined(std::string id, std::string name) {
  Settings s;
  s.quorl = Quorl{std::move(id), std::move(name)};
  return s;
}

TEST(SettingsRead, ContentsGiveTheirValueOrTheCompleteDefaults) {
  Settings idle30;
  idle30.rules.idle_minutes = 30;
  Settings full = joined("q1", "Home");
  full.rules = Rules{true, true, 4294967295u, true, true, 65535, 0};
  full.no_crash_reports = true;
  Settings zero = joined("q1", "Home");
  zero.rules.idle_minutes = 0;
  Settings hand;
  hand.rules.idle_minutes = 0;
  hand.rules.from_minute = 1500;
  const struct {
    std::string_view text;
    std::optional<Settings> want;  // nullopt: unparsable, so the defaults
  } cases[] = {
      {"{}", Settings{}},
      {" \t\r\n{}\n ", Settings{}},
      {R"({"rules":{"idle_minutes":30}})", idle30},
      {R"({"quorl":null,"rules":{},"no_crash_reports":false})", Settings{}},
      {R"({"quorl":{"id":"q1","name":"Home","extra":[1,{"id":2}]},
           "rules":{"paused_by_hand":true,"only_idle":true,"idle_minutes":4294967295,
                    "only_mains":true,"only_hours":true,"from_minute":65535,"to_minute":0},
           "no_crash_reports":true})",
       full},
      {R"({"rules":{"idle_minutes":0,"from_minute":1500}})", hand},
      {R"({"unknown":{"quorl":1,"quorl":2},"rules":{"Idle_minutes":"x","idle_minutes ":null}})",
       Settings{}},
      {R"([{"id":"q1","name":"Home"},[true,true,4294967295,true,true,65535,0],true])", full},
      {R"([null])", Settings{}},
      {R"([null,[false,false,30]])", idle30},
      {R"({"rules":[false,false,30]})", idle30},
      {R"({"quorl":{"id":"q1","name":"Home"},"rules":{"idle_minutes":-0}})", zero},
      // The quorl as the array of its two values, as the service may write it.
      {R"({"quorl":["q1","Home"],"rules":{"idle_minutes":-0}})", zero},
      // Faults: each one makes the whole file the defaults.
      {R"({"quorl":{"id":"q1"}})", std::nullopt},
      {R"({"quorl":{"id":"q1","name":7}})", std::nullopt},
      {R"({"quorl":{"id":"q1","name":"a","name":"b"}})", std::nullopt},
      {R"({"quorl":["q1"]})", std::nullopt},
      {R"({"quorl":["q1","Home","x"]})", std::nullopt},
      {R"({"quorl":"q1"})", std::nullopt},
      {R"({"rules":null})", std::nullopt},
      {R"({"rules":5})", std::nullopt},
      {R"({"rules":{"idle_minutes":2.5}})", std::nullopt},
      {R"({"rules":{"idle_minutes":5.0}})", std::nullopt},
      {R"({"rules":{"idle_minutes":-1}})", std::nullopt},
      {R"({"rules":{"idle_minutes":4294967296}})", std::nullopt},
      {R"({"rules":{"idle_minutes":null}})", std::nullopt},
      {R"({"rules":{"from_minute":70000}})", std::nullopt},
      {R"({"rules":{"only_idle":1}})", std::nullopt},
      {R"({"rules":{"only_idle":true,"only_idle":true}})", std::nullopt},
      {R"({"rules":[false,false,5,false,false,1320,420,0]})", std::nullopt},
      {R"({"no_crash_reports":"yes"})", std::nullopt},
      {R"({"quorl":null,"quorl":null})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({}{})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"([])", std::nullopt},
      {R"([null,{},false,1])", std::nullopt},
      {R"("settings")", std::nullopt},
      {"{\"quorl\":{\"id\":\"q\xff\",\"name\":\"x\"}}", std::nullopt},
      {"", std::nullopt},
      // Text after the value, a NUL byte included, spoils the whole file.
      {std::string_view("{\"no_crash_reports\":true}\0junk", 30), std::nullopt},
      {std::string_view("{\"no_crash_reports\":true}\0", 26), std::nullopt},
      {std::string_view("{\"no_crash_reports\":true}\n\0", 27), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_from_text(c.text), c.want) << c.text;
  }
}

TEST(SettingsRead, AFileThatCannotBeReadGivesTheDefaultsAndIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(settings_parse(dir / "settings.json"), Settings{});
  struct stat st {};
  EXPECT_NE(::stat((dir / "settings.json").c_str(), &st), 0) << "reading creates nothing";
  EXPECT_EQ(settings_parse(dir.path()), Settings{}) << "a folder";
  ASSERT_TRUE(base::write_file_atomic(
      dir / "bad.json", R"({"rules":{"idle_minutes":2.5},"quorl":{"id":"q","name":"n"}})"));
  EXPECT_EQ(settings_parse(dir / "bad.json"), Settings{});
  EXPECT_FALSE(settings_joined_quorl(dir / "bad.json"));
}

TEST(SettingsWrite, TheLayoutIsExact) {
  EXPECT_EQ(*settings_text(Settings{}),
            "{\n"
            "  \"quorl\": null,\n"
            "  \"rules\": {\n"
            "    \"paused_by_hand\": false,\n"
            "    \"only_idle\": false,\n"
            "    \"idle_minutes\": 5,\n"
            "    \"only_mains\": false,\n"
            "    \"only_hours\": false,\n"
            "    \"from_minute\": 1320,\n"
            "    \"to_minute\": 420\n"
            "  },\n"
            "  \"no_crash_reports\": false\n"
            "}");
  Settings s = joined("q-1", "Ta\"b\\ \x01\x1f\b\f\n\r\t/é");
  s.no_crash_reports = true;
  EXPECT_EQ(*settings_text(s),
            "{\n"
            "  \"quorl\": {\n"
            "    \"id\": \"q-1\",\n"
            "    \"name\": \"Ta\\\"b\\\\ \\u0001\\u001f\\b\\f\\n\\r\\t/é\"\n"
            "  },\n"
            "  \"rules\": {\n"
            "    \"paused_by_hand\": false,\n"
            "    \"only_idle\": false,\n"
            "    \"idle_minutes\": 5,\n"
            "    \"only_mains\": false,\n"
            "    \"only_hours\": false,\n"
            "    \"from_minute\": 1320,\n"
            "    \"to_minute\": 420\n"
            "  },\n"
            "  \"no_crash_reports\": true\n"
            "}");
  EXPECT_EQ(settings_from_text(*settings_text(s)), s) << "what is written reads back";
  EXPECT_FALSE(settings_text(joined("q", "bad \xff")));
}

TEST(SettingsWrite, MakesTheFolderAndReplacesTheWholeFile) {
  TempDir dir;
  const std::string path = dir / "a/b/settings.json";
  ASSERT_TRUE(base::write_file_atomic(dir / "seed", ""));
  ASSERT_TRUE(settings_write(path, joined("q1", "Home")));
  EXPECT_EQ(settings_parse(path), joined("q1", "Home"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keys nobody knows are gone after the next write.
  ASSERT_TRUE(base::write_file_atomic(path, R"({"extra":1,"no_crash_reports":true})"));
  ASSERT_TRUE(settings_change(path, [](Settings&) { return true; }));
  EXPECT_EQ(*base::read_file(path), [] {
    Settings s;
    s.no_crash_reports = true;
    return *settings_text(s);
  }());
}

TEST(SettingsWrite, FailuresLeaveTheOldFile) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_TRUE(settings_write(path, joined("q1", "Home")));
  const std::string before = *base::read_file(path);

  // The folder's place is taken by a file: nothing can be written.
  ASSERT_TRUE(base::write_file_atomic(dir / "blocked", "x"));
  EXPECT_FALSE(settings_write(dir / "blocked/settings.json", Settings{}));
  // The path is a folder.
  ASSERT_TRUE(base::make_dirs(dir / "folder.json"));
  EXPECT_FALSE(settings_write(dir / "folder.json", Settings{}));

  // A write cut short: the file size limit stops it midway.
  Settings big = joined("q1", std::string(64 * 1024, 'n'));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = settings_write(path, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(*base::read_file(path), before) << "the old file, whole";
  EXPECT_EQ(strays(dir.path()), std::vector<std::string>{}) << "no temporary file is left";
}

TEST(SettingsWrite, ChangesFromManyThreadsAreNotLost) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(settings_change(path, [](Settings& s) {
          ++s.rules.idle_minutes;
          return true;
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(settings_parse(path).rules.idle_minutes, 105u);
}

// Two processes change the file at once while a third reads it: every change
// counts, and every read meets a whole file.
TEST(SettingsWrite, ChangesFromTwoProcessesAreNotLostAndReadersSeeWholeFiles) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  Settings start = joined("q1", std::string(16 * 1024, 'n'));  // many writes per file
  start.rules.idle_minutes = 0;
  ASSERT_TRUE(settings_write(path, start));
  constexpr int kRounds = 150;
  const auto run = [&](auto body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    return pid;
  };
  const auto changer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool ok = settings_change(path, [](Settings& s) {
                        ++s.rules.idle_minutes;
                        return true;
                      }).has_value();
      if (!ok) return false;
    }
    return true;
  };
  pid_t a = run(changer);
  pid_t b = run(changer);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int partial = 0;
  for (int alive = 2; alive > 0;) {
    auto bytes = base::read_file(path);
    if (!bytes || !settings_from_text(*bytes) || !settings_from_text(*bytes)->quorl) ++partial;
    for (pid_t* p : {&a, &b}) {
      int status = 0;
      if (*p > 0 && ::waitpid(*p, &status, WNOHANG) == *p) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a change failed";
        *p = 0;
        --alive;
      }
    }
  }
  EXPECT_EQ(partial, 0) << "reads that met a missing, empty or half-written file";
  EXPECT_EQ(settings_parse(path).rules.idle_minutes, 2u * kRounds);
  EXPECT_EQ(strays(dir.path()), std::vector<std::string>{});
}

TEST(SettingsQuorl, RenameWritesOnlyAChangedNameOfTheJoinedQuorl) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  EXPECT_TRUE(settings_rename_quorl(path, "q1", "New"));
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "no joined quorl: nothing written";
  EXPECT_EQ(settings_joined_quorl(path).error().code, "no_quorl");

  ASSERT_TRUE(base::write_file_atomic(path, R"({"quorl":{"id":"q1","name":"Home"},"x":1})"));
  EXPECT_TRUE(settings_rename_quorl(path, "q1", "Home"));
  EXPECT_TRUE(settings_rename_quorl(path, "Q1", "Other"));
  EXPECT_EQ(*base::read_file(path), R"({"quorl":{"id":"q1","name":"Home"},"x":1})")
      << "same name or another quorl: the file is untouched";
  EXPECT_TRUE(settings_rename_quorl(path, "q1", "Away"));
  EXPECT_EQ(*base::read_file(path), *settings_text(joined("q1", "Away")));
  EXPECT_EQ(*settings_joined_quorl(path), (Quorl{"q1", "Away"}));

  ASSERT_TRUE(base::make_dirs(dir / "folder.json"));
  const std::string folder = dir / "folder.json";
  EXPECT_TRUE(settings_rename_quorl(folder, "q1", "x")) << "unreadable: no quorl, no write";
}

// The lock file's place is taken by a folder, so the lock cannot be taken:
// what needs no write goes through, what does fails, and the file stays.
TEST(SettingsQuorl, WithoutTheLockOnlyAWriteFails) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_TRUE(settings_write(path, joined("q1", "Home")));
  const std::string before = *base::read_file(path);
  ASSERT_TRUE(base::remove_file(path + ".lock"));
  ASSERT_TRUE(base::make_dirs(path + ".lock"));
  const struct {
    const char* name;
    std::function<bool()> call;  // whether it succeeded
    bool want;
  } cases[] = {
      {"rename another quorl", [&] { return settings_rename_quorl(path, "q2", "x").has_value(); },
       true},
      {"rename to the same name",
       [&] { return settings_rename_quorl(path, "q1", "Home").has_value(); }, true},
      {"a change that finds nothing to do",
       [&] { return settings_change(path, [](Settings&) { return false; }).has_value(); }, true},
      {"rename the joined quorl",
       [&] { return settings_rename_quorl(path, "q1", "Away").has_value(); }, false},
      {"a change to write",
       [&] {
         return settings_change(path,
                                [](Settings& s) {
                                  s.no_crash_reports = true;
                                  return true;
                                })
             .has_value();
       },
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_EQ(*base::read_file(path), before) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::desktop::pairing
