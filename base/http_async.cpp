#include "base/http_async.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "base/http_transfer.hpp"

namespace tarnwick::base::http {

struct AsyncAccess {
  static const Options& options(const Client& c) { return c.options_; }
  static Client::Pool* pool(const Client& c) { return c.pool_.get(); }
};

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Job;

// The caller's own strand when it has one (its handlers then need no hop
// from one strand to another), else a new one.
asio::any_io_executor serial(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() ||
      ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return ex;
  }
  return asio::make_strand(ex);
}

// One transfer driven by the reactor: curl names the sockets to watch and
// when its timer is due, and every call into curl is made on the strand.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(const asio::any_io_executor& ex, Job& job)
      : strand_(serial(ex)), timer_(strand_), job_(job), curl_(*job.curl) {}

  // Completes once the transfer has stopped and its handle is out of the
  // multi handle, on the awaiting side's executor.
  template <class Token>
  auto run(Context ctx, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [self = shared_from_this(), ctx](auto handler) {
          // Posted both ways: the strand may be the caller's own, and the
          // handler must not run inside its own initiation or inside curl.
          self->done_ = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
          asio::post(self->strand_, [self, ctx] { self->start(ctx); });
        },
        token);
  }

  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }
  CURLMcode mc() const { return mc_; }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : sd(ex) {}
    ~Watch() {
      if (sd.is_open()) (void)sd.release();
    }
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false, writing = false;
    bool gone = false;
  };

  CURLM* multi() const { return job_.h.multi; }

  void start(const Context& ctx) {
    CURLM* m = multi();
    curl_.multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_.multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_.multi_setopt(m, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_.multi_setopt(m, CURLMOPT_TIMERDATA, this);
    if (const CURLMcode mc = curl_.multi_add_handle(m, job_.h.easy); mc != CURLM_OK) {
      mc_ = mc;
      finish();
      return;
    }
    added_ = true;
    // Runs at once when the context has ended already; either way the end is
    // handled on the strand.
    reg_ = ctx.on_done([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->strand_, [self] { self->finish(); });
      }
    });
    // The request goes out now rather than after a trip through the timer
    // curl asked for (at once); that timer's turn then finds nothing to do.
    if (!over_) act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Lets curl act on a socket (or its timer) and ends the transfer when it is done.
  void act(curl_socket_t s, int mask) {
    int running = 0;
    if (const CURLMcode mc = curl_.multi_socket_action(multi(), s, mask, &running);
        mc != CURLM_OK) {
      mc_ = mc;
      finish();
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_.multi_info_read(multi(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (!finished_ && running == 0 && !job_.t.exception) {
      // Never expected: the handle stopped without reporting.
      finished_ = true;
      result_ = CURLE_FAILED_INIT;
    }
    if (finished_ || job_.t.exception) finish();
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if (w->what & CURL_POLL_IN) wait(s, w, &Watch::reading, CURL_CSELECT_IN);
    if (w->what & CURL_POLL_OUT) wait(s, w, &Watch::writing, CURL_CSELECT_OUT);
  }

  // One wait of a socket for the way `mask` names, unless one is out already.
  void wait(curl_socket_t s, const std::shared_ptr<Watch>& w, bool Watch::*waiting, int mask) {
    if (w.get()->*waiting) return;
    w.get()->*waiting = true;
    const auto type = mask == CURL_CSELECT_IN ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write;
    w->sd.async_wait(type, [self = shared_from_this(), w, s, waiting, mask](error_code ec) {
      w.get()->*waiting = false;
      if (ec || w->gone || self->over_) return;
      self->act(s, mask);
      if (!w->gone && !self->over_) self->arm(s, w);
    });
  }

  // The descriptor stays curl's: it is let go, never closed, here.
  static void drop(const std::shared_ptr<Watch>& w) {
    w->gone = true;
    error_code ignored;
    w->sd.cancel(ignored);
    (void)w->sd.release();
  }

  void watch(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = watches_.find(s); found != watches_.end()) {
        drop(found->second);
        watches_.erase(found);
      }
      return;
    }
    auto& w = watches_[s];
    if (!w) {
      w = std::make_shared<Watch>(strand_);
      error_code ec;
      w->sd.assign(s, ec);
      if (ec) {
        // Not watchable: curl's own time limits end the transfer.
        watches_.erase(s);
        return;
      }
    }
    w->what = what;
    arm(s, w);
  }

  void timer(long timeout_ms) {
    wanted_.reset();
    if (timeout_ms < 0) {
      timer_.cancel();
      waiting_ = false;
      return;
    }
    if (timeout_ms == 0) {
      // Due now (curl has work in hand): a turn of the strand, not of the
      // reactor's timer queue, which would have to wake the reactor first.
      timer_.cancel();
      waiting_ = false;
      asio::post(strand_, [self = shared_from_this()] {
        if (!self->over_) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    // curl moves its timer at nearly every step (the call's limit, a little
    // nearer each time); a wait that ends no later than asked is kept, as
    // moving it wakes the reactor's thread. curl names a time only when it
    // changes, so the one asked for is kept too, for the early wait's turn.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    wanted_ = due;
    if (waiting_ && timer_.expiry() <= due) return;
    wait_until(due);
  }

  void wait_until(std::chrono::steady_clock::time_point due) {
    timer_.expires_at(due);
    waiting_ = true;
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->waiting_ = false;
      if (self->over_) return;
      const auto fired = self->timer_.expiry();
      self->act(CURL_SOCKET_TIMEOUT, 0);
      // Early for what curl asked last, and curl named nothing new: wait on.
      if (!self->over_ && !self->waiting_ && self->wanted_ && *self->wanted_ > fired) {
        self->wait_until(*self->wanted_);
      }
    });
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    if (user) static_cast<Driver*>(user)->watch(s, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    if (user) static_cast<Driver*>(user)->timer(timeout_ms);
    return 0;
  }

  // Never called from inside curl: it removes the handle.
  void finish() {
    if (over_) return;
    over_ = true;
    reg_.reset();
    if (added_) curl_.multi_remove_handle(multi(), job_.h.easy);
    // The multi handle may serve another transfer: nothing of this one stays on it.
    curl_.multi_setopt(multi(), CURLMOPT_SOCKETDATA, nullptr);
    curl_.multi_setopt(multi(), CURLMOPT_TIMERDATA, nullptr);
    timer_.cancel();
    for (const auto& [s, w] : watches_) drop(w);
    watches_.clear();
    auto done = std::move(done_);
    if (done) done();
  }

  asio::any_io_executor strand_;  // serialises every handler of the transfer
  asio::steady_timer timer_;
  Job& job_;
  const detail::Curl& curl_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  Context::Registration reg_;
  std::move_only_function<void()> done_;
  bool added_ = false;
  bool waiting_ = false;                                         // a wait on timer_ is pending
  std::optional<std::chrono::steady_clock::time_point> wanted_;  // curl's timer, when set
  bool over_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  CURLMcode mc_ = CURLM_OK;
};

}  // namespace

async::Task<Result<Response>> SendAsync(const Client& client, Context ctx, Request request) {
  auto prepared =
      detail::prepare(ctx, request, AsyncAccess::options(client), AsyncAccess::pool(client), true);
  if (!prepared) co_return fail(prepared.error());
  const auto ex = co_await asio::this_coro::executor;
  auto driver = std::make_shared<Driver>(ex, **prepared);
  co_await driver->run(ctx, asio::use_awaitable);
  co_return detail::conclude(**prepared, ctx, driver->finished(), driver->result(), driver->mc());
}

}  // namespace tarnwick::base::http
