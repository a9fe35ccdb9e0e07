/*
 * Carries multiplexed streams over one HTTP/2 connection, each stream being a CONNECT request
 * answered with status 200. Received bytes go to h2_, whose events Handle turns into per-stream
 * buffers and flags; the session's calls read those and submit frames back through h2_. Ids
 * touched by an event gather in changed_ until the driver takes them. A stream closed locally may
 * stay in the map as an orphan, hidden from callers, until HTTP/2 reports it closed.
 */
#include "lib/mux/h2mux/h2mux.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace tarvok::lib::mux::h2mux {

namespace {

// NGHTTP2_CANCEL: the code a stream we give up on is reset with.
constexpr uint32_t kCancel = 0x8;

struct Stream {
  detail::ByteQueue in;
  bool peer_fin = false;
  // Set before the end is submitted, so that Write takes nothing more and the end is not sent
  // twice.
  bool local_fin = false;
  bool closed = false;  // the HTTP/2 stream is gone
  bool reset = false;
  bool orphan = false;  // we let go; kept until the HTTP/2 stream is gone
};

class H2MuxSession final : public Session {
 public:
  H2MuxSession(std::unique_ptr<http2::Session> h2, const Config& c)
      : h2_(std::move(h2)), cfg_(c) {}

  Status Receive(std::span<const uint8_t> bytes) override {
    if (dead_) return Fail("h2mux: session closed");
    // The result is kept while pending events are drained, so events already queued reach their
    // streams even when these bytes end in an error.
    auto st = h2_->Receive(bytes);
    while (auto e = h2_->NextEvent()) Handle(*e);
    if (!st) {
      dead_ = true;
      // Info reports every stream as reset once the session is dead, so all of them count as
      // changed.
      for (auto& [id, s] : streams_) changed_.insert(id);
      return st;
    }
    return {};
  }
  // Input is taken even once both sides said GOAWAY: only reading sees the
  // peer close the connection, which is what ends the session then.
  bool WantsInput() const override { return !dead_; }
  bool HasOutput() const override { return !h2_->Output().empty(); }
  std::vector<uint8_t> TakeOutput() override {
    auto out = h2_->Output();
    std::vector<uint8_t> bytes(out.begin(), out.end());
    h2_->Flushed();
    return bytes;
  }

  Result<StreamId> Open() override {
    if (!CanOpen()) return Fail("h2mux: no more streams may be opened");
    auto id = h2_->SubmitRequest({{":method", "CONNECT"}, {":authority", "localhost"}}, false);
    if (!id) return Fail(id.error());
    // Indexing creates the entry with default state; without it events for this id would be
    // ignored.
    streams_[StreamId(*id)];
    return StreamId(*id);
  }

  std::optional<StreamId> Accept() override {
    while (!accept_.empty()) {
      const StreamId id = accept_.front();
      accept_.pop_front();
      // Close does not remove ids from accept_, so an entry may name a stream that is already
      // gone.
      if (!Find(id)) continue;
      if (!h2_->SubmitResponse(int32_t(id), {{":status", "200"}}, false)) {
        Close(id);
        continue;
      }
      return id;
    }
    return std::nullopt;
  }

  size_t Read(StreamId id, std::span<uint8_t> out) override {
    Stream* s = Find(id);
    if (!s) return 0;
    const size_t n = s->in.Take(out);
    // Only bytes the caller has really taken are reported to Consume, which ties the peer's
    // flow-control window to the reader's pace.
    buffered_ -= n;
    if (n > 0) (void)h2_->Consume(int32_t(id), n);
    return n;
  }

  size_t Write(StreamId id, std::span<const uint8_t> data) override {
    Stream* s = Find(id);
    if (!s || dead_ || s->local_fin || s->closed || s->reset) return 0;
    const size_t n = std::min(Room(id), data.size());
    if (n == 0) return 0;
    if (!h2_->SendData(int32_t(id), data.first(n), false)) return 0;
    return n;
  }

  void CloseWrite(StreamId id) override {
    Stream* s = Find(id);
    if (!s || s->local_fin || s->closed) return;
    s->local_fin = true;
    (void)h2_->SendData(int32_t(id), {}, true);
  }

  void Close(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.orphan) return;
    Stream& s = it->second;
    // Dropped bytes are still reported as consumed: HTTP/2 streams share a connection window, and
    // unreported bytes would keep counting against the others.
    const size_t unread = s.in.Size();
    buffered_ -= unread;
    if (unread > 0) (void)h2_->Consume(int32_t(id), unread);
    // No close event will come to remove the entry later, so it goes now.
    if (s.closed || dead_) {
      streams_.erase(it);
      return;
    }
    // As with TCP: closing with unread bytes aborts the stream, unless our
    // own last bytes still wait to go out (a reset would destroy them: a
    // server's refusal is such a last word).
    if (s.reset || (unread > 0 && h2_->Queued(int32_t(id)) == 0)) {
      (void)h2_->ResetStream(int32_t(id), kCancel);
      streams_.erase(it);
      return;
    }
    // buffered_ was already reduced above, so clearing needs no further accounting. The entry
    // stays so that Handle can discard late data and still report it consumed.
    s.in.Clear();
    s.orphan = true;
    if (!s.local_fin) {
      s.local_fin = true;
      (void)h2_->SendData(int32_t(id), {}, true);
    }
  }

  StreamInfo Info(StreamId id) const override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.orphan) return {.reset = true};
    const Stream& s = it->second;
    StreamInfo info{.exists = true, .peer_fin = s.peer_fin, .reset = s.reset || dead_,
                    .readable = s.in.Size()};
    if (!info.reset && !s.local_fin && !s.closed) info.writable = Room(id);
    return info;
  }

  std::vector<StreamId> TakeChanged() override {
    std::vector<StreamId> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
  }
  size_t NumStreams() const override {
    return size_t(std::count_if(streams_.begin(), streams_.end(),
                                [](const auto& e) { return !e.second.orphan; }));
  }
  // Uses the size of the whole map, unlike NumStreams: an orphan's HTTP/2 stream is still open and
  // takes up a slot.
  bool CanOpen() const override {
    return cfg_.client && !dead_ && !go_away_ && h2_->Alive() &&
           streams_.size() < cfg_.settings.max_concurrent_streams;
  }
  bool Dead() const override { return dead_; }
  size_t Buffered() const override { return buffered_; }

 private:
  Stream* Find(StreamId id) {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.orphan ? nullptr : &it->second;
  }
  // The limit applies to each stream's own queue: with a limit of 100 and 70 bytes queued, 30 more
  // fit. The comparison keeps the unsigned subtraction from wrapping when the queue is at or over
  // the limit.
  size_t Room(StreamId id) const {
    const size_t queued = h2_->Queued(int32_t(id));
    return queued < cfg_.max_send_buffer ? cfg_.max_send_buffer - queued : 0;
  }

  void Handle(const http2::Event& e) {
    using Kind = http2::Event::Kind;
    if (e.kind == Kind::kGoAway) {
      // Bars new streams only; existing ones carry on.
      go_away_ = true;
      return;
    }
    const StreamId id = StreamId(e.stream);
    auto it = streams_.find(id);
    // Only the server creates streams from headers, and only for an unknown id; later headers on a
    // known stream can do no more than mark the peer's end.
    if (e.kind == Kind::kHeaders && !cfg_.client && it == streams_.end()) {
      it = streams_.emplace(id, Stream{}).first;
      accept_.push_back(id);
    }
    if (it == streams_.end()) return;
    Stream& s = it->second;
    switch (e.kind) {
      case Kind::kHeaders:
        if (cfg_.client) {
          // A response other than 200 refuses the stream.
          for (const auto& h : e.headers) {
            if (h.name == ":status" && h.value != "200") s.reset = true;
          }
        }
        if (e.end_stream) s.peer_fin = true;
        break;
      case Kind::kData:
        // Nobody will read these bytes, so they are credited back at once instead of being
        // buffered.
        if (s.orphan || s.reset) {
          (void)h2_->Consume(e.stream, e.data.size());
        } else {
          s.in.Append(e.data);
          buffered_ += e.data.size();
        }
        break;
      case Kind::kEndStream:
        s.peer_fin = true;
        break;
      case Kind::kStreamClose:
        // The caller has let go of this id, so it is erased without being reported as changed.
        if (s.orphan) {
          streams_.erase(it);
          return;
        }
        s.closed = true;
        // A close counts as orderly only with code 0 after the peer's end; code 0 without that end
        // is still a reset. Bytes already buffered stay readable.
        if (e.error_code != 0 || !s.peer_fin) s.reset = true;
        break;
      // Already handled by the early return above.
      case Kind::kGoAway:
        break;
    }
    changed_.insert(id);
  }

  std::unique_ptr<http2::Session> h2_;
  const Config cfg_;
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> accept_;
  // A set, so a stream touched by many events is reported once.
  std::set<StreamId> changed_;
  size_t buffered_ = 0;
  bool go_away_ = false;
  bool dead_ = false;
};

}  // namespace

Result<std::unique_ptr<Session>> NewSession(const Config& config) {
  auto h2 = config.client ? http2::Session::NewClient(config.settings)
                          : http2::Session::NewServer(config.settings);
  if (!h2) return Fail(h2.error());
  return std::unique_ptr<Session>(std::make_unique<H2MuxSession>(std::move(*h2), config));
}

}  // namespace tarvok::lib::mux::h2mux
