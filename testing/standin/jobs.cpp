#include "testing/standin/jobs.hpp"

#include <sodium.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "testing/standin/storage.hpp"

namespace tarnwick::testing::standin {

namespace {

using nlohmann::json;

struct Fetch {
  std::string name;
  bool authorized = false;
};

struct Result {
  std::string body;
  std::string content_type;
  bool authorized = false;
  int status = 200;
};

struct Checkpoint {
  std::string name, sha256;
  std::int64_t size = 0;
  bool inline_ = false;
  bool matches = false;  // inline content of that size and digest
  bool authorized = false;
  std::string content_type;
};

struct Job {
  std::map<std::string, std::string> files;  // name to bytes
  std::set<std::string> data;                // paths with a storage link
  std::deque<int> statuses;                  // of the next hand-ins
  bool endless = false;                      // taken hand-ins get a body without end
  std::vector<Fetch> fetches;
  std::vector<Fetch> links;  // data link requests, by path
  std::vector<Result> results;
  std::vector<Checkpoint> checkpoints;
  std::vector<Fetch> stored;  // "stored" reports, by name
};

struct Confirmation {
  std::string body;
  bool authorized = false;
  int status = 200;
};

struct Store {
  std::mutex mu;
  std::map<std::string, Job, std::less<>> jobs;
  // Volumes whose deletion is expected, with the confirmations they got.
  std::map<std::string, std::vector<Confirmation>, std::less<>> volumes;
  std::set<std::string, std::less<>> endless;  // volumes confirmed with a body without end
};

bool flag(const json& body, const char* key) {
  if (!body.is_object()) return false;
  const auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// A 200 whose body starts as JSON and then never ends: a megabyte of blanks,
// then nothing more while the connection stays open.
Response endless_reply() {
  auto s = std::make_shared<Streamed>();
  s->content_type = "application/json";
  s->pieces.push_back({"{" + std::string(1 << 20, ' ')});
  s->end = Streamed::End::stall;
  Response r;
  r.stream = std::move(s);
  return r;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its escapes undone; nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "JOB/TAIL..." split at the first "/", the job unescaped.
bool split(std::string_view rest, std::string& job, std::string& tail) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  auto id = unescape(rest.substr(0, slash));
  if (!id || id->empty()) return false;
  job = std::move(*id);
  tail = std::string(rest.substr(slash + 1));
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// The query value of `key`, its escapes undone.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return unescape(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A checkpoint hand-in: inline content is checked against its digest; a
// large one is given an upload link.
Response take_checkpoint(Job& j, const Request& q, bool ok, const std::string& job,
                         const Storage& storage) {
  const json body = json::parse(q.body, nullptr, false);
  Checkpoint c;
  c.authorized = ok;
  c.content_type = q.header("Content-Type");
  if (!ok) return reply_error(401, "unauthorized", "no device token");
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      !body.contains("sha256") || !body["sha256"].is_string() || !body.contains("size") ||
      !body["size"].is_number_integer()) {
    return reply_error(422, "invalid", "not a checkpoint");
  }
  c.name = body["name"];
  c.sha256 = body["sha256"];
  c.size = body["size"];
  c.inline_ = body.contains("content");
  if (c.inline_) {
    auto bytes = body["content"].is_string() ? base::unbase64(body["content"].get<std::string>())
                                             : std::nullopt;
    c.matches = bytes && static_cast<std::int64_t>(bytes->size()) == c.size &&
                sha256_hex(*bytes) == c.sha256;
    j.checkpoints.push_back(c);
    return reply(200, {{"kept", true}});
  }
  j.checkpoints.push_back(c);
  return reply(200, {{"kept", false},
                     {"upload", storage.base_url() + "/upload/" + job + "/" + c.name + "-" +
                                    c.sha256.substr(0, 12)}});
}

bool authorized(const State& state, const Request& q) {
  const std::string value = q.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer)) return false;
  return state.device_for_token(std::string_view(value).substr(kBearer.size())).has_value();
}

}  // namespace

void add_job_routes(Router& router, const State& state, Storage& storage) {
  auto store = std::make_shared<Store>();
  // Inline checkpoints of up to 3 MiB, in base64 within JSON.
  router.allow_bodies("/api/v1/device/jobs/", 8 << 20);
  router.add_prefix("GET", "/api/v1/device/jobs/", [store, &state, &storage](const Request& q) {
    std::string job, tail;
    if (split(q.rest, job, tail) && tail == "data") {
      const auto path = query_value(q.query, "path");
      const bool ok = authorized(state, q);
      std::lock_guard lock(store->mu);
      auto it = store->jobs.find(job);
      if (it == store->jobs.end() || !path) return reply_not_found();
      it->second.links.push_back({*path, ok});
      if (!ok) return reply_error(401, "unauthorized", "no device token");
      if (!it->second.data.contains(*path)) return reply_not_found();
      return reply(200, {{"url", storage.base_url() + "/data/" + job + "/" + *path}});
    }
    if (!split(q.rest, job, tail) || !tail.starts_with("files/")) return reply_not_found();
    auto name = unescape(std::string_view(tail).substr(6));
    if (!name) return reply_not_found();
    const bool ok = authorized(state, q);
    std::lock_guard lock(store->mu);
    auto it = store->jobs.find(job);
    if (it == store->jobs.end()) return reply_not_found();
    it->second.fetches.push_back({*name, ok});
    if (!ok) return reply_error(401, "unauthorized", "no device token");
    auto file = it->second.files.find(*name);
    if (file == it->second.files.end()) return reply_not_found();
    // The router answers JSON; the bytes go as they are.
    Response r;
    r.body = file->second;
    return r;
  });
  router.add_prefix("POST", "/api/v1/device/jobs/", [store, &state, &storage](const Request& q) {
    std::string job, tail;
    if (!split(q.rest, job, tail)) return reply_not_found();
    const bool ok = authorized(state, q);
    std::lock_guard lock(store->mu);
    auto it = store->jobs.find(job);
    if (it == store->jobs.end()) return reply_not_found();
    Job& j = it->second;
    if (tail == "checkpoints") return take_checkpoint(j, q, ok, job, storage);
    if (tail.starts_with("checkpoints/") && tail.ends_with("/stored")) {
      auto name = unescape(std::string_view(tail).substr(12, tail.size() - 12 - 7));
      if (!name) return reply_not_found();
      j.stored.push_back({*name, ok});
      if (!ok) return reply_error(401, "unauthorized", "no device token");
      return reply(200, json::object());
    }
    if (tail != "result") return reply_not_found();
    int status = ok ? 200 : 401;
    if (ok && !j.statuses.empty()) {
      status = j.statuses.front();
      j.statuses.pop_front();
    }
    if (ok && status == 200 && !json::accept(q.body)) status = 400;
    j.results.push_back({q.body, q.header("Content-Type"), ok, status});
    if (status == 200 && j.endless) return endless_reply();
    if (status == 200) return reply(200, json::object());
    return reply_error(status, "scripted", "the hand-in was not taken");
  });
  router.add_prefix("POST", "/standin/jobs/", [store, &storage](const Request& q) {
    auto id = unescape(q.rest);
    json body = json::parse(q.body, nullptr, false);
    if (!id || id->empty() || !body.is_object()) return reply_error(422, "invalid", "no job");
    Job job;
    const json files = body.value("files", json::object());
    const json statuses = body.value("result_statuses", json::array());
    for (const auto& [name, content] : files.items()) {
      auto bytes = content.is_string() ? base::unbase64(content.get<std::string>()) : std::nullopt;
      if (!bytes) return reply_error(422, "invalid", "a file is not base64");
      job.files[name] = std::move(*bytes);
    }
    const json data = body.value("data", json::object());
    for (const auto& [path, content] : data.items()) {
      auto bytes = content.is_string() ? base::unbase64(content.get<std::string>()) : std::nullopt;
      if (!bytes) return reply_error(422, "invalid", "a data file is not base64");
      job.data.insert(path);
      storage.put("/data/" + *id + "/" + path, {.bytes = std::move(*bytes)});
    }
    for (const auto& s : statuses) {
      if (!s.is_number_integer()) return reply_error(422, "invalid", "a status is not a number");
      job.statuses.push_back(s.get<int>());
    }
    job.endless = flag(body, "endless_replies");
    std::lock_guard lock(store->mu);
    store->jobs[*id] = std::move(job);
    return reply(200, json::object());
  });
  router.add_prefix("GET", "/standin/jobs/", [store](const Request& q) {
    auto id = unescape(q.rest);
    std::lock_guard lock(store->mu);
    auto it = id ? store->jobs.find(*id) : store->jobs.end();
    if (it == store->jobs.end()) return reply_not_found();
    json fetches = json::array(), results = json::array(), links = json::array(),
         checkpoints = json::array(), stored = json::array();
    for (const auto& f : it->second.fetches) {
      fetches.push_back({{"name", f.name}, {"authorized", f.authorized}});
    }
    for (const auto& f : it->second.links) {
      links.push_back({{"path", f.name}, {"authorized", f.authorized}});
    }
    for (const auto& f : it->second.stored) {
      stored.push_back({{"name", f.name}, {"authorized", f.authorized}});
    }
    for (const auto& c : it->second.checkpoints) {
      checkpoints.push_back({{"name", c.name},
                             {"sha256", c.sha256},
                             {"size", c.size},
                             {"inline", c.inline_},
                             {"matches", c.matches},
                             {"authorized", c.authorized},
                             {"content_type", c.content_type}});
    }
    for (const auto& r : it->second.results) {
      results.push_back({{"body", r.body},
                         {"content_type", r.content_type},
                         {"authorized", r.authorized},
                         {"status", r.status}});
    }
    return reply(200, {{"fetches", fetches},
                       {"results", results},
                       {"links", links},
                       {"checkpoints", checkpoints},
                       {"stored", stored}});
  });
  router.add_prefix("POST", "/api/v1/device/volumes/", [store, &state](const Request& q) {
    std::string volume, tail;
    if (!split(q.rest, volume, tail) || tail != "deleted") return reply_not_found();
    const bool ok = authorized(state, q);
    std::lock_guard lock(store->mu);
    auto it = store->volumes.find(volume);
    if (it == store->volumes.end()) return reply_not_found();
    const json body = json::parse(q.body, nullptr, false);
    int status = 200;
    if (!ok) {
      status = 401;
    } else if (!body.is_object() || !body.contains("existed") || !body["existed"].is_boolean() ||
               find_header(q.headers, "Content-Type") != "application/json") {
      status = 400;
    }
    it->second.push_back({q.body, ok, status});
    if (status != 200) return reply_error(status, "invalid", "not a confirmation");
    if (store->endless.contains(volume)) return endless_reply();
    return reply(200, json::object());
  });
  router.add_prefix("POST", "/standin/volumes/", [store](const Request& q) {
    auto id = unescape(q.rest);
    if (!id || id->empty()) return reply_error(422, "invalid", "no volume");
    const json body = json::parse(q.body.empty() ? "{}" : q.body, nullptr, false);
    std::lock_guard lock(store->mu);
    store->volumes[*id];
    if (flag(body, "endless_replies")) {
      store->endless.insert(*id);
    } else {
      store->endless.erase(*id);
    }
    return reply(200, json::object());
  });
  router.add_prefix("GET", "/standin/volumes/", [store](const Request& q) {
    auto id = unescape(q.rest);
    std::lock_guard lock(store->mu);
    auto it = id ? store->volumes.find(*id) : store->volumes.end();
    if (it == store->volumes.end()) return reply_not_found();
    json list = json::array();
    for (const auto& c : it->second) {
      list.push_back({{"body", c.body}, {"authorized", c.authorized}, {"status", c.status}});
    }
    return reply(200, {{"confirmations", list}});
  });
  router.add("POST", "/standin/sign", [&state](const Request& q) {
    json body = json::parse(q.body, nullptr, false);
    if (!body.is_object() || !body.contains("payload") || !body["payload"].is_string()) {
      return reply_error(422, "invalid", "no payload");
    }
    const std::string payload = body["payload"].get<std::string>();
    return reply(200, {{"payload", base::base64(payload)},
                       {"sig", base::base64(state.keys().sign(payload))},
                       {"key_id", "standin"}});
  });
}

}  // namespace tarnwick::testing::standin
