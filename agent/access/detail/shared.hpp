// What the session kinds share inside the package: the session's place (its
// holder folder, prepared ground and box) and the kinds themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/access/access.hpp"
#include "agent/access/socket.hpp"
#include "agent/guard/box.hpp"

namespace tarnwick::access {

struct Place {
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Release(); }
  std::string holder;
  guard::Ground ground;
  guard::Box box;
  bool open = false;
  // Releases the ground, then removes the holder with everything in it.
  void Release();
};

// Notes what it takes in the runner's session note as it goes.
base::Result<std::unique_ptr<Place>> place(const Runner& runner, const base::Context& ctx,
                                           const guard::Order& order, bool terminal);

// The environment of a process run in the open.
std::vector<std::string> openEnv(const std::string& work, const guard::Order& order);

// The boxed shell for a tier: bash inside an image when it has one, else sh;
// the host's bash (or sh) for the sandbox.
std::vector<std::string> shellCommand(const std::string& tier);

// The terminal kind over an accepted relay: nothing when the shell ended by
// itself, else why the session ended.
base::Status terminal(const Runner& runner, const base::Context& ctx, Socket& socket,
                      const guard::Order& order);

// The notebook kind over an accepted relay: why the session ended.
base::Status notebook(const Runner& runner, const base::Context& ctx, Socket& socket,
                      const guard::Order& order);

// Whether a request target (path and query) lies under the base path, also
// once its escapes are undone, with no ".." step and no line break.
bool inside(std::string_view base, std::string_view target);

}  // namespace tarnwick::access
