// What the job runner's files share: the device API's addresses, the token
// kept out of errors, the HTTP client, and calls to storage links.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/guard/guard.hpp"
#include "agent/guard/notes.hpp"
#include "agent/jobrun/jobrun.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::jobrun::detail {

// The runner's device API and its client.
class Api {
 public:
  explicit Api(const Runner& r) : r_(r) {}
  const Runner& runner() const { return r_; }
  void logf(const std::string& line) const {
    if (r_.Logf) r_.Logf(line);
  }
  std::string server() const;
  // The job's address under the device API, with `tail` after it.
  std::string url(const std::string& id, const std::string& tail) const;
  // The error with every occurrence of the token as "[token]".
  base::Error redact(const base::Error& err) const;
  const base::http::Client& client() const;
  base::http::Header bearer() const { return {"Authorization", "Bearer " + r_.Token}; }

 private:
  const Runner& r_;
};

// Whether `link` is an absolute http or https address with a host.
bool storageLink(std::string_view link);

// One call to a storage link, never with any authorization; redirects to
// http or https addresses are followed (at most 10). The final status, or
// "the link is not an address" / "storage could not be reached"; `broke`
// tells whether a 200 body was cut off (then the error is the transport's).
struct StorageAnswer {
  int status = 0;
  bool broke = false;
};
base::Result<StorageAnswer> storageCall(const base::Context& ctx, const base::http::Client& client,
                                        base::http::Request q);

}  // namespace tarnwick::jobrun::detail

namespace tarnwick::jobrun {

// A job's holdings on the machine, noted in the runner's StateDir while the
// job runs and forgotten when it ends.
class JobNote : public guard::HeldNote {
 public:
  JobNote(const Runner& r, const std::string& id);
};

// Whether `path` is a mount point of a tmpfs in the mount table `mounts`.
bool isMemoryFS(const std::string& path, const std::string& mounts);

// A job's data folder: `parent` (0700, in the memory-only folder) holds
// `data` (0755), the folder the box sees.
struct MemoryFolder {
  std::string parent, data;
};
base::Result<MemoryFolder> memoryDir(const std::string& root);

// One data file of the manifest into `folder`, through its storage link.
base::Status fetchData(const base::Context& ctx, const Runner& r, const std::string& id,
                       const std::string& folder, const guard::DataFile& file);

}  // namespace tarnwick::jobrun
