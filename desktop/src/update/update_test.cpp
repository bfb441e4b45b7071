#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "desktop/src/update/feed.hpp"
#include "desktop/src/update/signature.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::update {
namespace {

using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string b64(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made by the real minisign program.
struct Keys {
  TempDir dir;
  Keys() {
    const auto ran =
        run_program({"minisign", "-G", "-W", "-f", "-p", dir / "key.pub", "-s", dir / "key.sec"});
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  std::string public_b64() const { return b64(slurp(dir / "key.pub")); }
  // The package signed by minisign with `comment` as the trusted comment.
  std::string sign(const std::string& package, const std::string& comment,
                   bool legacy = false) const {
    spit(dir / "pkg", package);
    std::vector<std::string> argv{"minisign", "-S",        "-s", dir / "key.sec",
                                  "-m",       dir / "pkg", "-x", dir / "pkg.sig",
                                  "-t",       comment};
    if (legacy) argv.push_back("-l");
    const auto ran = run_program(argv);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return slurp(dir / "pkg.sig");
  }
};

TEST(Signature, PackagesSignedByMinisign) {
  const Keys keys, other;
  const std::string pkg = "the package bytes\n";
  const auto sig = keys.sign(pkg, "version:0.3.0");
  const auto legacy = keys.sign(pkg, "version:0.3.0", true);
  auto tampered_comment = sig;
  tampered_comment.replace(tampered_comment.find("0.3.0"), 5, "0.4.0");
  struct Case {
    const char* name;
    std::string key, sig, pkg, version;
    Verdict want;
  } cases[] = {
      {"good", keys.public_b64(), b64(sig), pkg, "0.3.0", Verdict::good},
      {"good legacy", keys.public_b64(), b64(legacy), pkg, "0.3.0", Verdict::good},
      {"wrong key", other.public_b64(), b64(sig), pkg, "0.3.0", Verdict::bad_signature},
      {"tampered package", keys.public_b64(), b64(sig), pkg + "x", "0.3.0", Verdict::bad_signature},
      {"tampered legacy package", keys.public_b64(), b64(legacy), "x" + pkg, "0.3.0",
       Verdict::bad_signature},
      {"tampered trusted comment", keys.public_b64(), b64(tampered_comment), pkg, "0.4.0",
       Verdict::bad_signature},
      {"version mismatch", keys.public_b64(), b64(sig), pkg, "0.3.1", Verdict::wrong_version},
      {"no version named", keys.public_b64(), b64(keys.sign(pkg, "built on Tuesday")), pkg, "0.3.0",
       Verdict::wrong_version},
      {"signature not base64", keys.public_b64(), "%%%", pkg, "0.3.0", Verdict::unreadable},
      {"key not a key file", b64("untrusted comment: x\nAAAA\n"), b64(sig), pkg, "0.3.0",
       Verdict::unreadable},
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

}  // namespace
}  // namespace tarnwick::desktop::update
