/*
 * Carries DNS-over-HTTPS requests over a pool of HTTP/1.1 and HTTP/2 connections to one address.
 * RoundTrip acquires a shared HTTP/2 connection, an HTTP/1.1 connection for itself, or a permit to
 * dial, where ALPN then decides the protocol; after the exchange, DoneWith or GiveBack hands the
 * connection back. Under mu_, conns_ counts what is being dialled or open against
 * max_conns_per_host. Callers that find no room wait on changed_, so a step that frees room or
 * offers a connection has to set it. Connections are collected under the lock and closed after it
 * is released.
 */
#include "dns/doh_transport.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "component/tls/conn.h"
#include "component/tls/h2_session.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
namespace beast_http = boost::beast::http;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using component::tls::H2Conn;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

namespace {

// Starting size of the HTTP/1.1 read buffer, which doubles when the parser leaves it full.
constexpr size_t kReadChunk = 16 * 1024;
constexpr uint32_t kHeaderLimit = 16 * 1024;
// Requests an HTTP/2 connection carries before another one is opened.
constexpr size_t kH2StreamsPerConn = 100;

// The object is never deleted, so the reference stays valid even while other statics are being
// destroyed.
const Error& ErrBodyTooLarge() {
  static const Error& e = *new Error(Error::Sentinel(
      fmt::format("response body exceeds {} bytes", kMaxDoHBodySize)));
  return e;
}

// A context without a deadline maps to kNoDeadline, which also clears a deadline left by an
// earlier request.
net::Deadline DeadlineOf(const Context& ctx) {
  auto d = ctx.Deadline();
  return d ? *d : net::kNoDeadline;
}

// One HTTP/1.1 connection: one request at a time.
struct H1Conn {
  std::shared_ptr<net::Conn> conn;
  net::DeadlineClock::time_point idle_since;
};

// inflight counts the requests using the connection; idle_since matters only while that count is
// 0.
struct H2Entry {
  std::shared_ptr<H2Conn> conn;
  size_t inflight = 0;
  net::DeadlineClock::time_point idle_since;
};

// Builds the request head; 11 is Beast's number for HTTP/1.1. set replaces a field of the same
// name, so a Host among the request's headers overrides the authority, and of two equal names the
// last one wins.
std::string SerializeH1(const DoHRequest& req) {
  beast_http::request<beast_http::empty_body> r{beast_http::verb::get, req.target, 11};
  if (req.method != "GET") r.method_string(req.method);
  r.set(beast_http::field::host, req.authority);
  for (const auto& [k, v] : req.headers) r.set(k, v);
  std::ostringstream os;
  os << r;
  return os.str();
}

// What reading one HTTP/1.1 response gave: the response (or why none), and
// whether the connection can carry another request.
struct H1Result {
  // Failure here means no response head was read. If the body fails after the head, this holds a
  // response whose own body is the error.
  Result<DoHResponse> response;
  bool reusable = false;
  bool got_bytes = false;  // anything arrived (a stale pooled connection gives nothing)
};

// Takes no context: the caller sets the deadline on the connection beforehand. It neither closes
// nor pools the connection but reports through reusable whether it can go on.
Awaitable<H1Result> ExchangeH1(std::shared_ptr<net::Conn> conn, std::string request) {
  H1Result out;
  auto write = conn->Write(std::as_bytes(std::span(request)));
  auto written = co_await std::move(write);
  if (!written) {
    out.response = Fail(written.error());
    co_return out;
  }
  beast_http::response_parser<beast_http::vector_body<uint8_t>> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxDoHBodySize);
  // Makes put go on into the body in the same call; otherwise it would stop after the header.
  parser.eager(true);
  std::vector<std::byte> buf(kReadChunk);
  size_t have = 0;
  Error body_error;
  for (;;) {
    // A full buffer means the parser has used none of it and wants more, so it grows, say from 16
    // to 32 KiB. Without this the read would get an empty span.
    if (have == buf.size()) buf.resize(buf.size() * 2);
    auto read = conn->Read(std::span(buf).subspan(have));
    auto n = co_await std::move(read);
    boost::beast::error_code ec;
    if (!n) {
      if (!Is(n.error(), lib::runtime::ErrEOF())) {
        // Once the header is complete the status is known, so the error is attached to the body
        // and the response is still delivered.
        if (parser.is_header_done()) {
          body_error = n.error();
          break;
        }
        out.response = Fail(n.error());
        co_return out;
      }
      // A body that runs to the end of the connection ends here.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      // Plain EOF means the peer closed without sending anything, as on a pooled connection that
      // went stale. After any byte at all, the response was cut short.
      Error e = have == 0 && !out.got_bytes ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF();
      if (parser.is_header_done()) {
        body_error = e;
        break;
      }
      out.response = Fail(e);
      co_return out;
    }
    out.got_bytes = true;
    have += *n;
    size_t used = parser.put(boost::asio::buffer(buf.data(), have), ec);
    // need_more is no failure: the bytes not yet used stay in the buffer until the next read adds
    // to them.
    if (ec == beast_http::error::need_more) ec = {};
    if (ec) {
      Error e = ec == beast_http::error::body_limit ? ErrBodyTooLarge()
                                                    : Errorf("malformed HTTP response: {}", ec.message());
      if (parser.is_header_done()) {
        body_error = e;
        break;
      }
      out.response = Fail(e);
      co_return out;
    }
    // Moves the unparsed rest to the front. With 100 bytes held and 80 used, the last 20 move to
    // offset 0 and the next read appends at 20.
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    if (parser.is_done()) {
      // Bytes beyond the response mean the framing is not ours to trust.
      out.reusable = have == 0 && parser.get().keep_alive();
      break;
    }
  }
  DoHResponse resp;
  resp.status = static_cast<int>(parser.get().result_int());
  if (body_error) {
    resp.body = Fail(body_error);
  } else {
    resp.body = std::move(parser.get().body());
  }
  out.response = std::move(resp);
  co_return out;
}

Awaitable<Result<DoHResponse>> ExchangeH2(std::shared_ptr<H2Conn> h2, DoHRequest req, Context ctx) {
  // HTTP/2 requires the pseudo-headers to come before the ordinary fields.
  lib::http2::Headers head{{":method", req.method},
                           {":scheme", req.scheme},
                           {":authority", req.authority},
                           {":path", req.target}};
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    // Field names must be lower case in HTTP/2. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    head.push_back({lower, v});
  }
  auto stream = h2->Open(head, true);
  if (!stream) co_return Fail(stream.error());
  auto s = *stream;
  // The deadline is set on the stream and not on the connection, which other requests share.
  s->SetReadDeadline(DeadlineOf(ctx));
  auto response = s->Response(ctx);
  auto got = co_await std::move(response);
  if (!got) co_return Fail(got.error());
  DoHResponse resp;
  for (const auto& h : *got) {
    if (h.name == ":status") resp.status = std::atoi(h.value.c_str());
  }
  std::vector<uint8_t> body;
  // A DNS reply is small; larger bodies just take more reads.
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      if (Is(n.error(), lib::runtime::ErrEOF())) break;
      resp.body = Fail(n.error());
      co_return resp;
    }
    // Checked before appending, so the body never grows past the limit: with 65000 bytes held and
    // 600 more read, the sum of 65600 is refused.
    if (body.size() + *n > kMaxDoHBodySize) {
      // Ends only this stream; other requests on the connection go on.
      s->Reset();
      resp.body = Fail(ErrBodyTooLarge());
      co_return resp;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    body.insert(body.end(), p, p + *n);
  }
  resp.body = std::move(body);
  co_return resp;
}

// Has to be owned by a shared_ptr, because RoundTrip takes a reference to itself to stay alive
// across its suspensions.
class HttpTransport final : public DoHTransport, public std::enable_shared_from_this<HttpTransport> {
 public:
  explicit HttpTransport(HttpTransportOptions opt) : opt_(std::move(opt)) {}
  ~HttpTransport() override { (void)Close(); }

  Awaitable<Result<DoHResponse>> RoundTrip(Context ctx, DoHRequest req) override;
  void CloseIdleConnections() override;
  Status Close() override;

 private:
  // A connection to use: an HTTP/2 one, or an HTTP/1.1 one owned by the
  // caller until it gives it back; or a permit to dial a new one.
  struct Pick {
    // In a successful Pick at most one of the three is set. None set means the pool is full and
    // the caller has to wait.
    std::shared_ptr<H2Conn> h2;
    std::shared_ptr<net::Conn> h1;
    bool dial = false;
  };
  Result<Pick> TryPick();
  Awaitable<Result<Pick>> Acquire(Context ctx);
  // A new connection, counted already: HTTP/2 when ALPN says "h2".
  Awaitable<Result<Pick>> Dial(Context ctx);
  // To be called once for each HTTP/1.1 connection taken, whatever the outcome, or its place in
  // conns_ is never freed.
  void GiveBack(std::shared_ptr<net::Conn> conn, bool reusable);
  void Forget();  // one counted connection is gone
  void DoneWith(const std::shared_ptr<H2Conn>& h2);

  const HttpTransportOptions opt_;
  std::mutex mu_;
  bool closed_ = false;
  size_t conns_ = 0;  // dialing, HTTP/1.1 (busy or idle) and HTTP/2
  // Used as a stack, with the most recently returned connection at the back.
  std::vector<H1Conn> idle_;
  std::vector<H2Entry> h2_;
  // HTTP/2 connections of a closed transport that still carry requests;
  // each closes when its last one is done.
  std::vector<H2Entry> draining_;
  lib::runtime::Event changed_;
};

// One attempt that does not wait. It prefers a live HTTP/2 connection, then an idle HTTP/1.1 one,
// then a permit to dial, and drops dead or expired connections on the way.
Result<HttpTransport::Pick> HttpTransport::TryPick() {
  std::vector<std::shared_ptr<H2Conn>> dead_h2;
  std::vector<std::shared_ptr<net::Conn>> dead_h1;
  Pick pick;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(lib::runtime::ErrClosed());
    const auto now = net::DeadlineClock::now();
    H2Entry* least = nullptr;
    for (auto it = h2_.begin(); it != h2_.end();) {
      const bool stale = it->inflight == 0 && now - it->idle_since >= opt_.idle_timeout;
      if (!it->conn->Alive() || stale) {
        // In-flight requests hold their own reference and finish.
        dead_h2.push_back(it->conn);
        it = h2_.erase(it);
        --conns_;
        continue;
      }
      // Keeping this pointer across later erasures works because erase shifts only elements from
      // it onwards, and least lies before it.
      if (!least || it->inflight < least->inflight) least = &*it;
      ++it;
    }
    // The least busy HTTP/2 connection takes the request, unless it is at
    // its stream limit and another connection may still be opened; past
    // the limit the session holds requests until streams free up.
    if (least && (least->inflight < kH2StreamsPerConn || conns_ >= opt_.max_conns_per_host)) {
      ++least->inflight;
      pick.h2 = least->conn;
    }
    // Taking the newest first lets the others age; one past idle_timeout is dropped and the next
    // is tried.
    while (!pick.h2 && !idle_.empty()) {
      H1Conn c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c.idle_since >= opt_.idle_timeout) {
        dead_h1.push_back(std::move(c.conn));
        --conns_;
        continue;
      }
      pick.h1 = std::move(c.conn);
    }
    if (!pick.h2 && !pick.h1 && conns_ < opt_.max_conns_per_host) {
      // Counted before the dial starts, so callers arriving meanwhile cannot exceed the limit
      // together. Dial gives the place back if it fails.
      ++conns_;
      pick.dial = true;
    }
    // Reset under the lock. Others change the pool under the same lock and set the event
    // afterwards, so a change this pass did not see still wakes the caller.
    if (!pick.h2 && !pick.h1 && !pick.dial) changed_.Reset();
  }
  for (auto& c : dead_h2) c->Shutdown();
  for (auto& c : dead_h1) (void)c->Close();
  // The dropped connections freed places that callers already waiting may use.
  if (!dead_h2.empty() || !dead_h1.empty()) changed_.Set();
  return pick;
}

// Tries again after each wake-up, because another caller may have taken what became free. The
// context bounds the whole wait.
Awaitable<Result<HttpTransport::Pick>> HttpTransport::Acquire(Context ctx) {
  for (;;) {
    auto pick = TryPick();
    if (!pick) co_return Fail(pick.error());
    if (pick->h2 || pick->h1 || pick->dial) co_return std::move(*pick);
    auto wait = changed_.Wait(ctx);
    auto woke = co_await std::move(wait);
    if (!woke) co_return Fail(woke.error());
  }
}

void HttpTransport::Forget() {
  {
    std::lock_guard lock(mu_);
    --conns_;
  }
  changed_.Set();
}

// Starts with a place already counted in conns_. A failed dial, handshake or HTTP/2 setup calls
// Forget to release it; on success the connection keeps it.
Awaitable<Result<HttpTransport::Pick>> HttpTransport::Dial(Context ctx) {
  auto dial = opt_.dialer->DialContext(ctx, "tcp", opt_.address);
  auto raw = co_await std::move(dial);
  if (!raw) {
    Forget();
    co_return Fail(raw.error());
  }
  Pick pick;
  // Without a TLS config there is no ALPN, so the connection speaks HTTP/1.1.
  if (!opt_.tls) {
    pick.h1 = *raw;
    co_return pick;
  }
  auto tc = component::tls::Client(*raw, opt_.tls);
  if (!tc) {
    (void)(*raw)->Close();
    Forget();
    co_return Fail(tc.error());
  }
  auto conn = *tc;
  auto handshake = conn->Handshake(ctx);
  auto shook = co_await std::move(handshake);
  if (!shook) {
    (void)conn->Close();
    Forget();
    co_return Fail(shook.error());
  }
  // Anything but "h2", including no protocol agreed, is used as HTTP/1.1.
  if (conn->State().negotiated_protocol != "h2") {
    pick.h1 = conn;
    co_return pick;
  }
  auto h2 = H2Conn::Client(conn, {}, opt_.ping_after);
  if (!h2) {
    (void)conn->Close();
    Forget();
    co_return Fail(h2.error());
  }
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Close may have run while this coroutine was suspended, so the flag is read again before the
    // entry joins the pool. HTTP/1.1 needs no such check here, as GiveBack closes the connection
    // once closed_ is set.
    closed = closed_;
    // Starts with 1 in flight for the caller's own request, which DoneWith later takes off.
    if (!closed) h2_.push_back(H2Entry{*h2, 1, net::DeadlineClock::now()});
  }
  if (closed) {
    (*h2)->Close(lib::runtime::ErrClosed());
    co_return Fail(lib::runtime::ErrClosed());
  }
  changed_.Set();  // others may share it now
  pick.h2 = *h2;
  co_return pick;
}

void HttpTransport::GiveBack(std::shared_ptr<net::Conn> conn, bool reusable) {
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    // All three must hold: the response left the connection clear for another request, the
    // transport is open, and the idle list has room. Otherwise the connection is closed and its
    // place freed.
    keep = reusable && !closed_ && idle_.size() < opt_.max_idle_conns;
    if (keep) {
      (void)conn->SetDeadline(net::kNoDeadline);
      idle_.push_back(H1Conn{conn, net::DeadlineClock::now()});
    } else {
      --conns_;
    }
  }
  if (!keep) (void)conn->Close();
  // Set in both cases, since a waiter can use either the idle connection or the freed place.
  changed_.Set();
}

// Takes one request off the connection, which may be in h2_, in draining_, or in neither once
// TryPick has dropped it. No waiter is woken: a caller waits only when no HTTP/2 connection is
// listed and the limit is reached, and a finished request changes neither.
void HttpTransport::DoneWith(const std::shared_ptr<H2Conn>& h2) {
  std::shared_ptr<H2Conn> drained;
  {
    std::lock_guard lock(mu_);
    for (auto& e : h2_) {
      if (e.conn == h2 && e.inflight > 0 && --e.inflight == 0) e.idle_since = net::DeadlineClock::now();
    }
    for (auto it = draining_.begin(); it != draining_.end(); ++it) {
      if (it->conn == h2 && (it->inflight == 0 || --it->inflight == 0)) {
        // Copied out before the erase, so the connection can be closed after the lock is released.
        drained = it->conn;
        draining_.erase(it);
        break;
      }
    }
  }
  if (drained) drained->Close(lib::runtime::ErrClosed());
}

Awaitable<Result<DoHResponse>> HttpTransport::RoundTrip(Context ctx, DoHRequest req) {
  // Keeps the transport alive until this coroutine ends, even if its owner lets go of it
  // meanwhile.
  auto self = shared_from_this();
  const std::string h1_request = SerializeH1(req);
  // A pooled HTTP/1.1 connection the server has closed meanwhile fails
  // before it gives a byte: such a request never reached the server and
  // goes out again on another connection.
  for (int attempt = 0;; ++attempt) {
    auto acquire = Acquire(ctx);
    auto pick = co_await std::move(acquire);
    if (!pick) co_return Fail(pick.error());
    // Read before Dial's result replaces pick, because that Pick has dial unset and a new
    // connection would look like a reused one.
    const bool reused = !pick->dial;
    if (pick->dial) {
      auto dial = Dial(ctx);
      auto dialed = co_await std::move(dial);
      if (!dialed) co_return Fail(dialed.error());
      pick = std::move(dialed);
    }
    if (pick->h2) {
      auto exchange = ExchangeH2(pick->h2, req, ctx);
      auto resp = co_await std::move(exchange);
      // Done whether the exchange worked or not, so the in-flight count always comes back down.
      DoneWith(pick->h2);
      co_return resp;
    }
    auto conn = pick->h1;
    (void)conn->SetDeadline(DeadlineOf(ctx));
    auto exchange = ExchangeH1(conn, h1_request);
    auto got = co_await std::move(exchange);
    if (!got.response) {
      GiveBack(conn, false);
      // Retries only on a connection from the pool that gave no byte, and while the context is
      // still live. Attempts run from 0 to 4, so there are at most five.
      if (reused && !got.got_bytes && !ctx.Err() && attempt < 4) continue;
      co_return Fail(got.response.error());
    }
    // A response whose body failed is still returned, but its connection is not pooled, as unread
    // bytes may remain on it.
    GiveBack(conn, got.reusable && got.response->body.has_value());
    co_return std::move(got.response);
  }
}

// Leaves connections in use alone: busy HTTP/1.1 ones are not in idle_, and HTTP/2 ones with
// requests in flight are skipped.
void HttpTransport::CloseIdleConnections() {
  std::vector<std::shared_ptr<net::Conn>> h1;
  std::vector<std::shared_ptr<H2Conn>> h2;
  {
    std::lock_guard lock(mu_);
    for (auto& c : idle_) h1.push_back(std::move(c.conn));
    // Must come before clear. Entries whose connection was moved out still count in size.
    conns_ -= idle_.size();
    idle_.clear();
    for (auto it = h2_.begin(); it != h2_.end();) {
      if (it->inflight == 0) {
        h2.push_back(it->conn);
        it = h2_.erase(it);
        --conns_;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : h1) (void)c->Close();
  for (auto& c : h2) c->Shutdown();
  changed_.Set();
}

// Refuses new requests and lets running ones finish. HTTP/2 connections in use move to draining_,
// where DoneWith closes them, and busy HTTP/1.1 ones are closed by GiveBack.
Status HttpTransport::Close() {
  std::vector<std::shared_ptr<net::Conn>> h1;
  std::vector<std::shared_ptr<H2Conn>> idle_h2;
  {
    std::lock_guard lock(mu_);
    // A second call does nothing, which matters because the destructor calls Close again.
    if (closed_) return {};
    closed_ = true;
    for (auto& c : idle_) h1.push_back(std::move(c.conn));
    idle_.clear();
    for (auto& e : h2_) {
      if (e.inflight == 0) {
        idle_h2.push_back(e.conn);
      } else {
        draining_.push_back(e);
      }
    }
    h2_.clear();
  }
  for (auto& c : h1) (void)c->Close();
  for (auto& c : idle_h2) c->Close(lib::runtime::ErrClosed());
  // Wakes the callers waiting in Acquire; their next TryPick finds closed_ set and returns
  // ErrClosed.
  changed_.Set();
  return {};
}

}  // namespace

// Made with make_shared, as shared_from_this in RoundTrip requires.
std::shared_ptr<DoHTransport> NewHttpTransport(HttpTransportOptions opt) {
  return std::make_shared<HttpTransport>(std::move(opt));
}

}  // namespace tarvok::dns
