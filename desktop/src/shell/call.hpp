// What the web-view shell hands its command handler: a call (name, argument
// text, the resolver through which its one answer goes, the permission
// context), the channels a call carries, the managed states, and the
// application handle. Nothing here needs GTK: the bridge host serves the same
// calls over loopback HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::desktop::config {
struct AppContext;
}
namespace tarnwick::desktop::platform {
class StartAtLogin;
}

namespace tarnwick::desktop::shell {

// Where one call's answer and its channels' messages go: the web view's bridge
// or the bridge host. Called from any thread, in the order the messages must
// reach the page; an implementation keeps that order.
class Responder {
 public:
  virtual ~Responder() = default;
  // One channel message: its index on the channel (from 0) and its JSON text.
  virtual void message(std::uint64_t channel, std::uint64_t index, std::string json) = 0;
  // The answer: resolve (ok) or reject with the JSON text; `sent` says how many
  // messages each channel carried before it, so the page delivers those first.
  virtual void answer(bool ok, std::string json,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>> sent) = 0;
};

// What goes to the page: objects keep the order in which their keys were
// written, so records reach the page in their field order. A sorted
// nlohmann::json converts to it implicitly and stays as it is.
using PageJson = nlohmann::ordered_json;

// The one answer of a call. Thread-safe; the first answer wins and later ones
// are dropped. A call dropped without an answer is rejected, so no page call
// ever stays pending.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<Responder> responder);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void resolve(const PageJson& value);
  void reject(const PageJson& value);
  void reject_text(std::string_view text) { reject(PageJson(std::string(text))); }
  bool answered() const;

  // A message on channel `id`; false once the call has its answer.
  bool send(std::uint64_t id, const PageJson& message);

 private:
  void finish(bool ok, std::string json);
  mutable std::mutex mu_;
  bool answered_ = false;
  std::map<std::uint64_t, std::uint64_t> counts_;
  std::shared_ptr<Responder> responder_;
};

// A one-way channel that the page opened and passed as an argument; the
// backend sends it messages in order while the command runs.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Resolver> resolver, std::uint64_t id)
      : resolver_(std::move(resolver)), id_(id) {}
  std::uint64_t id() const { return id_; }
  bool send(const PageJson& message) const { return resolver_ && resolver_->send(id_, message); }
  // The channel as a plain function, for command bodies that only send.
  std::function<void(const PageJson&)> sink() const {
    return [c = *this](const PageJson& m) { c.send(m); };
  }

 private:
  std::shared_ptr<Resolver> resolver_;
  std::uint64_t id_ = 0;
};

// Who made a call: the page's address when the call was made.
struct Origin {
  std::string url;
};

struct Call {
  std::string name;
  std::string args;  // the JSON text of the arguments object, parsed by the handler
  std::shared_ptr<Resolver> resolver;
  Origin origin;
};

// The managed states, one per type, looked up by type from any thread.
class States {
 public:
  // Managing a type twice is a programming error and stops the program.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)),
        typeid(T).name());
  }
  // None when the type is not managed.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

 private:
  void put(std::type_index type, std::shared_ptr<void> state, const char* name);
  std::shared_ptr<void> find(std::type_index type) const;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The running application as commands and the start-up reach it. Its methods
// may be called from any thread; window operations happen on the main thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const config::AppContext& context() const = 0;
  virtual States& states() = 0;
  // The program's command line, its own path first.
  virtual const std::vector<std::string>& args() const = 0;
  virtual const platform::StartAtLogin& start_at_login() const = 0;
  // Asks the event loop to end; the process then ends with `code`.
  virtual void exit(int code) = 0;
  // Shows, un-minimises and focuses the window "main"; nothing without one.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
};

// The shell's handler of page calls: true when it took the call (and answers
// it); false leaves the call to the shell, which answers "command not found".
using InvokeHandler = std::function<bool(Call& call, AppHandle& app)>;

// The shell's own refusal texts.
std::string command_not_found(std::string_view name);

}  // namespace tarnwick::desktop::shell
