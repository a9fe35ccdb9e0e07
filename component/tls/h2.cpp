// HTTP/2 server sessions over nghttp2's memory interface: one reader loop
// feeds the session, one writer loop drains it, and each stream's handler
// runs in a task of its own. Everything of one session runs on the
// connection's executor, so nothing here is locked.
#include <array>
#include <cctype>
#include <deque>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include "component/tls/h2_internal.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::component::tls::detail {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::CancelFunc;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::ErrEOF;
using lib::runtime::Event;
using lib::runtime::Result;
using lib::runtime::Status;

// A stream's queued response bytes above which Write waits.
constexpr size_t kWriteQueueHigh = 64 * 1024;
// Output gathered into one write of the connection.
constexpr size_t kWriteBatch = 64 * 1024;
// A stream may have 1 MiB unread and the connection 16 MiB, so 16 streams whose handlers read
// nothing can use up the connection's window and stall the others, well below the limit of 250
// streams.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 1 << 24;
constexpr uint32_t kMaxConcurrentStreams = 250;

const Error& ErrStreamClosed() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& kErr = *new Error(Error::Sentinel("http2: stream closed"));
  return kErr;
}

// State shared by nghttp2's callbacks, which fill in and drain out, and the handler's body and
// writer, which do the opposite. The session's map holds one reference and RunHandler another, so
// a handler can outlast the stream's removal from the map. Both buffers are a string plus a read
// offset, so taking bytes from the front does not shift the rest each time.
struct Stream {
  int32_t id = 0;
  std::shared_ptr<Request> req;
  CancelFunc cancel;
  // Set when the handler is posted, so a stream gets one handler at most.
  bool started = false;

  // Request body received and not yet read.
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  Event in_ready;

  // Response.
  Header header;
  int status = 0;
  bool submitted = false;
  // ReadBody had nothing to give and told nghttp2 to stop asking. Until Resume clears this,
  // nghttp2 will not call ReadBody for the stream again.
  bool deferred = false;
  std::string out;
  size_t out_off = 0;
  // The handler has returned, so no more bytes will be queued; the response ends once out is
  // empty.
  bool out_eof = false;
  Event out_space;

  // Set before the waiters are woken, by OnStreamClose or Terminate. From then on the stream's ID
  // must not be used in calls to nghttp2.
  bool closed = false;
  uint32_t reset_code = 0;

  size_t Queued() const { return out.size() - out_off; }
};

// Owns the nghttp2 session and the stream map. The two loops and the handlers hold shared
// references, so the object lasts until the last of them ends. Request bodies hold weak ones,
// because the session leads to the stream, the request and the body, and a strong reference back
// would close a cycle.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // ex_ is read from the member conn_, since the parameter has already been moved from. This
  // relies on conn_ being declared before ex_.
  Session(std::shared_ptr<net::Conn> conn, std::shared_ptr<const HttpServer> srv)
      : conn_(std::move(conn)), srv_(std::move(srv)), ex_(conn_->Executor()) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context());
  }
  ~Session() {
    // h_ is still null when Init failed before creating the session.
    if (h_ != nullptr) nghttp2_session_del(h_);
  }

  Status Init();
  static asio::awaitable<void> Serve(std::shared_ptr<Session> self);

  // For the handler side; all on the executor.
  void Submit(Stream& st);
  void Resume(Stream& st);
  void Wake() { wake_.Set(); }
  bool Dead() const { return dead_; }
  // Reports n bytes as read so nghttp2 can grant the client that much window again. The wake is
  // needed because a window update is merely queued until the writer loop sends it. After a close
  // there is nothing to report, as OnStreamClose has settled the unread rest.
  void Consume(Stream& st, size_t n) {
    if (!dead_ && !st.closed) nghttp2_session_consume(h_, st.id, n);
    Wake();
  }
  void Reset(Stream& st, uint32_t code) {
    if (!dead_ && !st.closed) nghttp2_submit_rst_stream(h_, NGHTTP2_FLAG_NONE, st.id, code);
    Wake();
  }
  const std::shared_ptr<const HttpServer>& server() const { return srv_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  static asio::awaitable<void> WriterLoop(std::shared_ptr<Session> self);
  static asio::awaitable<void> RunHandler(std::shared_ptr<Session> self, std::shared_ptr<Stream> st);
  void Terminate();

  static Session* Of(void* user_data) { return static_cast<Session*>(user_data); }
  static Stream* StreamOf(nghttp2_session* h, int32_t id) {
    // The pointer does not own the stream. It is good as long as streams_ holds the entry, and
    // null when no Stream was attached to the ID.
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(h, id));
  }
  static int OnBeginHeaders(nghttp2_session* h, const nghttp2_frame* frame, void* user_data);
  static int OnHeader(nghttp2_session* h, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session* h, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunk(nghttp2_session* h, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session* h, int32_t id, uint32_t code, void* user_data);
  static ssize_t ReadBody(nghttp2_session* h, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<const HttpServer> srv_;
  asio::any_io_executor ex_;
  Context ctx_;
  CancelFunc cancel_;
  nghttp2_session* h_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Event wake_;
  Event writer_done_;
  bool dead_ = false;
};

class H2Body final : public Body {
 public:
  H2Body(std::weak_ptr<Session> session, std::weak_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto session = session_.lock();
    auto st = stream_.lock();
    if (!session || !st) co_return Fail(ErrStreamClosed());
    for (;;) {
      // Reset comes before the state is examined, so data that arrives after the check sets the
      // event again and the wait returns at once.
      st->in_ready.Reset();
      if (size_t avail = st->in.size() - st->in_off; avail > 0) {
        size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), st->in.data() + st->in_off, n);
        st->in_off += n;
        if (st->in_off == st->in.size()) {
          st->in.clear();
          st->in_off = 0;
        }
        // The window is returned here, at the pace of the handler, and not when the data arrived.
        session->Consume(*st, n);
        co_return n;
      }
      // Buffered bytes go first, then the end of the body, then the closed error. A request
      // received in full therefore still ends in EOF if its stream has closed meanwhile.
      if (st->in_eof) co_return Fail(ErrEOF());
      if (st->closed || session->Dead()) co_return Fail(ErrStreamClosed());
      // A read into an empty buffer returns zero instead of waiting for data it could not store.
      if (buf.empty()) co_return size_t{0};
      (void)co_await st->in_ready.Wait();
    }
  }

 private:
  std::weak_ptr<Session> session_;
  std::weak_ptr<Stream> stream_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<Session> session, std::shared_ptr<Stream> st)
      : session_(std::move(session)), st_(std::move(st)) {}

  Header& ResponseHeader() override { return st_->header; }
  void WriteHeader(int status) override {
    // The first status wins, and one set after the headers were submitted is ignored. Zero means
    // unset, for which Submit sends 200.
    if (st_->status == 0 && !st_->submitted) st_->status = status;
  }

  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    if (st_->closed || session_->Dead()) co_return Fail(ErrStreamClosed());
    // The first Write fixes status and headers; later changes to ResponseHeader() are not sent.
    // Submitting before the append is fine, because ReadBody runs only when the writer loop asks
    // for output.
    session_->Submit(*st_);
    st_->out.append(reinterpret_cast<const char*>(data.data()), data.size());
    session_->Resume(*st_);
    // The data is queued whole, then the handler is held back. Writing 200,000 bytes to an empty
    // queue waits until ReadBody has taken at least 134,464 of them, leaving 65,536 or fewer.
    // Success means queued, not sent.
    while (st_->Queued() > kWriteQueueHigh) {
      st_->out_space.Reset();
      if (st_->closed || session_->Dead()) co_return Fail(ErrStreamClosed());
      if (st_->Queued() <= kWriteQueueHigh) break;
      (void)co_await st_->out_space.Wait();
    }
    if (st_->closed || session_->Dead()) co_return Fail(ErrStreamClosed());
    co_return Status();
  }

  asio::awaitable<Status> Flush() override {
    if (st_->closed || session_->Dead()) co_return Fail(ErrStreamClosed());
    // Sends the headers even when no body byte exists yet. It does not wait for the connection to
    // take them.
    session_->Submit(*st_);
    session_->Resume(*st_);
    co_return Status();
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> st_;
};

// HTTP/2 forbids these HTTP/1.1 connection fields in a message. The comparison is exact, so the
// caller must pass a lower-case name.
bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

Status Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what the handlers have read, so a slow handler
  // holds its client back instead of piling up its body here.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The session is passed as a raw user pointer, which holds because the destructor deletes h_
  // before the object is gone. nghttp2 copies the callbacks and options, so both are freed right
  // after.
  int rv = nghttp2_session_server_new2(&h_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(fmt::format("http2: {}", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  // This just queues the frame; it goes out when the writer loop first runs.
  nghttp2_submit_settings(h_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // Stream 0 is the connection itself. Its window is not covered by SETTINGS, so it is raised from
  // the protocol's 65,535 to 16,777,216 by a window update.
  nghttp2_session_set_local_window_size(h_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return {};
}

int Session::OnBeginHeaders(nghttp2_session* h, const nghttp2_frame* frame, void* user_data) {
  // Trailers arrive as HEADERS too, but in another category; without this test they would replace
  // the Stream of a running request.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = Of(user_data);
  auto st = std::make_shared<Stream>();
  st->id = frame->hd.stream_id;
  st->req = std::make_shared<Request>();
  st->req->proto = "HTTP/2.0";
  st->req->remote_addr = self->conn_->RemoteAddr();
  // Derived from the session's context, so ending the session cancels the requests, while
  // cancelling one request leaves the others running.
  auto [ctx, cancel] = lib::runtime::WithCancel(self->ctx_);
  st->req->ctx = ctx;
  st->cancel = cancel;
  st->req->body = std::make_shared<H2Body>(self->weak_from_this(), st);
  // The raw pointer must be taken before st is moved into the map on the next line.
  nghttp2_session_set_stream_user_data(h, st->id, st.get());
  self->streams_[st->id] = std::move(st);
  return 0;
}

int Session::OnHeader(nghttp2_session* h, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* st = StreamOf(h, frame->hd.stream_id);
  if (st == nullptr) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = *st->req;
  if (n == ":method") {
    r.method = std::move(v);
  } else if (n == ":scheme") {
    r.scheme = std::move(v);
  } else if (n == ":authority") {
    r.host = std::move(v);
  } else if (n == ":path") {
    r.target = std::move(v);
  } else if (!n.starts_with(':')) {
    // Pseudo-headers precede ordinary fields, so r.host is already known here and "host" counts
    // only when :authority was absent or empty. The value is copied because the next line moves it
    // into the header list.
    if (n == "host" && r.host.empty()) r.host = v;
    r.header.emplace_back(std::string(n), std::move(v));
  }
  return 0;
}

int Session::OnFrameRecv(nghttp2_session* h, const nghttp2_frame* frame, void* user_data) {
  auto* self = Of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* raw = StreamOf(h, frame->hd.stream_id);
  if (raw == nullptr) return 0;
  // The flag can come on the request's HEADERS, on DATA or on trailers. For a request without a
  // body it is handled before the handler is started, so the first Read returns EOF at once.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    raw->in_eof = true;
    raw->in_ready.Set();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !raw->started) {
    raw->started = true;
    auto it = self->streams_.find(raw->id);
    if (it == self->streams_.end()) return 0;
    // Started from the executor's queue, not inside nghttp2's callback.
    asio::post(self->ex_, [s = self->shared_from_this(), st = it->second] {
      lib::runtime::Spawn(s->ex_, RunHandler(s, st));
    });
  }
  return 0;
}

int Session::OnDataChunk(nghttp2_session* h, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void*) {
  Stream* st = StreamOf(h, id);
  if (st == nullptr) {
    // With automatic window updates off, bytes nobody will read must be reported by hand, or the
    // connection's window would shrink for good.
    nghttp2_session_consume(h, id, len);
    return 0;
  }
  // Growth is bounded by flow control: the client gets no new window for these bytes until Read
  // consumes them.
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->in_ready.Set();
  return 0;
}

int Session::OnStreamClose(nghttp2_session* h, int32_t id, uint32_t code, void* user_data) {
  auto* self = Of(user_data);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // This reference keeps the stream alive past the erase, which may drop the only other one if the
  // handler has already ended.
  auto st = it->second;
  self->streams_.erase(it);
  st->closed = true;
  st->reset_code = code;
  // What the handler will never read still counts against the connection.
  if (size_t unread = st->in.size() - st->in_off; unread > 0) {
    // With 5,000 bytes received and 1,200 read, 3,800 are given back. The connection-only call is
    // used because the stream's own window no longer matters.
    nghttp2_session_consume_connection(h, unread);
    st->in.clear();
    st->in_off = 0;
  }
  st->cancel();
  // Both events are set after closed, so a waiting Read or Write wakes, checks again and returns
  // instead of sleeping on.
  st->in_ready.Set();
  st->out_space.Set();
  return 0;
}

ssize_t Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<Stream*>(source->ptr);
  size_t avail = st->Queued();
  // An empty queue means either the end of the response or a handler that has not produced more
  // yet. The second case must be deferred, since returning 0 bytes without EOF would not pause the
  // stream.
  if (avail == 0) {
    if (st->out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  std::memcpy(buf, st->out.data() + st->out_off, n);
  st->out_off += n;
  if (st->out_off == st->out.size()) {
    st->out.clear();
    st->out_off = 0;
  } else if (st->out_off > kWriteQueueHigh) {
    // The sent part is cut off only once it exceeds 64 KiB, to avoid moving a large rest on each
    // call. With reads of 16,384 bytes, four give exactly 65,536 and keep it; the fifth reaches
    // 81,920 and cuts.
    st->out.erase(0, st->out_off);
    st->out_off = 0;
  }
  // Marking the end along with the last bytes saves an extra empty DATA frame.
  if (st->out_eof && st->Queued() == 0) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (st->Queued() <= kWriteQueueHigh) st->out_space.Set();
  return static_cast<ssize_t>(n);
}

void Session::Submit(Stream& st) {
  if (st.submitted || st.closed || dead_) return;
  // Set before submitting, so a response is submitted once although Write, Flush and RunHandler
  // all call this.
  st.submitted = true;
  std::vector<std::string> names;
  std::vector<nghttp2_nv> nva;
  std::string status = std::to_string(st.status ? st.status : 200);
  names.reserve(st.header.size());
  for (const auto& [k, v] : st.header) {
    std::string lower(k);
    // HTTP/2 field names must be lower case, while handlers may use any spelling.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(std::move(lower));
  }
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  // The status must come first, as pseudo-headers have to precede ordinary fields. The entries
  // point into status, names and st.header, which stay unchanged until nghttp2 copies them on
  // submit.
  nva.push_back(nv(kStatus, status));
  for (size_t i = 0; i < names.size(); ++i) {
    // Unwanted fields are skipped here and not while names is built, because names and st.header
    // must keep matching indexes.
    if (names[i].empty() || names[i].front() == ':' || ConnectionSpecific(names[i])) continue;
    nva.push_back(nv(names[i], st.header[i].second));
  }
  nghttp2_data_provider prd;
  // nghttp2 keeps this bare pointer while the response is open, so the stream must stay in
  // streams_ until it closes or the session is dead.
  prd.source.ptr = &st;
  prd.read_callback = ReadBody;
  // True when the handler returned without writing or flushing. With no data provider the HEADERS
  // frame itself ends the stream.
  bool no_body = st.out_eof && st.Queued() == 0;
  nghttp2_submit_response(h_, st.id, nva.data(), nva.size(), no_body ? nullptr : &prd);
  Wake();
}

void Session::Resume(Stream& st) {
  // Resuming is valid only for a deferred stream. If ReadBody has not deferred, nghttp2 will ask
  // for the new bytes by itself and the wake below is enough.
  if (st.deferred && st.submitted && !st.closed && !dead_) {
    st.deferred = false;
    nghttp2_session_resume_data(h_, st.id);
  }
  Wake();
}

asio::awaitable<void> Session::RunHandler(std::shared_ptr<Session> self,
                                          std::shared_ptr<Stream> st) {
  auto w = std::make_shared<H2Writer>(self, st);
  bool failed = false;
  try {
    co_await self->srv_->handler(w, st->req);
  } catch (const std::exception& e) {
    log::Errorln("http2: panic serving {}: {}", self->conn_->RemoteAddr().String(), e.what());
    failed = true;
  }
  if (failed) {
    // A reset tells the client that the response is broken; ending it normally would make a
    // truncated body look complete.
    self->Reset(*st, NGHTTP2_INTERNAL_ERROR);
  } else {
    // The end is marked before Submit, which can then send a bodiless response. If the headers
    // went out earlier, Resume makes nghttp2 call ReadBody again so that it sees the end.
    st->out_eof = true;
    self->Submit(*st);
    self->Resume(*st);
  }
  st->cancel();
}

asio::awaitable<void> Session::WriterLoop(std::shared_ptr<Session> self) {
  std::string batch;
  for (;;) {
    // Reset before draining, so a Wake that arrives while the Write below is suspended is kept and
    // the final wait returns at once.
    self->wake_.Reset();
    batch.clear();
    bool more = false;
    while (!self->dead_) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->h_, &data);
      if (n < 0) {
        self->Terminate();
        break;
      }
      if (n == 0) break;
      // The bytes belong to nghttp2 and are valid only until the next call to it, so they are
      // copied; this also joins small frames into one write.
      batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (batch.size() >= kWriteBatch) {
        // The limit stopped the drain, not a lack of output, so the loop must go round again
        // without waiting for a wake.
        more = true;
        break;
      }
    }
    if (!batch.empty() && !self->dead_) {
      // This loop is the sole writer of the connection, and it awaits one batch before gathering
      // the next, which keeps the frames in order.
      auto w = co_await self->conn_->Write(std::as_bytes(std::span(batch.data(), batch.size())));
      if (!w) self->Terminate();
    }
    if (self->dead_) break;
    if (more) continue;
    // When nghttp2 wants neither to read nor to write, the session is over, for example after a
    // GOAWAY and its last stream.
    if (!nghttp2_session_want_read(self->h_) && !nghttp2_session_want_write(self->h_)) {
      self->Terminate();
      break;
    }
    (void)co_await self->wake_.Wait();
  }
  self->writer_done_.Set();
}

void Session::Terminate() {
  // Both loops can end up here, so a second call does nothing.
  if (dead_) return;
  // Set before anything is woken: resumed tasks test it, and it bars further calls into nghttp2,
  // whose stream pointers may dangle once streams_ is cleared.
  dead_ = true;
  cancel_();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->cancel();
    st->in_ready.Set();
    st->out_space.Set();
  }
  streams_.clear();
  (void)conn_->Close();
  // The writer loop may be asleep on this event; it has to wake to see dead_ and set writer_done_.
  wake_.Set();
}

asio::awaitable<void> Session::Serve(std::shared_ptr<Session> self) {
  // Started before the first read, so the queued SETTINGS go out without waiting for the client to
  // speak.
  lib::runtime::Spawn(self->ex_, WriterLoop(self));
  std::vector<std::byte> buf(16384);
  while (!self->dead_) {
    auto r = co_await self->conn_->Read(buf);
    if (!r || self->dead_) break;
    // The callbacks run inside this call, so streams are created, fed and closed before it
    // returns. A negative result is a fatal error and ends the session.
    ssize_t rv = nghttp2_session_mem_recv(self->h_, reinterpret_cast<const uint8_t*>(buf.data()), *r);
    if (rv < 0) break;
    // Received frames can call for output, such as acknowledgements, which nghttp2 queues without
    // telling the writer loop.
    self->Wake();
  }
  // Must come before the wait that follows, as it is what makes an idle writer loop finish.
  self->Terminate();
  (void)co_await self->writer_done_.Wait();
}

}  // namespace

asio::awaitable<void> ServeHTTP2(std::shared_ptr<net::Conn> conn,
                                 std::shared_ptr<const HttpServer> server) {
  // The session has to be owned by a shared_ptr, because its callbacks use shared_from_this and
  // weak_from_this.
  auto session = std::make_shared<Session>(conn, std::move(server));
  if (auto st = session->Init(); !st) {
    (void)conn->Close();
    co_return;
  }
  // The session lives on the connection's executor with its writer and its
  // handlers.
  co_await asio::co_spawn(session->executor(), Session::Serve(session), asio::use_awaitable);
}

}  // namespace tarvok::component::tls::detail
