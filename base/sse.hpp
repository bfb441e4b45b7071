// Reading a server-sent event stream line by line, as reads arrive: the model
// servers' answers and the service's chat answers both come this way.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base::sse {

// The value of a "data:" line as it stands after the colon (its white space
// kept), or nothing for any other line: comments, other fields, blank lines.
std::optional<std::string_view> data(std::string_view line);

// Cuts a stream's bytes into lines across reads. A line ends at a line feed;
// the carriage returns just before it go with it, and a lone carriage return
// ends no line. Lengths count a line's bytes without its line feed.
class Lines {
 public:
  struct Limits {
    std::size_t held;  // a line still open when a read has been cut
    std::size_t line = std::numeric_limits<std::size_t>::max();  // any line
  };
  enum class Fed { more, stopped, too_long };
  using OnLine = std::function<bool(std::string_view line)>;

  explicit Lines(Limits limits) : limits_(limits) {}

  // Hands each line `bytes` completes to `on_line`, in order, until it says
  // false (stopped); too_long once a line passes a limit, before it is
  // handed on. After stopped or too_long the stream is done with.
  Fed feed(std::string_view bytes, const OnLine& on_line);
  // The stream ended: a last line without its line feed still counts.
  void finish(const OnLine& on_line);

 private:
  Limits limits_;
  std::string held_;
};

}  // namespace tarnwick::base::sse
