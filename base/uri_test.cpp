#include "base/uri.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tarnwick::base {
namespace {

// Addresses the URL parser may see: every byte one a URI holds, and none of
// the shapes it fails an assertion on or misreads.
TEST(Text, URITextKeepsWhatTheParserCannotTakeFromIt) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"https://huggingface.co/x/y.gguf", true},
      {"http://[::1]:1", true},
      {"http://u:p@h:1/x", true},
      {"http://h:/x", true},
      {"http:", true},
      {"/a:b?c#d", true},
      {"?", true},
      {"#", true},
      {"http:#", false},
      {"https:#", false},
      {"http:?", false},
      {"HTTP:#", false},
      {"x:?", false},
      {"http:#x", false},
      {"http:?x", false},
      {"https://huggingface.co:44c3/x", false},
      {"https://h:4 4/x", false},
      {"//h:4a/x", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"http://[::1]:1a", false},
      {"http://u@h:-1", false},
      {"https:<", false},
      {"http://a b", false},
      {"http://h\\x", false},
      {"http:[", false},
      {"http:]", false},
      {"https:[x", false},
      {"x:]", false},
      {"http:x[", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(uri_text(text), want) << text;
}

// What the parser reads must be what a client connects to: an authority it
// reads only the start of, or a host it would have to decode, is no address.
TEST(Text, AParsedAuthorityIsTheWholeAuthority) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://127.0.0.1.other.example/m.gguf", nullptr},
      {"https://127.0.0.1.other.example", nullptr},
      {"https://[::1]@other.example/x", nullptr},
      {"https://[::1].other.example/x", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://127.0.0.1x/", nullptr},
      {"https://ex%61mple.com/", nullptr},
      {"https://127.0.0.1:8443/m.gguf", "127.0.0.1"},
      {"https://1.2.3.example/", "1.2.3.example"},
      {"https://127.0.0.1.2/", nullptr},
      {"http://u:p@h:1/x", "h"},
      {"http://[::1]:1/x", "[::1]"},
      {"https://h", "h"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_uri(c.text);
    if (!c.host) {
      EXPECT_FALSE(parsed) << c.text << " read as host " << parsed->encoded_host();
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->encoded_host(), c.host) << c.text;
    }
  }
  EXPECT_FALSE(parse_uri_reference("//127.0.0.1.other.example/x"));
  EXPECT_FALSE(parse_absolute_uri("https://[::1]@other.example"));
  EXPECT_TRUE(parse_uri_reference("/a:b?c#d"));
}

TEST(Text, AWebAddressIsReadAsItIsDialled) {
  struct Case {
    const char* text;
    bool web, https;
    const char* host;
    bool ip, user_info;
  };
  const Case cases[] = {
      {"HTTP://127.0.0.1:8080", true, false, "127.0.0.1", true, false},
      {"Https://LocalHost/x", true, true, "localhost", false, false},
      {"hTTps://[::1]:1/x", true, true, "::1", true, false},
      {"http://u@h", true, false, "h", false, true},
      {"https://:p@h", true, true, "h", false, true},
      {"ftp://h", false, false, "", false, false},
      {"https://", false, false, "", false, false},
      {"https:///x", false, false, "", false, false},
      {"https:h", false, false, "", false, false},
      {"http:[", false, false, "", false, false},
      {"https://127.0.0.1.other.example/m.gguf", false, false, "", false, false},
  };
  for (const auto& c : cases) {
    const auto got = web_address(c.text);
    ASSERT_EQ(got.has_value(), c.web) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->https, c.https) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->ip, c.ip) << c.text;
    EXPECT_EQ(got->user_info, c.user_info) << c.text;
  }
}

// The service reads these back as Go's net/url does: the device token in the
// socket's query, a data file's path in a query, and job ids, file, volume
// and checkpoint names as path segments.
TEST(Text, QueriesAndPathSegmentsAreEscapedAsGoDoes) {
  const struct {
    std::string_view text;
    std::string_view query, path;
  } cases[] = {
      {"", "", ""},
      {"twd_a+b c", "twd_a%2Bb+c", "twd_a+b%20c"},
      {"twd_s3cr/t+x", "twd_s3cr%2Ft%2Bx", "twd_s3cr%2Ft+x"},
      {"job-1.bin_x~y", "job-1.bin_x~y", "job-1.bin_x~y"},
      {"in/sub dir/a.csv", "in%2Fsub+dir%2Fa.csv", "in%2Fsub%20dir%2Fa.csv"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+,:;=@"},
      {"?#%/*'!()[]\\\"<>", "%3F%23%25%2F%2A%27%21%28%29%5B%5D%5C%22%3C%3E",
       "%3F%23%25%2F%2A%27%21%28%29%5B%5D%5C%22%3C%3E"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {std::string_view("\0\t\n\x7f\xff", 5), "%00%09%0A%7F%FF", "%00%09%0A%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_escape(c.text), c.query) << c.text;
    EXPECT_EQ(path_escape(c.text), c.path) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::base
