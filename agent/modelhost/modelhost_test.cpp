// The model host's orders, downloads and saved models, against the download
// host over HTTPS on loopback, with stand-in runtimes made of shell scripts.
#include <sstream>

#include "agent/cmd/tarnwick-agent/models_port.hpp"
#include "agent/modelhost/test/fixture.hpp"

namespace tarnwick::modelhost {
namespace {

using agentcmd::ModelsPort;

TEST_F(HostTest, OrderRulesAndRefusals) {
  auto& host = make();
  EXPECT_EQ(host.Install(order("early", "x")).error().message(), "no_runtime");
  EXPECT_EQ(host.Remove("early").error().message(), "not_found");
  host.IsTaken = [](const std::string& name) { return name == "owners"; };
  ASSERT_TRUE(host.Start(life_));

  const Spec good = order("good", "model bytes");
  struct Case {
    std::string what;
    std::function<void(Spec&)> change;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"name", [](Spec& s) { s.name = "-x"; }, "invalid"},
      {"long name", [](Spec& s) { s.name = std::string(81, 'a'); }, "invalid"},
      {"digest case", [](Spec& s) { s.sha256[0] = 'A'; }, "invalid"},
      {"short digest", [](Spec& s) { s.sha256.pop_back(); }, "invalid"},
      {"size 0", [](Spec& s) { s.size_bytes = 0; }, "invalid"},
      {"size over 64 GiB", [](Spec& s) { s.size_bytes = 68719476737; }, "invalid"},
      {"context 255", [](Spec& s) { s.context_tokens = 255; }, "invalid"},
      {"context 1000001", [](Spec& s) { s.context_tokens = 1000001; }, "invalid"},
      {"http", [&](Spec& s) { s.url = store_->http_url("/good"); }, "invalid"},
      {"host not allowed", [](Spec& s) { s.url = "https://127.0.0.2/good"; }, "invalid"},
      {"user information", [&](Spec& s) { s.url = "https://u:p@localhost/good"; }, "invalid"},
      {"no url", [](Spec& s) { s.url = "::"; }, "invalid"},
      {"owner's name", [](Spec& s) { s.name = "owners"; }, "taken"},
      {"context 0 is 4096", [](Spec& s) { s.context_tokens = 0; }, ""},
  };
  for (const auto& c : cases) {
    Spec s = good;
    c.change(s);
    const auto got = host.Install(s);
    EXPECT_EQ(got ? "" : got.error().message(), c.refusal) << c.what;
  }
  ASSERT_TRUE(wait_state("good", "starting"));
  const auto before = store_->seen().size();
  EXPECT_TRUE(host.Install(good)) << "a hosted name ordered again";
  EXPECT_EQ(host.Report().installs.size(), 1u);
  EXPECT_TRUE(host.Install(order("a:b", "ab")));
  EXPECT_EQ(host.Install(order("a_b", "ab")).error().message(), "taken")
      << "two names would share one file";
  EXPECT_TRUE(host.Install(order("third", "3")));
  EXPECT_TRUE(host.Install(order("fourth", "4")));
  EXPECT_EQ(host.Install(order("fifth", "5")).error().message(), "too_many");
  EXPECT_EQ(host.Remove("nobody").error().message(), "not_found");
  // The downloads run side by side: each of the three is asked for once.
  for (const char* name : {"a:b", "third", "fourth"}) ASSERT_TRUE(wait_state(name, "starting"));
  EXPECT_EQ(store_->seen().size(), before + 3) << "the repeated order downloaded again";
  const auto saved = json::parse(*base::read_file(file("installed.json")));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0]["context_tokens"], 4096);

  // The link's port reads orders before the host sees them.
  const models::Set none;
  ModelsPort port(&host, none);
  EXPECT_EQ(port.Order("install", "not json").error().message(), "invalid");
  EXPECT_EQ(port.Order("install", R"({"name":"x","size_bytes":"big"})").error().message(),
            "invalid");
  EXPECT_EQ(port.Order("upgrade", "{}").error().message(), "invalid");
  EXPECT_EQ(port.Order("remove", R"({"name":"third"})").has_value(), true);
  // Without a host, an order that does not read gets the same answer as one that does.
  ModelsPort absent(nullptr, none);
  for (const char* order : {R"({"name":"x"})", "not json", R"({"name":7})"}) {
    EXPECT_EQ(absent.Order("install", order).error().message(), "no_runtime") << order;
    EXPECT_EQ(absent.Order("remove", order).error().message(), "not_found") << order;
  }
  EXPECT_EQ(absent.Order("upgrade", "{}").error().message(), "invalid");
  EXPECT_EQ(json::parse(*absent.Report()),
            json::parse(R"({"runtime":false,"models":[],"installs":[]})"));
}

// Orders are read as the service's decoder reads them: integers whole and
// within an int64, texts as texts, null as nothing.
TEST(Orders, ReadSpecTakesWholeNumbersWithinTheirWidth) {
  const struct {
    std::string raw;
    std::optional<std::int64_t> size;  // nullopt: refused
  } cases[] = {
      {R"({"size_bytes":7})", 7},
      {R"({"size_bytes":-7})", -7},
      {R"({"size_bytes":9223372036854775807})", INT64_MAX},
      {R"({"size_bytes":-9223372036854775808})", INT64_MIN},
      {R"({"size_bytes":9223372036854775808})", std::nullopt},
      {R"({"size_bytes":18446744073709551615})", std::nullopt},
      {R"({"size_bytes":1.0})", std::nullopt},
      {R"({"size_bytes":1e3})", std::nullopt},
      {R"({"size_bytes":"7"})", std::nullopt},
      {R"({"size_bytes":true})", std::nullopt},
      {R"({"size_bytes":null,"name":null})", 0},
      {R"({"size_bytes":1,"size_bytes":2})", 2},
      {R"({"name":7})", std::nullopt},
      {R"({"other":[1e3]})", 0},
      {"null", 0},
      {"[]", std::nullopt},
      {"{", std::nullopt},
      // One order and nothing after it but white space; no byte-order mark.
      {"{\"size_bytes\":7} \r\n\t", 7},
      {std::string("{\"size_bytes\":7}") + '\0' + "junk", std::nullopt},
      {"{\"size_bytes\":7} {}", std::nullopt},
      {"\xEF\xBB\xBF{\"size_bytes\":7}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto spec = ReadSpec(c.raw);
    EXPECT_EQ(spec ? std::optional(spec->size_bytes) : std::nullopt, c.size) << c.raw;
  }
  EXPECT_EQ(ReadSpec(R"({"context_tokens":4294967296})")->context_tokens, 4294967296);
  EXPECT_FALSE(ReadSpec(R"({"context_tokens":-1.5})"));
}

TEST_F(HostTest, InstalledModelsOutliveTheHost) {
  const std::string bytes = PatternBytes(1, 300000);
  {
    auto& host = started();
    ASSERT_TRUE(host.Install(order("kept", bytes)));
    ASSERT_TRUE(wait_state("kept", "starting"));
    const std::string text = *base::read_file(file("installed.json"));
    EXPECT_NE(text.find("\n  {\n    \"name\": \"kept\""), std::string::npos) << text;
    EXPECT_EQ(json::parse(text)[0]["verified"], true);
    struct stat st {};
    ASSERT_EQ(::stat(file("installed.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(models_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Verified and whole: served at once, nothing downloaded.
  auto seen = store_->seen().size();
  started();
  ASSERT_TRUE(wait_state("kept", "starting"));
  EXPECT_EQ(store_->seen().size(), seen);

  // A file of another size is fetched again, even though it was verified.
  host_.reset();
  ASSERT_TRUE(base::write_file_atomic(file("kept.gguf"), "short"));
  seen = store_->seen().size();
  started();
  ASSERT_TRUE(wait_state("kept", "starting"));
  EXPECT_TRUE(eventually([&] { return size_of(file("kept.gguf")) == 300000; }));
  EXPECT_EQ(store_->seen().size(), seen + 1);

  // Entries that fail the rules now are left out; the host still starts.
  host_.reset();
  make().AllowedHosts = {"elsewhere.test"};
  ASSERT_TRUE(host_->Start(life_));
  EXPECT_TRUE(host_->Report().installs.empty());

  // A damaged file stops the host; an unwritable one is passed over.
  host_.reset();
  for (const std::string& text :
       {std::string("[{\"name\": 7}]"), std::string("[{\"verified\": \"yes\"}]"),
        std::string("[5]"), std::string("{}"), std::string("[{\"size_bytes\": 1.0}]"),
        std::string("[{\"size_bytes\": 9223372036854775808}]"), std::string("[]\0junk", 7),
        std::string("[] []"), std::string("\xEF\xBB\xBF[]")}) {
    SCOPED_TRACE(text);
    host_.reset();
    ASSERT_TRUE(base::write_file_atomic(file("installed.json"), text));
    const auto damaged = make().Start(life_);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(),
              file("installed.json") + " is damaged; remove it to start with no hosted models");
  }
  host_.reset();
  ASSERT_TRUE(base::remove_file(file("installed.json")));
  ASSERT_TRUE(base::make_dirs(file("installed.json.tmp")));
  auto& host = started();
  EXPECT_TRUE(host.Install(order("other", "o")));
  EXPECT_TRUE(wait_state("other", "starting"));
  EXPECT_FALSE(exists(file("installed.json")));
}

TEST_F(HostTest, DownloadsResumeRestartAndRefuseWhatIsNotOrdered) {
  const std::string bytes = PatternBytes(2, 700000);
  const std::string digest = Sha256Hex(bytes);
  store_->put("/m", bytes);
  store_->put("/small", "tiny");
  const std::string stopped = "the download stopped before the end; ask again to go on from there";
  struct Case {
    std::string what;
    std::vector<Answer> answers;        // for the first request on
    std::string url = "/m";             // what the order names
    std::string sha256{};               // empty: the right one
    std::int64_t partial = -1;          // bytes in a partial file before the order
    std::string detail{};               // of "failed"; empty: it arrives whole
    std::int64_t kept = -1;             // the partial file's size after a failure; -1: none
    std::vector<std::string> ranges{};  // the Range headers of the requests, in order
  };
  using K = Answer::Kind;
  store_->redirect("/to-m", store_->url("/m"));
  store_->redirect("/to-http", store_->http_url("/m"));
  store_->redirect("/r1", store_->url("/r2"));
  store_->redirect("/r2", store_->url("/r3"));
  store_->redirect("/r3", store_->url("/r4"));
  store_->redirect("/r4", "/m");  // relative
  store_->redirect("/r0", store_->url("/r1"));
  store_->redirect("/to-bracket", "https:[");
  store_->redirect("/to-close", "https:]");
  store_->redirect("/to-fragment", "http:#");
  const std::vector<Case> cases = {
      {"cut short", {{K::cut, 1000}}, "/m", "", -1, stopped, 1000, {""}},
      {"stalled", {{K::stall, 2000}}, "/m", "", -1, stopped, 2000, {""}},
      {"resumed", {}, "/m", "", 1000, "", -1, {"bytes=1000-"}},
      {"restarted by a 200", {{K::ignore_range}}, "/m", "", 1000, "", -1, {"bytes=1000-"}},
      {"partial too long", {}, "/m", "", 700005, "", -1, {""}},
      {"oversize",
       {{K::oversize, 10}},
       "/m",
       "",
       -1,
       "the download is larger than the file that was ordered; it was deleted",
       -1,
       {""}},
      {"wrong digest",
       {},
       "/m",
       std::string(64, 'a'),
       -1,
       "the downloaded file is not the one that was ordered; it was deleted",
       -1,
       {""}},
      {"refused",
       {{K::status, 0, 500}},
       "/m",
       "",
       -1,
       "the model could not be downloaded (the store answered 500)",
       -1,
       {""}},
      {"redirected", {}, "/to-m", "", -1, "", -1, {"", ""}},
      {"four redirects", {}, "/r1", "", -1, "", -1, {"", "", "", "", ""}},
      {"five redirects",
       {},
       "/r0",
       "",
       -1,
       "the model could not be downloaded",
       -1,
       {"", "", "", "", ""}},
      {"redirect to http", {}, "/to-http", "", -1, "the model could not be downloaded", -1, {""}},
      {"redirect to https:[",
       {},
       "/to-bracket",
       "",
       -1,
       "the model could not be downloaded",
       -1,
       {""}},
      {"redirect to https:]",
       {},
       "/to-close",
       "",
       -1,
       "the model could not be downloaded",
       -1,
       {""}},
      {"redirect to http:#",
       {},
       "/to-fragment",
       "",
       -1,
       "the model could not be downloaded",
       -1,
       {""}},
  };
  auto& host = started();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "m" + std::to_string(++n);
    if (c.partial >= 0) {
      std::string part = bytes.substr(0, std::min<std::size_t>(c.partial, bytes.size()));
      part.resize(c.partial, 'z');
      ASSERT_TRUE(base::write_file_atomic(file(name + ".gguf.part"), part));
    }
    store_->script("/m", c.answers);
    const auto from = store_->seen().size();
    ASSERT_TRUE(
        host.Install({name, store_->url(c.url), c.sha256.empty() ? digest : c.sha256, 700000, 0}));
    if (c.detail.empty()) {
      ASSERT_TRUE(wait_state(name, "starting"));
      EXPECT_EQ(*base::read_file(file(name + ".gguf")), bytes);
      EXPECT_FALSE(exists(file(name + ".gguf.part")));
    } else {
      ASSERT_TRUE(wait_state(name, "failed"));
      EXPECT_EQ(status(name)->detail, c.detail);
      EXPECT_EQ(size_of(file(name + ".gguf.part")), c.kept);
      EXPECT_FALSE(exists(file(name + ".gguf")));
    }
    std::vector<std::string> ranges;
    const auto seen = store_->seen();
    for (std::size_t i = from; i < seen.size(); ++i) ranges.push_back(seen[i].range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(host.Remove(name));
    EXPECT_TRUE(eventually([&] { return !exists(file(name + ".gguf.part")); }));
  }

  // A failed model ordered again goes on from its partial file.
  store_->script("/m", {{K::cut, 5000}});
  ASSERT_TRUE(host.Install({"again", store_->url("/m"), digest, 700000, 0}));
  ASSERT_TRUE(wait_state("again", "failed"));
  EXPECT_EQ(status("again")->done_bytes, 5000);
  const auto from = store_->seen().size();
  ASSERT_TRUE(host.Install({"again", store_->url("/m"), digest, 700000, 0}));
  ASSERT_TRUE(wait_state("again", "starting"));
  EXPECT_EQ(store_->seen().at(from).range, "bytes=5000-");
  EXPECT_EQ(*base::read_file(file("again.gguf")), bytes);
  EXPECT_EQ(lines_.count("model m1: " + stopped), 1u);
}

TEST_F(HostTest, RemovingOrPausingADownloadStopsItAndLeavesTheFilesToTheWorker) {
  const std::string bytes = PatternBytes(3, 500000);
  using K = Answer::Kind;
  auto& host = started();

  // Stalled bytes reach the partial file only once the transfer ends: the
  // store lets its stalled answers go once asked, rather than the stall limit
  // ending them after libcurl's five-second speed window (that case is the
  // test above's).
  const auto asked = [&](const std::string& path) {
    return eventually([&] {
      for (const auto& s : store_->seen()) {
        if (s.path == path) return true;
      }
      return false;
    });
  };

  // Removed after a stall: the files go once the worker has ended, and the
  // same name ordered at once waits for that worker before it downloads.
  store_->script("/gone", {{K::stall, 3000}});
  const Spec spec = order("gone", bytes);
  ASSERT_TRUE(host.Install(spec));
  ASSERT_TRUE(asked("/gone"));
  store_->release();
  ASSERT_TRUE(eventually([&] { return size_of(file("gone.gguf.part")) == 3000; }));
  ASSERT_TRUE(host.Remove("gone"));
  EXPECT_TRUE(host.Report().installs.empty());
  EXPECT_TRUE(eventually([&] { return !exists(file("gone.gguf.part")); }));
  ASSERT_TRUE(host.Install(spec));
  ASSERT_TRUE(wait_state("gone", "starting"));
  EXPECT_EQ(*base::read_file(file("gone.gguf")), bytes);
  ASSERT_TRUE(host.Remove("gone"));
  EXPECT_TRUE(eventually([&] {
    return !exists(file("gone.gguf")) && !exists(file("gone.key")) &&
           !exists(file("gone.gguf.part"));
  }));

  // Paused after a stall (the store lets it go at once now): the partial
  // file stays; a resume goes on from it.
  store_->script("/held", {{K::stall, 4000}});
  ASSERT_TRUE(host.Install(order("held", bytes)));
  ASSERT_TRUE(eventually([&] { return size_of(file("held.gguf.part")) == 4000; }));
  host.Pause();
  ASSERT_EQ(status("held")->state, "starting");
  EXPECT_EQ(status("held")->detail, "paused on this machine by its owner");
  EXPECT_EQ(size_of(file("held.gguf.part")), 4000);
  // Orders while paused wait too.
  ASSERT_TRUE(host.Install(order("later", "later bytes")));
  EXPECT_EQ(status("later")->detail, "paused on this machine by its owner");
  const auto from = store_->seen().size();
  host.Resume();
  ASSERT_TRUE(wait_state("held", "starting"));
  ASSERT_TRUE(eventually([&] { return exists(file("held.gguf")); }));
  EXPECT_EQ(*base::read_file(file("held.gguf")), bytes);
  bool resumed = false;
  for (const auto& s : store_->seen()) resumed |= s.path == "/held" && s.range == "bytes=4000-";
  EXPECT_TRUE(resumed);
  ASSERT_TRUE(wait_state("later", "starting"));
  EXPECT_TRUE(eventually([&] { return exists(file("later.gguf")); }));
  // The resumed download and the waiting order's, each asked for once it
  // could go on (the second may start only after the check above).
  EXPECT_GE(store_->seen().size(), from + 2);
}

TEST_F(HostTest, ADownloadThatStallsReportsWhatArrivedOnItsTimer) {
  using K = Answer::Kind;
  auto& host = make();
  host.Progress = 200ms;
  ASSERT_TRUE(host.Start(life_));
  // Less than one piece arrives, then nothing: no later write would tell it.
  store_->script("/slow", {{K::stall, 3000}});
  ASSERT_TRUE(host.Install(order("slow", PatternBytes(4, 500000))));
  const bool told =
      eventually([&] { return host.Changes().Take() && status("slow")->done_bytes == 3000; }, 5s);
  EXPECT_TRUE(told) << "the report says " << status("slow")->done_bytes << " bytes";
  EXPECT_EQ(status("slow")->state, "downloading");
  EXPECT_EQ(size_of(file("slow.gguf.part")), 3000);
  store_->release();
}

TEST_F(HostTest, ANameRemovedAndOrderedAgainStartsOnlyOnceItsOldWorkerHasEnded) {
  // Each run leaves a process of its own session that holds the output open
  // for a while after the runtime is killed, so its worker ends late. That
  // process notes the run's start (once it is out of the runtime's group) and
  // its own end.
  const std::string runs = base::join_path(dir_, "runs");
  const auto lingering = script(
      "lingering", fmt::format("setsid sh -c 'echo start >> {0}; sleep 2; echo end >> {0}' &\n"
                               "exec sleep 3600\n",
                               runs));
  auto& host = started(lingering);
  const Spec spec = order("again", "model bytes");
  ASSERT_TRUE(host.Install(spec));
  ASSERT_TRUE(eventually([&] { return base::read_file(runs).value_or("") == "start\n"; }));
  ASSERT_TRUE(host.Remove("again"));
  ASSERT_TRUE(host.Install(spec));
  ASSERT_TRUE(eventually([&] {
    const auto t = base::read_file(runs).value_or("");
    return std::count(t.begin(), t.end(), '\n') >= 3;
  }));
  EXPECT_EQ(*base::read_file(runs), "start\nend\nstart\n")
      << "the new runtime started while the old worker was still ending";
  ASSERT_TRUE(wait_state("again", "starting"));
  EXPECT_EQ(*base::read_file(file("again.gguf")), "model bytes");
}

TEST_F(HostTest, WhatTheHostWritesKeepsItsKeysInOrder) {
  auto& host = started();
  ASSERT_TRUE(host.Install(order("waits", "bytes")));
  const auto not_ready = host.ChatStream(Context::background(), "waits", "{}", nullptr);
  ASSERT_TRUE(not_ready) << "the host holds the model it was ordered";
  const Report report{
      true, {{"ready", 4096}}, {{"ready", "ready", 10, 10, ""}, {"broken", "failed", 0, 5, "why"}}};
  struct Case {
    std::string what, got, want;
  };
  const std::vector<Case> cases = {
      {"report", ToJSON(report, {{"own", std::nullopt}}),
       R"({"runtime":true,"models":[{"name":"own","context_tokens":null},)"
       R"({"name":"ready","context_tokens":4096}],"installs":[)"
       R"({"name":"ready","state":"ready","done_bytes":10,"total_bytes":10},)"
       R"({"name":"broken","state":"failed","done_bytes":0,"total_bytes":5,"detail":"why"}]})"},
      {"listing", models::ToJSON({{"a", 1}, {"b", std::nullopt}}),
       R"([{"name":"a","context_tokens":1},{"name":"b","context_tokens":null}])"},
      {"error body", not_ready->body,
       R"({"error":{"type":"tarnwick_agent","message":"this model is not ready on the machine yet"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(HostTest, TheRuntimeIsStartedWithItsArgumentsAndRestartedByRule) {
  // Each start notes its time and arguments, then the runtime exits at once.
  const std::string notes = base::join_path(dir_, "starts");
  const std::string times = base::join_path(dir_, "times");
  const auto quitter = script("quitter", "date +%s%N >> " + times + "\necho \"$@\" >> " + notes +
                                             "\necho 'loading'; echo 'the model file is bad' >&2\n"
                                             "exit 1\n");
  auto& host = make(quitter);
  host.RestartWait = 150ms;
  host.RuntimeArgs = {"--extra", "word"};
  ASSERT_TRUE(host.Start(life_));
  ASSERT_TRUE(host.Install(order("q:1", "quitting model")));
  ASSERT_TRUE(wait_state("q:1", "failed"));
  EXPECT_EQ(status("q:1")->detail,
            "the model runtime keeps stopping; the agent's log on the machine says why");
  const auto text = *base::read_file(notes);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  // The waits between the starts: once the wait, then twice it.
  std::vector<long long> at;
  for (std::istringstream in(*base::read_file(times)); !in.eof();) {
    long long ns = 0;
    if (in >> ns) at.push_back(ns);
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 150'000'000);
  EXPECT_GE(at[2] - at[1], 300'000'000);
  const std::string first = text.substr(0, text.find('\n'));
  const std::string key = file("q_1.key");
  EXPECT_NE(first.find("-m " + file("q_1.gguf") + " --host 127.0.0.1 --port "), std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with(" --alias q:1 -c 4096 --api-key-file " + key + " --extra word"))
      << first;
  EXPECT_EQ(lines_.count("model q:1: the runtime stopped; its last words: the model file is bad"),
            3u);
  const auto key_text = *base::read_file(key);
  EXPECT_EQ(key_text.size(), 65u);
  EXPECT_EQ(key_text.back(), '\n');
  secrets_.push_back(key_text.substr(0, 64));

  // Runs that count as long never end in "failed".
  host_.reset();
  (void)base::remove_file(notes);
  auto& patient = make(quitter);
  patient.QuickRun = 0ms;
  ASSERT_TRUE(patient.Start(life_));
  ASSERT_TRUE(wait_state("q:1", "starting"));
  ASSERT_TRUE(eventually([&] {
    const auto t = base::read_file(notes);
    return t && std::count(t->begin(), t->end(), '\n') >= 5;
  }));
  EXPECT_NE(status("q:1")->state, "failed");
}

// The host an order is checked against is the host its download dials. Every
// name here is dialled on loopback through the client's own resolve list.
TEST_F(HostTest, AnOrderDownloadsFromTheHostItWasCheckedFor) {
  auto& host = make();
  const auto url = store_->url("");
  const std::string port = url.substr(url.rfind(':') + 1);
  host.AllowedHosts = {"127.0.0.1", "[::1]"};
  for (const char* name : {"127.0.0.1.other.example", "other.example", "localhost"}) {
    host.Resolve.push_back(fmt::format("{}:{}:127.0.0.1", name, port));
  }
  ASSERT_TRUE(host.Start(life_));
  const Spec good = order("m", "model bytes");
  struct Case {
    std::string url;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1.other.example:" + port + "/m", "invalid"},
      {"https://[::1]@other.example:" + port + "/m", "invalid"},
      {"https://[::1].other.example:" + port + "/m", "invalid"},
      {"https://127.0.0.1@other.example:" + port + "/m", "invalid"},
      {"https://127.0.0.1:@other.example:" + port + "/m", "invalid"},
      {"https://127.0.0.1:" + port + "@other.example/m", "invalid"},
      {"https://localhost:" + port + "/m", "invalid"},
      {"https:[", "invalid"},
      {"https:]", "invalid"},
      {"HTTPS://127.0.0.1:" + port + "/m", ""},
  };
  for (const auto& c : cases) {
    Spec s = good;
    s.url = c.url;
    const auto got = host.Install(s);
    EXPECT_EQ(got ? "" : got.error().message(), c.refusal) << c.url;
  }
  ASSERT_TRUE(wait_state("m", "starting"));
  ASSERT_EQ(store_->seen().size(), 1u) << "only the allowed host was asked";
}

// Downloads trust what every TLS connection of the agent trusts: the
// system's authorities and those the environment names, file or folder.
TEST_F(HostTest, DownloadsTrustWhatTheEnvironmentNames) {
  const std::string hashed = base::join_path(dir_, "hashed");
  ASSERT_TRUE(base::make_dirs(hashed));
  ASSERT_EQ(std::system(fmt::format("ln -s '{0}' '{1}'/$(openssl x509 -hash -noout -in '{0}').0",
                                    store_->ca_file(), hashed)
                            .c_str()),
            0);
  auto& host = make();
  host.CAFile.clear();
  ASSERT_TRUE(host.Start(life_));
  struct Case {
    std::string name;
    const char* file;
    const char* folders;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"by-file", store_->ca_file().c_str(), nullptr, "starting"},
      {"by-folder", nullptr, hashed.c_str(), "starting"},
      {"untrusted", nullptr, nullptr, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.folders}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    ASSERT_TRUE(host.Install(order(c.name, "bytes of " + c.name)));
    ASSERT_TRUE(wait_state(c.name, c.state));
    if (std::string(c.state) == "failed") {
      EXPECT_EQ(status(c.name)->detail, "the model could not be downloaded");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(HostTest, TheEnvironmentNamesRuntimeFolderAndArguments) {
  ::setenv("TARNWICK_MODEL_RUNTIME", (" " + silent_ + "\t").c_str(), 1);
  ::setenv("TARNWICK_MODEL_DIR", " /tmp/elsewhere ", 1);
  ::unsetenv("TARNWICK_MODEL_RUNTIME_ARGS");
  ::unsetenv("TARNWICK_MODEL_HUB");
  ::unsetenv("SSL_CERT_FILE");
  auto host = Host::FromEnv();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Runtime, silent_);
  EXPECT_EQ(host->Dir, "/tmp/elsewhere");
  EXPECT_EQ(host->RuntimeArgs, (std::vector<std::string>{"-ngl", "999"}));
  EXPECT_TRUE(host->AllowedHosts.empty()) << "the public hub alone";
  EXPECT_EQ(host->CAFile, "");
  // Another download host; the authorities of every TLS connection are the
  // HTTP client's to read, not an extra one of the host's.
  ::setenv("TARNWICK_MODEL_HUB", " 127.0.0.1\n", 1);
  ::setenv("SSL_CERT_FILE", "/tmp/authority.pem", 1);
  host = Host::FromEnv();
  EXPECT_EQ(host->AllowedHosts, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(host->CAFile, "");
  ::setenv("TARNWICK_MODEL_HUB", " ", 1);
  EXPECT_TRUE(Host::FromEnv()->AllowedHosts.empty());
  ::unsetenv("TARNWICK_MODEL_HUB");
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("TARNWICK_MODEL_RUNTIME_ARGS", "", 1);
  EXPECT_TRUE(Host::FromEnv()->RuntimeArgs.empty());
  ::setenv("TARNWICK_MODEL_RUNTIME_ARGS", " -t  2 ", 1);
  EXPECT_EQ(Host::FromEnv()->RuntimeArgs, (std::vector<std::string>{"-t", "2"}));
  ::setenv("TARNWICK_MODEL_RUNTIME", "/nonexistent/llama-server", 1);
  auto missing = Host::FromEnv();
  const auto refused = missing->Start(life_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the model runtime /nonexistent/llama-server is not there");
  ::unsetenv("TARNWICK_MODEL_RUNTIME");
  ::unsetenv("TARNWICK_MODEL_DIR");
  ::unsetenv("TARNWICK_MODEL_RUNTIME_ARGS");
}

}  // namespace
}  // namespace tarnwick::modelhost
