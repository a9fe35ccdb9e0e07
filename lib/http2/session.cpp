/*
 * Turns nghttp2's callbacks into a queue of events and feeds it payload on demand. Receive runs
 * the callbacks synchronously; they gather header blocks in incoming_headers_ and append to
 * events_, which NextEvent empties from the front. In the other direction SendData only stores
 * payload in outgoing_, and nghttp2 fetches it through ReadData while Output runs. A body that has
 * run dry is parked as deferred until the next SendData wakes it. Output repeats the same bytes
 * until Flushed clears them, so each batch has to be flushed before newer frames can come out.
 */
#include "lib/http2/session.h"

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

namespace tarvok::lib::http2 {

namespace {

lib::runtime::Error H2Error(int code) {
  return lib::runtime::Error::New(std::string("http2: ") + nghttp2_strerror(code));
}

// Each entry points into the strings of headers, so that list has to outlive the submit call that
// takes the result. NGHTTP2_NV_FLAG_NONE leaves nghttp2 to make its own copies there, and the
// const_casts are needed only because its struct holds non-const pointers.
std::vector<nghttp2_nv> ToNV(const Headers& headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& h : headers) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())),
                            h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

Event StreamEvent(Event::Kind kind, int32_t stream) {
  Event e;
  e.kind = kind;
  e.stream = stream;
  return e;
}

}  // namespace

// Nested in Session so that these static functions reach its private maps and queue. The user
// argument is the this pointer given to nghttp2 in Start, and returning 0 tells nghttp2 to carry
// on.
struct Session::Callbacks {
  static Session* Self(void* user) { return static_cast<Session*>(user); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Each block starts with an empty list and a zero size, so trailers are counted apart from the
    // stream's first headers.
    if (frame->hd.type == NGHTTP2_HEADERS) Self(user)->incoming_headers_[frame->hd.stream_id] = {};
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session* s = Self(user);
    auto& [headers, size] = s->incoming_headers_[frame->hd.stream_id];
    // The same accounting as SETTINGS_MAX_HEADER_LIST_SIZE: 32 per field.
    size += namelen + valuelen + 32;
    // This error makes nghttp2 reset the one stream and keep the connection. OnFrameRecv is then
    // not called for the block, so no event shows a partial list; the entry stays until
    // OnStreamClose erases it.
    if (size > s->settings_.max_header_list_size) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    headers.push_back(Header{std::string(reinterpret_cast<const char*>(name), namelen),
                             std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  // Called once a frame is complete: for HEADERS after the OnHeader calls of its block, for DATA
  // after its chunks. That order puts kEndStream behind the stream's last kData.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session* s = Self(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Event e;
        e.kind = Event::Kind::kHeaders;
        e.stream = frame->hd.stream_id;
        auto it = s->incoming_headers_.find(e.stream);
        if (it != s->incoming_headers_.end()) {
          e.headers = std::move(it->second.first);
          s->incoming_headers_.erase(it);
        }
        e.end_stream = end;
        s->events_.push_back(std::move(e));
        if (end) s->events_.push_back(StreamEvent(Event::Kind::kEndStream, frame->hd.stream_id));
        break;
      }
      case NGHTTP2_DATA:
        if (end) s->events_.push_back(StreamEvent(Event::Kind::kEndStream, frame->hd.stream_id));
        break;
      case NGHTTP2_GOAWAY: {
        Event e;
        e.kind = Event::Kind::kGoAway;
        e.stream = frame->goaway.last_stream_id;
        e.error_code = frame->goaway.error_code;
        s->events_.push_back(std::move(e));
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                         void* user) {
    Event e;
    e.kind = Event::Kind::kData;
    e.stream = stream;
    e.data.assign(data, data + len);
    Self(user)->events_.push_back(std::move(e));
    return 0;
  }

  // Dropping the outgoing_ entry makes a later SendData fail and Queued report 0. This can run
  // inside Output as well as Receive, since sending a stream's last frame may close it, so new
  // events can appear after either call.
  static int OnStreamClose(nghttp2_session*, int32_t stream, uint32_t error_code, void* user) {
    Session* s = Self(user);
    s->outgoing_.erase(stream);
    s->incoming_headers_.erase(stream);
    Event e;
    e.kind = Event::Kind::kStreamClose;
    e.stream = stream;
    e.error_code = error_code;
    s->events_.push_back(std::move(e));
    return 0;
  }

  // Fills the next DATA frame with up to length bytes. With 5 bytes queued, a large enough buffer
  // and no end, the first call returns 5 and the next finds nothing and defers. With end set, the
  // first call returns 5 together with EOF, so no empty frame has to follow.
  static ssize_t ReadData(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Session* s = Self(user);
    auto it = s->outgoing_.find(stream);
    if (it == s->outgoing_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& out = it->second;
    const size_t n = out.bytes.Take(buf, length);
    if (out.bytes.empty()) {
      if (out.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // SendData resumes only streams marked here; without the mark the stream would stay parked
        // however much was queued.
        out.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return ssize_t(n);
  }
};

Result<std::unique_ptr<Session>> Session::NewClient(Settings settings) {
  // nghttp2 keeps the raw this pointer from Start, so the object lives on the heap, where its
  // address holds while the unique_ptr moves.
  std::unique_ptr<Session> s(new Session(settings));
  if (auto st = s->Start(false); !st) return Fail(st.error());
  return s;
}

Result<std::unique_ptr<Session>> Session::NewServer(Settings settings) {
  std::unique_ptr<Session> s(new Session(settings));
  if (auto st = s->Start(true); !st) return Fail(st.error());
  return s;
}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Status Session::Start(bool server) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Fail("http2: out of memory");
  }
  // With automatic updates off, received bytes reopen a window only through Consume, and
  // nghttp2_session_consume refuses to work without this option.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
  int rv = server ? nghttp2_session_server_new2(&session_, cbs, this, opt)
                  : nghttp2_session_client_new2(&session_, cbs, this, opt);
  // The new session no longer needs either object, so both are freed before rv is checked.
  // Failures further down leave session_ to the destructor.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(H2Error(rv));
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(settings_.max_header_list_size)},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv != 0) return Fail(H2Error(rv));
  // The connection's own window opens to the same size as a stream's.
  if (settings_.initial_window_size > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    // SETTINGS cannot change the connection's window, which starts at 65535, so stream 0 is raised
    // separately. The default of 1048576 adds 983041 bytes; a setting of 65535 or less leaves the
    // connection as it is.
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               int32_t(settings_.initial_window_size));
    if (rv != 0) return Fail(H2Error(rv));
  }
  return {};
}

Status Session::Receive(std::span<const uint8_t> bytes) {
  // None of the callbacks pauses nghttp2, so a result that is not negative means the whole input
  // was taken.
  ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) return Fail(H2Error(int(rv)));
  return {};
}

std::span<const uint8_t> Session::Output() {
  if (output_.empty()) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      // nghttp2 owns data and keeps it valid only until the next nghttp2_session_mem_send, hence
      // the copy.
      output_.insert(output_.end(), data, data + n);
    }
  }
  return output_;
}

void Session::Flushed() { output_.clear(); }

std::optional<Event> Session::NextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Result<int32_t> Session::SubmitRequest(const Headers& headers, bool end_stream) {
  auto nv = ToNV(headers);
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadData;
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                      end_stream ? nullptr : &provider, nullptr);
  if (id < 0) return Fail(H2Error(id));
  // The id is known only now, which is still in time: ReadData does not run before the next
  // Output.
  if (!end_stream) outgoing_[id];
  return id;
}

Status Session::SubmitResponse(int32_t stream, const Headers& headers, bool end_stream) {
  auto nv = ToNV(headers);
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::ReadData;
  if (!end_stream) outgoing_[stream];
  int rv = nghttp2_submit_response(session_, stream, nv.data(), nv.size(),
                                   end_stream ? nullptr : &provider);
  if (rv != 0) {
    outgoing_.erase(stream);
    return Fail(H2Error(rv));
  }
  return {};
}

// Copies across piece boundaries. With pieces of 5 and 3 bytes, Take of 6 copies the first whole
// and drops it, then copies one byte of the second, leaving head_ at 1 and size_ at 2.
size_t Session::Pending::Take(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n && !pieces_.empty()) {
    const auto& front = pieces_.front();
    const size_t k = std::min(n - done, front.size() - head_);
    std::memcpy(out + done, front.data() + head_, k);
    done += k;
    head_ += k;
    if (head_ == front.size()) {
      pieces_.pop_front();
      head_ = 0;
    }
  }
  size_ -= done;
  return done;
}

Status Session::SendData(int32_t stream, std::span<const uint8_t> bytes, bool end_stream) {
  auto it = outgoing_.find(stream);
  if (it == outgoing_.end() || it->second.end) return Fail("http2: stream not writable");
  auto& out = it->second;
  out.bytes.Append(bytes);
  out.end = end_stream;
  // A stream that is not deferred needs no waking, as nghttp2 will call ReadData again anyway. An
  // empty span with end_stream matters here: it wakes the stream so that ReadData can report EOF
  // with 0 bytes.
  if (out.deferred) {
    out.deferred = false;
    int rv = nghttp2_session_resume_data(session_, stream);
    if (rv != 0) return Fail(H2Error(rv));
  }
  return {};
}

size_t Session::Queued(int32_t stream) const {
  auto it = outgoing_.find(stream);
  return it == outgoing_.end() ? 0 : it->second.bytes.size();
}

Status Session::Consume(int32_t stream, size_t n) {
  int rv = nghttp2_session_consume(session_, stream, n);
  // A stream closed meanwhile still returns its bytes to the connection.
  if (rv == NGHTTP2_ERR_INVALID_ARGUMENT) rv = nghttp2_session_consume_connection(session_, n);
  if (rv != 0) return Fail(H2Error(rv));
  return {};
}

Status Session::ResetStream(int32_t stream, uint32_t error_code) {
  int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, error_code);
  if (rv != 0) return Fail(H2Error(rv));
  return {};
}

Status Session::GoAway(uint32_t error_code) {
  int rv = nghttp2_session_terminate_session(session_, error_code);
  if (rv != 0) return Fail(H2Error(rv));
  return {};
}

Status Session::Ping() {
  int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  if (rv != 0) return Fail(H2Error(rv));
  return {};
}

bool Session::Alive() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

}  // namespace tarvok::lib::http2
