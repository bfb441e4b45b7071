#include "desktop/src/lib/dispatch.hpp"

#include <array>
#include <utility>

#include "base/async.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib {

namespace {

const std::vector<CommandEntry>& table() {
  static const std::vector<CommandEntry> entries = [] {
    std::vector<CommandEntry> out;
    for (auto rows : {page::session_rows, page::pairing_rows, page::rules_rows, page::models_rows,
                      page::public_rows, page::fleet_rows, page::wallet_rows, page::update_rows,
                      page::app_rows}) {
      for (auto& row : rows()) out.push_back(std::move(row));
    }
    return out;
  }();
  return entries;
}

constexpr std::size_t kShortest = 3;
constexpr std::size_t kLongest = 18;

const std::array<std::vector<const CommandEntry*>, kLongest + 1>& by_length() {
  static const auto buckets = [] {
    std::array<std::vector<const CommandEntry*>, kLongest + 1> out;
    for (const auto& e : table()) out[e.name.size()].push_back(&e);
    return out;
  }();
  return buckets;
}

}  // namespace

std::span<const CommandEntry> commands() { return table(); }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  for (const CommandEntry* e : by_length()[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

base::async::Runtime& shared_runtime() {
  // Never destroyed: detached tasks may still run while the process ends.
  // Room for the page's overlapping service calls, each of which ends with
  // its requests' time limits; the threads leave when idle.
  static auto* runtime = new base::async::Runtime(2, 16);
  return *runtime;
}

base::async::Pool& local_pool() {
  // Never destroyed, like the runtime.
  static auto* pool = new base::async::Pool(4);
  return *pool;
}

bool drain_runtime(std::chrono::steady_clock::time_point deadline) {
  // The runtime first: its tasks wait on the lane, never the other way round.
  bool drained = shared_runtime().drain(deadline);
  local_pool().stop();
  drained = local_pool().join_until(deadline) && drained;
  return drained;
}

bool invoke_dispatch(shell::Call& call, shell::AppHandle& app) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->run == Run::at_once) {
    entry->at_once(call, app, *entry);
    return true;
  }
  const std::string where = "command " + call.name;
  auto task = entry->task(std::move(call), app, *entry);
  base::async::spawn(shared_runtime().executor(), std::move(task), where);
  return true;
}

}  // namespace tarnwick::desktop::lib
