#include <gtest/gtest.h>

#include "base/context.hpp"
#include "desktop/src/update/check.hpp"
#include "desktop/src/update/feed.hpp"
#include "desktop/src/update/signature.hpp"
#include "desktop/src/update/test/release.hpp"

namespace tarnwick::desktop::update {
namespace {

using namespace test;

TEST(Signature, PackagesSignedByMinisign) {
  const Keys keys, other;
  const std::string pkg = "the package bytes\n";
  const auto sig = keys.sign(pkg, "version:0.3.0");
  const auto legacy = keys.sign(pkg, "version:0.3.0", true);
  auto tampered_comment = sig;
  tampered_comment.replace(tampered_comment.find("0.3.0"), 5, "0.4.0");
  // White space in the texts, as a feed or a hand-copied key may carry.
  const auto spaced = [](std::string text) {
    for (std::size_t at = 40; at < text.size(); at += 41) text.insert(at, "\n");
    return " " + text + "\r\n\t";
  };
  struct Case {
    const char* name;
    std::string key, sig, pkg, version;
    Verdict want;
  } cases[] = {
      {"good", keys.public_b64(), base::base64(sig), pkg, "0.3.0", Verdict::good},
      {"good legacy", keys.public_b64(), base::base64(legacy), pkg, "0.3.0", Verdict::good},
      {"wrong key", other.public_b64(), base::base64(sig), pkg, "0.3.0", Verdict::bad_signature},
      {"tampered package", keys.public_b64(), base::base64(sig), pkg + "x", "0.3.0",
       Verdict::bad_signature},
      {"tampered legacy package", keys.public_b64(), base::base64(legacy), "x" + pkg, "0.3.0",
       Verdict::bad_signature},
      {"tampered trusted comment", keys.public_b64(), base::base64(tampered_comment), pkg, "0.4.0",
       Verdict::bad_signature},
      {"version mismatch", keys.public_b64(), base::base64(sig), pkg, "0.3.1",
       Verdict::wrong_version},
      {"no version named", keys.public_b64(), base::base64(keys.sign(pkg, "built on Tuesday")), pkg,
       "0.3.0", Verdict::wrong_version},
      {"white space in the texts", spaced(keys.public_b64()), spaced(base::base64(sig)), pkg,
       "0.3.0", Verdict::good},
      {"signature not base64", keys.public_b64(), "%%%", pkg, "0.3.0", Verdict::unreadable},
      {"signature with a stray character", keys.public_b64(), base::base64(sig) + "\v", pkg,
       "0.3.0", Verdict::unreadable},
      {"key not a key file", base::base64("untrusted comment: x\nAAAA\n"), base::base64(sig), pkg,
       "0.3.0", Verdict::unreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_package(c.key, c.sig, c.pkg, c.version), c.want) << c.name;
  }
  EXPECT_EQ(verdict_code(Verdict::wrong_version), "update_signature");
  EXPECT_EQ(verdict_code(Verdict::bad_signature), "update_signature");
  EXPECT_EQ(verdict_code(Verdict::unreadable), "update_failed");
}

std::string feed(const std::string& version, const std::string& platform = "linux-x86_64",
                 const std::string& notes = "\"Faster.\"") {
  return R"({"version":")" + version + R"(","notes":)" + notes + R"(,"platforms":{")" + platform +
         R"(":{"url":"http://127.0.0.1:9/p.tar","signature":"c2ln"}}})";
}

TEST(Feed, ReadsTheReleaseForThisPlatform) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // "update", "none" or the code
  } cases[] = {
      {"newer", feed("0.3.0"), "update"},
      {"newer by a later part", feed("0.2.0.1"), "update"},
      {"same", feed("0.2.0"), "none"},
      {"older", feed("0.1.9"), "none"},
      {"ten after nine", feed("0.10.0"), "update"},
      {"other platform only", feed("0.3.0", "windows-x86_64"), "update_list"},
      {"bad JSON", "{\"version\":", "update_list"},
      {"not an object", "[]", "update_list"},
      {"version not a version", feed("next"), "update_list"},
      {"notes not text", feed("0.3.0", "linux-x86_64", "7"), "update_list"},
      {"no url", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
       "update_list"},
  };
  for (const auto& c : cases) {
    const auto got = read_feed(c.body, "0.2.0");
    const std::string name = std::holds_alternative<Release>(got)   ? "update"
                             : std::holds_alternative<Refusal>(got) ? std::get<Refusal>(got).code
                                                                    : "none";
    EXPECT_EQ(name, c.want) << c.name;
  }
  const auto r =
      std::get<Release>(read_feed(feed("0.3.0", "linux-x86_64", "\"\\n a \\n\""), "0.2.0"));
  EXPECT_EQ(r.version, "0.3.0");
  EXPECT_EQ(r.notes, "\n a \n");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/p.tar");
  EXPECT_EQ(r.signature, "c2ln");
}

std::string outcome_name(const CheckOutcome& got) {
  if (std::holds_alternative<Found>(got)) return "update";
  if (const auto* r = std::get_if<Refusal>(&got)) return r->code;
  return "none";
}

TEST(Check, AsksTheFeedOverHttp) {
  ReleaseHost host;
  const Settings settings{"a2V5", host.url("/latest.json")};
  const auto ctx = base::Context::background();
  host.serve("/latest.json", feed("0.3.0"));
  auto got = check(ctx, settings, "0.2.0");
  ASSERT_EQ(outcome_name(got), "update");
  const auto& found = std::get<Found>(got);
  EXPECT_EQ(found.current, "0.2.0");
  EXPECT_EQ(found.settings.key, "a2V5");
  EXPECT_EQ(available_json(found).dump(),
            R"({"version":"0.3.0","current":"0.2.0","notes":"Faster."})");

  struct Case {
    const char* name;
    std::string feed;
    int status;
    const char* want;
  } cases[] = {
      {"same version", feed("0.2.0"), 200, "none"},
      {"feed answers 500", feed("0.3.0"), 500, "update_list"},
      {"not JSON", "<html>", 200, "update_list"},
      {"package on a plain remote address",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.2/p","signature":"x"}}})",
       200, "update_failed"},
  };
  for (const auto& c : cases) {
    host.serve("/latest.json", c.feed, c.status);
    EXPECT_EQ(outcome_name(check(ctx, settings, "0.2.0")), c.want) << c.name;
  }
  const int before = host.asked("/latest.json");
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", "http://127.0.0.2/latest.json"}, "0.2.0")),
            "update_failed");
  EXPECT_EQ(host.asked("/latest.json"), before);
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", "http://127.0.0.1:1/latest.json"}, "0.2.0")),
            "update_network");
}

TEST(Check, TheBuiltInFeedIsTheServicesSite) {
  EXPECT_EQ(feed_address(), "https://tarnwick.net/downloads/desktop/latest.json");
}

TEST(Check, FollowsRedirectsToAnyHostButOnlyToAcceptableAddresses) {
  ReleaseHost first, second, plain("127.0.0.2");
  const auto ctx = base::Context::background();
  const auto body = feed("0.3.0");
  second.serve("/feed.json", body);
  // Relative, then to another host, then one with a fragment of its own.
  first.redirect("/latest.json", "/moved.json", 301);
  first.redirect("/moved.json", second.url("/hop"), 307);
  second.redirect("/hop", "/feed.json#frag", 308);
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", first.url("/latest.json")}, "0.2.0")), "update");
  EXPECT_EQ(second.asked("/feed.json"), 1);

  // Five redirects are followed, a sixth is not.
  for (int i = 0; i < 6; ++i) {
    second.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1), 302);
  }
  second.serve("/r6", body);
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", second.url("/r0")}, "0.2.0")), "update_network");
  EXPECT_EQ(second.asked("/r6"), 0);
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", second.url("/r1")}, "0.2.0")), "update")
      << "five hops";

  // Never to a plain address off this computer's own name.
  plain.serve("/latest.json", body);
  first.redirect("/insecure.json", plain.url("/latest.json"));
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", first.url("/insecure.json")}, "0.2.0")),
            "update_failed");
  first.redirect("/nowhere.json", "http://[bad");
  EXPECT_EQ(outcome_name(check(ctx, {"a2V5", first.url("/nowhere.json")}, "0.2.0")),
            "update_failed");
  EXPECT_EQ(plain.asked("/latest.json"), 0);
}

// An address is judged on the host the client dials, not on how its text
// begins; no address of a feed, a redirect or a package carries user
// information, and no Location the feed's server sends stops the program.
TEST(Check, AddressesAreJudgedOnTheHostTheyDial) {
  ReleaseHost local, plain("127.0.0.2");
  const auto ctx = base::Context::background();
  const auto body = feed("0.3.0");
  local.serve("/latest.json", body);
  plain.serve("/latest.json", body);
  const std::string remote = plain.url("/latest.json").substr(std::string("http://").size());
  const std::string here = local.url("/latest.json").substr(std::string("http://").size());
  struct Case {
    std::string feed;
    const char* want;
  };
  const std::vector<Case> feeds = {
      {"http://127.0.0.1:@" + remote, "update_failed"},
      {"http://localhost:x@" + remote, "update_failed"},
      {"http://[::1]:1@" + remote, "update_failed"},
      {"http://127.0.0.1@" + remote, "update_failed"},
      {"http://u:p@" + here, "update_failed"},
      {"http://" + remote, "update_failed"},
      {"http:[", "update_failed"},
      {"https:]", "update_failed"},
      {"HTTP://" + here, "update"},
  };
  for (const auto& c : feeds) {
    EXPECT_EQ(outcome_name(check(ctx, {"a2V5", c.feed}, "0.2.0")), c.want) << c.feed;
  }
  const std::vector<Case> locations = {
      {"http://127.0.0.1:@" + remote, "update_failed"},
      {"http://localhost:x@" + remote, "update_failed"},
      {"http:#", "update_failed"},
      {"https:[", "update_failed"},
      {"https:]", "update_failed"},
      {"http:?", "update_failed"},
  };
  for (const auto& c : locations) {
    local.redirect("/hop.json", c.feed);
    EXPECT_EQ(outcome_name(check(ctx, {"a2V5", local.url("/hop.json")}, "0.2.0")), c.want)
        << c.feed;
  }
  EXPECT_EQ(plain.asked("/latest.json"), 0);
  const std::vector<std::string> packages = {"https://u@127.0.0.1/p",
                                             "http://127.0.0.1:@" + remote};
  for (const auto& package : packages) {
    local.serve("/latest.json", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" +
                                    package + R"(","signature":"x"}}})");
    EXPECT_EQ(outcome_name(check(ctx, {"a2V5", local.url("/latest.json")}, "0.2.0")),
              "update_failed")
        << package;
  }
}

TEST(Check, NotesOfOnlyWhiteSpaceAreNull) {
  Found f{{"0.3.0", " \n\t ", "u", "s"}, "0.2.0", {}};
  EXPECT_TRUE(available_json(f)["notes"].is_null());
  for (const char* blank : {"\u00a0", " \u3000\n", "\u2003\u00a0\u3000"}) {
    f.release.notes = blank;
    EXPECT_TRUE(available_json(f)["notes"].is_null()) << blank;
  }
  f.release.notes = "\u00a0Fixed.\u3000";
  EXPECT_EQ(available_json(f)["notes"], "\u00a0Fixed.\u3000");
  f.release.notes.reset();
  EXPECT_TRUE(available_json(f)["notes"].is_null());
  f.release.notes = "\nFixed.\n";
  EXPECT_EQ(available_json(f)["notes"], "\nFixed.\n");
}

}  // namespace
}  // namespace tarnwick::desktop::update
