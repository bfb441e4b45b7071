#include "desktop/src/pairing/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::pairing {
namespace {

using tarnwick::testing::TempDir;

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
    const char* text;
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
      // Faults: each one makes the whole file the defaults.
      {R"({"quorl":{"id":"q1"}})", std::nullopt},
      {R"({"quorl":{"id":"q1","name":7}})", std::nullopt},
      {R"({"quorl":{"id":"q1","name":"a","name":"b"}})", std::nullopt},
      {R"({"quorl":["q1","Home"]})", std::nullopt},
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
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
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

TEST(Rules, FieldIndicesAndNormalising) {
  const std::pair<const char*, std::size_t> keys[] = {{"paused_by_hand", 0}, {"only_idle", 1},
                                                      {"idle_minutes", 2},   {"only_mains", 3},
                                                      {"only_hours", 4},     {"from_minute", 5},
                                                      {"to_minute", 6},      {"To_minute", 7},
                                                      {"to_minute ", 7},     {"", 7},
                                                      {"to_minutes", 7}};
  for (const auto& [key, index] : keys) EXPECT_EQ(rules_field_index(key), index) << key;

  Rules r;
  r.idle_minutes = 0;
  r.from_minute = 1500;
  r.to_minute = 1440;
  const Rules n = rules_normalised(r);
  EXPECT_EQ(n.idle_minutes, 1u);
  EXPECT_EQ(n.from_minute, 60);
  EXPECT_EQ(n.to_minute, 0);
  r.idle_minutes = 500;
  EXPECT_EQ(rules_normalised(r).idle_minutes, 240u);
  r.idle_minutes = 240;
  EXPECT_EQ(rules_normalised(r).idle_minutes, 240u);

  EXPECT_EQ(rules_read(nlohmann::json::parse(R"({"only_mains":true})"))->only_mains, true);
  EXPECT_EQ(rules_read(nlohmann::json::parse(R"({"idle_minutes":-3})")).error(),
            "`idle_minutes` must be a whole number from 0");
  EXPECT_FALSE(rules_read(nlohmann::json(nullptr)));
}

}  // namespace
}  // namespace tarnwick::desktop::pairing
