// The session's model calls: up to four at once, each waiting on the
// session's strand without a thread of its own, whole or streamed, and ended
// by their own id.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "agent/link/detail/session.hpp"

namespace tarnwick::link {

using base::Context;
using base::Error;
using base::async::Task;

namespace {

std::string busy_answer(const std::string& id) {
  return *payload::InferResult(
      id, 429, payload::ChatError("this machine is answering as many calls as it takes at once"));
}

// One model call, on the session's strand. It reports only through the hub,
// and its end wakes a session that is waiting for its calls.
// A piece larger than `room` is refused: its call then ends with the relay's
// own answer for a piece that cannot be sent on.
Task<void> infer_call(std::shared_ptr<Hub> hub, std::shared_ptr<Session::Timers> timers,
                      std::shared_ptr<Inference> inference, Context ctx, std::uint64_t serial,
                      std::string id, std::string model, std::string body, bool stream,
                      std::size_t room) {
  models::Emit forward;
  if (stream && inference->Streams()) {
    forward = [hub, ctx, id, serial, room](const std::string& chunk) -> base::Status {
      if (ctx.done()) return base::fail(*ctx.err());
      if (chunk.size() > room) return base::fail("the piece is larger than the server takes");
      if (!hub->put_infer(InferItem{id, serial, false, chunk, {}})) {
        return base::fail(ctx.err().value_or(base::ErrCanceled()));
      }
      return {};
    };
  }
  models::Answer answer = co_await inference->Call(ctx, model, body, forward);
  InferItem last{id, serial, true, {}, std::move(answer)};
  hub->put_infer(std::move(last));
  ctx.cancel();
  hub->give_slot();
  if (--timers->calls == 0) timers->calls_exit.cancel();
}

}  // namespace

Task<Session::End> Session::on_infer(const std::string& raw) {
  std::string id, model, body;
  bool stream = false;
  using K = payload::Field::Kind;
  if (!payload::Read(raw, {{"id", K::Text, &id},
                           {"model", K::Text, &model},
                           {"body", K::Raw, &body},
                           {"stream", K::Flag, nullptr, &stream}}) ||
      !id_ok(id)) {
    co_return std::nullopt;
  }
  if (!ports_.Inference) {
    co_return co_await push(
        "infer_result", *payload::InferResult(
                            id, 404, payload::ChatError("this machine does not serve that model")));
  }
  {
    std::unique_lock lock(hub_->mu);
    if (hub_->slots == 0) {
      lock.unlock();
      co_return co_await push("infer_result", busy_answer(id));
    }
    --hub_->slots;
  }
  const std::uint64_t serial = ++calls_made_;
  const Context call_ctx = ctx_.with_cancel();
  // A later call with the same id takes over the entry (infer_cancel reaches
  // the newest); the first call's answer then leaves it alone.
  calls_.insert_or_assign(id, Call{serial, call_ctx});
  ++timers_->calls;
  // What a piece's frame holds besides the piece itself.
  const std::size_t around = payload::InferChunk(id, "0")->size() - 1;
  const std::size_t frame_room = room("infer_chunk");
  const std::size_t piece_room = frame_room > around ? frame_room - around : 0;
  base::async::spawn(strand_,
                     infer_call(hub_, timers_, ports_.Inference, call_ctx, serial, id, model,
                                std::move(body), stream, piece_room),
                     "model call");
  co_return std::nullopt;
}

Task<Session::End> Session::on_infer_item(InferItem item) {
  if (!item.final) {
    auto text = payload::InferChunk(item.id, item.chunk);
    if (!text)
      co_return Error("could not send infer_chunk for " + item.id + ": the chunk is not JSON");
    co_return co_await push("infer_chunk", std::move(*text));
  }
  if (auto found = calls_.find(item.id);
      found != calls_.end() && found->second.serial == item.call) {
    const Context done = found->second.ctx;
    calls_.erase(found);
    done.cancel();
  }
  auto text = payload::InferResult(item.id, item.answer.status, item.answer.body);
  if (!text)
    co_return Error("could not send infer_result for " + item.id + ": the body is not JSON");
  // A whole answer may take all the bytes one message holds, and its frame
  // more: the call gets an answer that fits, and the session goes on.
  if (!fits("infer_result", *text)) {
    log(fmt::format("the answer to call {} is {} bytes, more than the server takes: it gets 502",
                    item.id, item.answer.body.size()));
    text = payload::InferResult(
        item.id, 502, payload::ChatError("the model server's answer is larger than 1 MB"));
  }
  co_return co_await push("infer_result", std::move(*text));
}

Task<Session::End> Session::on_infer_cancel(const std::string& raw) {
  std::string id;
  if (!payload::Read(raw, {{"id", payload::Field::Kind::Text, &id}})) co_return std::nullopt;
  if (auto found = calls_.find(id); found != calls_.end()) found->second.ctx.cancel();
  co_return std::nullopt;
}

}  // namespace tarnwick::link
