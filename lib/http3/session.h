// An HTTP/3 connection (RFC 9114, QPACK RFC 9204) as a sans-I/O session over
// nghttp3: QUIC stream bytes from the peer go in with Receive, bytes for the
// peer's streams come out of NextOutput, and what happened comes out of
// NextEvent. No socket, no clock, no task: one pump per QUIC connection
// moves bytes between the QUIC streams and the session.
//
//   auto s = Session::NewClient({});
//   s->Start(control_id, encoder_id, decoder_id);  // three uni streams we opened
//   s->SubmitRequest(stream_id, headers, false);   // a bidi stream we opened
//   s->SendData(stream_id, body, true);
//   while (auto o = s->NextOutput()) quic.Write(o->stream, o->data, o->fin);
//   s->Receive(stream_id, bytes_read, fin);
//   while (auto e = s->NextEvent()) ...
//
// Output bytes are the session's to forget once handed out: the QUIC stream
// keeps its own copy until acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/http3/priority_filter.h"
#include "lib/runtime/error.h"

struct nghttp3_conn;

namespace tarvok::lib::http3 {

using lib::runtime::Result;
using lib::runtime::Status;

struct Header {
  std::string name;  // lower-case, pseudo-headers (":path") first
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Settings {
  // A peer's header block beyond this fails its stream.
  uint64_t max_field_section_size = 64 * 1024;
  // The QPACK dynamic table we allow the peer's encoder.
  size_t qpack_max_table_capacity = 4096;
  size_t qpack_blocked_streams = 16;
};

struct Event {
  enum class Kind {
    kHeaders,      // stream, headers, end_stream: a request, a response or trailers
    kData,         // stream, data
    kEndStream,    // stream: the peer's last byte on it
    kStreamClose,  // stream, error_code
    kStopSending,  // stream, error_code: send STOP_SENDING on the QUIC stream
    kResetStream,  // stream, error_code: reset the QUIC stream's sending half
    kGoAway,       // stream: the peer serves nothing past this id
  };
  Kind kind = Kind::kHeaders;
  int64_t stream = 0;
  Headers headers;
  std::vector<uint8_t> data;
  bool end_stream = false;
  uint64_t error_code = 0;
};

struct Output {
  int64_t stream = 0;
  std::vector<uint8_t> data;
  bool fin = false;
};

class Session {
 public:
  static Result<std::unique_ptr<Session>> NewClient(Settings settings);
  static Result<std::unique_ptr<Session>> NewServer(Settings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds our control and QPACK streams (unidirectional, opened by the
  // pump). The SETTINGS frame is the first output.
  Status Start(int64_t control, int64_t qpack_encoder, int64_t qpack_decoder);

  // Server: how many bidirectional streams the client may have opened in
  // all (QUIC's limit as we last raised it). A PRIORITY_UPDATE may name a
  // request stream before that stream's first byte arrives, and is held to
  // this limit; it only grows, smaller values are ignored.
  void SetMaxClientStreams(uint64_t bidi);

  // Bytes of a stream from the peer. A violation fails with "http3:
  // <nghttp3's words>"; the QUIC connection should then close with
  // ErrorCode().
  Status Receive(int64_t stream, std::span<const uint8_t> bytes, bool fin);

  // The next bytes for one of our streams, or none.
  std::optional<Output> NextOutput();
  std::optional<Event> NextEvent();

  // Client: a request on a bidi stream we opened; with end_stream false
  // the body follows through SendData.
  Status SubmitRequest(int64_t stream, const Headers& headers, bool end_stream);
  // Server: the answer on a request stream.
  Status SubmitResponse(int64_t stream, const Headers& headers, bool end_stream);
  // Body bytes; end_stream ends the body after them. "http3: stream not
  // writable" without an open body.
  Status SendData(int64_t stream, std::span<const uint8_t> bytes, bool end_stream);
  // Body bytes queued and not handed out yet (for writers that bound it).
  size_t Queued(int64_t stream) const;
  // The QUIC stream is gone both ways (or was reset): frees its state.
  Status CloseStream(int64_t stream, uint64_t error_code);
  // The peer reset the stream or stopped reading it.
  Status ShutdownRead(int64_t stream);
  // GOAWAY: streams already open may finish. Once; later calls do nothing.
  Status Shutdown();

  // The application error code for closing the QUIC connection after a
  // failed Receive (H3_NO_ERROR otherwise).
  uint64_t ErrorCode() const { return error_code_; }

  struct Callbacks;

 private:
  explicit Session(Settings settings) : settings_(settings) {}
  Status Init(bool server);
  Status SubmitBody(int64_t stream, bool has_body);

  struct Body {
    std::deque<std::vector<uint8_t>> pieces;  // queued, not handed out
    size_t queued = 0;
    bool end = false;       // no more pieces come
    bool open = false;      // a body was announced
    // Handed to nghttp3 and not yet released by it.
    std::deque<std::vector<uint8_t>> lent;
    size_t lent_front_done = 0;
  };

  Settings settings_;
  nghttp3_conn* conn_ = nullptr;
  std::deque<Event> events_;
  std::map<int64_t, Event> partial_;  // header blocks being received
  std::map<int64_t, Body> bodies_;
  uint64_t error_code_ = 0x100;  // H3_NO_ERROR
  uint64_t max_client_streams_ = 0;
  PriorityUpdateFilter priority_updates_;  // servers only
  std::vector<uint8_t> filtered_;
  bool server_ = false;
  bool shut_down_ = false;
};

}  // namespace tarvok::lib::http3
