// Error values: a sentence for the machine's owner, an optional cause, and an
// identity that survives wrapping, so callers can ask "is this ErrX?".
//
// An identity that errors are compared against (ErrX()) is made once with new
// and never destroyed: a thread still at work while the process ends may
// wrap it or compare with it after every static has gone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // An error whose text is `message` and which wraps `cause`: is(result, X)
  // holds whenever is(cause, X) does.
  static Error wrap(std::string message, const Error& cause);
  // Go's fmt.Errorf("PREFIX%w", cause): the text is prefix + cause's text.
  static Error prefixed(std::string_view prefix, const Error& cause);

  const std::string& message() const;
  const std::string& what() const { return message(); }
  // The wrapped error, or nullptr.
  const Error* cause() const;

  // True when this error or any error it wraps is `target` itself.
  bool is(const Error& target) const;
  // True when both are the same value (not merely the same text).
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tarnwick::base
