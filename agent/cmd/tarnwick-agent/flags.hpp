// A command-line flag parser that behaves like Go's flag package, which the
// agent's callers (the desktop application, scripts, people) already expect:
// "-x" and "--x" alike, "=v" or the next argument, switches set bare or with
// "=true"/"=false", parsing stops at the first non-flag or after "--".
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::agentcmd {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

  std::string& String(const std::string& name, std::string def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);
  double& Float(const std::string& name, double def, std::string usage);

  // Help: the flag list was printed (exit 0). Error: the error and the flag
  // list were printed (exit 2).
  Outcome Parse(const std::vector<std::string>& args);
  // What is left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintDefaults() const;

 private:
  enum class Kind { String, Bool, Float };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::string s;
    bool b = false;
    double f = 0;
  };
  bool set(Flag& flag, const std::string& value);
  Outcome failf(const std::string& message);
  Flag& add(const std::string& name, Kind kind, std::string usage);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted, as the list prints
  std::vector<std::string> rest_;
};

// Go's strconv.FormatFloat(v, 'g', -1, 64) for the values flags print.
std::string format_float(double v);

}  // namespace tarnwick::agentcmd
