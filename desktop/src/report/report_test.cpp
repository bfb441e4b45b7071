#include "desktop/src/report/report.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop/src/report/panic.hpp"
#include "desktop/src/report/siphash.hpp"

namespace tarnwick::desktop::report {
namespace {

using namespace std::chrono_literals;

CrashReporter reporter_with(std::vector<std::string> private_strings) {
  return CrashReporter(Dsn{"https://errors.example.com/api/1/envelope/", "key"}, "0.2.0",
                       std::move(private_strings), true);
}

TEST(Scrub, ReplacesTokensEmailsAndPrivateStrings) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain words stay as they are", "plain words stay as they are"},
      {" leading and trailing ", " leading and trailing "},
      // Token prefixes in any case, anywhere in a word.
      {"token TWD_abc123 here", "token [token] here"},
      {"x=tws_9f;y", "[token]"},
      {"keyTwD_1", "[token]"},
      // The word after "Bearer" and the white space between them.
      {"Authorization: Bearer abc def", "Authorization: [token] [token] def"},
      {"BEARER\t\tsecret next", "[token]\t\t[token] next"},
      {"mybearer xBearer value tail", "[token] [token] [token] tail"},
      {"ends with bearer", "ends with [token]"},
      {"bearer\n", "[token]\n"},
      {"Bearer\u0085tok\u00a0rest", "[token]\u0085[token]\u00a0rest"},
      // E-mail-like words, unless a token rule took them first.
      {"mail ana@example.com now", "mail [email] now"},
      {"@", "[email]"},
      {"twd_x@y", "[token]"},
      // Private strings in any case and inside longer words.
      {"open /home/ana/.config/x failed", "open [private] failed"},
      {"on ANA-LAPTOP.", "on [private]"},
      {"abc stays: shorter than four bytes", "abc stays: shorter than four bytes"},
      // Full case folding: U+0130 folds to "i" and a combining dot.
      {"İSTANBUL-PC", "[private]"},
      {"istanbul-pc", "istanbul-pc"},
      // Case folded: a final sigma is the sigma inside a longer word.
      {"ΟΔΟΣΑ", "[private]"},
      {"στην οδοσ 5", "στην [private] 5"},
      {"οδος", "[private]"},
      {"ΟΔΟ", "ΟΔΟ"},
      // Every Unicode White_Space character ends a word.
      {"a\u00a0twd_1\u3000b\u2028twd_2\u202f", "a\u00a0[token]\u3000b\u2028[token]\u202f"},
      // Invalid UTF-8 becomes U+FFFD; the rules still apply.
      {"bad \xff\xfe word \xe2\x82", "bad \uFFFD\uFFFD word \uFFFD"},
      {"twd_\xc3", "[token]"},
  };
  const auto r = reporter_with({"/home/ana", "Ana-Laptop", "abc", "i\u0307stanbul-pc", "ΟΔΟΣ"});
  for (const auto& c : cases) {
    EXPECT_EQ(report_scrub(r, c.text), c.want) << c.text;
  }
}

TEST(Scrub, PrivateStringWithWhiteSpaceNeverMatches) {
  const auto r = reporter_with({"my box"});
  EXPECT_EQ(report_scrub(r, "my box"), "my box");
}

TEST(Scrub, CutsToFourThousandCharacters) {
  const auto r = reporter_with({});
  std::string long_word;
  for (int i = 0; i < 4001; ++i) long_word += "é";
  const std::string cut = report_scrub(r, long_word);
  EXPECT_EQ(cut.size(), 8000u);  // 4,000 two-byte characters
  std::string replaced;
  for (int i = 0; i < 2000; ++i) replaced += "a@b ";  // 8,000 characters once replaced
  const std::string out = report_scrub(r, replaced);
  EXPECT_EQ(out.size(), 4000u);
  EXPECT_TRUE(out.starts_with("[email] [email] "));
}

TEST(Dsn, TableOfAddresses) {
  struct Case {
    std::string value;
    std::optional<Dsn> want;
  };
  const auto dsn = [](std::string endpoint, std::string key = "key") {
    return std::optional<Dsn>(Dsn{std::move(endpoint), std::move(key)});
  };
  const Case cases[] = {
      {"https://key@errors.example.com/42", dsn("https://errors.example.com/api/42/envelope/")},
      {" \t https://key@errors.example.com/42\n",
       dsn("https://errors.example.com/api/42/envelope/")},
      {"https://key@errors.example.com:443/42", dsn("https://errors.example.com/api/42/envelope/")},
      {"https://key@errors.example.com:0443/42",
       dsn("https://errors.example.com/api/42/envelope/")},
      {"https://key@errors.example.com:8443/42",
       dsn("https://errors.example.com:8443/api/42/envelope/")},
      {"https://key@errors.example.com:/42", dsn("https://errors.example.com/api/42/envelope/")},
      {"HTTPS://key@Errors.Example.COM/42", dsn("https://errors.example.com/api/42/envelope/")},
      {"https://key:secret@errors.example.com/42?x=1#f",
       dsn("https://errors.example.com/api/42/envelope/")},
      {"https://a%40b@errors.example.com/42",
       dsn("https://errors.example.com/api/42/envelope/", "a%40b")},
      {"https://key@errors.example.com/org/sub/42/",
       dsn("https://errors.example.com/api/org/sub/42/envelope/")},
      {"https://key@errors.example.com//42//", dsn("https://errors.example.com/api/42/envelope/")},
      {"https://key@[::1]:9000/1", dsn("https://[::1]:9000/api/1/envelope/")},
      {"http://key@127.0.0.1:9000/7", dsn("http://127.0.0.1:9000/api/7/envelope/")},
      {"http://key@localhost:8080/7", dsn("http://localhost:8080/api/7/envelope/")},
      {"http://key@LocalHost:80/7", dsn("http://localhost/api/7/envelope/")},
      // No reporter.
      {"", std::nullopt},
      {"off", std::nullopt},
      {"  off \n", std::nullopt},
      {"OFF", std::nullopt},
      {"not a url", std::nullopt},
      {"\xff", std::nullopt},
      {"http://key@127.0.0.2/7", std::nullopt},
      {"http://key@errors.example.com/7", std::nullopt},
      {"http://key@[::1]/7", std::nullopt},
      {"ftp://key@localhost/7", std::nullopt},
      {"https://errors.example.com/42", std::nullopt},
      {"https://:secret@errors.example.com/42", std::nullopt},
      {"https://key@errors.example.com/", std::nullopt},
      {"https://key@errors.example.com", std::nullopt},
      {"https://key@errors.example.com///", std::nullopt},
      {"https://key@/42", std::nullopt},
      {"mailto:key@errors.example.com", std::nullopt},
      {"https://key@errors.example.com:99999/42", std::nullopt},
      {"https://key@errors.example.com:65536/42", std::nullopt},
      {"https://key@errors\\example.com/42", std::nullopt},
      {"https://key@errors.example.com/4\t2", std::nullopt},
      {"https://key@errors.example.com/4\n2", std::nullopt},
      // Texts no URI holds never reach the parser (which asserts on some).
      {"https:<", std::nullopt},
      {"h:{", std::nullopt},
      {"https://key@errors.example.com/{42}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_dsn(c.value);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.value;
    }
  }
}

TEST(Dsn, ReporterKeepsPrivateStringsOfFourBytesInOrder) {
  EXPECT_EQ(make_reporter("off", "0.2.0", {}, true), nullptr);
  EXPECT_EQ(make_reporter("http://key@example.com/1", "0.2.0", {}, true), nullptr);
  const auto r = make_reporter("https://pub@errors.example.com/9", "0.2.0",
                               {"/home/ana", "vm", "", "my-computer", "abcd"}, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->endpoint, "https://errors.example.com/api/9/envelope/");
  EXPECT_EQ(r->key, "pub");
  EXPECT_EQ(r->release, "0.2.0");
  EXPECT_EQ(r->private_strings, (std::vector<std::string>{"/home/ana", "my-computer", "abcd"}));
  EXPECT_FALSE(r->enabled());
  EXPECT_EQ(r->sent(), 0u);
  EXPECT_TRUE(r->seen().empty());
}

TEST(Slot, TakesOnlyTheFirstReporter) {
  const auto first = make_reporter("https://a@errors.example.com/1", "0.2.0", {}, true);
  const auto second = make_reporter("https://b@errors.example.com/1", "0.2.0", {}, true);
  EXPECT_FALSE(set_process_reporter(nullptr));
  EXPECT_EQ(process_reporter(), nullptr);
  EXPECT_TRUE(set_process_reporter(first));
  EXPECT_FALSE(set_process_reporter(second));
  EXPECT_EQ(process_reporter(), first);
}

TEST(SipHash13, KnownVectors) {
  // Messages 00 01 02 ... of each length, under the all-zero key and under
  // the key with only its first byte set to 1.
  struct Case {
    std::uint8_t first_key_byte;
    std::size_t length;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 0, 0xd1fba762150c532c},  {0, 1, 0x68a914128e01e473},  {0, 2, 0x010bac45c41e3669},
      {0, 3, 0x4d4c9a4a8ef6e0ad},  {0, 4, 0x7cc43f98813e4dbd},  {0, 5, 0x5abe2169dff36275},
      {0, 6, 0xe3c25f87624f1cdb},  {0, 7, 0x2f098ab0c751325a},  {0, 8, 0xead411e67ebe2eea},
      {0, 9, 0x75927f9d95124362},  {0, 15, 0xf30eb725bb91c9ea}, {0, 16, 0x8972188433a5c5b7},
      {0, 17, 0x4883c49a2c009c1d}, {0, 31, 0x169739443111d49b}, {0, 32, 0x31ef8061c910629b},
      {0, 63, 0x385d3e39e5f37359}, {1, 0, 0xc44a0ebf4e962581},  {1, 7, 0x9ce896d47e204af6},
      {1, 8, 0x51738227823e2309},  {1, 32, 0xded378bdce3e8ed5}, {1, 63, 0xa35bf11b84b78be0},
  };
  for (const auto& c : cases) {
    SipKey key{};
    key[0] = c.first_key_byte;
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(siphash13(key, message), c.want)
        << "key " << int{c.first_key_byte} << " length " << c.length;
  }
  EXPECT_EQ(siphash13(SipKey{}, "siphash"), 0x8264ceeccb16bcbeULL);
}

TEST(RandomU64, NoTwoCallsHashTheSameInput) {
  std::set<std::uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(report_random_u64(0, 1));
  std::thread([&] {
    for (int i = 0; i < 100; ++i) values.insert(report_random_u64(0, 1));
  }).join();
  EXPECT_EQ(values.size(), 200u);
}

TEST(Event, SortedCompactJson) {
  const std::string event =
      report_event("00112233445566778899aabbccddeeff", 1700000000, Level::fatal, "0.2.0",
                   "report/x.cpp:3", "boom \"q\"\n\u00e9\u0001");
  EXPECT_EQ(
      event,
      R"({"event_id":"00112233445566778899aabbccddeeff","level":"fatal","logger":"tarnwick-desktop",)"
      R"("message":{"formatted":"report/x.cpp:3: boom \"q\"\n)"
      "\u00e9"
      R"(\u0001"},"platform":"other","release":"0.2.0","server_name":"desktop",)"
      R"("tags":{"arch":"x86_64","os":"linux","where":"report/x.cpp:3"},"timestamp":1700000000})");
  EXPECT_EQ(nlohmann::json::parse(report_event("id", 0, Level::error, "0.2.0", "w", "t"))["level"],
            "error");
}

TEST(Event, EnvelopeGivesTheLengthInBytes) {
  const std::string event = R"({"message":"ä€"})";
  EXPECT_EQ(report_envelope("abc", event),
            "{\"event_id\":\"abc\"}\n{\"length\":" + std::to_string(event.size()) +
                ",\"type\":\"event\"}\n" + event);
  EXPECT_EQ(event.size(), 19u);  // 16 characters
}

TEST(Event, AuthorisationValue) {
  EXPECT_EQ(report_auth("0.2.0", "pub"),
            "Sentry sentry_version=7, sentry_client=tarnwick-desktop/0.2.0, sentry_key=pub");
}

TEST(PanicWhere, ShortensThePath) {
  struct Case {
    std::optional<PanicLocation> location;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "unknown"},
      {PanicLocation{"/work/main/desktop/src/report/panic.cpp", 7}, "report/panic.cpp:7"},
      {PanicLocation{"C:\\build\\tarnwick\\desktop\\src\\lib\\setup.cpp", 41}, "lib/setup.cpp:41"},
      {PanicLocation{"/a/desktop/src/x/desktop/src/lib/setup.cpp", 9}, "lib/setup.cpp:9"},
      {PanicLocation{"/usr/src/googletest/googletest/src/gtest.cc", 12},
       "googletest/src/gtest.cc:12"},
      {PanicLocation{"/usr/src/pkg/desktop/src/y.cpp", 1}, "desktop/src/y.cpp:1"},
      {PanicLocation{"/usr/src/index-only", 3}, ":3"},
      {PanicLocation{"/work/main/base/async.cpp", 40}, "/work/main/base/async.cpp:40"},
      {PanicLocation{"relative\\path.cpp", 2}, "relative/path.cpp:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_where(c.location), c.want) << c.want;
  }
}

TEST(PanicHook, SwitchedOffGoesStraightToThePreviousHook) {
  // Nothing listens on port 1: a capture that got past the switch would show
  // in `seen` and `sent`.
  CrashReporter r(Dsn{"http://127.0.0.1:1/api/1/envelope/", "key"}, "0.2.0", {}, false);
  std::vector<std::optional<std::string>> calls;
  const PanicHook previous = [&](const PanicInfo& info) { calls.push_back(info.message); };
  report_panic_hook(r, previous, PanicInfo{std::string("boom"), std::nullopt, {}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "boom");
  EXPECT_TRUE(r.seen().empty());
  EXPECT_EQ(r.sent(), 0u);
}

std::string kernel_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(MachineName, FromTheCommandElseTheKernel) {
  struct Case {
    std::vector<std::string> command;
    std::string want;
  };
  const std::string kernel = kernel_name();
  const Case cases[] = {
      {{"sh", "-c", "printf 'box-7\\n'"}, "box-7"},
      {{"sh", "-c", "printf '\\t box 7 \\r\\n'"}, "box 7"},
      {{"sh", "-c", "printf 'caf\\303\\251\\377\\n'"}, "café\uFFFD"},
      {{"sh", "-c", "printf x; echo noise >&2; exit 3"}, "x"},
      // Standard input is empty, not the caller's.
      {{"sh", "-c", "read line && echo \"$line\" || echo none"}, "none"},
      {{"sh", "-c", "printf ' \\n\\t'"}, kernel},
      {{"sh", "-c", "exit 0"}, kernel},
      {{"/nonexistent/hostname"}, kernel},
      {{}, kernel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_name_from(c.command, 10s), c.want) << c.want;
  }
  EXPECT_EQ(machine_name(), kernel);
}

TEST(MachineName, CommandThatHangsIsKilledAtTheLimit) {
  // A child that keeps its output open past the limit, as does one it left behind.
  EXPECT_EQ(machine_name_from({"sh", "-c", "printf early; exec sleep 60"}, 200ms), kernel_name());
  EXPECT_EQ(machine_name_from({"sh", "-c", "sleep 60 & printf early"}, 200ms), kernel_name());
}

}  // namespace
}  // namespace tarnwick::desktop::report
