// The stand-in's HTTP server: Beast on an io_context with its own threads,
// one coroutine per connection, the request log and scripted answers. It knows
// nothing of the service's routes; those come in a Router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testing/standin/router.hpp"
#include "testing/standin/standin.hpp"

namespace tarnwick::testing::standin {

// Takes a connection over after an HTTP upgrade request for its path (the
// device WebSocket). Defined in upgrade.hpp, which brings in Asio.
struct UpgradeHandler;

// Paths under this prefix are the test hooks: never logged, never scripted.
inline constexpr std::string_view kHookPrefix = "/standin/";

class Server {
 public:
  static constexpr std::size_t kBodyLimit = 1 << 20;

  explicit Server(Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Upgrade handlers are added before start(), like the routes.
  void add_upgrade(std::string path, UpgradeHandler handler);
  // Serves TLS with this certificate chain and private key (PEM texts) on
  // every route instead of plain HTTP. Before start(); empty texts switch TLS
  // off again.
  base::Status use_tls(std::string_view certificate_chain_pem, std::string_view private_key_pem);
  bool tls() const;

  base::Status start(std::uint16_t port);
  void stop();
  std::uint16_t port() const;

  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Refuses (false) paths under kHookPrefix.
  bool script(std::string method, std::string path, Scripted reply);
  void clear_scripts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing::standin
