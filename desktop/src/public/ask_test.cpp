#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/public/public.hpp"
#include "desktop/src/session/test/signed_in.hpp"
#include "testing/standin/public.hpp"
#include "testing/standin/quorls.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::public_ {
namespace {

using api::EventReader;
using api::Message;
using session::outcome;
using testing::standin::chat_event;
using testing::standin::Scripted;
using testing::standin::Streamed;
using End = EventReader::End;

// ---- The event reader -------------------------------------------------------

struct Fed {
  std::vector<std::string> pieces;
  End end = End::none;
};

Fed feed_all(const std::vector<std::string>& chunks) {
  EventReader reader;
  Fed out;
  for (const auto& c : chunks) {
    auto split = reader.feed(c);
    for (auto& p : split.pieces) out.pieces.push_back(std::move(p));
    if (split.end != End::none) {
      out.end = split.end;
      break;
    }
  }
  return out;
}

TEST(EventReaderTest, SplitsLinesAndPicksPieces) {
  const std::string hel = chat_event("Hel");
  const std::string lo = chat_event("lo");
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
    End end;
  } cases[] = {
      {"CR LF line ends",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n"
        "data: [DONE]\r\n"},
       {"Hel", "lo"},
       End::done},
      {"the end mark without a space", {hel + "data:[DONE]\n" + lo}, {"Hel"}, End::done},
      {"the end mark with a space after it is no end", {"data: [DONE] \n" + lo}, {"lo"}, End::none},
      {"capitals and event names are skipped",
       {"DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\nevent: delta\nid: 7\n: c\n" + hel},
       {"Hel"},
       End::none},
      {"empty, null and missing content",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"
        "data: {\"other\":1}\ndata: []\ndata: \"text\"\n" +
        lo},
       {"lo"},
       End::none},
      {"an error member, null too, ends after the pieces before it",
       {hel + "data: {\"error\":null}\n" + lo},
       {"Hel"},
       End::error},
      {"plain words are skipped", {"data: hello there\n" + lo}, {"lo"}, End::none},
      {"a line split across chunks",
       {"data: {\"choices\":[{\"del", "ta\":{\"content\":\"Hel\"}}]}", "\n"},
       {"Hel"},
       End::none},
      {"a lone CR is no line end",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\rdata: [DONE]\n" + lo},
       {"lo"},
       End::none},
      {"every CR before the LF goes",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\r\r\n"},
       {"Hel"},
       End::none},
      {"Unicode white space after the prefix goes",
       {"data:\xC2\xA0\t {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n"},
       {"Hel"},
       End::none},
      {"invalid UTF-8 becomes U+FFFD",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n"},
       {"a\xEF\xBF\xBD"},
       End::none},
      {"a short line", {"data\n"}, {}, End::none},
      {"nothing is read after the end", {"data: [DONE]\n" + hel, hel}, {}, End::done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed got = feed_all(c.chunks);
    EXPECT_EQ(got.pieces, c.pieces);
    EXPECT_EQ(got.end, c.end);
  }
}

TEST(EventReaderTest, KeepsItsLimits) {
  const std::string hel = chat_event("Hel");
  // An unfinished line of exactly the limit stays; one byte more fails, and a
  // piece whose line ended earlier in that chunk is not handed on.
  {
    EventReader r;
    auto split = r.feed(hel + std::string(EventReader::kMaxLine, 'x'));
    EXPECT_EQ(split.end, End::none);
    EXPECT_EQ(split.pieces, std::vector<std::string>{"Hel"});
    EXPECT_EQ(r.feed("\n" + hel).pieces, std::vector<std::string>{"Hel"});
  }
  {
    EventReader r;
    auto split = r.feed(hel + std::string(EventReader::kMaxLine + 1, 'x'));
    EXPECT_EQ(split.end, End::too_long);
    EXPECT_TRUE(split.pieces.empty());
  }
  {
    EventReader r;
    (void)r.feed(std::string(EventReader::kMaxLine, 'x'));
    EXPECT_EQ(r.feed("y").end, End::too_long) << "the limit holds across chunks";
  }
  // The whole answer: exactly 16 MiB passes, one byte more fails.
  const std::string line = std::string(1000, ':') + "\n";
  for (const std::uint64_t extra : {0, 1}) {
    EventReader r;
    std::uint64_t total = 0;
    End end = End::none;
    while (total + line.size() <= EventReader::kMaxTotal && end == End::none) {
      end = r.feed(line).end;
      total += line.size();
    }
    const std::string rest(EventReader::kMaxTotal - total - 1, ':');
    EXPECT_EQ(r.feed(rest + "\n").end, End::none);
    EXPECT_EQ(r.feed(std::string(extra, '\n')).end, extra == 0 ? End::none : End::too_long);
  }
}

TEST(MessagesTest, FieldIndexAndWriting) {
  EXPECT_EQ(api::message_field_index("role"), api::MessageField::role);
  EXPECT_EQ(api::message_field_index("content"), api::MessageField::content);
  for (const char* other : {"Role", "ROLE", "roles", "rol", "", "Content", "content "}) {
    EXPECT_EQ(api::message_field_index(other), api::MessageField::ignore) << other;
  }
  EXPECT_EQ(api::messages_to_json({}).dump(), "[]");
  EXPECT_EQ(api::messages_to_json({{"user", "Hi"}}).dump(), R"([{"content":"Hi","role":"user"}])");
  EXPECT_EQ(api::messages_to_json({{"user", "a"}, {"assistant", "b"}}).dump(),
            R"([{"content":"a","role":"user"},{"content":"b","role":"assistant"}])");
  auto read = record::read_parsed<std::vector<Message>>(
      nlohmann::json::parse(R"([{"role":"user","content":"Hi","id":7},["assistant","b"]])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<Message>{{"user", "Hi"}, {"assistant", "b"}}));
  for (const char* bad :
       {R"([{"role":"user"}])", R"([["user"]])", R"([["user","a",1]])", R"({"role":"user"})"}) {
    EXPECT_FALSE(record::read_parsed<std::vector<Message>>(nlohmann::json::parse(bad))) << bad;
  }
}

// ---- Asking through the stand-in --------------------------------------------

// A wake-all notifier like the application's.
class Stops {
 public:
  api::StopListen listen() {
    return [this](std::function<void()> fn) -> std::function<void()> {
      std::lock_guard lock(mu_);
      const int id = next_++;
      listeners_[id] = std::move(fn);
      return [this, id] {
        std::lock_guard lock(mu_);
        listeners_.erase(id);
      };
    };
  }
  void wake() {
    std::map<int, std::function<void()>> woken;
    {
      std::lock_guard lock(mu_);
      woken.swap(listeners_);
    }
    for (auto& [id, fn] : woken) fn();
  }
  std::size_t listening() {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<int, std::function<void()>> listeners_;
};

// The pieces the page got, and a way to wait for them.
struct Pieces {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu);
      got.push_back(p);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

class AskTest : public session::SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    quorl = standin.quorls().add(account, "Home");
    pairing::Settings s;
    s.quorl = api::Quorl{quorl, "Home"};
    ASSERT_TRUE(pairing::settings_write(settings, s));
  }
  api::CommandResult ask_now(const std::string& model, const std::vector<Message>& messages,
                             const std::optional<api::Guest>& guest = std::nullopt,
                             api::ChatStreamLimits limits = {}) {
    return ask(ctx, *session, settings, model, messages, guest, stops.listen(), pieces.sink(),
               limits);
  }
  std::future<api::CommandResult> ask_later(const std::string& model) {
    return std::async(std::launch::async, [this, model] {
      return ask_now(model, {{"user", "one two three"}});
    });
  }
  bool wait_request() {
    for (int i = 0; i < 2000; ++i) {
      if (!standin.requests().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testing::TempDir dir;
  std::string settings = dir / "settings.json";
  std::string quorl;
  Stops stops;
  Pieces pieces;
};

TEST_F(AskTest, StreamsTheAnswerPieceByPiece) {
  const std::vector<Message> conversation{
      {"user", "Hi"}, {"assistant", "Hello"}, {"user", "say three words"}};
  EXPECT_EQ(outcome(ask_now("standin-echo", conversation)), R"("done")");
  EXPECT_EQ(pieces.all(), (std::vector<std::string>{"say ", "three ", "words"}));
  ASSERT_EQ(sent(), std::vector<std::string>{"POST /api/v1/quorls/" + quorl + "/chat/completions"});
  const auto r = standin.requests()[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"model":"standin-echo","messages":[{"content":"Hi","role":"user"},)"
      R"({"content":"Hello","role":"assistant"},{"content":"say three words","role":"user"}],)"
      R"("stream":true})");
  EXPECT_EQ(stops.listening(), 0u) << "the listener goes with the ask";

  // Odd line ends, comments, event names and a line joined by a lone CR.
  pieces.got.clear();
  EXPECT_EQ(outcome(ask_now("standin-odd", {{"user", "a b c d"}})), R"("done")");
  EXPECT_EQ(pieces.all(), (std::vector<std::string>{"a ", "b ", "c ", "d"}));
}

TEST_F(AskTest, AGuestQuorlAndItsPrice) {
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}}, api::Guest{"open-lab", 0})),
            R"("done")");
  ASSERT_EQ(sent(),
            std::vector<std::string>{"POST /api/v1/public_quorls/open-lab/chat/completions"});
  EXPECT_FALSE(nlohmann::json::parse(standin.requests()[0].body).contains("accept_price"));

  standin.clear_requests();
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}}, api::Guest{"paid-llamas", 250})),
            R"("done")");
  EXPECT_EQ(nlohmann::json::parse(standin.requests()[0].body)["accept_price"], 250);
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}}, api::Guest{"paid-llamas", 0})),
            "price_not_accepted/402");

  // A guest needs no joined quorl; no guest and none joined is "no_quorl".
  ASSERT_TRUE(pairing::settings_write(settings, pairing::Settings{}));
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}}, api::Guest{"open-lab", 0})),
            R"("done")");
  standin.clear_requests();
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}})), "no_quorl/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(AskTest, LocalChecksSendNothing) {
  const std::vector<Message> one{{"user", "x"}};
  const struct {
    std::string quorl_id;
    std::string model;
    std::vector<Message> messages;
  } cases[] = {
      {std::string(65, 'q'), "m", one},
      {"has_underscore", "m", one},
      {"", "m", one},
      {"q", "..", one},
      {"q", ".", one},
      {"q", "a/b", one},
      {"q", std::string(101, 'm'), one},
      {"q", "", one},
      {"q", "m", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quorl_id + " " + c.model);
    const auto got = ask_now(c.model, c.messages, api::Guest{c.quorl_id, 0});
    EXPECT_EQ(outcome(got), "invalid/0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_json().dump(),
              R"({"code":"invalid","status":0,"retry_ms":null,"kind":"question"})");
  }
  EXPECT_EQ(outcome(ask_now(std::string(100, 'm'), {}, api::Guest{std::string(64, 'q'), 0})),
            "invalid/0");
  EXPECT_TRUE(standin.requests().empty());

  // The guard comes first.
  store->change([](session::FakeTokenStore::State& s) { s.token.reset(); });
  EXPECT_EQ(outcome(ask_now("..", {})), "unauthenticated/401");
  store->change([](session::FakeTokenStore::State& s) { s.fail_read = true; });
  EXPECT_EQ(outcome(ask_now("..", {})), "credential_store/0");
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(AskTest, FailuresBeforeAndAfterTheHead) {
  const std::string path = "/api/v1/quorls/" + quorl + "/chat/completions";
  const struct {
    const char* name;
    Scripted reply;
    std::string want;
    std::optional<std::uint64_t> retry_ms;
  } scripted[] = {
      {"no credits",
       {.status = 402, .body = R"({"error":"no_credits","retry_ms":7})"},
       "no_credits/402",
       7},
      {"not JSON", {.status = 503, .body = "<html>"}, "bad_answer/503", {}},
      {"a cut error body",
       {.status = 429, .body = R"({"error":"daily_limit"})", .cut_after = 4},
       "bad_answer/429",
       {}},
      {"no answer", {.drop = true}, "network/0", {}},
      {"a 2xx that is not a stream", {.status = 200, .body = "{}"}, "broken_off/0", {}},
  };
  for (const auto& c : scripted) {
    SCOPED_TRACE(c.name);
    standin.clear_scripts();
    standin.script("POST", path, c.reply);
    const auto got = ask_now("standin-echo", {{"user", "x"}});
    EXPECT_EQ(outcome(got), c.want);
    if (!got) {
      EXPECT_EQ(got.error().retry_ms, c.retry_ms);
    }
  }
  standin.clear_scripts();

  // Pieces already sent stay sent.
  pieces.got.clear();
  EXPECT_EQ(outcome(ask_now("standin-break", {{"user", "a b"}})), "broken_off/0");
  EXPECT_EQ(pieces.all(), (std::vector<std::string>{"a ", "b"}));
  pieces.got.clear();
  EXPECT_EQ(outcome(ask_now("standin-huge", {{"user", "a b"}})), "broken_off/0");
  EXPECT_TRUE(pieces.all().empty());
  pieces.got.clear();
  standin.publics().script_stream(
      Streamed{.pieces = {{chat_event("a")}, {"data: {\"error\":{\"message\":\"gone\"}}\n\n"}}});
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}})), "broken_off/0");
  EXPECT_EQ(pieces.all(), std::vector<std::string>{"a"});

  // The request's own time limit: before the head "network", after it "broken_off".
  const api::ChatStreamLimits quick{std::chrono::milliseconds(400)};
  standin.script("POST", path, Scripted{.status = 200, .body = "{}", .delay_ms = 3000, .times = 1});
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "x"}}, std::nullopt, quick)), "network/0");
  pieces.got.clear();
  EXPECT_EQ(outcome(ask_now("standin-stall", {{"user", "a b"}}, std::nullopt, quick)),
            "broken_off/0");
  EXPECT_EQ(pieces.all(), std::vector<std::string>{"a "});
}

TEST_F(AskTest, StopsDuringTheHeadTheBodyAndAfterTheEnd) {
  const std::string path = "/api/v1/quorls/" + quorl + "/chat/completions";
  // While the head is awaited.
  standin.script("POST", path,
                 Scripted{.status = 200, .body = "{}", .delay_ms = 20000, .times = 1});
  auto waiting = ask_later("standin-echo");
  ASSERT_TRUE(wait_request());
  stops.wake();
  EXPECT_EQ(outcome(waiting.get()), R"("stopped")");

  // While the body streams: nothing after the stop.
  standin.clear_requests();
  auto streaming = ask_later("standin-stall");
  ASSERT_TRUE(pieces.wait_for(1));
  stops.wake();
  EXPECT_EQ(outcome(streaming.get()), R"("stopped")");
  EXPECT_EQ(pieces.all(), std::vector<std::string>{"one "});

  // A stop with no ask running is not kept for the next one.
  pieces.got.clear();
  stops.wake();
  EXPECT_EQ(outcome(ask_now("standin-echo", {{"user", "a b"}})), R"("done")");
  stops.wake();
  EXPECT_EQ(pieces.all(), (std::vector<std::string>{"a ", "b"}));

  // A stop given as the listener is registered, before anything is sent, is seen.
  const api::StopListen at_once = [](std::function<void()> fn) -> std::function<void()> {
    fn();
    return [] {};
  };
  EXPECT_EQ(outcome(ask(ctx, *session, settings, "standin-echo", {{"user", "x"}}, std::nullopt,
                        at_once, pieces.sink())),
            R"("stopped")");
  EXPECT_EQ(stops.listening(), 0u);

  // A stop whose call comes only after the ask ended (a wake took the listener
  // just before the ask forgot it) finds the listener's share still there.
  std::function<void()> late;
  const api::StopListen kept = [&late](std::function<void()> fn) -> std::function<void()> {
    late = fn;
    return [] {};
  };
  pieces.got.clear();
  EXPECT_EQ(outcome(ask(ctx, *session, settings, "standin-echo", {{"user", "y"}}, std::nullopt,
                        kept, pieces.sink())),
            R"("done")");
  ASSERT_TRUE(late);
  late();
  EXPECT_EQ(pieces.all(), std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace tarnwick::desktop::public_
