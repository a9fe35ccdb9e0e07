/*
 * Adapts nghttp3's callback interface to queues the caller polls. Receive feeds peer bytes to
 * nghttp3, whose callbacks append to events_ for NextEvent to hand out in arrival order. In the
 * other direction SendData queues body pieces, and NextOutput makes nghttp3 pull them through
 * ReadData, copies the framed bytes out and acknowledges them at once. bodies_ and partial_ hold
 * the per-stream state the callbacks and public methods share. Start must bind the control and
 * QPACK streams before the session is pumped.
 */
#include "lib/http3/session.h"

#include <nghttp3/nghttp3.h>

#include <cstring>

namespace tarvok::lib::http3 {

namespace {

lib::runtime::Error Http3Error(int rv) {
  return lib::runtime::Error::New(std::string("http3: ") + nghttp3_strerror(rv));
}

// For nghttp3 calls where zero alone means success. Receive and NextOutput test for n < 0
// themselves, because there a positive count is a success too.
Status Check(int rv) {
  if (rv != 0) return std::unexpected(Http3Error(rv));
  return {};
}

// Copies the bytes, since the buffer is reference counted by nghttp3 and no reference is taken
// here to keep it past the callback.
std::string Text(nghttp3_rcbuf* b) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

// The entries point into the strings of `headers`, so that vector must outlive the submit call.
// With NGHTTP3_NV_FLAG_NONE nghttp3 makes its own copies during submission, and nothing has to be
// kept afterwards.
std::vector<nghttp3_nv> ToNV(const Headers& headers) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& h : headers) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                             h.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

// nghttp3 takes plain C function pointers, so these are static and get the session back from the
// user pointer given in Init. They only record state and never call back into the connection; the
// caller reacts later, once NextEvent returns the event.
struct Session::Callbacks {
  static Session* Of(void* user) { return static_cast<Session*>(user); }

  // Frees lent pieces as nghttp3 reports n body bytes done, framing not counted. With pieces of 5
  // and 3 bytes lent and n = 6, the first is popped and lent_front_done becomes 1; a further n = 2
  // completes the second and resets it to 0.
  static int AckedData(nghttp3_conn*, int64_t stream, uint64_t n, void* user, void*) {
    auto* s = Of(user);
    auto it = s->bodies_.find(stream);
    if (it == s->bodies_.end()) return 0;
    Body& b = it->second;
    while (n > 0 && !b.lent.empty()) {
      const size_t left = b.lent.front().size() - b.lent_front_done;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, left));
      b.lent_front_done += take;
      n -= take;
      if (b.lent_front_done == b.lent.front().size()) {
        b.lent.pop_front();
        b.lent_front_done = 0;
      }
    }
    return 0;
  }

  static int StreamClose(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    auto* s = Of(user);
    s->bodies_.erase(stream);
    s->partial_.erase(stream);
    Event e;
    e.kind = Event::Kind::kStreamClose;
    e.stream = stream;
    e.error_code = code;
    s->events_.push_back(std::move(e));
    return 0;
  }

  static int RecvData(nghttp3_conn*, int64_t stream, const uint8_t* data, size_t len, void* user, void*) {
    Event e;
    e.kind = Event::Kind::kData;
    e.stream = stream;
    e.data.assign(data, data + len);
    Of(user)->events_.push_back(std::move(e));
    return 0;
  }

  // Also serves trailers, so one stream can fill its slot more than once; assigning a fresh Event
  // keeps fields of an earlier block out of the new one.
  static int BeginHeaders(nghttp3_conn*, int64_t stream, void* user, void*) {
    Event& e = Of(user)->partial_[stream];
    e = Event{};
    e.kind = Event::Kind::kHeaders;
    e.stream = stream;
    return 0;
  }

  static int RecvHeader(nghttp3_conn*, int64_t stream, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* user, void*) {
    auto* s = Of(user);
    auto it = s->partial_.find(stream);
    if (it == s->partial_.end()) return 0;
    it->second.headers.push_back(Header{Text(name), Text(value)});
    return 0;
  }

  static int EndHeaders(nghttp3_conn*, int64_t stream, int fin, void* user, void*) {
    auto* s = Of(user);
    auto it = s->partial_.find(stream);
    if (it == s->partial_.end()) return 0;
    it->second.end_stream = fin != 0;
    // The block becomes visible to NextEvent only here, complete, so a caller never sees half a
    // header list.
    s->events_.push_back(std::move(it->second));
    s->partial_.erase(it);
    return 0;
  }

  static int EndStream(nghttp3_conn*, int64_t stream, void* user, void*) {
    Event e;
    e.kind = Event::Kind::kEndStream;
    e.stream = stream;
    Of(user)->events_.push_back(std::move(e));
    return 0;
  }

  static int StopSending(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    Event e;
    e.kind = Event::Kind::kStopSending;
    e.stream = stream;
    e.error_code = code;
    Of(user)->events_.push_back(std::move(e));
    return 0;
  }

  static int ResetStream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    Event e;
    e.kind = Event::Kind::kResetStream;
    e.stream = stream;
    e.error_code = code;
    Of(user)->events_.push_back(std::move(e));
    return 0;
  }

  static int Shutdown(nghttp3_conn*, int64_t id, void* user) {
    Event e;
    e.kind = Event::Kind::kGoAway;
    e.stream = id;
    Of(user)->events_.push_back(std::move(e));
    return 0;
  }

  // Lends queued pieces to nghttp3 without copying the bytes. For pieces of 2 and 1 bytes with
  // `end` set and room for both, it fills two vectors, drops queued from 3 to 0, flags EOF and
  // returns 2.
  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t stream, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* user, void*) {
    auto* s = Of(user);
    auto it = s->bodies_.find(stream);
    if (it == s->bodies_.end()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    Body& b = it->second;
    size_t n = 0;
    while (n < veccnt && !b.pieces.empty()) {
      // nghttp3 keeps the raw pointer until the data is acknowledged. Moving the vector keeps its
      // heap buffer, and growing or popping the deque leaves the other elements in place, so the
      // pointer stays valid.
      b.lent.push_back(std::move(b.pieces.front()));
      b.pieces.pop_front();
      b.queued -= b.lent.back().size();
      vec[n].base = b.lent.back().data();
      vec[n].len = b.lent.back().size();
      ++n;
    }
    if (b.pieces.empty() && b.end) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Nothing queued but the body is still open: nghttp3 stops asking for this stream until
      // SendData resumes it. Returning 0 without EOF would not say that.
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

Session::~Session() {
  // conn_ is still null when Init failed to create the connection.
  if (conn_) nghttp3_conn_del(conn_);
}

Result<std::unique_ptr<Session>> Session::NewClient(Settings settings) {
  std::unique_ptr<Session> s(new Session(settings));
  if (auto st = s->Init(false); !st) return std::unexpected(st.error());
  return s;
}

Result<std::unique_ptr<Session>> Session::NewServer(Settings settings) {
  std::unique_ptr<Session> s(new Session(settings));
  if (auto st = s->Init(true); !st) return std::unexpected(st.error());
  return s;
}

Status Session::Init(bool server) {
  server_ = server;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::AckedData;
  cb.stream_close = Callbacks::StreamClose;
  cb.recv_data = Callbacks::RecvData;
  cb.begin_headers = Callbacks::BeginHeaders;
  cb.recv_header = Callbacks::RecvHeader;
  cb.end_headers = Callbacks::EndHeaders;
  cb.begin_trailers = Callbacks::BeginHeaders;
  cb.recv_trailer = Callbacks::RecvHeader;
  cb.end_trailers = Callbacks::EndHeaders;
  cb.stop_sending = Callbacks::StopSending;
  cb.end_stream = Callbacks::EndStream;
  cb.reset_stream = Callbacks::ResetStream;
  cb.shutdown = Callbacks::Shutdown;
  nghttp3_settings st;
  nghttp3_settings_default(&st);
  st.max_field_section_size = settings_.max_field_section_size;
  st.qpack_max_dtable_capacity = settings_.qpack_max_table_capacity;
  st.qpack_blocked_streams = settings_.qpack_blocked_streams;
  // `this` is stored as the callbacks' user pointer, so the session must not change address; the
  // factories keep it on the heap and copying is deleted.
  const int rv = server ? nghttp3_conn_server_new(&conn_, &cb, &st, nullptr, this)
                        : nghttp3_conn_client_new(&conn_, &cb, &st, nullptr, this);
  return Check(rv);
}

Status Session::Start(int64_t control, int64_t qpack_encoder, int64_t qpack_decoder) {
  if (auto st = Check(nghttp3_conn_bind_control_stream(conn_, control)); !st) return st;
  return Check(nghttp3_conn_bind_qpack_streams(conn_, qpack_encoder, qpack_decoder));
}

void Session::SetMaxClientStreams(uint64_t bidi) {
  // nghttp3 stops the process when the limit shrinks or a client sets it.
  if (server_ && bidi > max_client_streams_) {
    max_client_streams_ = bidi;
    nghttp3_conn_set_max_client_streams_bidi(conn_, bidi);
  }
}

Status Session::Receive(int64_t stream, std::span<const uint8_t> bytes, bool fin) {
  if (server_) bytes = priority_updates_.Filter(stream, bytes, filtered_);
  // The filter may have dropped or held back the whole piece. An empty piece with fin still goes
  // on, or nghttp3 would not learn that the stream ended.
  if (bytes.empty() && !fin) return {};
  const nghttp3_ssize n = nghttp3_conn_read_stream(conn_, stream, bytes.data(), bytes.size(), fin ? 1 : 0);
  if (n < 0) {
    error_code_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
    return std::unexpected(Http3Error(static_cast<int>(n)));
  }
  return {};
}

std::optional<Output> Session::NextOutput() {
  for (;;) {
    int64_t stream = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    const nghttp3_ssize n = nghttp3_conn_writev_stream(conn_, &stream, &fin, vec, 16);
    if (n < 0) {
      error_code_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
      return std::nullopt;
    }
    if (stream < 0) return std::nullopt;
    Output out;
    out.stream = stream;
    out.fin = fin != 0;
    // The vectors point into nghttp3's buffers and the lent pieces. They must be copied before the
    // acknowledgement below, which runs AckedData and frees those pieces.
    for (nghttp3_ssize i = 0; i < n; ++i) out.data.insert(out.data.end(), vec[i].base, vec[i].base + vec[i].len);
    // The QUIC stream keeps its own copy until it is acknowledged.
    if (nghttp3_conn_add_write_offset(conn_, stream, out.data.size()) != 0) return std::nullopt;
    if (!out.data.empty()) (void)nghttp3_conn_add_ack_offset(conn_, stream, out.data.size());
    // No bytes and no fin gives the caller nothing to write, so ask for the next stream; an empty
    // output with fin is returned because it ends the stream.
    if (out.data.empty() && !out.fin) continue;
    return out;
  }
}

std::optional<Event> Session::NextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Status Session::SubmitBody(int64_t stream, bool has_body) {
  if (!has_body) return {};
  // The entry is what marks a stream as having a body: without it SendData refuses and Queued
  // reports 0.
  bodies_[stream].open = true;
  return {};
}

Status Session::SubmitRequest(int64_t stream, const Headers& headers, bool end_stream) {
  auto nva = ToNV(headers);
  nghttp3_data_reader dr{Callbacks::ReadData};
  (void)SubmitBody(stream, !end_stream);
  const int rv = nghttp3_conn_submit_request(conn_, stream, nva.data(), nva.size(), end_stream ? nullptr : &dr,
                                             nullptr);
  // Takes back the entry made before submission, so SendData cannot queue bytes for a request
  // nghttp3 refused.
  if (rv != 0) bodies_.erase(stream);
  return Check(rv);
}

Status Session::SubmitResponse(int64_t stream, const Headers& headers, bool end_stream) {
  auto nva = ToNV(headers);
  nghttp3_data_reader dr{Callbacks::ReadData};
  (void)SubmitBody(stream, !end_stream);
  const int rv = nghttp3_conn_submit_response(conn_, stream, nva.data(), nva.size(), end_stream ? nullptr : &dr);
  if (rv != 0) bodies_.erase(stream);
  return Check(rv);
}

Status Session::SendData(int64_t stream, std::span<const uint8_t> bytes, bool end_stream) {
  auto it = bodies_.find(stream);
  if (it == bodies_.end() || !it->second.open || it->second.end) {
    return lib::runtime::Fail("http3: stream not writable");
  }
  Body& b = it->second;
  // Empty input adds no piece, so a call with no bytes and end_stream set just ends the body.
  if (!bytes.empty()) {
    b.pieces.emplace_back(bytes.begin(), bytes.end());
    b.queued += bytes.size();
  }
  // Must be set before the resume, so that the next ReadData can flag EOF along with the last
  // piece.
  if (end_stream) b.end = true;
  return Check(nghttp3_conn_resume_stream(conn_, stream));
}

size_t Session::Queued(int64_t stream) const {
  auto it = bodies_.find(stream);
  return it == bodies_.end() ? 0 : it->second.queued;
}

Status Session::CloseStream(int64_t stream, uint64_t error_code) {
  const int rv = nghttp3_conn_close_stream(conn_, stream, error_code);
  // A stream nghttp3 does not know counts as closed, so closing twice is harmless. Otherwise
  // StreamClose runs inside the call, dropping the body and queueing a kStreamClose event.
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) return {};
  return Check(rv);
}

Status Session::ShutdownRead(int64_t stream) { return Check(nghttp3_conn_shutdown_stream_read(conn_, stream)); }

Status Session::Shutdown() {
  // nghttp3 asserts when a notice follows the final GOAWAY, which would end
  // the process on a second call.
  if (shut_down_) return {};
  shut_down_ = true;
  // The notice announces the shutdown without refusing requests yet; the call after it submits the
  // final GOAWAY with the real limit. After a single request on stream 0, the client sees kGoAway
  // with id 4.
  if (auto st = Check(nghttp3_conn_submit_shutdown_notice(conn_)); !st) return st;
  return Check(nghttp3_conn_shutdown(conn_));
}

}  // namespace tarvok::lib::http3
