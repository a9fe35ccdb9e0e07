// The client side of the WebSocket carrier: the upgrade request, the check
// of its answer, and the connection that waits for its first write to dial
// with early data.
#include "transport/vmess/websocket.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/net/context_listener.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "common/websocket/frame.h"
#include "common/websocket/handshake.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/sync.h"
#include "transport/vmess/tls.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ws = common::websocket;
using lib::runtime::ErrClosedPipe;
using lib::runtime::Errorf;
using lib::runtime::ErrUnexpectedEOF;
using lib::runtime::Fail;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Connection: a token list; any token equal to "upgrade" will do.
bool HasUpgradeToken(std::string_view value) {
  // For "keep-alive, Upgrade" the first round takes the 10 characters before the comma and finds
  // no match; 11 are then removed, and " Upgrade" matches once its space is trimmed.
  while (!value.empty()) {
    size_t comma = value.find(',');
    auto token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (IEquals(token, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

namespace detail {

// The answer to an upgrade: 101, Connection naming upgrade, Upgrade
// websocket; and in WebSocket mode the accept value of our key.
Status CheckUpgradeResponse(const ResponseHead& r, const std::string* key) {
  bool connection_ok = false;
  // The field may appear several times, so one matching token in any of its values is enough.
  for (const auto& v : r.header.Values("Connection")) connection_ok |= HasUpgradeToken(v);
  if (r.status != 101 || !connection_ok || !IEquals(r.header.Get("Upgrade"), "websocket")) {
    return Fail(Errorf("unexpected status: {}", r.status_text));
  }
  // A null key means HTTP-upgrade mode, where no key was sent and there is no accept value to
  // compare.
  if (key == nullptr) return {};
  auto accept = r.header.Get("Sec-Websocket-Accept");
  // The accept value is the Base64 text of a 20-byte SHA-1 digest, which is 28 characters with
  // padding. Checking the length first gives a wrong size its own error.
  if (accept.size() != 28) {
    return Fail(Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
  }
  if (accept != ws::SecAccept(*key)) return Fail("unexpected Sec-Websocket-Accept");
  return {};
}

// Every check comes before the first assignment, so a false return leaves cfg as it was.
// "/ws?ed=2048" becomes MaxEarlyData 2048 and Path "/ws"; "/ws?ed=2048&x=1" keeps "/ws?x=1".
bool ApplyEarlyDataQuery(WebsocketConfig& cfg) {
  auto ref = boost::urls::parse_uri_reference(cfg.Path);
  if (!ref) return false;
  boost::urls::url u(*ref);
  auto params = u.params();
  auto it = params.find("ed");
  if (it == params.end() || !(*it).has_value) return false;
  std::string value = (*it).value;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be a number: for "2048k" parsing stops at the "k" and end falls short. A
  // value too large for 64 bits sets ec. "-1" is accepted and later means no early data.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  params.erase("ed");
  // Removes the "?" too when "ed" was the only parameter.
  if (params.empty()) u.remove_query();
  cfg.Path = std::string(u.buffer());
  return true;
}

// One upgrade exchange on conn, with the early data text when given.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamWebsocketConnWith(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<const WebsocketConfig> cfg,
    std::optional<std::string> early);

}  // namespace detail

namespace {

// An answer read with the first read (HTTP-upgrade fast open): reads wait
// for it and fail with its error; writes go out at once.
class FastOpenConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    auto check = Check();
    auto checked = co_await std::move(check);
    if (!checked) co_return Fail(checked.error());
    // Payload that arrived together with the answer goes out before anything new is read. With 5
    // bytes left and room for 3, the first read returns 3 and the next 2; after that reads go to
    // inner_.
    if (off_ < rest_.size()) {
      size_t n = std::min(p.size(), rest_.size() - off_);
      std::copy_n(rest_.begin() + off_, n, p.begin());
      off_ += n;
      co_return n;
    }
    auto read = inner_->Read(p);
    co_return co_await std::move(read);
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }

 private:
  asio::awaitable<Status> Check() {
    if (checked_) co_return result_;
    // Set before the await and left set on failure, so the head is read at most once and later
    // reads return the stored result_.
    checked_ = true;
    auto read = ReadRawHead(inner_, "response");
    auto raw = co_await std::move(read);
    if (!raw) {
      result_ = Fail(raw.error());
      co_return result_;
    }
    auto head = ParseResponseHead(raw->head);
    if (!head) {
      result_ = Fail(head.error());
      co_return result_;
    }
    result_ = detail::CheckUpgradeResponse(*head, nullptr);
    // Bytes read past the head belong to the stream; dropping them would lose the start of the
    // peer's data.
    rest_ = std::move(raw->rest);
    co_return result_;
  }

  bool checked_ = false;  // one reader at a time, so no lock
  Status result_;
  std::vector<std::byte> rest_;
  size_t off_ = 0;
};

// Dialled by its first write, which rides in the upgrade request.
class EarlyDataConn final : public net::Conn, public net::EarlyConn {
 public:
  EarlyDataConn(std::shared_ptr<net::Conn> underlay, std::shared_ptr<const WebsocketConfig> cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context::Background());
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    if (closed_.load()) co_return Fail(ErrClosedPipe());
    auto c = Dialed();
    if (!c) {
      // Wakes when Dial sets the event or when ctx_ is cancelled. A failed dial calls Close, which
      // cancels ctx_, so a waiting reader gets an error instead of hanging.
      auto wait = dialed_.Wait(ctx_);
      auto waited = co_await std::move(wait);
      c = Dialed();
      if (!waited || !c) co_return Fail(ErrUnexpectedEOF());
    }
    // Checked again because Close may have run during the wait.
    if (closed_.load()) co_return Fail(ErrClosedPipe());
    auto read = c->Read(p);
    co_return co_await std::move(read);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed_.load()) co_return Fail(ErrClosedPipe());
    if (auto c = Dialed()) {
      auto write = c->Write(p);
      co_return co_await std::move(write);
    }
    // Dial sends all of p, part in the request and the remainder as a normal write, which is why
    // success reports the full size.
    auto dial = Dial(p);
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return Fail(dialed.error());
    co_return p.size();
  }

  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    // Once dialled, the buffer is handed on as it is. Before that, or after Close, it goes through
    // Write, which dials or reports the closed pipe.
    if (auto c = Dialed(); c && !closed_.load()) {
      auto write = c->WriteBuffer(std::move(buf));
      co_return co_await std::move(write);
    }
    auto write = Write(buf.Bytes());
    auto written = co_await std::move(write);
    // Released only after Write has finished, since the span passed to it points into buf.
    buf.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }

  // Cancelling ctx_ stops a pending dial and wakes waiting readers. The dialled connection runs
  // over the underlay, so the underlay is closed directly only while no dial has completed.
  Status Close() override {
    closed_.store(true);
    cancel_();
    if (auto c = Dialed()) return c->Close();
    return underlay_->Close();
  }

  bool NeedHandshake() const override { return Dialed() == nullptr; }
  net::Address LocalAddr() const override {
    auto c = Dialed();
    return c ? c->LocalAddr() : underlay_->LocalAddr();
  }
  net::Address RemoteAddr() const override {
    auto c = Dialed();
    return c ? c->RemoteAddr() : underlay_->RemoteAddr();
  }
  Status SetDeadline(net::Deadline t) override {
    if (auto st = SetReadDeadline(t); !st) return st;
    return SetWriteDeadline(t);
  }
  // Before the dial there is no connection to set, so the call succeeds without this class storing
  // t.
  Status SetReadDeadline(net::Deadline t) override {
    auto c = Dialed();
    return c ? c->SetReadDeadline(t) : Status{};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    auto c = Dialed();
    return c ? c->SetWriteDeadline(t) : Status{};
  }
  asio::any_io_executor Executor() const override { return underlay_->Executor(); }
  net::Endpoint* Upstream() const override { return underlay_.get(); }

 private:
  // Returns a copy of the pointer, so the caller's connection stays alive across an await and the
  // mutex is never held during one.
  std::shared_ptr<net::Conn> Dialed() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  asio::awaitable<Status> Dial(std::span<const std::byte> p) {
    // With MaxEarlyData 2048, a first write of 3000 bytes puts 2048 into the request and sends the
    // other 952 below. The cast needs a positive limit, which StreamWebsocketConn checks before
    // creating this class. An empty first write still dials.
    size_t n = std::min<size_t>(p.size(), size_t(cfg_->MaxEarlyData));
    std::string early = ws::EncodeEarlyData(
        std::span(reinterpret_cast<const uint8_t*>(p.data()), n));
    auto upgrade = detail::StreamWebsocketConnWith(ctx_, underlay_, cfg_, std::move(early));
    auto c = co_await std::move(upgrade);
    if (!c) {
      (void)Close();
      co_return Fail(Errorf("failed to dial WebSocket: {}", c.error()));
    }
    {
      std::lock_guard lock(mu_);
      conn_ = *c;
    }
    // Must follow the assignment of conn_: a reader woken earlier would find no connection and
    // fail with ErrUnexpectedEOF.
    dialed_.Set();
    if (n < p.size()) {
      auto write = (*c)->Write(p.subspan(n));
      auto written = co_await std::move(write);
      if (!written) co_return Fail(written.error());
    }
    co_return Status{};
  }

  std::shared_ptr<net::Conn> underlay_;
  std::shared_ptr<const WebsocketConfig> cfg_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  // Set only by a successful dial; failure reaches the readers through ctx_ instead.
  lib::runtime::Event dialed_;
  mutable std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;  // set once by the dial
  std::atomic<bool> closed_{false};
};

// The request line's target: the path ("/" in front when missing) and query.
Result<std::string> RequestTarget(const std::string& path) {
  auto ref = boost::urls::parse_uri_reference(path);
  if (!ref) {
    return Fail(Errorf("parse url {} error: {}", path, ref.error().message()));
  }
  // The encoded forms keep percent escapes as configured, so "/a%20b" is sent unchanged and no raw
  // space can split the request line.
  std::string target(ref->encoded_path());
  // "ws?x=1" becomes "/ws?x=1", and an empty path becomes "/".
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (ref->has_query()) {
    target += '?';
    target += std::string_view(ref->encoded_query());
  }
  return target;
}

}  // namespace

namespace detail {

asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamWebsocketConnWith(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<const WebsocketConfig> cfg,
    std::optional<std::string> early) {
  // The path and headers are checked before TLS starts, so a configuration error leaves conn
  // untouched.
  auto target = RequestTarget(cfg->Path);
  if (!target) co_return Fail(target.error());
  if (auto st = ValidateHeader(cfg->Headers); !st) co_return Fail(st.error());

  if (cfg->TLS) {
    std::shared_ptr<const component::ca::Config> tls_cfg = cfg->TLSConfig;
    if (!tls_cfg) {
      auto fresh = std::make_shared<component::ca::Config>();
      fresh->next_protos = {"http/1.1"};
      tls_cfg = fresh;
    }
    // The configuration may be shared with other dials, so the name goes into a copy and the
    // original is not changed.
    if (tls_cfg->server_name.empty() && !tls_cfg->insecure_skip_verify) {
      auto named = std::make_shared<component::ca::Config>(*tls_cfg);
      named->server_name = cfg->Host;
      tls_cfg = named;
    }
    // By position, nullptr means no REALITY, true cuts a fingerprinted hello's ALPN to "http/1.1",
    // and the last nullptr means no context cache.
    HandshakeOptions options{cfg->ClientFingerprint, cfg->ECHConfig, nullptr, true, nullptr};
    auto handshake = ClientHandshake(ctx, conn, tls_cfg, std::move(options));
    auto shook = co_await std::move(handshake);
    if (!shook) co_return Fail(shook.error());
    // From here on the request and its answer travel inside TLS.
    conn = shook->conn;
  }

  std::string host = cfg->Host;
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, values] : cfg->Headers) {
    // Spellings such as "host" and "Host" fall under one canonical name with their values joined,
    // so the lookups and replacements below find them all.
    auto& into = headers[CanonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  // Taken out of the map because Host is written separately below; left in, it would be sent
  // twice. Only its first value counts.
  if (auto it = headers.find("Host"); it != headers.end()) {
    if (!it->second.empty()) host = it->second.front();
    headers.erase(it);
  }
  // Assigned after the configured headers were copied, so these values replace any configured
  // ones.
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  // Stays empty in HTTP-upgrade mode, which later tells CheckUpgradeResponse to skip the accept
  // value.
  std::optional<std::string> key;
  if (!cfg->V2rayHttpUpgrade) {
    std::array<uint8_t, 16> random{};
    if (auto st = lib::crypto::RandomBytes(random); !st) {
      co_return Fail(Errorf("rand read error: {}", st.error()));
    }
    key = ws::SecKey(random);
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {*key};
  }
  if (early) {
    if (!cfg->EarlyDataHeaderName.empty()) {
      headers[CanonicalHeaderKey(cfg->EarlyDataHeaderName)] = {*early};
    } else {
      // The text goes at the end of the path but before a query: "/ws?x=1" with early text "abc"
      // becomes "/wsabc?x=1".
      size_t q = target->find('?');
      target->insert(q == std::string::npos ? target->size() : q, *early);
    }
  }
  std::string user_agent(kDefaultUserAgent);
  // No entry keeps the default, while an entry with an empty value leaves the field out of the
  // request altogether.
  if (auto it = headers.find("User-Agent"); it != headers.end()) {
    user_agent = it->second.empty() ? "" : it->second.front();
    headers.erase(it);
  }

  net::StopContextWatch stop;
  // Set up after TLS so that the watch covers the connection now in use. Each exit below has to
  // stop it, or a later cancellation of ctx could still act on a connection already handed over.
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  // Passes the error to stop by pointer, so that the watch can replace it before it is returned.
  auto finish = [&](Error err) -> Error {
    if (stop) stop(&err);
    return err;
  };

  std::string req = fmt::format("GET {} HTTP/1.1\r\n", *target);
  AppendField(req, "Host", host);
  if (!user_agent.empty()) AppendField(req, "User-Agent", user_agent);
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) AppendField(req, name, v);
  }
  req += "\r\n";
  auto write = conn->Write(std::as_bytes(std::span(req)));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(finish(written.error()));

  if (cfg->V2rayHttpUpgrade && cfg->V2rayHttpUpgradeFastOpen) {
    // The answer is still outstanding, but ctx covers only the part up to here; the first read
    // checks the answer without it.
    if (stop) stop(nullptr);
    co_return std::make_shared<FastOpenConn>(conn);
  }
  auto read = ReadResponseHead(conn);
  auto answer = co_await std::move(read);
  if (!answer) co_return Fail(finish(answer.error()));
  if (auto st = CheckUpgradeResponse(answer->head, key ? &*key : nullptr); !st) {
    co_return Fail(finish(st.error()));
  }
  // A cancellation can coincide with a good answer. Stopping the watch reveals it through err, and
  // the dial then fails although the upgrade was accepted.
  if (stop) {
    Error err;
    stop(&err);
    if (err) co_return Fail(err);
  }
  // Both modes continue on answer->conn, the connection handed back with the response head.
  // HTTP-upgrade mode returns it without WebSocket framing.
  if (cfg->V2rayHttpUpgrade) co_return std::move(answer->conn);
  co_return net::NewDeadlineConn(NewWebsocketConn(std::move(answer->conn), true));
}

}  // namespace detail

asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamWebsocketConn(
    Context ctx, std::shared_ptr<net::Conn> conn, WebsocketConfig cfg) {
  // The result is not needed: without a usable "ed" the configured MaxEarlyData still applies.
  // This must come before cfg becomes shared and const.
  detail::ApplyEarlyDataQuery(cfg);
  auto shared = std::make_shared<const WebsocketConfig>(std::move(cfg));
  if (shared->MaxEarlyData > 0) {
    // Checked now, so a bad configuration fails the dial rather than the
    // first write.
    if (auto st = ValidateHeader(shared->Headers); !st) co_return Fail(st.error());
    co_return net::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), shared));
  }
  // The empty braces mean no early data at all, so neither a header nor the path is changed for
  // it.
  auto upgrade = detail::StreamWebsocketConnWith(std::move(ctx), std::move(conn), shared, {});
  co_return co_await std::move(upgrade);
}

}  // namespace tarvok::transport::vmess
