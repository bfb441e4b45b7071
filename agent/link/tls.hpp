// Client TLS for WebSockets to the service: the device session's and the
// sessions' relays alike. The handshake, records and trust are mbed TLS's,
// linked in: the connected agent then holds a few hundred KiB for its TLS
// where loading libssl and libcrypto cost it over 5 MiB.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/trust.hpp"

namespace tarnwick::link {

// What every client connection shares: the trusted authorities, the random
// generator and the settings. Read-only once made, so connections on any
// thread use it at once.
class TlsConfig {
 public:
  TlsConfig();
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Trust in exactly these sources; a file that does not read fails.
  base::Status load(const base::tls::Sources& trust);
  const mbedtls_ssl_config* get() const { return &conf_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt trust_;
  mbedtls_ssl_config conf_;
};

// The process's one client TLS configuration, trusting what every TLS
// connection trusts (base::tls::trusted); a changed file or variable makes a
// new one.
base::Result<std::shared_ptr<const TlsConfig>> ClientTLS();

// Failures of the TLS layer: a positive value holds the certificate check's
// findings, a negative one mbed TLS's error.
const boost::system::error_category& tls_category();

// A TLS client stream over a TCP stream, usable wherever Asio and Beast take
// an asynchronous stream. One read and one write may be pending at a time;
// the operations run on the stream's executor (a strand or one thread).
class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  template <class ExecutorOrContext>
  TlsStream(ExecutorOrContext&& ex, std::shared_ptr<const TlsConfig> config)
      : next_(std::forward<ExecutorOrContext>(ex)), config_(std::move(config)) {
    init();
  }
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // The server's name, sent for its choice of certificate and checked in it,
  // or (`ip`) its address, checked among the certificate's addresses. A
  // stream that was told neither trusts no certificate.
  boost::system::error_code set_server(const std::string& host, bool ip);

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Handshake>{this}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read, Buffers>{this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write, Buffers>{this, buffers}, token, next_);
  }

  // Sends the closing alert.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Shutdown>{this}, token, next_);
  }

 private:
  enum Kind { Handshake, Read, Write, Shutdown };
  // What a step of mbed TLS asks for next.
  enum class Next { Done, Flush, Fill, Fail };

  struct None {};
  template <Kind K, class Buffers = None>
  struct Op {
    TlsStream* s;
    Buffers buffers{};
    enum { Start, Flushed, Filled, Posted } at = Start;
    boost::system::error_code ec{};
    std::size_t n = 0;
    bool stepped = false;  // the last step of mbed TLS is taken

    template <class Self>
    void operator()(Self& self, boost::system::error_code io_ec = {}, std::size_t got = 0) {
      namespace asio = boost::asio;
      switch (at) {
        case Posted:
          return finish(self);
        case Flushed:
          s->out_.clear();
          if (io_ec) return done(self, io_ec);
          break;
        case Filled:
          if (io_ec) return done(self, io_ec);
          s->in_.commit(got);
          break;
        case Start:
          if constexpr (K == Write) {
            // One record from as much of the buffers as it holds.
            const std::size_t take = asio::buffer_copy(asio::buffer(s->plain_), buffers);
            if (take == 0) return done(self, {});
            const int r = s->write(take);
            if (r < 0) return done(self, s->error(r));
            n = static_cast<std::size_t>(r);
            stepped = true;
          } else if constexpr (K == Shutdown) {
            if (const int r = s->close_notify(); r < 0) return done(self, s->error(r));
            stepped = true;
          }
          break;
      }
      for (;;) {
        // Whatever mbed TLS has written goes out before the next step. A read
        // leaves it to the next write, so that one send is in flight at most.
        if (K != Read && !s->pending_.empty()) {
          s->out_.swap(s->pending_);
          at = Flushed;
          return asio::async_write(s->next_, asio::buffer(s->out_), std::move(self));
        }
        if (stepped) return done(self, ec);
        Next next = Next::Done;
        if constexpr (K == Handshake) {
          next = s->handshake_step(&ec);
        } else if constexpr (K == Read) {
          const auto front = boost::beast::buffers_front(buffers);
          next = front.size() == 0 ? Next::Done : s->read_step(front, &n, &ec);
        }
        // What it wrote goes out first; asked again, it asks for the same.
        if (next == Next::Fill && K != Read && !s->pending_.empty()) continue;
        if (next == Next::Fill) {
          at = Filled;
          return s->next_.async_read_some(s->in_.prepare(kReadSize), std::move(self));
        }
        if (next == Next::Flush) continue;
        stepped = true;
      }
    }

    // Completion never runs inside the call that started the operation.
    template <class Self>
    void done(Self& self, boost::system::error_code e) {
      ec = e;
      if (at != Start) return finish(self);
      at = Posted;
      boost::asio::post(s->next_.get_executor(), std::move(self));
    }
    template <class Self>
    void finish(Self& self) {
      if constexpr (K == Read || K == Write) {
        self.complete(ec, ec ? 0 : n);
      } else {
        self.complete(ec);
      }
    }
  };

  static constexpr std::size_t kReadSize = 17 * 1024;

  void init();
  int write(std::size_t n);
  int close_notify();
  Next handshake_step(boost::system::error_code* ec);
  Next read_step(boost::asio::mutable_buffer into, std::size_t* n,
                 boost::system::error_code* ec);
  boost::system::error_code error(int r) const;
  static int send(void* self, const unsigned char* data, std::size_t n);
  static int receive(void* self, unsigned char* data, std::size_t n);
  static int verify(void* self, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags);

  next_layer_type next_;
  std::shared_ptr<const TlsConfig> config_;
  mbedtls_ssl_context ssl_;
  bool ssl_ready_ = false;
  bool server_set_ = false;
  // The server's address when it is checked by address (4 or 16 bytes).
  std::string ip_;
  boost::beast::flat_buffer in_;  // records read, not yet taken by mbed TLS
  std::string pending_;           // records mbed TLS wrote, not yet sent
  std::string out_;               // records being sent
  std::array<unsigned char, 16384> plain_;
};

// The end of a WebSocket over TLS: the closing alert, then the TCP teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
  stream.async_shutdown(boost::asio::bind_executor(
      ex, [&stream, role, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
        // The alert is a courtesy: the connection ends either way.
        boost::beast::websocket::async_teardown(role, stream.next_layer().socket(),
                                                std::move(h));
      }));
}

}  // namespace tarnwick::link
