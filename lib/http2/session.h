// An HTTP/2 connection (RFC 9113) as a sans-I/O session over nghttp2: bytes
// from the peer go in with Receive, bytes for the peer come out of Output,
// and what happened comes out of NextEvent. No socket, no clock, no task:
// one pump per connection moves bytes between a Conn and the session and
// hands the events to the streams waiting for them.
//
//   auto s = Session::NewClient({});
//   auto id = s->SubmitRequest(headers, false);   // a stream that stays open
//   s->SendData(*id, bytes, false);
//   conn.Write(s->Output()); s->Flushed();
//   s->Receive(bytes_read);
//   while (auto e = s->NextEvent()) ...
//
// Flow control is manual: received data counts against the window until the
// reader says it has taken it (Consume), so a stream nobody reads stops its
// sender instead of filling memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

struct nghttp2_session;

namespace tarvok::lib::http2 {

using lib::runtime::Result;
using lib::runtime::Status;

struct Header {
  std::string name;  // lower-case, pseudo-headers (":path") first
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Settings {
  uint32_t max_concurrent_streams = 100;
  // The receive window of each stream and of the connection.
  uint32_t initial_window_size = 1 << 20;
  // A peer's header block beyond this resets its stream.
  size_t max_header_list_size = 64 * 1024;
};

struct Event {
  enum class Kind {
    kHeaders,      // stream, headers, end_stream: a request, a response or trailers
    kData,         // stream, data: payload bytes (Consume them once taken)
    kEndStream,    // stream: the peer sent its last byte on it
    kStreamClose,  // stream, error_code: the stream is gone (0: closed cleanly)
    kGoAway,       // error_code, stream (the last stream the peer will serve)
  };
  Kind kind = Kind::kHeaders;
  int32_t stream = 0;
  Headers headers;
  std::vector<uint8_t> data;
  bool end_stream = false;
  uint32_t error_code = 0;
};

class Session {
 public:
  // Both queue their SETTINGS (and a client its connection preface) as the
  // first output. Fails only when nghttp2 cannot make a session.
  static Result<std::unique_ptr<Session>> NewClient(Settings settings);
  static Result<std::unique_ptr<Session>> NewServer(Settings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes from the peer. A protocol violation fails with "http2:
  // <nghttp2's words>"; the session then holds a GOAWAY to send and wants
  // nothing more.
  Status Receive(std::span<const uint8_t> bytes);

  // Bytes to send now (empty when there are none); valid until Flushed or
  // the next call that changes the session. Call Flushed once they are
  // written.
  std::span<const uint8_t> Output();
  void Flushed();

  std::optional<Event> NextEvent();

  // Client: opens a stream with a request; with end_stream false its body
  // follows through SendData. Returns the stream's id.
  Result<int32_t> SubmitRequest(const Headers& headers, bool end_stream);
  // Server: answers a stream; with end_stream false the body follows
  // through SendData.
  Status SubmitResponse(int32_t stream, const Headers& headers, bool end_stream);
  // Queues payload on a stream whose body is open; end_stream sends the last
  // DATA frame once the queue is drained. "http2: stream not writable" for a
  // stream without an open body.
  Status SendData(int32_t stream, std::span<const uint8_t> bytes, bool end_stream);
  // Bytes of payload on a stream that have not gone out yet (for writers
  // that bound what they queue).
  size_t Queued(int32_t stream) const;
  // The reader has taken n bytes of the stream's payload: the window opens
  // again by that much.
  Status Consume(int32_t stream, size_t n);
  Status ResetStream(int32_t stream, uint32_t error_code);
  // Sends GOAWAY; open streams may finish.
  Status GoAway(uint32_t error_code);
  // Queues a PING; the peer's acknowledgement arrives as input like any
  // frame (nghttp2 answers the peer's own pings by itself).
  Status Ping();

  // False once the session has nothing left to read or write (after a
  // GOAWAY both ways, or a fatal error): the pump may close the connection.
  bool Alive() const;

  // For nghttp2's callbacks.
  struct Callbacks;

 private:
  explicit Session(Settings settings) : settings_(settings) {}
  Status Start(bool server);

  // A stream's payload not yet handed to nghttp2, kept in the pieces it was
  // queued in: whole writes are appended and taken a frame at a time.
  class Pending {
   public:
    void Append(std::span<const uint8_t> bytes) {
      if (bytes.empty()) return;
      pieces_.emplace_back(bytes.begin(), bytes.end());
      size_ += bytes.size();
    }
    // Moves up to n bytes to out; returns the count.
    size_t Take(uint8_t* out, size_t n);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

   private:
    // A list holds nothing while empty, as it is on every idle stream.
    std::list<std::vector<uint8_t>> pieces_;
    size_t head_ = 0;  // bytes of pieces_.front() already taken
    size_t size_ = 0;
  };

  struct Outgoing {
    Pending bytes;
    bool end = false;       // end_stream asked for
    bool deferred = false;  // nghttp2 waits for resume
  };

  Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Outgoing> outgoing_;
  // Header blocks being received, by stream.
  std::map<int32_t, std::pair<Headers, size_t>> incoming_headers_;
  std::deque<Event> events_;
  std::vector<uint8_t> output_;
  bool output_taken_ = false;
};

}  // namespace tarvok::lib::http2
