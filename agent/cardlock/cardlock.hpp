// Sharing the accelerator cards with the machine's owner: with sharing on,
// the agent takes a card only through lock files that the owner's own tools
// respect too, and steps back when the owner's job queue has accelerator work
// about to start. Free and Acquire block (files, waits, the queue check):
// callers keep them off I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

namespace tarnwick::cardlock {

// "the accelerator is in use by the machine's owner"
const base::Error& ErrOwnerBusy();

// Gives the cards back; only the first call counts.
using Release = std::function<void()>;

class Guard {
 public:
  // Folder of the lock files; sharing is off when empty.
  std::string Dir{};
  // The name written into this agent's lock files.
  std::string Name = "tarnwick-device";
  // The card numbers to lock, in order.
  std::vector<int> Cards{0};
  // Base address of the owner's job queue; empty: no queue check.
  std::string YieldURL{};
  // The file holding the queue's bearer key.
  std::string YieldTokenFile{};
  // Between tries of Acquire; 5 s when zero or less.
  std::chrono::milliseconds Poll{0};
  // How long Free waits for another holder to let go; 3 s when zero or less.
  std::chrono::milliseconds Settle{0};
  // The queue's client; unset: one with a 5 s limit per check.
  std::shared_ptr<const base::http::Client> Client{};
  // The wall clock (file ages, the queue's times); unset: the system's.
  std::function<std::chrono::system_clock::time_point()> Now{};
  // Whether a process id names a live process; unset: the system's view.
  std::function<bool(std::int64_t pid)> Alive{};

  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Whether the cards are free for the agent right now; true with sharing off.
  bool Free(const base::Context& ctx);
  // Takes every card, waiting at most `longest`, and gives the release; the
  // release must run before the Guard goes. Holds in one agent nest. With
  // sharing off, a release that does nothing.
  base::Result<Release> Acquire(const base::Context& ctx, std::chrono::milliseconds longest);
  // Acquire as the agent's own work does (a workload, a job, a session):
  // waiting at most HoldWait for the owner's work to let go.
  static constexpr std::chrono::seconds HoldWait{90};
  base::Result<Release> Hold(const base::Context& ctx) { return Acquire(ctx, HoldWait); }

 private:
  struct Holder;
  Holder holder_of(int card);
  bool held_by_other();
  bool must_yield(const base::Context& ctx);
  bool claim(int card);
  void release(int card);
  bool take(const base::Context& ctx);
  void give();
  std::chrono::system_clock::time_point now() const;
  std::string path(int card) const;

  std::mutex mu_;  // take and give of all the agent's tasks
  int held_ = 0;
};

// The guard from TARNWICK_CARD_LOCKS, TARNWICK_CARDS, TARNWICK_YIELD_URL and
// TARNWICK_YIELD_TOKEN_FILE; nullptr when sharing is off. `lookup` reads one
// variable (nullptr when unset).
base::Result<std::shared_ptr<Guard>> FromEnv(
    const std::function<const char*(const char*)>& lookup = nullptr);

}  // namespace tarnwick::cardlock
