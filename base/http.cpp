#include "base/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "base/http_transfer.hpp"
#include "base/text.hpp"
#include "base/trust.hpp"
#include "base/uri.hpp"

#ifndef CURL_WRITEFUNC_ERROR
#define CURL_WRITEFUNC_ERROR 0xFFFFFFFF
#endif

struct ssl_ctx_st;
struct x509_store_st;

namespace tarnwick::base::http {

const Error& ErrNoResponse() {
  static const auto* const err = new Error("no response");
  return *err;
}

namespace detail {

namespace {

// libcurl is loaded at the first request, not linked: it maps a dozen
// libraries (TLS, Kerberos, LDAP, SSH) into every process using this client,
// and the connected agent, which seldom sends a request, is kept small.
Loaded load_curl() {
  Loaded out;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    out.problem = fmt::format("cannot load libcurl: {}", why ? why : "unknown reason");
    return out;
  }
#define TARNWICK_CURL_LOAD(name)                                                        \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(::dlsym(lib, "curl_" #name)); \
  if (!out.api.name) {                                                                  \
    out.problem = "cannot load libcurl: it has no curl_" #name;                         \
    return out;                                                                         \
  }
  TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_LOAD)
#undef TARNWICK_CURL_LOAD
  if (const CURLcode code = out.api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    out.problem = out.api.easy_strerror(code);
  }
  return out;  // the library stays loaded for the life of the process
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The loaded library, once per process, never destroyed: clients that
// outlive main (static ones, with their kept handles) still reach it.
const Loaded& curl_lib() {
  static const Loaded& loaded = *new Loaded(load_curl());
  return loaded;
}

void Transfer::finish_headers() {
  if (headers_done) return;
  headers_done = true;
  if (request->on_headers) request->on_headers(response);
}

void Transfer::header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (headers_done) return;  // trailers
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (line[i] - '0');
      }
    }
    response.status = status;
    response.headers.clear();
    interim = status >= 100 && status < 200 && status != 101;
    if (!interim) status_seen = true;
    return;
  }
  if (line.empty()) {
    if (interim) {
      interim = false;
      response.status = 0;
      response.headers.clear();
    } else if (status_seen) {
      finish_headers();
      ended = request->end_at_headers && request->end_at_headers(response);
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& value = response.headers.back().value;
    if (!value.empty()) value += ' ';
    value += trim_ows(line);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  response.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
}

bool Transfer::body_bytes(std::string_view bytes) {
  finish_headers();
  if (!request->on_body) {
    response.body.append(bytes);
    return true;
  }
  if (request->on_body(bytes)) return true;
  stopped = true;
  return false;
}

namespace {

constexpr std::chrono::milliseconds kCurlConnectTimeout{300'000};

// A chain is trusted only when it ends at a self-signed authority the trust
// names, as OpenSSL's tools and the link's TLS end it: a server's own
// certificate or an intermediate one, named as trusted, is no authority.
// The same for a proxy reached over TLS.
constexpr long kTlsOptions = CURLSSLOPT_NO_PARTIALCHAIN;

// RFC 9110 token characters: methods and header names.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_ctl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Go's error operation: "GET" reads "Get".
std::string error_op(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = ascii_lower(op[i]);
  return op;
}

// The URL as error texts show it: a password in it becomes "***".
std::string redacted(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto start = scheme_end + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

// Why the URL is refused before any request, or empty.
std::string url_problem(std::string_view url) {
  for (char c : url) {
    if (is_ctl(c)) return "invalid control character in URL";
    if (c == '\\') return "invalid backslash in URL";
  }
  const auto colon = url.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
    return fmt::format("unsupported protocol scheme {}", quote(scheme));
  }
  const auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 ||
      std::string_view("/?#").find(rest[2]) != std::string_view::npos) {
    return "http: no Host in request URL";
  }
  return {};
}

std::string header_problem(const Header& h) {
  if (!is_token(h.name)) return fmt::format("invalid header field name {}", quote(h.name));
  for (char c : h.value) {
    // The value may be a secret: name the field only.
    if (is_ctl(c) && c != '\t')
      return fmt::format("invalid header field value for {}", quote(h.name));
  }
  return {};
}

// Exceptions never cross curl's C frames: they are kept and rethrown by send().
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->header_line(std::string_view(data, size * count));
    return t->ended ? 0 : size * count;
  } catch (...) {
    t->exception = std::current_exception();
    return 0;
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->body_bytes(std::string_view(data, size * count)) ? size * count
                                                               : CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    const std::uint64_t left = t->request->body_size - t->read_so_far;
    if (left == 0) return 0;
    auto n = t->request->read_body(into, std::min<std::uint64_t>(size * count, left));
    // Short of the size announced: the request must not look complete.
    if (!n || *n == 0 || *n > left) {
      t->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    t->read_so_far += *n;
    return *n;
  } catch (...) {
    t->exception = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return true;
  }
  return false;
}

// OpenSSL's own loaders, from the library libcurl brought in: the
// authorities besides the system's are read as OpenSSL's tools read them.
struct OpenSsl {
  x509_store_st* (*get_cert_store)(const ssl_ctx_st*) = nullptr;
  int (*load_locations)(x509_store_st*, const char*, const char*) = nullptr;
  void (*clear_error)() = nullptr;
  bool ready() const { return get_cert_store && load_locations && clear_error; }
};

const OpenSsl& openssl() {
  static const OpenSsl loaded = [] {
    OpenSsl out;
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return out;
    out.get_cert_store =
        reinterpret_cast<decltype(out.get_cert_store)>(::dlsym(lib, "SSL_CTX_get_cert_store"));
    out.load_locations =
        reinterpret_cast<decltype(out.load_locations)>(::dlsym(lib, "X509_STORE_load_locations"));
    out.clear_error = reinterpret_cast<decltype(out.clear_error)>(::dlsym(lib, "ERR_clear_error"));
    return out;
  }();
  return loaded;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* job = static_cast<Job*>(user);
  const OpenSsl& ssl = openssl();
  if (!ssl.ready()) {
    job->t.trust_problem = "the TLS library cannot load the certificate authorities";
    return CURLE_SSL_CERTPROBLEM;
  }
  x509_store_st* store = ssl.get_cert_store(static_cast<const ssl_ctx_st*>(ssl_ctx));
  for (const auto& file : job->trust_files) {
    if (ssl.load_locations(store, file.c_str(), nullptr) != 1) {
      ssl.clear_error();
      job->t.trust_problem = fmt::format("the certificates in {} could not be read", file);
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  // A folder that is missing holds no authority, as for OpenSSL's tools.
  for (const auto& dir : job->trust_folders) (void)ssl.load_locations(store, nullptr, dir.c_str());
  ssl.clear_error();
  return CURLE_OK;
}

// The address for curl to dial: the text as it came, so that its bytes reach
// the server unchanged (curl rewrites the escapes of parts set one by one),
// kept only when curl reads in it the scheme, host, port and user information
// that base/uri read, so that no second reading finds another host in it.
CURLU* address_of(const Curl& curl, const boost::urls::url_view& url) {
  CURLU* u = curl.url();
  if (!u) return nullptr;
  const std::string text(url.buffer().data(), url.buffer().size());
  const auto read = [&](CURLUPart which) -> std::optional<std::string> {
    char* got = nullptr;
    if (curl.url_get(u, which, &got, 0) != CURLUE_OK || !got) return std::nullopt;
    std::string out(got);
    curl.free(got);
    return out;
  };
  const auto same = [](const std::optional<std::string>& a, std::string_view b) {
    return a && ascii_lower(*a) == ascii_lower(b);
  };
  bool ok = curl.url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
            same(read(CURLUPART_SCHEME), url.scheme()) &&
            same(read(CURLUPART_HOST), url.encoded_host());
  if (ok) {
    const auto port = read(CURLUPART_PORT);
    ok = url.has_port() && !url.port().empty() ? same(port, url.port()) : !port;
  }
  if (ok) {
    const auto user = read(CURLUPART_USER);
    ok = url.has_userinfo() ? same(user, url.encoded_user()) : !user;
  }
  if (ok) {
    const auto password = read(CURLUPART_PASSWORD);
    ok = url.has_password() ? same(password, url.encoded_password()) : !password;
  }
  if (!ok) {
    curl.url_cleanup(u);
    return nullptr;
  }
  return u;
}

}  // namespace

Job::~Job() {
  if (pool && reusable && h.easy && h.multi) {
    pool->give(h, reactor);
  } else {
    Client::Pool::release(h);
  }
}

Result<std::unique_ptr<Job>> prepare(const Context& ctx, const Request& request,
                                     const Options& options, Client::Pool* pool, bool reactor) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string prefix = fmt::format("{} {}: ", error_op(method), quote(redacted(request.url)));
  const auto failure = [&](std::string_view reason, const Error& identity) {
    return fail(Error::wrap(prefix + std::string(reason), identity));
  };

  if (auto problem = url_problem(request.url); !problem.empty()) {
    return failure(problem, ErrNoResponse());
  }
  const auto parsed = parse_uri(request.url);
  if (!parsed || parsed->encoded_host().empty()) {
    return failure("invalid URL", ErrNoResponse());
  }
  if (!is_token(method)) {
    return failure(fmt::format("invalid method {}", quote(method)), ErrNoResponse());
  }
  for (const auto& h : request.headers) {
    if (auto problem = header_problem(h); !problem.empty()) {
      return failure(problem, ErrNoResponse());
    }
  }
  if (auto err = ctx.err()) return failure(err->message(), *err);
  const Loaded& lib = curl_lib();
  if (!lib.problem.empty()) return failure(lib.problem, ErrNoResponse());
  const Curl& curl = lib.api;

  auto job = std::make_unique<Job>();
  job->curl = &curl;
  job->address.reset(address_of(curl, *parsed));
  if (!job->address) return failure("invalid URL", ErrNoResponse());
  for (const auto& entry : options.resolve) {
    curl_slist* head = curl.slist_append(job->resolve.get(), entry.c_str());
    if (!head) return failure("out of memory", ErrNoResponse());
    if (!job->resolve) job->resolve.reset(head);
  }
  job->prefix = prefix;
  job->t.request = &request;
  job->limit = request.timeout.value_or(options.timeout);
  job->connect_limit =
      options.connect_timeout.count() > 0 ? options.connect_timeout : kCurlConnectTimeout;

  // Headers: "Name;" sends an empty value, "Name:" drops one curl would add.
  auto& list = job->list;
  const auto add = [&](const std::string& line) {
    curl_slist* head = curl.slist_append(list.get(), line.c_str());
    if (!head) return false;
    if (!list) list.reset(head);
    return true;
  };
  bool listed = true;
  for (const auto& hd : request.headers) {
    if (ascii_iequals(hd.name, "Expect")) continue;
    listed = listed && add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // Never a "100-continue" round trip; no form content type for a raw body.
  listed = listed && add("Expect:");
  const bool with_body =
      method != "HEAD" && (!request.body.empty() || request.read_body || method == "POST" ||
                           method == "PUT" || method == "PATCH");
  if (with_body && !has_header(request.headers, "Content-Type")) {
    listed = listed && add("Content-Type:");
  }
  if (!listed) return failure("out of memory", ErrNoResponse());

  job->pool = pool;
  job->reactor = reactor;
  if (pool) job->h = pool->take(reactor);
  if (!job->h.easy) job->h.easy = curl.easy_init();
  if (!job->h.multi) job->h.multi = curl.multi_init();
  if (!job->h.easy || !job->h.multi) return failure("could not start a transfer", ErrNoResponse());
  CURL* h = job->h.easy;
  Transfer& t = job->t;

  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl.easy_setopt(h, option, value);
  };
  opt(CURLOPT_CURLU, job->address.get());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, t.errbuf);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_SSL_OPTIONS, kTlsOptions);
  opt(CURLOPT_PROXY_SSL_OPTIONS, kTlsOptions);
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_TCP_KEEPALIVE, 1L);
  if (options.no_proxy) opt(CURLOPT_PROXY, "");
  if (!options.user_agent.empty()) opt(CURLOPT_USERAGENT, options.user_agent.c_str());
  // The system's store, and what else every TLS connection trusts.
  const auto system = tls::system_store();
  const char* const system_file = system.files.empty() ? nullptr : system.files.front().c_str();
  const char* const system_folder =
      system.folders.empty() ? nullptr : system.folders.front().c_str();
  opt(CURLOPT_CAINFO, system_file);
  opt(CURLOPT_CAPATH, system_folder);
  opt(CURLOPT_PROXY_CAINFO, system_file);
  opt(CURLOPT_PROXY_CAPATH, system_folder);
  auto named = tls::named_by_environment();
  job->trust_files = std::move(named.files);
  job->trust_folders = std::move(named.folders);
  if (!options.ca_file.empty()) job->trust_files.push_back(options.ca_file);
  if (!job->trust_files.empty() || !job->trust_folders.empty()) {
    opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    opt(CURLOPT_SSL_CTX_DATA, job.get());
    // A kept store would carry these into later connections.
    opt(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (job->resolve) opt(CURLOPT_RESOLVE, job->resolve.get());
  if (options.stall_limit.count() > 0) {
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  }
  if (options.connect_timeout.count() > 0) {
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (job->limit.count() > 0) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(job->limit.count()));
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_PREREQFUNCTION, &on_connected);
  opt(CURLOPT_PREREQDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &on_write);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_HTTPHEADER, list.get());
  if (method == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (with_body && request.read_body) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    opt(CURLOPT_READFUNCTION, &on_read);
    opt(CURLOPT_READDATA, &t);
    // Larger pieces than the 64 KiB default: a streamed body is often large.
    opt(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (with_body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    opt(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (set != CURLE_OK) return failure(curl.easy_strerror(set), ErrNoResponse());
  return job;
}

Result<Response> conclude(Job& job, const Context& ctx, bool finished, CURLcode result,
                          CURLMcode mc) {
  const Curl& curl = *job.curl;
  Transfer& t = job.t;
  const std::string& prefix = job.prefix;
  const auto failure = [&](std::string_view reason, const Error& identity) {
    return fail(Error::wrap(prefix + std::string(reason), identity));
  };
  if (t.exception) std::rethrow_exception(t.exception);
  if (t.ended) return std::move(t.response);
  job.reusable = finished && result == CURLE_OK;
  if (finished && result == CURLE_OK) {
    t.finish_headers();
    if (t.exception) std::rethrow_exception(t.exception);
    return std::move(t.response);
  }
  // Once the caller's context has ended, that is the reason, whatever curl saw.
  if (auto err = ctx.err()) return failure(err->message(), *err);
  if (!finished) return failure(curl.multi_strerror(mc), ErrNoResponse());
  if (t.stopped) return fail(Error(prefix + "response body handler stopped the transfer"));
  if (t.read_failed) return fail(Error(prefix + "the request body could not be read"));

  std::string reason = t.trust_problem.empty() ? std::string(t.errbuf) : t.trust_problem;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (reason.empty()) reason = curl.easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT && job.limit.count() > 0) {
    // Once connected only the request limit runs; while connecting, the
    // shorter of it and the connect limit (libcurl's default: 300 s).
    if (t.connected || job.limit <= job.connect_limit) {
      return failure(reason, ErrDeadlineExceeded());
    }
  }
  if (!t.status_seen) return failure(reason, ErrNoResponse());
  return fail(Error(prefix + reason));
}

}  // namespace detail

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

using detail::curl_lib;

Client::Pool::~Pool() {
  for (const auto& list : idle) {
    for (const auto& h : list) release(h);
  }
}

void Client::Pool::release(const Handles& h) {
  if (h.multi) curl_lib().api.multi_cleanup(h.multi);
  if (h.easy) curl_lib().api.easy_cleanup(h.easy);
}

Client::Pool::Handles Client::Pool::take(bool reactor) {
  std::lock_guard lock(mu);
  auto& list = idle[reactor ? 1 : 0];
  if (list.empty()) return {};
  Handles h = list.back();
  list.pop_back();
  return h;
}

void Client::Pool::give(Handles h, bool reactor) {
  curl_lib().api.easy_reset(h.easy);
  {
    std::lock_guard lock(mu);
    auto& list = idle[reactor ? 1 : 0];
    if (list.size() < kIdle) {
      list.push_back(h);
      return;
    }
  }
  release(h);
}

Client::Client(Options options)
    : options_(std::move(options)),
      pool_(options_.keep_alive ? std::make_shared<Pool>() : nullptr) {}

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  auto prepared = detail::prepare(ctx, request, options_, pool_.get(), false);
  if (!prepared) return fail(prepared.error());
  detail::Job& job = **prepared;
  const detail::Curl& curl = *job.curl;
  CURLM* const m = job.h.multi;
  CURL* const h = job.h.easy;
  detail::Transfer& t = job.t;
  if (curl.multi_add_handle(m, h) != CURLM_OK) {
    return fail(Error::wrap(job.prefix + "could not start a transfer", ErrNoResponse()));
  }
  struct Detach {
    const detail::Curl& api;
    CURLM* m;
    CURL* e;
    ~Detach() { api.multi_remove_handle(m, e); }
  } detach{curl, m, h};

  // Declared after the handles so it is gone (no wake-up can run) before they are.
  Context::Registration wake = ctx.on_done([&curl, m] { curl.multi_wakeup(m); });

  bool finished = false;
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  using TickClock = std::chrono::steady_clock;
  const auto tick_every = std::max(request.tick_every, std::chrono::milliseconds(1));
  auto next_tick = TickClock::now() + tick_every;
  while (!ctx.done()) {
    int running = 0;
    mc = curl.multi_perform(m, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || t.exception) break;
    if (running == 0) {
      // Never expected: the handle stopped without reporting.
      finished = true;
      result = CURLE_FAILED_INIT;
      break;
    }
    // curl shortens the wait to its own timers; ctx.on_done wakes it early.
    int wait_ms = 60000;
    if (request.on_tick) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - TickClock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_ms));
    }
    mc = curl.multi_poll(m, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) break;
    if (request.on_tick && TickClock::now() >= next_tick) {
      next_tick = TickClock::now() + tick_every;
      try {
        request.on_tick();
      } catch (...) {
        t.exception = std::current_exception();
        break;
      }
    }
  }
  wake.reset();
  return detail::conclude(job, ctx, finished, result, mc);
}

}  // namespace tarnwick::base::http
