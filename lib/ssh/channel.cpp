// The connection protocol half of Client (RFC 4254): channels and the
// requests the server may make.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lib/ssh/client.h"
#include "lib/ssh/wire.h"

namespace tarvok::lib::ssh {

using lib::runtime::Errorf;

namespace {

std::string_view OpenFailureText(uint32_t reason) {
  switch (reason) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "unknown reason";
  }
}

}  // namespace

// The pointer leads into channels_ and is good only until the entry is erased. Null means an id
// that was never handed out or one MaybeForget has already dropped, and callers treat both alike.
Client::Channel* Client::Find(uint32_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

const Client::Channel* Client::Find(uint32_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

// Returns an id at once, whatever happens; the outcome shows up later through State and
// ChannelError. When the client is not ready the entry is still created, as kFailed, so the caller
// learns the reason the same way and must still Close the id to have it erased. During a re-key
// Send holds the request back until NEWKEYS.
uint32_t Client::OpenDirectTcpip(std::string_view host, uint16_t port, std::string_view origin, uint16_t origin_port) {
  uint32_t id = next_channel_++;
  Channel& ch = channels_[id];
  ch.our_window = opt_.window;
  if (phase_ != Phase::kReady) {
    ch.state = ChannelState::kFailed;
    ch.error = failed_ ? failed_->Message() : "ssh: not logged in";
    return id;
  }
  std::vector<uint8_t> m;
  Writer(m).U8(kChannelOpen).Text("direct-tcpip").U32(id).U32(opt_.window).U32(opt_.max_packet);
  Writer(m).Text(host).U32(port).Text(origin).U32(origin_port);
  Send(std::move(m));
  return id;
}

ChannelState Client::State(uint32_t id) const {
  const Channel* ch = Find(id);
  return ch ? ch->state : ChannelState::kClosed;
}

std::string Client::ChannelError(uint32_t id) const {
  const Channel* ch = Find(id);
  return ch ? ch->error : std::string();
}

size_t Client::Readable(uint32_t id) const {
  const Channel* ch = Find(id);
  return ch ? ch->in.size() - ch->in_pos : 0;
}

// Tells that no more bytes will arrive, not that the buffer is empty: after the server's EOF or
// close, bytes already in `in` still count in Readable and can be read. A caller must drain those
// before treating the stream as finished.
bool Client::ReadEnded(uint32_t id) const {
  const Channel* ch = Find(id);
  return !ch || ch->eof_in || ch->close_in || ch->state == ChannelState::kClosed ||
         ch->state == ChannelState::kFailed;
}

size_t Client::Read(uint32_t id, std::span<uint8_t> out) {
  Channel* ch = Find(id);
  if (!ch) return 0;
  size_t n = std::min(out.size(), ch->in.size() - ch->in_pos);
  if (n == 0) return 0;
  std::memcpy(out.data(), ch->in.data() + ch->in_pos, n);
  ch->in_pos += n;
  if (ch->in_pos == ch->in.size()) {
    ch->in.clear();
    ch->in_pos = 0;
  } else if (ch->in_pos > (64u << 10) && ch->in_pos > ch->in.size() / 2) {
    // Moving the tail down only once the read part is both over 64 KiB and more than half the
    // buffer keeps the copying cheap. With 200,000 bytes buffered and in_pos at 120,000, the
    // remaining 80,000 move to the front; at 90,000 nothing moves yet.
    ch->in.erase(ch->in.begin(), ch->in.begin() + static_cast<std::ptrdiff_t>(ch->in_pos));
    ch->in_pos = 0;
  }
  ch->unacked += static_cast<uint32_t>(n);
  // Granting in halves keeps the adjustments few and the window never empty
  // while the application keeps reading.
  if (ch->unacked >= opt_.window / 2 && ch->state == ChannelState::kOpen && !ch->close_in && !ch->close_out) {
    std::vector<uint8_t> m;
    Writer(m).U8(kChannelWindowAdjust).U32(ch->remote).U32(ch->unacked);
    // our_window must grow by exactly what was granted, since OnChannelMessage fails the
    // connection on data beyond it. With a window of 1000, 500 bytes received and read bring
    // our_window from 500 back to 1000.
    ch->our_window += ch->unacked;
    ch->unacked = 0;
    Send(std::move(m));
  }
  return n;
}

// Zero covers a closed or unopened channel, an exhausted window and a running key exchange alike,
// so it means "not now" and not necessarily "never again".
size_t Client::Writable(uint32_t id) const {
  const Channel* ch = Find(id);
  if (!ch || ch->state != ChannelState::kOpen || ch->eof_out || ch->close_out || ch->close_in || kexing_ ||
      phase_ != Phase::kReady) {
    return 0;
  }
  return ch->peer_window;
}

size_t Client::Write(uint32_t id, std::span<const uint8_t> data) {
  size_t room = Writable(id);
  if (room == 0) return 0;
  Channel& ch = *Find(id);
  size_t n = std::min(room, data.size());
  // Each message is bounded by both sides' packet limits. With both at 32,768, a peer window of
  // 50,000 and 70,000 bytes of data, n is 50,000 and goes out as 32,768 and 17,232; the caller
  // keeps the other 20,000.
  size_t chunk_max = std::min<size_t>(ch.peer_max, opt_.max_packet);
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(chunk_max, n - done);
    // Never held back: Writable is zero while a key exchange runs.
    scratch_.clear();
    Writer(scratch_).U8(kChannelData).U32(ch.remote).String(data.subspan(done, chunk));
    SendNow(scratch_);
    done += chunk;
  }
  // SendNow does not look at the re-key limits, so they are checked once here. Starting an
  // exchange inside the loop would put channel data after our KEXINIT, where it is not allowed.
  MaybeRekey();
  ch.peer_window -= static_cast<uint32_t>(n);
  return n;
}

// Ends only our direction: the state stays kOpen, and the server's data can still be read.
void Client::SendEof(uint32_t id) {
  Channel* ch = Find(id);
  if (!ch || ch->state != ChannelState::kOpen || ch->eof_out || ch->close_out) return;
  ch->eof_out = true;
  std::vector<uint8_t> m;
  Writer(m).U8(kChannelEof).U32(ch->remote);
  Send(std::move(m));
}

void Client::SendClose(uint32_t, Channel& ch) {
  if (ch.close_out) return;
  ch.close_out = true;
  std::vector<uint8_t> m;
  Writer(m).U8(kChannelClose).U32(ch.remote);
  Send(std::move(m));
}

// Discards unread input and marks the channel as given up. One still opening has no peer number to
// address a close to, so the flag waits for the server's confirmation, which then triggers
// SendClose. The entry lives on until both closes have passed, the open has failed or the
// connection has ended.
void Client::Close(uint32_t id) {
  Channel* ch = Find(id);
  if (!ch) return;
  ch->closed_by_app = true;
  ch->in.clear();
  ch->in_pos = 0;
  if (ch->state == ChannelState::kOpen || (ch->state == ChannelState::kClosed && ch->close_in)) {
    if (phase_ != Phase::kEnded) SendClose(id, *ch);
  }
  MaybeForget(id);
}

// May erase the entry, which leaves a Channel pointer or reference held by the caller dangling, so
// it must be the last step that concerns the channel.
void Client::MaybeForget(uint32_t id) {
  Channel* ch = Find(id);
  if (!ch || !ch->closed_by_app) return;
  if (ch->state == ChannelState::kFailed || phase_ == Phase::kEnded || (ch->close_in && ch->close_out)) {
    channels_.erase(id);
  }
}

void Client::OnChannelMessage(uint8_t type, std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  uint32_t id = 0;
  if (!r.U32(id)) {
    Fail(kProtocolError, Error::New("ssh: malformed channel message"));
    return;
  }
  Channel* ch = Find(id);
  if (!ch) return;  // a channel already forgotten
  auto malformed = [this] { Fail(kProtocolError, Error::New("ssh: malformed channel message")); };
  switch (type) {
    case kChannelOpenConfirmation: {
      if (ch->state != ChannelState::kOpening) return malformed();
      if (!r.U32(ch->remote) || !r.U32(ch->peer_window) || !r.U32(ch->peer_max)) return malformed();
      // Write cuts data into chunks of at most peer_max; a zero would give empty chunks and a loop
      // that makes no progress.
      if (ch->peer_max == 0) ch->peer_max = 1;
      ch->state = ChannelState::kOpen;
      if (ch->closed_by_app) SendClose(id, *ch);
      return;
    }
    case kChannelOpenFailure: {
      if (ch->state != ChannelState::kOpening) return malformed();
      uint32_t reason = 0;
      std::string text;
      if (!r.U32(reason) || !r.Text(text)) return malformed();
      if (text.size() > 256) text.resize(256);
      ch->state = ChannelState::kFailed;
      ch->error = fmt::format("ssh: rejected: {} ({})", OpenFailureText(reason), text);
      MaybeForget(id);
      return;
    }
    default: break;
  }
  // Until the open is confirmed or refused, `remote` is not known and no other channel message
  // makes sense.
  if (ch->state == ChannelState::kOpening) return malformed();
  switch (type) {
    case kChannelWindowAdjust: {
      uint32_t more = 0;
      if (!r.U32(more)) return malformed();
      // Summed in 64 bits so it cannot wrap: 4,294,967,000 plus 1,000 is held at 4,294,967,295
      // instead of becoming a small window.
      uint64_t sum = uint64_t{ch->peer_window} + more;
      ch->peer_window = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
      return;
    }
    case kChannelData:
    case kChannelExtendedData: {
      uint32_t code = 0;
      std::span<const uint8_t> data;
      if ((type == kChannelExtendedData && !r.U32(code)) || !r.String(data)) return malformed();
      if (data.size() > ch->our_window || data.size() > opt_.max_packet || ch->eof_in || ch->close_in) {
        Fail(kProtocolError, Error::New("ssh: channel data beyond the window"));
        return;
      }
      ch->our_window -= static_cast<uint32_t>(data.size());
      if (type == kChannelData && !ch->closed_by_app) {
        ch->in.insert(ch->in.end(), data.begin(), data.end());
        return;
      }
      // Nobody reads these bytes; the window opens again as if they were
      // read.
      ch->unacked += static_cast<uint32_t>(data.size());
      if (ch->unacked >= opt_.window / 2 && !ch->close_out) {
        std::vector<uint8_t> m;
        Writer(m).U8(kChannelWindowAdjust).U32(ch->remote).U32(ch->unacked);
        ch->our_window += ch->unacked;
        ch->unacked = 0;
        Send(std::move(m));
      }
      return;
    }
    case kChannelEof: ch->eof_in = true; return;
    case kChannelClose:
      // The server's close is answered with ours unless that has already gone out. Bytes received
      // earlier stay readable, because the entry is erased only if the application has closed the
      // channel too.
      ch->close_in = true;
      ch->state = ChannelState::kClosed;
      SendClose(id, *ch);
      MaybeForget(id);
      return;
    case kChannelRequest: {
      std::string name;
      bool want_reply = false;
      if (!r.Text(name) || !r.Bool(want_reply)) return malformed();
      // No channel request is carried out; one that wants an answer is told it failed.
      if (want_reply && !ch->close_out) {
        std::vector<uint8_t> m;
        Writer(m).U8(kChannelFailure).U32(ch->remote);
        Send(std::move(m));
      }
      return;
    }
    case kChannelSuccess:
    case kChannelFailure: return;
    default: return;
  }
}

void Client::OnServerChannelOpen(std::span<const uint8_t> payload) {
  Reader r(payload.subspan(1));
  std::string type;
  uint32_t sender = 0;
  if (!r.Text(type) || !r.U32(sender)) {
    Fail(kProtocolError, Error::New("ssh: malformed channel open"));
    return;
  }
  std::vector<uint8_t> m;
  // Reason 1 is "administratively prohibited". The refusal is addressed with the number the server
  // chose, and no entry is made in channels_.
  Writer(m).U8(kChannelOpenFailure).U32(sender).U32(1).Text("no channels are accepted").Text("");
  Send(std::move(m));
}

}  // namespace tarvok::lib::ssh
