/*
 * Encodes and decodes smux frames and runs one multiplexing session over them, without touching a
 * socket. Bytes from the peer enter through Receive, which rebuilds frames cut between calls;
 * Parse checks each header and Handle applies the frame to the stream table. What has to be sent
 * collects in out_ until the owner calls TakeOutput. The owner learns of new streams from Accept
 * and of later activity from TakeChanged. A protocol violation sets dead_, after which the session
 * takes no more input, while Read can still drain bytes that arrived earlier.
 */
#include "lib/mux/smux/smux.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace tarvok::lib::mux::smux {

using detail::Load16LE;
using detail::Load32LE;
using detail::Store16LE;
using detail::Store32LE;

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.cmd;
  Store16LE(out + 2, h.length);
  Store32LE(out + 4, h.sid);
}

std::optional<Header> DecodeHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  return Header{.version = bytes[0],
                .cmd = bytes[1],
                .length = Load16LE(bytes.data() + 2),
                .sid = Load32LE(bytes.data() + 4)};
}

std::vector<uint8_t> EncodeFrame(uint8_t version, uint8_t cmd, uint32_t sid,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  EncodeHeader({version, cmd, uint16_t(payload.size()), sid}, out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

std::vector<uint8_t> EncodeUpd(uint32_t sid, uint32_t consumed, uint32_t window) {
  uint8_t payload[kUpdSize];
  Store32LE(payload, consumed);
  Store32LE(payload + 4, window);
  return EncodeFrame(2, kCmdUPD, sid, payload);
}

namespace {

struct Stream {
  detail::ByteQueue in;
  bool peer_fin = false;
  bool local_fin = false;
  // Version 2 accounting; the counters wrap like the peer's.
  uint32_t num_read = 0;
  // Bytes read since the last UPD went out, whereas num_read is the running total that the UPD
  // reports.
  uint32_t incr = 0;
  uint32_t num_written = 0;
  uint32_t peer_consumed = 0;
  uint32_t peer_window = 0;
};

class SmuxSession final : public Session {
 public:
  explicit SmuxSession(const Config& c) : cfg_(c), next_id_(c.client ? 1 : 2) {}
  // A session that learns its version from the peer has none of its own yet.
  bool VersionKnown() const { return cfg_.version != 0; }

  Status Receive(std::span<const uint8_t> bytes) override;
  // Advisory: Receive does not check these limits, so the owner has to ask before feeding more. A
  // single call may still carry buffered_ past the maximum.
  bool WantsInput() const override {
    return !dead_ && buffered_ < cfg_.max_receive_buffer && accept_.size() < cfg_.accept_backlog;
  }
  bool HasOutput() const override { return !out_.empty(); }
  std::vector<uint8_t> TakeOutput() override { return std::exchange(out_, {}); }

  Result<StreamId> Open() override {
    if (!CanOpen()) return Fail(dead_ ? "smux: session closed" : "smux: stream ids exhausted");
    const StreamId id = next_id_;
    next_id_ += 2;
    // Adding two past the largest id wraps to a small number. The id just taken is still valid;
    // later calls to Open are refused.
    if (next_id_ < id) exhausted_ = true;
    Stream& s = streams_[id];
    s.peer_window = cfg_.initial_peer_window;
    Emit(kCmdSYN, id);
    return id;
  }

  std::optional<StreamId> Accept() override {
    while (!accept_.empty()) {
      const StreamId id = accept_.front();
      accept_.pop_front();
      // A stream may have been closed while it waited here, so ids gone from the table are
      // skipped.
      if (streams_.contains(id)) return id;
    }
    return std::nullopt;
  }

  size_t Read(StreamId id, std::span<uint8_t> out) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& s = it->second;
    const size_t n = s.in.Take(out);
    buffered_ -= n;
    if (n > 0 && cfg_.version >= 2) {
      s.num_read += uint32_t(n);
      s.incr += uint32_t(n);
      // Like the reference implementation: after the first read and then
      // whenever half a window has been consumed.
      if (s.incr >= cfg_.stream_window / 2 || s.num_read == uint32_t(n)) {
        // The UPD carries the running total, not the amount since the last one. With a window of
        // 262144, a first read of 10 bytes reports 10, and the next report follows once another
        // 131072 bytes are read.
        Append(EncodeUpd(id, s.num_read, cfg_.stream_window));
        s.incr = 0;
      }
    }
    return n;
  }

  size_t Write(StreamId id, std::span<const uint8_t> data) override {
    auto it = streams_.find(id);
    if (dead_ || it == streams_.end() || it->second.local_fin) return 0;
    Stream& s = it->second;
    // Room is compared with payload bytes alone; frame headers come on top, so out_ can end
    // slightly above max_output.
    size_t allowed = std::min(data.size(), OutputRoom());
    if (cfg_.version >= 2) allowed = std::min(allowed, SendWindow(s));
    for (size_t off = 0; off < allowed;) {
      // The loop relies on max_frame being between 1 and 65535: zero would never advance off, and
      // more would not fit the length field.
      const size_t k = std::min(allowed - off, cfg_.max_frame);
      Emit(kCmdPSH, id, data.subspan(off, k));
      off += k;
    }
    s.num_written += uint32_t(allowed);
    return allowed;
  }

  void CloseWrite(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.local_fin) return;
    it->second.local_fin = true;
    if (!dead_) Emit(kCmdFIN, id);
  }

  void Close(StreamId id) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Queues a FIN unless one was sent before. It leaves the table alone, so the iterator stays
    // valid for the erase below.
    CloseWrite(id);
    buffered_ -= it->second.in.Size();
    streams_.erase(it);
  }

  StreamInfo Info(StreamId id) const override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return {.reset = true};
    const Stream& s = it->second;
    StreamInfo info{.exists = true, .peer_fin = s.peer_fin, .reset = dead_,
                    .readable = s.in.Size()};
    if (!dead_ && !s.local_fin) {
      info.writable = OutputRoom();
      if (cfg_.version >= 2) info.writable = std::min(info.writable, SendWindow(s));
    }
    return info;
  }

  std::vector<StreamId> TakeChanged() override {
    std::vector<StreamId> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
  }
  size_t NumStreams() const override { return streams_.size(); }
  bool CanOpen() const override { return !dead_ && !exhausted_; }
  bool Dead() const override { return dead_; }
  size_t Buffered() const override { return buffered_; }
  std::optional<size_t> SharedOutputRoom() const override { return OutputRoom(); }

 private:
  size_t OutputRoom() const {
    return out_.size() < cfg_.max_output ? cfg_.max_output - out_.size() : 0;
  }
  static size_t SendWindow(const Stream& s) {
    // Subtracting as unsigned and reading the result as signed survives counter wrap: 5 written
    // against 4294967295 consumed gives 6 in flight. A window of 262144 with 100000 in flight
    // leaves 162144; a peer that shrinks its window below what is in flight yields zero.
    const int64_t inflight = int32_t(s.num_written - s.peer_consumed);
    const int64_t win = int64_t(s.peer_window) - inflight;
    return win > 0 ? size_t(win) : 0;
  }
  void Append(const std::vector<uint8_t>& frame) {
    out_.insert(out_.end(), frame.begin(), frame.end());
  }
  void Emit(uint8_t cmd, StreamId id, std::span<const uint8_t> payload = {}) {
    uint8_t h[kHeaderSize];
    EncodeHeader({cfg_.version, cmd, uint16_t(payload.size()), id}, h);
    out_.insert(out_.end(), h, h + kHeaderSize);
    out_.insert(out_.end(), payload.begin(), payload.end());
  }
  // Odd ids belong to the client. On a server, id 3 gives true != false, so it is the peer's; on a
  // client it is our own.
  bool PeerParity(StreamId id) const { return (id % 2 == 1) != cfg_.client; }
  // A frame for a stream that is not in the table: one that closed is fine
  // (frames cross on the wire), one that never opened is a violation.
  bool NeverOpened(StreamId id) const {
    // Once our ids have wrapped, next_id_ is small again and the comparison would misjudge ids
    // already used, hence the exhausted_ test.
    return PeerParity(id) ? peer_ids_.NeverOpened(id) : id >= next_id_ && !exhausted_;
  }
  Status Violation(std::string message) {
    dead_ = true;
    for (auto& [id, s] : streams_) changed_.insert(id);
    return Fail("smux: " + message);
  }
  // Handles the whole frames at the front of data; *used is their size.
  Status Parse(std::span<const uint8_t> data, size_t* used);
  Status Handle(const Header& h, std::span<const uint8_t> payload);

  Config cfg_;
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> accept_;
  std::set<StreamId> changed_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  StreamId next_id_;
  detail::PeerIds peer_ids_;
  // The sum of unread bytes over all streams; Read, Close and the PSH case in Handle have to keep
  // it so.
  size_t buffered_ = 0;
  bool exhausted_ = false;
  bool dead_ = false;
};

Status SmuxSession::Receive(std::span<const uint8_t> bytes) {
  if (dead_) return Fail("smux: session closed");
  // A frame cut by the last read is completed from the front of this one,
  // so only that frame is copied, not everything read after it.
  while (!in_.empty() && !bytes.empty()) {
    // Fills in_ up to a full header first, then to the whole frame. If 3 bytes of a 16-byte frame
    // are held, 5 more are taken, Parse finds nothing complete, and the next round takes the last
    // 8.
    size_t want = kHeaderSize;
    if (in_.size() >= kHeaderSize) want += DecodeHeader(in_)->length;
    const size_t k = std::min(want - in_.size(), bytes.size());
    in_.insert(in_.end(), bytes.begin(), bytes.begin() + k);
    bytes = bytes.subspan(k);
    size_t used = 0;
    auto st = Parse(in_, &used);
    in_.erase(in_.begin(), in_.begin() + used);
    if (!st) return st;
  }
  if (bytes.empty()) return {};
  size_t used = 0;
  auto st = Parse(bytes, &used);
  // The loop above leaves bytes over only when in_ is empty, so this overwrites nothing still
  // needed.
  in_.assign(bytes.begin() + used, bytes.end());
  return st;
}

Status SmuxSession::Parse(std::span<const uint8_t> data, size_t* used) {
  size_t off = 0;
  Status st;
  while (data.size() - off >= kHeaderSize) {
    const Header h = *DecodeHeader(data.subspan(off));
    // The first frame with version 1 or 2 settles the version for the whole session, whatever its
    // command.
    if (!VersionKnown() && (h.version == 1 || h.version == 2)) cfg_.version = h.version;
    if (h.version != cfg_.version) {
      st = Violation("invalid protocol version " + std::to_string(h.version));
      break;
    }
    const bool known = h.cmd <= kCmdNOP || (h.cmd == kCmdUPD && cfg_.version >= 2);
    if (!known) {
      st = Violation("unknown command " + std::to_string(h.cmd));
      break;
    }
    // Handle reads eight bytes from a UPD payload without a size check of its own, so this test
    // has to come first.
    if ((h.cmd == kCmdUPD && h.length != kUpdSize) ||
        (h.cmd != kCmdPSH && h.cmd != kCmdUPD && h.length != 0)) {
      st = Violation("bad length " + std::to_string(h.length) + " of command " +
                     std::to_string(h.cmd));
      break;
    }
    // The header has passed its checks by now, so a bad one fails without waiting for its payload.
    // off stays at the start of the frame, which the caller keeps.
    if (data.size() - off < kHeaderSize + h.length) break;
    st = Handle(h, data.subspan(off + kHeaderSize, h.length));
    if (!st) break;
    off += kHeaderSize + h.length;
  }
  *used = off;
  return st;
}

Status SmuxSession::Handle(const Header& h, std::span<const uint8_t> payload) {
  if (h.cmd == kCmdNOP) return {};
  if (h.sid == 0) return Violation("frame for stream 0");
  if (h.cmd == kCmdSYN) {
    if (!PeerParity(h.sid) || !peer_ids_.Open(h.sid)) {
      return Violation("stream id " + std::to_string(h.sid) + " reused");
    }
    Stream& s = streams_[h.sid];
    s.peer_window = cfg_.initial_peer_window;
    // New streams are announced through Accept alone; the return here skips changed_.
    accept_.push_back(h.sid);
    return {};
  }
  auto it = streams_.find(h.sid);
  if (it == streams_.end()) {
    if (NeverOpened(h.sid)) return Violation("frame for unknown stream " + std::to_string(h.sid));
    return {};
  }
  Stream& s = it->second;
  switch (h.cmd) {
    case kCmdFIN:
      s.peer_fin = true;
      break;
    case kCmdPSH:
      if (s.peer_fin) return Violation("data after end of stream " + std::to_string(h.sid));
      s.in.Append(payload);
      buffered_ += payload.size();
      // Until our first UPD the peer assumes its own initial window for us.
      if (cfg_.version >= 2 &&
          s.in.Size() > std::max(cfg_.stream_window, cfg_.initial_peer_window)) {
        return Violation("stream " + std::to_string(h.sid) + " exceeds its window");
      }
      break;
    case kCmdUPD:
      s.peer_consumed = Load32LE(payload.data());
      // Both values replace the old ones, since a UPD carries absolute numbers, not increments.
      s.peer_window = Load32LE(payload.data() + 4);
      break;
  }
  changed_.insert(h.sid);
  return {};
}

}  // namespace

std::unique_ptr<Session> NewSession(const Config& config) {
  return std::make_unique<SmuxSession>(config);
}

}  // namespace tarvok::lib::mux::smux
