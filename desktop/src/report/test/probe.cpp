// tarnwick-desktop-report-probe DSN LEVEL WHERE [PRIVATE...] < TEXT
//
// Captures one report through the real reporter and upload, with the text
// read from standard input as bytes, so that tests in other languages can
// check the envelopes that reach an endpoint of theirs.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/src/report/report.hpp"

using namespace tarnwick::desktop::report;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: tarnwick-desktop-report-probe DSN error|fatal WHERE [PRIVATE...] < TEXT\n",
               stderr);
    return 2;
  }
  const std::string level = argv[2];
  if (level != "error" && level != "fatal") {
    std::fputs("tarnwick-desktop-report-probe: the level is error or fatal\n", stderr);
    return 2;
  }
  std::vector<std::string> private_strings(argv + 4, argv + argc);
  auto reporter = make_reporter(argv[1], "0.2.0", std::move(private_strings), true);
  if (!reporter) {
    std::fputs("tarnwick-desktop-report-probe: no reporter for that address\n", stderr);
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  report_capture(*reporter, level == "fatal" ? Level::fatal : Level::error, argv[3], text);
  std::printf("sent %llu\n", static_cast<unsigned long long>(reporter->sent()));
  return 0;
}
