#include "base/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::base::sse {
namespace {

TEST(EventStream, DataLinesAndOthers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"data: {\"n\":1}", " {\"n\":1}"},
      {"data:{\"n\":1}", "{\"n\":1}"},
      {"data:", ""},
      {"data:  x \t", "  x \t"},
      {"data", std::nullopt},
      {"DATA: x", std::nullopt},
      {" data: x", std::nullopt},
      {": a comment", std::nullopt},
      {"event: delta", std::nullopt},
      {"id: 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    const auto got = data(line);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << line;
  }
}

struct Read {
  std::vector<std::string> lines;
  Lines::Fed fed = Lines::Fed::more;
};

// Feeds `reads` in turn until one does not ask for more, then ends the stream
// when `finish` says so; `stop_at` is the line that says false.
Read read_all(const std::vector<std::string>& reads, Lines::Limits limits, bool finish = false,
              const std::string& stop_at = "\x01") {
  Lines lines(limits);
  Read out;
  const Lines::OnLine take = [&](std::string_view line) {
    out.lines.emplace_back(line);
    return line != stop_at;
  };
  for (const auto& r : reads) {
    out.fed = lines.feed(r, take);
    if (out.fed != Lines::Fed::more) return out;
  }
  if (finish) lines.finish(take);
  return out;
}

TEST(EventStream, LinesEndAtLineFeedsAcrossReads) {
  using Fed = Lines::Fed;
  const Lines::Limits wide{.held = 1024};
  const struct {
    const char* name;
    std::vector<std::string> reads;
    bool finish;
    std::vector<std::string> lines;
  } cases[] = {
      {"line feeds", {"data: 1\ndata: 2\n"}, false, {"data: 1", "data: 2"}},
      {"CR LF", {"data: 1\r\ndata: 2\r\n"}, false, {"data: 1", "data: 2"}},
      {"every CR before the LF goes", {"data: 1\r\r\r\n"}, false, {"data: 1"}},
      {"a lone CR is no line end", {"data: 1\rdata: 2\n"}, false, {"data: 1\rdata: 2"}},
      {"a CR inside the line stays", {"a\rb\r\n"}, false, {"a\rb"}},
      {"blank lines and comments are lines too",
       {"data: 1\n\n: ping\n\n"},
       false,
       {"data: 1", "", ": ping", ""}},
      {"a line cut across reads",
       {"da", "ta: 1\r", "\n", "data: 2\n"},
       false,
       {"data: 1", "data: 2"}},
      {"a CR LF cut between reads",
       {"data: 1\r", "\ndata: 2\r", "\n"},
       false,
       {"data: 1", "data: 2"}},
      {"empty reads", {"", "data: 1", "", "\n"}, false, {"data: 1"}},
      {"an unfinished line waits", {"data: 1\ndata: 2"}, false, {"data: 1"}},
      {"the end hands on a last line without its LF",
       {"data: 1\ndata: 2"},
       true,
       {"data: 1", "data: 2"}},
      {"a last line's CR goes too", {"data: 1\r"}, true, {"data: 1"}},
      {"a last lone CR is an empty line", {"data: 1\n\r"}, true, {"data: 1", ""}},
      {"nothing after the last LF: no last line", {"data: 1\n"}, true, {"data: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read_all(c.reads, wide, c.finish);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.fed, Fed::more);
  }

  // A line that says false stops the read: the lines after it wait unread.
  const Read stopped =
      read_all({"data: 1\ndata: [DONE]\ndata: 2\n", "data: 3\n"}, wide, true, "data: [DONE]");
  EXPECT_EQ(stopped.fed, Fed::stopped);
  EXPECT_EQ(stopped.lines, (std::vector<std::string>{"data: 1", "data: [DONE]"}));
}

TEST(EventStream, LinesKeepTheirLimits) {
  using Fed = Lines::Fed;
  const std::string eight(8, 'x');
  const struct {
    const char* name;
    Lines::Limits limits;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    Fed fed;
  } cases[] = {
      // What is held between reads.
      {"an unfinished line of the limit waits", {.held = 8}, {"a\n" + eight}, {"a"}, Fed::more},
      {"and ends in a later read", {.held = 8}, {eight, "\nb\n"}, {eight, "b"}, Fed::more},
      {"one byte more is too long", {.held = 8}, {"a\n" + eight + "x"}, {"a"}, Fed::too_long},
      {"the held limit counts across reads", {.held = 8}, {"xxxx", "xxxx", "x"}, {}, Fed::too_long},
      {"its CRs count", {.held = 8}, {eight + "\r"}, {}, Fed::too_long},
      {"a line ended within a read may pass it",
       {.held = 8},
       {eight + "xx\n"},
       {eight + "xx"},
       Fed::more},
      // Every line.
      {"a line of the limit passes", {.held = 8, .line = 8}, {eight + "\n"}, {eight}, Fed::more},
      {"one byte more is too long, before it is handed on",
       {.held = 8, .line = 8},
       {"a\n" + eight + "x\nb\n"},
       {"a"},
       Fed::too_long},
      {"a line's CRs count", {.held = 8, .line = 8}, {eight + "\r\n"}, {}, Fed::too_long},
      {"the line limit counts across reads",
       {.held = 8, .line = 8},
       {"xxxx", "xxxx", "x\n"},
       {},
       Fed::too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read_all(c.reads, c.limits);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.fed, c.fed);
  }
}

}  // namespace
}  // namespace tarnwick::base::sse
