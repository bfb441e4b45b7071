// The owner's own model servers: the list read from the models file, and the
// relay of the service's chat calls to them, whole or streamed, under size and
// time limits. The model host relays to its runtimes through the same code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/models/answer.hpp"
#include "base/async_fwd.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::base::http {
class Client;
struct Response;
}  // namespace tarnwick::base::http

namespace tarnwick::models {

// One server of the owner's, as the models file lists it.
struct Model {
  std::string name{};
  std::string url{};
  std::string served_name{};
  std::int64_t context_tokens = 0;
  std::string api_key_file{};
};

// A served model as announced to the service.
struct Listed {
  std::string name{};
  std::optional<std::int64_t> context_tokens{};
};

// The JSON list of `listed`, in order.
std::string ToJSON(const std::vector<Listed>& listed);

// The agent's chat-call error body.
std::string Problem(std::string_view message);
Answer Fail(int status, std::string_view message);

// Whether `name` is a model name: letters, digits, . _ : -, 1 to 80.
bool ValidName(std::string_view name);

// The key held by a key file: one key on one line.
base::Result<std::string> ReadKey(const std::string& path);

class Set {
 public:
  // The list of the file at `path`; a missing file gives an empty set.
  static base::Result<Set> Load(const std::string& path);
  // Checks `list`; `label` names its source in messages.
  static base::Result<Set> Of(const std::string& label, const std::vector<Model>& list);

  bool Has(const std::string& name) const;
  std::size_t size() const { return order_.size(); }
  // One entry per model, in the file's order.
  std::vector<Listed> List() const;

  Answer Chat(const base::Context& ctx, const std::string& name, const std::string& body) const;
  Answer ChatStream(const base::Context& ctx, const std::string& name, const std::string& body,
                    const Emit& emit) const;
  // Either call on the I/O threads, holding none of them while it waits:
  // streamed with `emit` (called on an I/O thread, so it must not block),
  // whole without. The set outlives the call.
  base::async::Task<Answer> Relay(base::Context ctx, std::string name, std::string body,
                                  Emit emit) const;

  // The whole call's limits.
  std::chrono::milliseconds ChatLimit = std::chrono::seconds(110);
  std::chrono::milliseconds StreamLimit = std::chrono::seconds(600);
  // The client of every call; none: a fresh one per call.
  std::shared_ptr<const base::http::Client> Client{};

 private:
  struct Sent;
  struct Call;
  // The call ready to send, or the answer when it cannot be sent.
  std::expected<std::unique_ptr<Call>, Answer> begin(const base::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& body,
                                                     const Emit* emit) const;
  static Answer end(Call& call, const base::Result<base::http::Response>& got);
  Answer post(const base::Context& ctx, const std::string& name, const std::string& body,
              const Emit* emit) const;

  std::map<std::string, Model> by_name_;
  std::vector<std::string> order_;
};

}  // namespace tarnwick::models
