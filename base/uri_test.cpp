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
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(uri_text(text), want) << text;
}

}  // namespace
}  // namespace tarnwick::base
