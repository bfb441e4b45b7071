#include "agent/work/work.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"

namespace tarnwick::work {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// One member of an input: its name and how its value is read. A read fails
// on a value of the wrong JSON type; null leaves the member as it was.
struct Member {
  const char* name;
  std::function<bool(const json&)> read;
};

// One member's value, by the lenient reader's rules for its type.
template <class T>
std::function<bool(const json&)> into(T& out) {
  return [&out](const json& v) { return base::lenient::read_into(v, out).has_value(); };
}

// The members of an input's top-level object, in the document's order, each
// handed on as it is read. A value that is an object or an array is not built
// (no reader takes one): it goes on as an empty one of its type, so that an
// input of many members costs no more than its reading. (A whole document
// built first took time that grew with the square of its members, and the
// task could not be stopped meanwhile.)
class TopLevel : public nlohmann::json_sax<json> {
 public:
  explicit TopLevel(std::function<bool(const std::string&, const json&)> take)
      : take_(std::move(take)) {}
  bool object() const { return object_; }
  bool was_null() const { return top_null_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_++ == 0) {
      object_ = true;
      return true;
    }
    return depth_ == 2 ? deliver(json::object()) : true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_++ == 0) return true;
    return depth_ == 2 ? deliver(json::array()) : true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  template <class V>
  bool value(V&& v) {
    if (depth_ == 0) {
      top_null_ = std::is_same_v<std::decay_t<V>, std::nullptr_t>;
      return true;
    }
    return depth_ == 1 ? deliver(json(std::forward<V>(v))) : true;
  }
  bool deliver(const json& v) { return !object_ || take_(key_, v); }

  std::function<bool(const std::string&, const json&)> take_;
  std::string key_;
  int depth_ = 0;
  bool object_ = false;
  bool top_null_ = false;
};

// Reads an input object by the usual JSON rules: names match without regard
// to case (an exact match first), unknown names are ignored, null is no value.
bool decode(const std::string& input, const std::vector<Member>& members) {
  TopLevel reader([&](const std::string& key, const json& value) {
    const Member* match = nullptr;
    for (const auto& m : members) {
      if (key == m.name) {
        match = &m;
        break;
      }
      if (!match && base::ascii_iequals(key, m.name)) match = &m;
    }
    if (!match || value.is_null()) return true;
    return match->read(value);
  });
  if (!json::sax_parse(input, &reader)) return false;
  return reader.object() || reader.was_null();
}

// A temporary folder removed with everything in it when this goes.
class Scratch {
 public:
  static base::Result<Scratch> make(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      return base::fail(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
    }
    return Scratch(pattern);
  }
  Scratch(Scratch&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Status make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  return {};
}

base::Status set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return base::fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  return {};
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Zeros at worst: the id only names a box.
  (void)::RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The "error" member of a script's object, when it is a text.
std::optional<std::string> error_text(const json& result) {
  const auto it = result.find("error");
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const base::Error& ErrInput() {
  static const auto* const err = new base::Error("the task's input is not valid for this workload");
  return *err;
}

base::Result<json> CPUHash(const base::Context& ctx, const std::string& input) {
  std::string seed;
  std::int64_t rounds = 0;
  if (!decode(input, {{"seed", into(seed)}, {"rounds", into(rounds)}}) || rounds < 1 ||
      rounds > 5'000'000) {
    return base::fail(ErrInput());
  }
  const auto start = std::chrono::steady_clock::now();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const unsigned char* data = reinterpret_cast<const unsigned char*>(seed.data());
  std::size_t size = seed.size();
  for (std::int64_t i = 0; i < rounds; ++i) {
    if (i % 65'536 == 0) {
      if (auto ended = ctx.err()) return base::fail(*ended);
    }
    ::SHA256(data, size, digest);
    data = digest;
    size = sizeof digest;
  }
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return json{{"digest", hex}, {"ms", ms}};
}

base::Result<json> BenchOutput(const base::Context& ctx, const quiet::Command& command) {
  auto ran = quiet::Run(ctx, command);
  if (!ran) return base::fail(base::Error::prefixed("the benchmark did not finish: ", ran.error()));
  if (!ran->ok()) return base::fail("the benchmark did not finish: " + ran->describe());
  auto result = json::parse(base::trim_space(ran->out), nullptr, false);
  if (!result.is_object()) {
    return base::fail("the benchmark printed something that is not its result");
  }
  return result;
}

base::Result<json> GPUBench(const base::Context& ctx, const std::string& input,
                            const Sandbox& sandbox) {
  std::int64_t seed = 0;
  double seconds = 0, fill_pct = 0;
  if (!decode(input,
              {{"seed", into(seed)}, {"seconds", into(seconds)}, {"fill_pct", into(fill_pct)}}) ||
      !(seconds >= 1 && seconds <= 60) || !(fill_pct >= 0 && fill_pct <= 90)) {
    return base::fail(ErrInput());
  }
  const char* named = std::getenv("TARNWICK_PYTHON");
  const auto python = base::look_path(named && *named ? named : "python3");
  if (!python) return base::fail("no Python was found for the benchmark");

  auto scratch = Scratch::make("tarnwick-bench-");
  if (!scratch) return base::fail(scratch.error());
  const std::string code = scratch->path() + "/code";
  const std::string work = scratch->path() + "/work";
  const std::string script = code + "/bench.py";
  const std::function<base::Status()> steps[] = {
      [&] { return make_dir(code, 0755); }, [&] { return make_dir(work, 0777); },
      [&] { return set_mode(work, 0777); }, [&] { return set_mode(scratch->path(), 0755); },
      [&] { return base::write_file_atomic(script, kBenchScript, 0644); }};
  for (const auto& step : steps) {
    if (auto made = step(); !made) return base::fail(made.error());
  }

  const std::vector<std::string> args = {std::to_string(seed), fmt::format("{:.1f}", seconds),
                                         fmt::format("{:.1f}", fill_pct)};
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(120 + seconds));
  const base::Context limited = ctx.with_timeout(limit);

  if (sandbox.CanIsolate && sandbox.BoxCommand && sandbox.CanIsolate()) {
    std::vector<std::string> argv = {*python, "/job/code/bench.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto boxed = sandbox.BoxCommand(limited, "bench-" + random_hex(6), code, work, argv,
                                    static_cast<int>(seconds) + 120, 16'384);
    if (boxed) {
      auto result = BenchOutput(limited, *boxed);
      if (result && (!result->contains("error") || (*result)["error"].is_null())) {
        (*result)["boxed"] = "yes";
        return result;
      }
    }
    if (auto ended = limited.err()) return base::fail(*ended);
    // A failed boxed attempt is retried in the open, unreported.
  }

  quiet::Command open;
  open.argv = {*python, script};
  open.argv.insert(open.argv.end(), args.begin(), args.end());
  open.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work};
  open.dir = work;
  auto result = BenchOutput(limited, open);
  if (!result) return result;
  if (auto text = error_text(*result)) return base::fail(*text);
  (*result)["boxed"] = "no";
  return result;
}

std::map<std::string, Workload> Builtin(const Sandbox& sandbox) {
  return {{"cpu-hash@1", CPUHash},
          {"gpu-bench@1", [sandbox](const base::Context& ctx, const std::string& input) {
             return GPUBench(ctx, input, sandbox);
           }}};
}

}  // namespace tarnwick::work
