// Inside the HTTP client: the loaded libcurl, one transfer's state and the
// steps that both ways of driving a transfer share (a thread waiting on it,
// or the I/O threads' reactor). Only base/http*.cpp include this.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http.hpp"

namespace tarnwick::base::http::detail {

#define TARNWICK_CURL_FUNCTIONS(X)                                                               \
  X(global_init)                                                                                 \
  X(easy_init)                                                                                   \
  X(easy_cleanup)                                                                                \
  X(easy_reset)                                                                                  \
  X(easy_setopt)                                                                                 \
  X(easy_strerror)                                                                               \
  X(multi_init)                                                                                  \
  X(multi_cleanup)                                                                               \
  X(multi_add_handle)                                                                            \
  X(multi_remove_handle)                                                                         \
  X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_strerror) X(multi_wakeup)            \
      X(multi_setopt) X(multi_socket_action) X(slist_append) X(slist_free_all) X(url) X(url_set) \
          X(url_get) X(url_cleanup) X(free)

struct Curl {
#define TARNWICK_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_MEMBER)
#undef TARNWICK_CURL_MEMBER
};

struct Loaded {
  Curl api;
  std::string problem;  // empty when the library is ready
};

// The loaded library, once per process.
const Loaded& curl_lib();

// State shared with curl's callbacks for one transfer.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool status_seen = false;   // a final (non-1xx) status line arrived
  bool interim = false;       // reading a 1xx block, which is dropped
  bool headers_done = false;  // on_headers has been called
  bool stopped = false;       // the body handler asked to stop
  bool ended = false;         // end_at_headers ended the transfer
  bool connected = false;     // the connection is up, TLS and proxy tunnel included
  bool read_failed = false;   // the request body's reader failed
  std::uint64_t read_so_far = 0;
  std::string trust_problem;  // why the authorities could not be loaded
  std::exception_ptr exception;
  char errbuf[CURL_ERROR_SIZE] = {};

  void finish_headers();
  void header_line(std::string_view line);
  // False stops the transfer.
  bool body_bytes(std::string_view bytes);
};

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_lib().api.slist_free_all(l); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_lib().api.url_cleanup(u); }
};

}  // namespace tarnwick::base::http::detail

namespace tarnwick::base::http {

// Handles whose connections stay open between requests. Each pair serves one
// request at a time; the multi handle holds the connection cache. Pairs driven
// by the reactor (their multi handle reports its sockets) are kept apart from
// those a thread waits on: a multi handle is driven one way only.
struct Client::Pool {
  static constexpr std::size_t kIdle = 8;
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  std::mutex mu;
  std::vector<Handles> idle[2];  // [reactor-driven]

  ~Pool();
  static void release(const Handles& h);
  Handles take(bool reactor);
  void give(Handles h, bool reactor);
};

}  // namespace tarnwick::base::http

namespace tarnwick::base::http::detail {

// One request's transfer, ready to be driven: the handles with every option
// set, the header list and the state its callbacks fill.
struct Job {
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  const Curl* curl = nullptr;
  std::string prefix;  // `Post "URL": ` for errors
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds connect_limit{0};
  Transfer t;
  std::unique_ptr<curl_slist, ListDeleter> list;
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  std::unique_ptr<CURLU, UrlDeleter> address;           // the parts dialled, as base/uri read them
  std::vector<std::string> trust_files, trust_folders;  // what the TLS context loads
  Client::Pool* pool = nullptr;
  bool reactor = false;
  Client::Pool::Handles h;
  bool reusable = false;  // the transfer ended cleanly: its connection may serve again
};

// Checks the request and sets up its transfer; the error is the request's
// failure as send() returns it.
Result<std::unique_ptr<Job>> prepare(const Context& ctx, const Request& request,
                                     const Options& options, Client::Pool* pool, bool reactor);

// The request's result once its transfer stopped: `finished` with curl's
// `result`, or cut short (the context, or `mc` from the multi handle).
// Rethrows a callback's exception.
Result<Response> conclude(Job& job, const Context& ctx, bool finished, CURLcode result,
                          CURLMcode mc);

}  // namespace tarnwick::base::http::detail
