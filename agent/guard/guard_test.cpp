#include "agent/guard/guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "agent/guard/patterns.hpp"
#include "agent/guard/test/sign.hpp"
#include "base/base64.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::guard {
namespace {

using base::base64;
using nlohmann::json;
using testsign::Signer;

constexpr std::int64_t kNow = 1'800'000'000;
const Clock::time_point kNowTime = Clock::time_point(std::chrono::seconds(kNow));
constexpr const char* kDevice = "dev-1";
constexpr const char* kSession = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr const char* kLease = "fedcba98-7654-3210-fedc-ba9876543210";
constexpr const char* kVolume = "11111111-2222-3333-4444-555555555555";

std::string Hex(char c) { return std::string(64, c); }

json GoodManifest() {
  return {{"v", 2},
          {"job_id", "job-1"},
          {"lease_id", "lease-1"},
          {"device_id", kDevice},
          {"issued_at", kNow - 60},
          {"expires_at", kNow + 1},
          {"entry", "main.py"},
          {"files",
           {{{"name", "main.py"}, {"sha256", Hex('a')}, {"size", 10}},
            {{"name", "util.py"}, {"sha256", Hex('b')}, {"size", 0}}}},
          {"data", {{{"path", "set/train.csv"}, {"sha256", Hex('c')}, {"size", 1}}}},
          {"screening", {{"verdict", "pass"}, {"rules_version", "r1"}, {"model_version", "m1"}}},
          {"limits",
           {{"max_seconds", 60},
            {"mem_mb", 512},
            {"network", false},
            {"cpu_cores", 0},
            {"disk_mb", 0}}},
          {"isolation", ""},
          {"image", nullptr},
          {"volumes", json::array()}};
}

json AnImage() {
  return {{"reference", "registry.example.com/team/trainer"}, {"digest", "sha256:" + Hex('d')}};
}

json Volumes(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    out.push_back({{"id", "11111111-2222-3333-4444-55555555555" + std::to_string(i)},
                   {"name", "vol" + std::to_string(i)},
                   {"size_mb", 100}});
  }
  return out;
}

const Signer& service() {
  static const Signer s;
  return s;
}

// ---- envelopes

TEST(Envelope, OpensOnlyWhatThePinnedKeySigned) {
  const std::string payload = GoodManifest().dump();
  const std::string sig = service().Sign(payload);
  std::string flipped_payload = payload;
  flipped_payload[payload.size() / 2] ^= 0x01;
  std::string flipped_sig = sig;
  flipped_sig[10] ^= 0x40;
  const Signer other;
  const std::string key = service().PublicKey();
  // A payload whose base64 ends in padding.
  const std::string padded = payload.size() % 3 == 0 ? payload + " " : payload;

  struct Case {
    const char* name;
    std::string envelope;
    std::string key;
    const base::Error* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", service().Seal(payload), key, nullptr},
      {"another key signed it", other.Seal(payload), key, &ErrNotSigned()},
      {"key of 31 bytes", service().Seal(payload), key.substr(0, 31), &ErrNotSigned()},
      {"key of 33 bytes", service().Seal(payload), key + "x", &ErrNotSigned()},
      {"no key", service().Seal(payload), "", &ErrNotSigned()},
      {"payload bit flipped", Signer::Envelope(base64(flipped_payload), base64(sig)), key,
       &ErrNotSigned()},
      {"signature bit flipped", Signer::Envelope(base64(payload), base64(flipped_sig)), key,
       &ErrNotSigned()},
      {"signature of 63 bytes", Signer::Envelope(base64(payload), base64(sig.substr(0, 63))), key,
       &ErrNotSigned()},
      {"signature of 65 bytes", Signer::Envelope(base64(payload), base64(sig + "x")), key,
       &ErrNotSigned()},
      {"empty signature", Signer::Envelope(base64(payload), ""), key, &ErrNotSigned()},
      {"empty payload", Signer::Envelope("", base64(service().Sign(""))), key, &ErrMalformed()},
      {"payload not base64", Signer::Envelope("%%%%", base64(sig)), key, &ErrMalformed()},
      {"payload without padding",
       Signer::Envelope(base64(padded).substr(0, base64(padded).find('=')),
                        base64(service().Sign(padded))),
       key, &ErrMalformed()},
      {"signature not base64", Signer::Envelope(base64(payload), "!!"), key, &ErrMalformed()},
      {"not JSON", "{\"payload\":", key, &ErrMalformed()},
      {"JSON null", "null", key, &ErrMalformed()},
      {"an array", "[]", key, &ErrMalformed()},
      {"payload a number", "{\"payload\":1,\"sig\":\"" + base64(sig) + "\"}", key, &ErrMalformed()},
      {"text after the envelope", service().Seal(payload) + "x", key, &ErrMalformed()},
      {"payload given twice",
       "{\"payload\":\"" + base64(payload) + "\",\"payload\":\"" + base64(payload) +
           "\",\"sig\":\"" + base64(sig) + "\"}",
       key, &ErrMalformed()},
      {"unknown keys and a null key_id",
       "{\"payload\":\"" + base64(payload) + "\",\"sig\":\"" + base64(sig) +
           "\",\"key_id\":null,\"extra\":{\"deep\":[1,2]}}",
       key, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Verify(c.envelope, c.key, kDevice, kNowTime);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->job_id, "job-1");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().same(*c.want)) << got.error().message();
    }
  }
}

TEST(Envelope, RefusalsReadAsTheirSentences) {
  const std::pair<const base::Error*, const char*> texts[] = {
      {&ErrMalformed(), "manifest is malformed"},
      {&ErrNotSigned(), "manifest is not signed by the server"},
      {&ErrExpired(), "manifest has expired"},
      {&ErrOtherDevice(), "manifest is for another device"},
      {&ErrNotScreened(), "code has not passed screening"},
      {&ErrNotAllowed(), "manifest lists files or limits that are not allowed"},
      {&ErrOrderNotAllowed(), "order is malformed or asks for something that is not allowed"},
      {&ErrFilesDiffer(), "job files do not match the manifest"},
      {&ErrPublicKey(), "not an OpenSSH public key the agent would install"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err->message(), text);
}

// ---- manifests

struct DocCase {
  const char* name;
  std::function<void(json&)> change;
  const base::Error* want;  // nullptr: accepted
};

// Signs the changed document as raw text so cases can also hold JSON that
// nlohmann would not write (duplicates, fractions).
void RunManifestCases(
    const std::vector<DocCase>& cases,
    std::function<std::string(const json&)> text = [](const json& m) { return m.dump(); }) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = GoodManifest();
    c.change(m);
    const auto got = Verify(service().Seal(text(m)), service().PublicKey(), kDevice, kNowTime);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().same(*c.want)) << got.error().message();
    }
  }
}

TEST(Manifest, ReadsEveryMember) {
  json doc = GoodManifest();
  doc["isolation"] = "container";
  doc["image"] = AnImage();
  doc["volumes"] = Volumes(1);
  doc["limits"] = {
      {"max_seconds", 61}, {"mem_mb", 513}, {"network", true}, {"cpu_cores", 3}, {"disk_mb", 2048}};
  doc["screening"]["verdict"] = "approved";
  const auto m = Verify(service().Seal(doc.dump()), service().PublicKey(), kDevice, kNowTime);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->v, 2);
  EXPECT_EQ(m->lease_id, "lease-1");
  EXPECT_EQ(m->issued_at, kNow - 60);
  EXPECT_EQ(m->expires_at, kNow + 1);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[1].name, "util.py");
  EXPECT_EQ(m->files[1].sha256, Hex('b'));
  ASSERT_EQ(m->data.size(), 1u);
  EXPECT_EQ(m->data[0].path, "set/train.csv");
  EXPECT_EQ(m->data[0].size, 1);
  EXPECT_EQ(m->screening.rules_version, "r1");
  EXPECT_EQ(m->screening.model_version, "m1");
  EXPECT_EQ(m->limits.max_seconds, 61);
  EXPECT_EQ(m->limits.mem_mb, 513);
  EXPECT_TRUE(m->limits.network);
  EXPECT_EQ(m->limits.cpu_cores, 3);
  EXPECT_EQ(m->limits.disk_mb, 2048);
  EXPECT_EQ(m->Tier(), "container");
  ASSERT_TRUE(m->image.has_value());
  EXPECT_EQ(m->image->Pinned(), "registry.example.com/team/trainer@sha256:" + Hex('d'));
  ASSERT_EQ(m->volumes.size(), 1u);
  EXPECT_EQ(m->volumes[0].id, "11111111-2222-3333-4444-555555555550");
  EXPECT_EQ(m->volumes[0].size_mb, 100);

  json plain = GoodManifest();
  plain.erase("isolation");
  const auto sandbox =
      Verify(service().Seal(plain.dump()), service().PublicKey(), kDevice, kNowTime);
  ASSERT_TRUE(sandbox.has_value());
  EXPECT_EQ(sandbox->Tier(), "sandbox");
}

TEST(Manifest, VersionTimeDeviceAndScreening) {
  RunManifestCases({
      {"good", [](json&) {}, nullptr},
      {"version 1", [](json& m) { m["v"] = 1; }, nullptr},
      {"version 3", [](json& m) { m["v"] = 3; }, &ErrMalformed()},
      {"version 0", [](json& m) { m["v"] = 0; }, &ErrMalformed()},
      {"no version", [](json& m) { m.erase("v"); }, &ErrMalformed()},
      {"version as text", [](json& m) { m["v"] = "2"; }, &ErrMalformed()},
      {"version as a fraction", [](json& m) { m["v"] = 2.5; }, &ErrMalformed()},
      {"expires this second", [](json& m) { m["expires_at"] = kNow; }, &ErrExpired()},
      {"expired long ago", [](json& m) { m["expires_at"] = 0; }, &ErrExpired()},
      {"expires a second from now", [](json& m) { m["expires_at"] = kNow + 1; }, nullptr},
      {"expiry past 64 bits", [](json& m) { m["expires_at"] = 9223372036854775808ull; },
       &ErrMalformed()},
      {"another device", [](json& m) { m["device_id"] = "dev-2"; }, &ErrOtherDevice()},
      {"device in another case", [](json& m) { m["device_id"] = "DEV-1"; }, &ErrOtherDevice()},
      {"no device", [](json& m) { m["device_id"] = nullptr; }, &ErrOtherDevice()},
      {"expired and for another device: expiry first",
       [](json& m) {
         m["expires_at"] = kNow;
         m["device_id"] = "dev-2";
       },
       &ErrExpired()},
      {"verdict approved", [](json& m) { m["screening"]["verdict"] = "approved"; }, nullptr},
      {"verdict PASS", [](json& m) { m["screening"]["verdict"] = "PASS"; }, &ErrNotScreened()},
      {"verdict review", [](json& m) { m["screening"]["verdict"] = "review"; }, &ErrNotScreened()},
      {"no screening", [](json& m) { m["screening"] = nullptr; }, &ErrNotScreened()},
      {"screening not an object", [](json& m) { m["screening"] = "pass"; }, &ErrMalformed()},
      {"unscreened and not allowed: screening first",
       [](json& m) {
         m["screening"]["verdict"] = "";
         m["files"] = json::array();
       },
       &ErrNotScreened()},
      {"unknown keys",
       [](json& m) {
         m["future"] = {{"anything", {1, "two", nullptr}}};
       },
       nullptr},
      {"nulls leave members empty",
       [](json& m) {
         m["data"] = nullptr;
         m["volumes"] = nullptr;
         m["image"] = nullptr;
         m["issued_at"] = nullptr;
       },
       nullptr},
      {"files not a list",
       [](json& m) {
         m["files"] = {{"name", "main.py"}};
       },
       &ErrMalformed()},
      {"network as a number", [](json& m) { m["limits"]["network"] = 0; }, &ErrMalformed()},
  });
}

TEST(Manifest, DocumentsThatOnlyTextCanHold) {
  const auto text = [](std::string body) { return [body](const json&) { return body; }; };
  const std::string good = GoodManifest().dump();
  struct Case {
    const char* name;
    std::string text;
    const base::Error* want;
  };
  const Case cases[] = {
      {"a key given twice", "{\"v\":2," + good.substr(1), &ErrMalformed()},
      {"a whole number written as a fraction",
       std::regex_replace(good, std::regex("\"mem_mb\":512"), "\"mem_mb\":512.0"), &ErrMalformed()},
      {"a number with an exponent",
       std::regex_replace(good, std::regex("\"mem_mb\":512"), "\"mem_mb\":5e2"), &ErrMalformed()},
      {"negative zero", std::regex_replace(good, std::regex("\"cpu_cores\":0"), "\"cpu_cores\":-0"),
       nullptr},
      {"text after the document", good + " {}", &ErrMalformed()},
      {"a NUL and text after the document", good + std::string("\0junk", 5), &ErrMalformed()},
      {"a NUL after the document", good + std::string(1, '\0'), &ErrMalformed()},
      {"a byte-order mark before the document", "\xEF\xBB\xBF" + good, &ErrMalformed()},
      {"invalid UTF-8 in a text",
       std::regex_replace(good, std::regex("job-1"), std::string("job-\xff")), &ErrMalformed()},
      {"a key given twice inside an ignored value",
       "{\"future\":{\"a\":1,\"a\":2}," + good.substr(1), &ErrMalformed()},
      {"one key in two objects", "{\"future\":{\"v\":1}," + good.substr(1), nullptr},
      {"nesting 60 deep in an ignored value",
       "{\"future\":" + std::string(60, '[') + std::string(60, ']') + "," + good.substr(1),
       nullptr},
      {"nesting 100 deep in an ignored value",
       "{\"future\":" + std::string(100, '[') + std::string(100, ']') + "," + good.substr(1),
       &ErrMalformed()},
      {"null", "null", &ErrMalformed()},
      {"a list", "[1]", &ErrMalformed()},
  };
  for (const auto& c : cases) {
    RunManifestCases({{c.name, [](json&) {}, c.want}}, text(c.text));
  }
}

TEST(Manifest, FilesDataAndEntry) {
  const auto file = [](const char* name, std::string sha, std::int64_t size) {
    return json{{"name", name}, {"sha256", sha}, {"size", size}};
  };
  const auto data = [](const char* path, std::int64_t size) {
    return json{{"path", path}, {"sha256", Hex('e')}, {"size", size}};
  };
  RunManifestCases({
      {"no files", [](json& m) { m["files"] = json::array(); }, &ErrNotAllowed()},
      {"files null", [](json& m) { m["files"] = nullptr; }, &ErrNotAllowed()},
      {"no time limit", [](json& m) { m["limits"]["max_seconds"] = 0; }, &ErrNotAllowed()},
      {"negative time limit", [](json& m) { m["limits"]["max_seconds"] = -1; }, &ErrNotAllowed()},
      {"a time limit no clock carries", [](json& m) { m["limits"]["max_seconds"] = 9300000000LL; },
       &ErrNotAllowed()},
      {"a disk no byte count carries",
       [](json& m) {
         m["v"] = 2;
         m["limits"]["disk_mb"] = std::int64_t{1} << 43;
       },
       &ErrNotAllowed()},
      {"no memory limit", [](json& m) { m["limits"]["mem_mb"] = 0; }, &ErrNotAllowed()},
      {"no limits", [](json& m) { m["limits"] = nullptr; }, &ErrNotAllowed()},
      {"a file of 81 characters",
       [&](json& m) { m["files"].push_back(file(std::string(81, 'x').c_str(), Hex('1'), 1)); },
       nullptr},
      {"a file of 82 characters",
       [&](json& m) { m["files"].push_back(file(std::string(82, 'x').c_str(), Hex('1'), 1)); },
       &ErrNotAllowed()},
      {"a file climbing out", [&](json& m) { m["files"].push_back(file("../x", Hex('1'), 1)); },
       &ErrNotAllowed()},
      {"a file in a folder", [&](json& m) { m["files"].push_back(file("a/x", Hex('1'), 1)); },
       &ErrNotAllowed()},
      {"a hidden file", [&](json& m) { m["files"].push_back(file(".x", Hex('1'), 1)); },
       &ErrNotAllowed()},
      {"a file named by a dot", [&](json& m) { m["files"].push_back(file(".", Hex('1'), 1)); },
       &ErrNotAllowed()},
      {"a null file", [](json& m) { m["files"].push_back(nullptr); }, &ErrNotAllowed()},
      {"upper-case digest", [&](json& m) { m["files"].push_back(file("x", Hex('A'), 1)); },
       &ErrNotAllowed()},
      {"short digest", [&](json& m) { m["files"].push_back(file("x", std::string(63, 'a'), 1)); },
       &ErrNotAllowed()},
      {"negative size", [&](json& m) { m["files"].push_back(file("x", Hex('1'), -1)); },
       &ErrNotAllowed()},
      {"two files of one name",
       [&](json& m) { m["files"].push_back(file("util.py", Hex('1'), 1)); }, &ErrNotAllowed()},
      {"entry not listed", [](json& m) { m["entry"] = "other.py"; }, &ErrNotAllowed()},
      {"entry naming a data file", [](json& m) { m["entry"] = "set/train.csv"; }, &ErrNotAllowed()},
      {"no entry", [](json& m) { m.erase("entry"); }, &ErrNotAllowed()},
      {"data file of size 0", [&](json& m) { m["data"].push_back(data("set/b.csv", 0)); },
       &ErrNotAllowed()},
      {"data path without a folder", [&](json& m) { m["data"].push_back(data("b.csv", 1)); },
       &ErrNotAllowed()},
      {"data path two folders deep", [&](json& m) { m["data"].push_back(data("a/b/c", 1)); },
       &ErrNotAllowed()},
      {"data path climbing out", [&](json& m) { m["data"].push_back(data("../b", 1)); },
       &ErrNotAllowed()},
      {"data path from the root", [&](json& m) { m["data"].push_back(data("/a/b", 1)); },
       &ErrNotAllowed()},
      {"two data files of one path",
       [&](json& m) { m["data"].push_back(data("set/train.csv", 2)); }, &ErrNotAllowed()},
      {"a data file with a bad digest",
       [](json& m) { m["data"][0]["sha256"] = std::string(64, 'g'); }, &ErrNotAllowed()},
  });
}

TEST(Manifest, VersionOneAsksForNothingNew) {
  struct Change {
    const char* name;
    std::function<void(json&)> change;
  };
  const Change changes[] = {
      {"cpu cores 1", [](json& m) { m["limits"]["cpu_cores"] = 1; }},
      {"a scratch disk", [](json& m) { m["limits"]["disk_mb"] = 1; }},
      {"isolation sandbox", [](json& m) { m["isolation"] = "sandbox"; }},
      {"a container image",
       [](json& m) {
         m["isolation"] = "vm";
         m["image"] = AnImage();
       }},
      {"a volume", [](json& m) { m["volumes"] = Volumes(1); }},
  };
  for (const auto& c : changes) {
    RunManifestCases({
        {c.name,
         [&](json& m) {
           c.change(m);
           m["v"] = 1;
         },
         &ErrNotAllowed()},
        {c.name, c.change, nullptr},
    });
  }
}

TEST(Manifest, BoundsTiersImagesAndVolumes) {
  RunManifestCases({
      {"4096 cores", [](json& m) { m["limits"]["cpu_cores"] = 4096; }, nullptr},
      {"4097 cores", [](json& m) { m["limits"]["cpu_cores"] = 4097; }, &ErrNotAllowed()},
      {"-1 cores", [](json& m) { m["limits"]["cpu_cores"] = -1; }, &ErrNotAllowed()},
      {"disk 0", [](json& m) { m["limits"]["disk_mb"] = 0; }, nullptr},
      {"disk -1", [](json& m) { m["limits"]["disk_mb"] = -1; }, &ErrNotAllowed()},
      {"container without an image", [](json& m) { m["isolation"] = "container"; },
       &ErrNotAllowed()},
      {"container with an image",
       [](json& m) {
         m["isolation"] = "container";
         m["image"] = AnImage();
       },
       nullptr},
      {"sandbox with an image",
       [](json& m) {
         m["isolation"] = "sandbox";
         m["image"] = AnImage();
       },
       &ErrNotAllowed()},
      {"no isolation with an image", [](json& m) { m["image"] = AnImage(); }, &ErrNotAllowed()},
      {"vm without an image", [](json& m) { m["isolation"] = "vm"; }, nullptr},
      {"VM", [](json& m) { m["isolation"] = "VM"; }, &ErrNotAllowed()},
      {"an unknown tier", [](json& m) { m["isolation"] = "chroot"; }, &ErrNotAllowed()},
      {"an image of one bare name",
       [](json& m) {
         m["isolation"] = "container";
         m["image"] = AnImage();
         m["image"]["reference"] = "trainer";
       },
       &ErrNotAllowed()},
      {"an image with a tag instead of a digest",
       [](json& m) {
         m["isolation"] = "container";
         m["image"] = AnImage();
         m["image"]["digest"] = "latest";
       },
       &ErrNotAllowed()},
      {"an image on a registry port",
       [](json& m) {
         m["isolation"] = "container";
         m["image"] = AnImage();
         m["image"]["reference"] = "127.0.0.1:5000/team/trainer";
       },
       nullptr},
      {"an empty image",
       [](json& m) {
         m["isolation"] = "container";
         m["image"] = json::object();
       },
       &ErrNotAllowed()},
      {"four volumes",
       [](json& m) {
         m["isolation"] = "sandbox";
         m["volumes"] = Volumes(4);
       },
       nullptr},
      {"five volumes", [](json& m) { m["volumes"] = Volumes(5); }, &ErrNotAllowed()},
      {"two volumes of one name",
       [](json& m) {
         m["volumes"] = Volumes(2);
         m["volumes"][1]["name"] = "vol0";
       },
       &ErrNotAllowed()},
      {"a volume named by an upper-case id",
       [](json& m) {
         m["volumes"] = Volumes(1);
         m["volumes"][0]["id"] = "ABCDEF01-2222-3333-4444-555555555555";
       },
       &ErrNotAllowed()},
      {"a volume of size 0",
       [](json& m) {
         m["volumes"] = Volumes(1);
         m["volumes"][0]["size_mb"] = 0;
       },
       &ErrNotAllowed()},
      {"a volume name with a slash",
       [](json& m) {
         m["volumes"] = Volumes(1);
         m["volumes"][0]["name"] = "a/b";
       },
       &ErrNotAllowed()},
  });
}

TEST(Terms, EachBoundAtItsLimitAndOnePast) {
  const std::optional<Image> none;
  const std::optional<Image> image = Image{"registry.example.com/a", "sha256:" + Hex('0')};
  const auto volumes = [](int n) {
    std::vector<Volume> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {std::string(kVolume).substr(0, 35) + std::to_string(i), "v" + std::to_string(i), 1});
    }
    return out;
  };
  struct Case {
    const char* name;
    Limits limits;
    const char* isolation;
    std::optional<Image> image;
    std::vector<Volume> volumes;
    bool want;
  };
  const Case cases[] = {
      {"nothing asked", {}, "", none, {}, true},
      {"cores at 4096", {.cpu_cores = 4096}, "", none, {}, true},
      {"cores at 4097", {.cpu_cores = 4097}, "", none, {}, false},
      {"cores at 0", {.cpu_cores = 0}, "", none, {}, true},
      {"cores at -1", {.cpu_cores = -1}, "", none, {}, false},
      {"disk at 0", {.disk_mb = 0}, "", none, {}, true},
      {"disk at -1", {.disk_mb = -1}, "", none, {}, false},
      {"memory at 0", {.mem_mb = 0}, "", none, {}, true},
      {"memory at -1", {.mem_mb = -1}, "", none, {}, false},
      {"time is not judged here", {.max_seconds = -5}, "", none, {}, true},
      // The largest the clocks carry once added to now, and one past.
      {"time at 2305843009 s", {.max_seconds = 2305843009}, "", none, {}, true},
      {"time at 2305843010 s", {.max_seconds = 2305843010}, "", none, {}, false},
      {"time at the largest count", {.max_seconds = INT64_MAX}, "", none, {}, false},
      // The largest whose size in bytes fits a signed 64-bit count, and one past.
      {"disk at 2^43-1", {.disk_mb = (std::int64_t{1} << 43) - 1}, "", none, {}, true},
      {"disk at 2^43", {.disk_mb = std::int64_t{1} << 43}, "", none, {}, false},
      {"disk at the largest count", {.disk_mb = INT64_MAX}, "", none, {}, false},
      {"a volume of 2^43-1 MiB",
       {},
       "",
       none,
       {{kVolume, "data", (std::int64_t{1} << 43) - 1}},
       true},
      {"a volume of 2^43 MiB", {}, "", none, {{kVolume, "data", std::int64_t{1} << 43}}, false},
      {"4 volumes", {}, "sandbox", none, volumes(4), true},
      {"5 volumes", {}, "sandbox", none, volumes(5), false},
      {"a volume of 1 MiB", {}, "", none, {{kVolume, "data", 1}}, true},
      {"a volume of 0 MiB", {}, "", none, {{kVolume, "data", 0}}, false},
      {"a volume name of 40", {}, "", none, {{kVolume, std::string(40, 'n'), 1}}, true},
      {"a volume name of 41", {}, "", none, {{kVolume, std::string(41, 'n'), 1}}, false},
      {"one volume id under two names", {}, "", none, {{kVolume, "a", 1}, {kVolume, "b", 1}}, true},
      {"sandbox with an image", {}, "sandbox", image, {}, false},
      {"container", {}, "container", image, {}, true},
      {"vm with an image", {}, "vm", image, {}, true},
      {"vm without", {}, "vm", none, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terms(c.limits, c.isolation, c.image, c.volumes), c.want) << c.name;
  }
}

// ---- orders

json TerminalOrder() {
  return {{"v", 1},
          {"order", "access"},
          {"device_id", kDevice},
          {"issued_at", kNow - 5},
          {"expires_at", kNow + 60},
          {"session_id", kSession},
          {"lease_id", kLease},
          {"kind", "terminal"},
          {"isolation", ""},
          {"image", nullptr},
          {"volumes", json::array()},
          {"limits",
           {{"max_seconds", 3600},
            {"mem_mb", 1024},
            {"network", true},
            {"cpu_cores", 2},
            {"disk_mb", 0}}},
          {"session_expires_at", kNow + 3600},
          {"ssh", nullptr},
          {"notebook", nullptr}};
}

// An ssh-ed25519 key line's blob: the type as an SSH string and 32 key bytes.
std::string SSHString(std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(s);
}
std::string Ed25519Line() {
  return "ssh-ed25519 " + base64(SSHString("ssh-ed25519") + SSHString(std::string(32, '\x07'))) +
         " someone@laptop";
}
std::string RSALine(std::size_t modulus_bytes, std::size_t leading_zeros) {
  const std::string modulus = std::string(leading_zeros, '\0') + std::string(modulus_bytes, '\xc3');
  return "ssh-rsa " + base64(SSHString("ssh-rsa") + SSHString(std::string("\x01\x00\x01", 3)) +
                             SSHString(modulus));
}

TEST(Order, AccessAndVolumeDeletion) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const base::Error* want;
  };
  const std::string notebook_base = std::string("/nb/") + kSession + "/";
  const std::vector<Case> cases = {
      {"terminal", [](json&) {}, nullptr},
      {"terminal without memory", [](json& o) { o["limits"]["mem_mb"] = 0; },
       &ErrOrderNotAllowed()},
      {"ssh",
       [](json& o) {
         o["kind"] = "ssh";
         o["ssh"] = {{"public_key", Ed25519Line()}};
       },
       nullptr},
      {"ssh without memory limit",
       [](json& o) {
         o["kind"] = "ssh";
         o["limits"]["mem_mb"] = 0;
         o["ssh"] = {{"public_key", Ed25519Line()}};
       },
       nullptr},
      {"ssh without a key", [](json& o) { o["kind"] = "ssh"; }, &ErrOrderNotAllowed()},
      {"ssh with a bad key",
       [](json& o) {
         o["kind"] = "ssh";
         o["ssh"] = {{"public_key", Ed25519Line() + "\n"}};
       },
       &ErrOrderNotAllowed()},
      {"notebook",
       [&](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", notebook_base}};
       },
       nullptr},
      {"notebook for another session",
       [](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", std::string("/nb/") + kLease + "/"}};
       },
       &ErrOrderNotAllowed()},
      {"notebook without its slash",
       [&](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", notebook_base.substr(0, notebook_base.size() - 1)}};
       },
       &ErrOrderNotAllowed()},
      {"notebook without memory",
       [&](json& o) {
         o["kind"] = "notebook";
         o["limits"]["mem_mb"] = 0;
         o["notebook"] = {{"base_url", notebook_base}};
       },
       &ErrOrderNotAllowed()},
      {"notebook without its place", [](json& o) { o["kind"] = "notebook"; },
       &ErrOrderNotAllowed()},
      {"an unknown kind", [](json& o) { o["kind"] = "desktop"; }, &ErrOrderNotAllowed()},
      {"session ends this second", [](json& o) { o["session_expires_at"] = kNow; },
       &ErrOrderNotAllowed()},
      {"session id in upper case",
       [](json& o) { o["session_id"] = "0123ABCD-4567-89EF-0123-456789ABCDEF"; },
       &ErrOrderNotAllowed()},
      {"lease id not a UUID", [](json& o) { o["lease_id"] = "lease-1"; }, &ErrOrderNotAllowed()},
      {"five volumes", [](json& o) { o["volumes"] = Volumes(5); }, &ErrOrderNotAllowed()},
      {"container without an image", [](json& o) { o["isolation"] = "container"; },
       &ErrOrderNotAllowed()},
      {"container with an image",
       [](json& o) {
         o["isolation"] = "container";
         o["image"] = AnImage();
       },
       nullptr},
      {"cores past the bound", [](json& o) { o["limits"]["cpu_cores"] = 4097; },
       &ErrOrderNotAllowed()},
      {"volume deletion",
       [](json& o) {
         o = {{"v", 1},
              {"order", "volume_delete"},
              {"device_id", kDevice},
              {"expires_at", kNow + 1},
              {"volume_id", kVolume}};
       },
       nullptr},
      {"volume deletion of ABC",
       [](json& o) {
         o = {{"v", 1},
              {"order", "volume_delete"},
              {"device_id", kDevice},
              {"expires_at", kNow + 1},
              {"volume_id", "ABC"}};
       },
       &ErrOrderNotAllowed()},
      {"an unknown order", [](json& o) { o["order"] = "reboot"; }, &ErrOrderNotAllowed()},
      {"version 2", [](json& o) { o["v"] = 2; }, &ErrMalformed()},
      {"version 0", [](json& o) { o.erase("v"); }, &ErrMalformed()},
      {"expired", [](json& o) { o["expires_at"] = kNow; }, &ErrExpired()},
      {"another device", [](json& o) { o["device_id"] = "dev-2"; }, &ErrOtherDevice()},
      {"expired and for another device: device first",
       [](json& o) {
         o["expires_at"] = kNow;
         o["device_id"] = "dev-2";
       },
       &ErrOtherDevice()},
      {"kind not a text", [](json& o) { o["kind"] = 3; }, &ErrMalformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json o = TerminalOrder();
    c.change(o);
    const auto got =
        VerifyOrder(service().Seal(o.dump()), service().PublicKey(), kDevice, kNowTime);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().same(*c.want)) << got.error().message();
    }
  }

  const auto unknown_device =
      VerifyOrder(service().Seal(TerminalOrder().dump()), service().PublicKey(), "", kNowTime);
  ASSERT_FALSE(unknown_device.has_value());
  EXPECT_TRUE(unknown_device.error().same(ErrOtherDevice()));
  const Signer other;
  const auto unsigned_order =
      VerifyOrder(other.Seal(TerminalOrder().dump()), service().PublicKey(), kDevice, kNowTime);
  ASSERT_FALSE(unsigned_order.has_value());
  EXPECT_TRUE(unsigned_order.error().same(ErrNotSigned()));
}

TEST(Order, ReadsEveryMember) {
  json doc = TerminalOrder();
  doc["kind"] = "notebook";
  doc["isolation"] = "container";
  doc["image"] = AnImage();
  doc["volumes"] = Volumes(2);
  doc["notebook"] = {{"base_url", std::string("/nb/") + kSession + "/"}};
  const auto o = VerifyOrder(service().Seal(doc.dump()), service().PublicKey(), kDevice, kNowTime);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->order, "access");
  EXPECT_EQ(o->session_id, kSession);
  EXPECT_EQ(o->lease_id, kLease);
  EXPECT_EQ(o->kind, "notebook");
  EXPECT_EQ(o->Tier(), "container");
  EXPECT_EQ(o->issued_at, kNow - 5);
  EXPECT_EQ(o->session_expires_at, kNow + 3600);
  EXPECT_EQ(o->limits.cpu_cores, 2);
  EXPECT_TRUE(o->limits.network);
  ASSERT_EQ(o->volumes.size(), 2u);
  EXPECT_EQ(o->volumes[1].name, "vol1");
  ASSERT_TRUE(o->notebook.has_value());
  EXPECT_FALSE(o->ssh.has_value());
}

// ---- SSH keys

TEST(ValidPublicKey, KeepsToTheKeysTheAgentInstalls) {
  const std::string ed = Ed25519Line();
  const std::string ed_blob = ed.substr(12, ed.find(' ', 12) - 12);
  const auto ecdsa =
      "ecdsa-sha2-nistp256 " + base64(SSHString("ecdsa-sha2-nistp256") + SSHString("nistp256") +
                                      SSHString(std::string(65, '\x04')));
  struct Case {
    const char* name;
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"ed25519 with a comment", ed, true},
      {"ed25519 alone", "ssh-ed25519 " + ed_blob, true},
      {"ecdsa", ecdsa, true},
      {"rsa of 256 bytes", RSALine(256, 0), true},
      {"rsa of 256 bytes behind zeros", RSALine(256, 3), true},
      {"rsa of 255 bytes", RSALine(255, 0), false},
      {"rsa of 255 bytes behind a zero", RSALine(255, 1), false},
      {"rsa without a modulus",
       "ssh-rsa " + base64(SSHString("ssh-rsa") + SSHString(std::string("\x01\x00\x01", 3))),
       false},
      {"rsa whose modulus runs past the blob",
       "ssh-rsa " + base64(SSHString("ssh-rsa") + SSHString(std::string("\x01\x00\x01", 3)) +
                           SSHString(std::string(300, 'x')).substr(0, 200)),
       false},
      {"a trailing line break", ed + "\n", false},
      {"a tab between fields", "ssh-ed25519\t" + ed_blob, false},
      {"a carriage return", ed + "\r", false},
      {"a double quote", ed + " \"x", false},
      {"a single quote", ed + " it's", false},
      {"a backslash", ed + " a\\b", false},
      {"a delete", ed + " \x7f", false},
      {"invalid UTF-8", ed + " \xc3", false},
      {"a comment in another script", ed + " Jürgen", true},
      {"fields split by a no-break space", "ssh-ed25519\u00a0" + ed_blob, false},
      {"a no-break space in the comment", ed + "\u00a0me", false},
      {"fields split by an em space", "ssh-ed25519\u2003" + ed_blob, false},
      {"empty", "", false},
      {"only blanks", "   ", false},
      {"one field", "ssh-ed25519", false},
      {"8000 bytes", ed + " " + std::string(8000 - ed.size() - 1, 'c'), true},
      {"8001 bytes", ed + " " + std::string(8001 - ed.size() - 1, 'c'), false},
      {"a type outside the set", "ssh-dss " + base64(SSHString("ssh-dss") + "x"), false},
      {"options before the key", "no-pty " + ed, false},
      {"an upper-case type", "SSH-ED25519 " + ed_blob, false},
      {"a blob that is not base64", "ssh-ed25519 ####", false},
      {"a blob that names rsa", "ssh-ed25519 " + RSALine(256, 0).substr(8), false},
      {"a blob whose name runs past it",
       "ssh-ed25519 " + base64(std::string("\0\0\0\x40", 4) + "ssh"), false},
      {"a blob too short for a length", "ssh-ed25519 " + base64("ab"), false},
      {"leading blanks", "  " + ed, true},
  };
  for (const auto& c : cases) {
    const auto got = ValidPublicKey(c.line);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().same(ErrPublicKey())) << c.name;
    }
  }
}

// ---- the job's folder

class JobFolder : public ::testing::Test {
 public:
  // A fresh folder for every case.
  void SetUp() override {
    tmp_ = std::make_unique<testing::TempDir>();
    dir_ = tmp_->path();
    Put("main.py", "print(1)\n");
    Put("util.py", "");
  }
  void TearDown() override { tmp_.reset(); }

  void Put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A manifest naming what SetUp wrote.
  Manifest Listed() const {
    Manifest m;
    m.files = {
        {"main.py", *hashFile(Path("main.py")), 9},
        {"util.py", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
    };
    return m;
  }

  std::string Problem(const Manifest& m) {
    const auto got = CheckFiles(dir_, m);
    if (got) return "";
    EXPECT_TRUE(base::is(got.error(), ErrFilesDiffer())) << got.error().message();
    return got.error().message();
  }

  std::unique_ptr<testing::TempDir> tmp_;
  std::string dir_;
};

TEST_F(JobFolder, ExactlyTheScreenedFilesPass) { EXPECT_EQ(Problem(Listed()), ""); }

TEST_F(JobFolder, EveryDifferenceIsNamed) {
  const std::string prefix = "job files do not match the manifest: ";
  struct Case {
    const char* name;
    std::function<void(JobFolder&, Manifest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"an extra file", [](JobFolder& f, Manifest&) { f.Put("extra.py", "x"); },
       "unexpected \"extra.py\""},
      {"an extra file sorts before the listed ones",
       [](JobFolder& f, Manifest& m) {
         f.Put("a.py", "x");
         m.files.push_back({"zz.py", Hex('0'), 1});
       },
       "unexpected \"a.py\""},
      {"a missing file",
       [](JobFolder&, Manifest& m) {
         m.files.push_back({"gone.py", Hex('0'), 1});
       },
       "\"gone.py\" is missing"},
      {"two missing files name the first by name",
       [](JobFolder&, Manifest& m) {
         m.files.push_back({"zz.py", Hex('0'), 1});
         m.files.push_back({"aa.py", Hex('0'), 1});
       },
       "\"aa.py\" is missing"},
      {"a link to the right file",
       [](JobFolder& f, Manifest& m) {
         // The link sorts first, so its target is never reached as unexpected.
         std::filesystem::rename(f.Path("util.py"), f.Path("zz-target"));
         std::filesystem::create_symlink(f.Path("zz-target"), f.Path("util.py"));
         m.files.push_back({"zz-target", m.files[1].sha256, 0});
       },
       "\"util.py\" is not an ordinary file"},
      {"a folder under a listed name",
       [](JobFolder& f, Manifest&) {
         std::filesystem::remove(f.Path("util.py"));
         std::filesystem::create_directory(f.Path("util.py"));
       },
       "\"util.py\" is not an ordinary file"},
      {"a folder under another name",
       [](JobFolder& f, Manifest&) { std::filesystem::create_directory(f.Path("lib")); },
       "unexpected \"lib\""},
      {"a pipe under a listed name",
       [](JobFolder& f, Manifest&) {
         std::filesystem::remove(f.Path("util.py"));
         ASSERT_EQ(::mkfifo(f.Path("util.py").c_str(), 0600), 0);
       },
       "\"util.py\" is not an ordinary file"},
      {"a size other than listed", [](JobFolder& f, Manifest&) { f.Put("main.py", "print(12)\n"); },
       "\"main.py\" has size 10, manifest says 9"},
      {"the same size, other bytes",
       [](JobFolder& f, Manifest&) { f.Put("main.py", "print(2)\n"); },
       "\"main.py\" has changed since screening"},
      {"a file that cannot be read",
       [](JobFolder& f, Manifest&) {
         // Root reads anything, so take the bytes away instead of the rights.
         if (::geteuid() == 0) {
           f.Put("main.py", "print(3)\n");
         } else {
           ::chmod(f.Path("main.py").c_str(), 0);
         }
       },
       "\"main.py\" has changed since screening"},
      {"an odd name is quoted", [](JobFolder& f, Manifest&) { f.Put("new\nline", "x"); },
       "unexpected \"new\\nline\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Manifest m = Listed();
    c.change(*this, m);
    EXPECT_EQ(Problem(m), prefix + c.want);
  }
}

TEST_F(JobFolder, AFolderThatCannotBeListed) {
  const std::string missing = dir_ + "/nothing";
  const auto got = CheckFiles(missing, Listed());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), ErrFilesDiffer()));
  EXPECT_EQ(got.error().message(),
            "job files do not match the manifest: open " + missing + ": no such file or directory");
}

TEST_F(JobFolder, HashFile) {
  Put("abc", "abc");
  EXPECT_EQ(*hashFile(Path("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(200000, 'q');
  Put("big", big);
  EXPECT_EQ(hashFile(Path("big"))->size(), 64u);
  const auto missing = hashFile(Path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + Path("none") + ": no such file or directory");
  EXPECT_FALSE(hashFile(dir_).has_value());  // a folder cannot be read
}

// ---- the shapes of names

// Each matcher against its pattern, over edge cases and random strings drawn
// from the bytes that matter to it.
TEST(Patterns, MatchTheirRegularExpressions) {
  struct Shape {
    const char* name;
    bool (*match)(std::string_view);
    const char* regex;
    std::string alphabet;
    std::vector<std::string> edges;
  };
  const std::string host255 = "a" + std::string(253, 'b') + "c";
  const std::vector<Shape> shapes = {
      {"file name",
       pattern::FileName,
       "[A-Za-z0-9_][A-Za-z0-9_.-]{0,80}",
       "aZ9_.-/ ",
       {std::string(81, 'a'), std::string(82, 'a'), "_", ".", "-a", "a..", ""}},
      {"hex digest",
       pattern::HexDigest,
       "[0-9a-f]{64}",
       "0fgA",
       {Hex('0'), Hex('f'), std::string(63, 'a'), std::string(65, 'a'), Hex('F')}},
      {"data path",
       pattern::DataPath,
       "[A-Za-z0-9_][A-Za-z0-9_.-]{0,80}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,80}",
       "a_./-",
       {"a/b", "a/b/c", "/a", "a/", "../a", "a/..",
        std::string(81, 'x') + "/" + std::string(81, 'y'), std::string(82, 'x') + "/y"}},
      {"image reference",
       pattern::ImageReference,
       "[a-z0-9]([a-z0-9.-]{0,253}[a-z0-9])?(:[0-9]{1,5})?(/[a-z0-9]+([._-][a-z0-9]+)*){1,8}",
       "a0.-:/_9",
       {host255 + "/x", "a" + host255 + "/x", "h:12345/x", "h:123456/x", "h:/x",
        "h/a/b/c/d/e/f/g/h", "h/a/b/c/d/e/f/g/h/i", "h/a__b", "h/a_b", "h/a.b-c", "h", "h/", "h//a",
        "-h/a", "h-/a", "H/a", "h/A", "h:1", "h/a:1"}},
      {"image digest",
       pattern::ImageDigest,
       "sha256:[0-9a-f]{64}",
       "sha256:0f",
       {"sha256:" + Hex('0'), "sha256:" + Hex('F'), "sha512:" + Hex('0'), "sha256:"}},
      {"volume name",
       pattern::VolumeName,
       "[a-z0-9][a-z0-9_-]{0,39}",
       "a9_-A.",
       {std::string(40, 'v'), std::string(41, 'v'), "_a", "a"}},
      {"identifier",
       pattern::Identifier,
       "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
       "0a-",
       {kSession, kLease, "0123abcd-4567-89ef-0123-456789abcdeF", "0123abcd045670"}},
      {"notebook base",
       pattern::NotebookBase,
       "/nb/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/",
       "/nb0a-",
       {std::string("/nb/") + kSession + "/", std::string("/nb/") + kSession,
        std::string("/nb/") + kSession + "//", std::string("nb/") + kSession + "/"}},
  };
  std::mt19937 rng(20261216);
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::regex re(s.regex);
    std::vector<std::string> inputs = s.edges;
    for (int i = 0; i < 4000; ++i) {
      const std::size_t len = rng() % 24;
      std::string text;
      for (std::size_t j = 0; j < len; ++j) text += s.alphabet[rng() % s.alphabet.size()];
      inputs.push_back(std::move(text));
    }
    // Near misses of the edges: one byte changed, dropped or added.
    for (const auto& edge : s.edges) {
      for (int i = 0; i < 40 && !edge.empty(); ++i) {
        std::string text = edge;
        const std::size_t at = rng() % text.size();
        const char c = s.alphabet[rng() % s.alphabet.size()];
        switch (rng() % 3) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            text.insert(at, 1, c);
            break;
        }
        inputs.push_back(std::move(text));
      }
    }
    for (const auto& text : inputs) {
      ASSERT_EQ(s.match(text), std::regex_match(text, re)) << testsign::Quoted(text);
    }
  }
}

}  // namespace
}  // namespace tarnwick::guard
