/*
 * Encodes and decodes yamux frames and runs one session over them, leaving the transport to its
 * owner. Receive cuts input into frames, checks the headers and passes each whole frame to Handle,
 * which updates the stream table. Read and Accept grant the peer more receive window, Write spends
 * the send window, and what has to be sent waits in out_ for TakeOutput. A violation queues a
 * go-away frame and marks the session dead; GoAway instead turns down new streams and lets
 * existing ones go on.
 */
#include "lib/mux/yamux/yamux.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <map>
#include <set>
#include <string>

namespace tarvok::lib::mux::yamux {

using detail::Load16BE;
using detail::Load32BE;
using detail::Store16BE;
using detail::Store32BE;

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  Store16BE(out + 2, h.flags);
  Store32BE(out + 4, h.stream_id);
  Store32BE(out + 8, h.length);
}

std::optional<Header> DecodeHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return Header{.version = bytes[0],
                .type = bytes[1],
                .flags = Load16BE(bytes.data() + 2),
                .stream_id = Load32BE(bytes.data() + 4),
                .length = Load32BE(bytes.data() + 8)};
}

std::vector<uint8_t> EncodeFrame(const Header& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  // h.length is written as given, not derived from payload, because outside data frames it holds a
  // value of its own.
  EncodeHeader(h, out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

namespace {

struct Stream {
  detail::ByteQueue in;
  uint32_t recv_window = kInitialWindow;  // what the peer may still send us
  uint32_t send_window = kInitialWindow;  // what we may still send
  bool peer_fin = false;
  bool local_fin = false;
  bool reset = false;
};

class YamuxSession final : public Session {
 public:
  explicit YamuxSession(const Config& c) : cfg_(c), next_id_(c.client ? 1 : 2) {
    // Open and Accept subtract kInitialWindow from this value, and the unsigned result would wrap
    // if it were smaller.
    cfg_.max_stream_window = std::max(cfg_.max_stream_window, kInitialWindow);
  }

  Status Receive(std::span<const uint8_t> bytes) override;
  // Buffered bytes do not pause input: the receive windows bound each stream, and Handle resets
  // openings beyond the backlog.
  bool WantsInput() const override { return !dead_; }
  bool HasOutput() const override { return !out_.empty(); }
  std::vector<uint8_t> TakeOutput() override { return std::exchange(out_, {}); }

  Result<StreamId> Open() override {
    if (!CanOpen()) {
      return Fail(dead_ ? "yamux: session closed"
                        : remote_go_away_ ? "yamux: remote end is not accepting connections"
                                          : "yamux: stream ids exhausted");
    }
    const StreamId id = next_id_;
    next_id_ += 2;
    if (next_id_ < id) exhausted_ = true;
    Stream& s = streams_[id];
    // The peer starts from kInitialWindow, so the length of the SYN frame grants the rest. With a
    // maximum 1000 above the initial window, the frame carries 1000.
    s.recv_window = cfg_.max_stream_window;
    Emit({.type = kTypeWindowUpdate, .flags = kFlagSYN, .stream_id = id,
          .length = cfg_.max_stream_window - kInitialWindow});
    return id;
  }

  std::optional<StreamId> Accept() override {
    while (!accept_.empty()) {
      const StreamId id = accept_.front();
      accept_.pop_front();
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      const uint32_t delta = cfg_.max_stream_window - kInitialWindow;
      // Added rather than set, because the peer may have sent data before the stream was accepted:
      // after 300 bytes the window ends at the maximum less 300.
      it->second.recv_window += delta;
      Emit({.type = kTypeWindowUpdate, .flags = kFlagACK, .stream_id = id, .length = delta});
      return id;
    }
    return std::nullopt;
  }

  size_t Read(StreamId id, std::span<uint8_t> out) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& s = it->second;
    const size_t n = s.in.Take(out);
    buffered_ -= n;
    if (n > 0 && !s.reset && !s.peer_fin && !dead_) {
      const uint32_t max = cfg_.max_stream_window;
      // Bytes read but not yet granted back to the peer. With a maximum of 1048576, 700000
      // received and 600000 of them read, recv_window is 348576 and 100000 are unread, so delta is
      // 600000. That passes half the maximum and is sent; smaller amounts wait, which spares a
      // frame per read.
      const int64_t delta = int64_t(max) - int64_t(s.in.Size()) - int64_t(s.recv_window);
      if (delta >= int64_t(max / 2)) {
        s.recv_window += uint32_t(delta);
        Emit({.type = kTypeWindowUpdate, .stream_id = id, .length = uint32_t(delta)});
      }
    }
    return n;
  }

  size_t Write(StreamId id, std::span<const uint8_t> data) override {
    auto it = streams_.find(id);
    if (dead_ || it == streams_.end()) return 0;
    Stream& s = it->second;
    if (s.local_fin || s.reset) return 0;
    // send_window bounds the result, so the subtraction below cannot wrap. The loop relies on
    // max_frame being above zero to advance.
    const size_t allowed = std::min({data.size(), OutputRoom(), size_t(s.send_window)});
    for (size_t off = 0; off < allowed;) {
      const size_t k = std::min(allowed - off, cfg_.max_frame);
      Emit({.type = kTypeData, .stream_id = id, .length = uint32_t(k)}, data.subspan(off, k));
      off += k;
    }
    s.send_window -= uint32_t(allowed);
    return allowed;
  }

  void CloseWrite(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.local_fin || it->second.reset) return;
    it->second.local_fin = true;
    if (!dead_) Emit({.type = kTypeWindowUpdate, .flags = kFlagFIN, .stream_id = id});
  }

  void Close(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    if (!s.reset && !dead_) {
      // As with TCP: closing with unread bytes aborts (the peer still
      // sending would wait on a window nobody opens again); otherwise the
      // end follows our last bytes, which a reset would destroy.
      if (!s.peer_fin && s.in.Size() > 0) {
        Emit({.type = kTypeWindowUpdate, .flags = kFlagRST, .stream_id = id});
      } else if (!s.local_fin) {
        Emit({.type = kTypeWindowUpdate, .flags = kFlagFIN, .stream_id = id});
      }
    }
    buffered_ -= s.in.Size();
    streams_.erase(it);
  }

  StreamInfo Info(StreamId id) const override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return {.reset = true};
    const Stream& s = it->second;
    StreamInfo info{.exists = true, .peer_fin = s.peer_fin, .reset = s.reset || dead_,
                    .readable = s.in.Size()};
    if (!info.reset && !s.local_fin) info.writable = std::min(OutputRoom(), size_t(s.send_window));
    return info;
  }

  std::vector<StreamId> TakeChanged() override {
    std::vector<StreamId> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
  }
  size_t NumStreams() const override { return streams_.size(); }
  bool CanOpen() const override { return !dead_ && !exhausted_ && !remote_go_away_ && !local_go_away_; }
  bool Dead() const override { return dead_; }
  size_t Buffered() const override { return buffered_; }
  std::optional<size_t> SharedOutputRoom() const override { return OutputRoom(); }

  // Existing streams go on; from here Open fails and Handle answers new openings with a reset.
  void SendGoAway() {
    if (dead_ || local_go_away_) return;
    local_go_away_ = true;
    Emit({.type = kTypeGoAway, .length = kGoAwayNormal});
  }

 private:
  size_t OutputRoom() const {
    return out_.size() < cfg_.max_output ? cfg_.max_output - out_.size() : 0;
  }
  // Does not look at max_output: Write alone respects that limit, so control frames are queued
  // even when there is no room for data.
  void Emit(const Header& h, std::span<const uint8_t> payload = {}) {
    uint8_t raw[kHeaderSize];
    EncodeHeader(h, raw);
    out_.insert(out_.end(), raw, raw + kHeaderSize);
    out_.insert(out_.end(), payload.begin(), payload.end());
  }
  bool PeerParity(StreamId id) const { return (id % 2 == 1) != cfg_.client; }
  bool NeverOpened(StreamId id) const {
    // After our ids wrap, next_id_ is small again and would make used ids look unopened, hence the
    // exhausted_ test.
    return PeerParity(id) ? peer_ids_.NeverOpened(id) : id >= next_id_ && !exhausted_;
  }
  Status Violation(std::string message) {
    // This frame stays in out_ after the session dies, so the owner has to call TakeOutput once
    // more for the peer to learn the reason.
    Emit({.type = kTypeGoAway, .length = kGoAwayProtocolError});
    dead_ = true;
    for (auto& [id, s] : streams_) changed_.insert(id);
    return Fail("yamux: " + message);
  }
  Status Handle(const Header& h, std::span<const uint8_t> payload);

  Config cfg_;
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> accept_;
  std::set<StreamId> changed_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  StreamId next_id_;
  detail::PeerIds peer_ids_;
  size_t buffered_ = 0;
  bool exhausted_ = false;
  bool remote_go_away_ = false;
  bool local_go_away_ = false;
  bool dead_ = false;
};

Status YamuxSession::Receive(std::span<const uint8_t> bytes) {
  if (dead_) return Fail("yamux: session closed");
  std::span<const uint8_t> data = bytes;
  if (!in_.empty()) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    // data now views in_, so in_ must not change until the loop is done.
    data = in_;
  }
  size_t off = 0;
  Status st;
  while (data.size() - off >= kHeaderSize) {
    const Header h = *DecodeHeader(data.subspan(off));
    if (h.version != kVersion) {
      st = Violation("invalid protocol version " + std::to_string(h.version));
      break;
    }
    if (h.type > kTypeGoAway) {
      st = Violation("invalid frame type " + std::to_string(h.type));
      break;
    }
    size_t payload = 0;
    // Payload follows data frames alone; in a window update, for example, length is the increment
    // and no bytes come after the header.
    if (h.type == kTypeData) {
      // No stream may be sent more than its window: a longer frame is
      // refused before its payload is waited for.
      if (h.length > cfg_.max_stream_window) {
        st = Violation("frame of " + std::to_string(h.length) + " bytes exceeds the window");
        break;
      }
      payload = h.length;
    }
    if (data.size() - off < kHeaderSize + payload) break;
    st = Handle(h, data.subspan(off + kHeaderSize, payload));
    if (!st) break;
    off += kHeaderSize + payload;
  }
  // data may view in_ itself, so the remainder is copied to a new vector before in_ is replaced.
  std::vector<uint8_t> rest(data.begin() + off, data.end());
  in_ = std::move(rest);
  return st;
}

Status YamuxSession::Handle(const Header& h, std::span<const uint8_t> payload) {
  // Ping and go-away concern the whole session and are handled before the stream id is looked at.
  // A ping with SYN is a request, answered with the same length value; other pings are dropped.
  if (h.type == kTypePing) {
    if (h.flags & kFlagSYN) Emit({.type = kTypePing, .flags = kFlagACK, .length = h.length});
    return {};
  }
  if (h.type == kTypeGoAway) {
    remote_go_away_ = true;
    return {};
  }
  const StreamId id = h.stream_id;
  if (id == 0) return Violation("frame for stream 0");
  if (h.flags & kFlagSYN) {
    if (!PeerParity(id) || !peer_ids_.Open(id)) {
      return Violation("duplicate stream " + std::to_string(id));
    }
    // peer_ids_ has recorded the id by now, so frames still coming for the refused stream are
    // dropped below instead of counting as a violation.
    if (accept_.size() >= cfg_.accept_backlog || local_go_away_) {
      Emit({.type = kTypeWindowUpdate, .flags = kFlagRST, .stream_id = id});
      return {};
    }
    // Creates the stream with both windows at kInitialWindow. Control then falls through, so the
    // length, payload and flags of the opening frame are applied too.
    streams_[id];
    accept_.push_back(id);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (NeverOpened(id)) return Violation("frame for unknown stream " + std::to_string(id));
    return {};  // a stream that closed: frames crossed on the wire
  }
  Stream& s = it->second;
  if (h.type == kTypeWindowUpdate) {
    s.send_window += h.length;
  } else if (!payload.empty()) {
    if (payload.size() > s.recv_window) {
      return Violation("stream " + std::to_string(id) + " exceeds its receive window");
    }
    s.recv_window -= uint32_t(payload.size());
    if (!s.reset) {
      s.in.Append(payload);
      buffered_ += payload.size();
    }
  }
  // Flags are applied after the payload, so data in the frame that ends the stream can still be
  // read.
  if (h.flags & kFlagFIN) s.peer_fin = true;
  if (h.flags & kFlagRST) {
    s.reset = true;
    // Subtracted before Clear, while the size is still known. The stream stays in the table,
    // marked reset, until Close.
    buffered_ -= s.in.Size();
    s.in.Clear();
  }
  changed_.insert(id);
  return {};
}

}  // namespace

std::unique_ptr<Session> NewSession(const Config& config) {
  return std::make_unique<YamuxSession>(config);
}

void GoAway(Session& session) {
  // The cast gives null for any other kind of session, which is then left untouched.
  if (auto* y = dynamic_cast<YamuxSession*>(&session)) y->SendGoAway();
}

}  // namespace tarvok::lib::mux::yamux
