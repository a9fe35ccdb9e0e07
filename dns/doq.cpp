#include "dns/doq.h"

#include <algorithm>
#include <array>

#include "common/net/hostport.h"
#include "common/pool/pool.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "lib/quic/errors.h"
#include "log/log.h"

namespace tarvok::dns {

namespace net = common::net;
namespace quic = common::quic;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

// A reply is at most 65,535 bytes (the length prefix says no more).
constexpr size_t kReplyBufferSize = 65535;
// While the peer's stream limit is reached (its credit lags behind the
// streams we closed), opening a stream is tried again after a pause that
// doubles up to the last.
constexpr auto kStreamCreditPollFirst = std::chrono::milliseconds(1);
constexpr auto kStreamCreditPollLast = std::chrono::milliseconds(32);
// The most queries at once on one client.
constexpr uint64_t kMaxConcurrentQueries = 1024;
// How long a complete reply waits for the stream's end, which tells a reply
// of the prefixed length from one with more bytes after it.
constexpr auto kEndOfStreamGrace = std::chrono::seconds(1);

// A pooled receive buffer, given back on every path.
struct PooledBuffer {
  common::pool::Bytes bytes = common::pool::Get(kReplyBufferSize);
  ~PooledBuffer() { (void)common::pool::Put(std::move(bytes)); }
};

// Stops a stream's reads and writes when ctx ends: they fail with a
// time-out, which the caller turns into ctx's error.
CancelRegistration StopOnCancel(const Context& ctx, std::shared_ptr<quic::Stream> s) {
  if (auto deadline = ctx.Deadline()) {
    (void)s->SetReadDeadline(*deadline);
    (void)s->SetWriteDeadline(*deadline);
  }
  return ctx.OnCancel([s] {
    const auto now = net::DeadlineClock::now();
    (void)s->SetReadDeadline(now);
    (void)s->SetWriteDeadline(now);
  });
}

Awaitable<Result<std::shared_ptr<quic::Stream>>> OpenStreamWaiting(Context ctx,
                                                                   std::shared_ptr<quic::Connection> c) {
  for (auto pause = kStreamCreditPollFirst;; pause = std::min(pause * 2, kStreamCreditPollLast)) {
    auto open = c->OpenStream(true);
    auto s = co_await std::move(open);
    if (s || !Is(s.error(), lib::quic::ErrStreamLimit())) co_return s;
    auto wait = lib::runtime::Sleep(ctx, pause);
    if (auto st = co_await std::move(wait); !st) co_return Fail(st.error());
  }
}

}  // namespace

DnsOverQuic::DnsOverQuic(const std::string& addr, std::shared_ptr<component::resolver::Resolver> resolver,
                         const std::map<std::string, std::string>& params,
                         std::shared_ptr<constant::ProxyAdapter> proxy_adapter, const std::string& proxy_name)
    : addr_(addr) {
  dialer_ = DNSDialerFactoryFunc(std::move(resolver), std::move(proxy_adapter), proxy_name);
  auto it = params.find("skip-cert-verify");
  skip_cert_verify_ = it != params.end() && it->second == "true";
}

DnsOverQuic::~DnsOverQuic() { (void)Close(); }

Status DnsOverQuic::Close() {
  ConnPtr c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (c) c->Close(kDoQNoError, "");
  return {};
}

void DnsOverQuic::ResetConnection() {
  ConnPtr c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  CloseConnection(Error(), c);
}

void DnsOverQuic::CloseConnection(const Error& err, const ConnPtr& used) {
  if (!used) return;
  {
    std::lock_guard lock(mu_);
    // A connection another query has put in its place stays.
    if (conn_ == used) conn_.reset();
  }
  used->Close(err ? kDoQInternalError : kDoQNoError, "");
}

Awaitable<Result<Message>> DnsOverQuic::ExchangeContext(Context ctx, Message query) {
  // RFC 9250 4.2.1: the message id is 0 on the wire; the caller gets its
  // own back.
  const uint16_t id = query.Id();
  query.SetId(0);
  bool existed;
  {
    std::lock_guard lock(mu_);
    existed = conn_ != nullptr;
  }
  auto first = ExchangeOnce(ctx, query);
  Sent sent = co_await std::move(first);
  // Only a connection that served before can have gone stale; a new one
  // that fails would fail again.
  for (int retry = 0; existed && retry < 2 && !sent.reply && IsQUICRetryError(sent.reply.error()) && !ctx.Err();
       ++retry) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", sent.reply.error());
    CloseConnection(sent.reply.error(), sent.conn);
    auto again = ExchangeOnce(ctx, query);
    sent = co_await std::move(again);
  }
  // The next query starts on a new connection.
  if (!sent.reply) CloseConnection(sent.reply.error(), sent.conn);
  if (sent.reply) sent.reply->SetId(id);
  co_return std::move(sent.reply);
}

Awaitable<DnsOverQuic::Sent> DnsOverQuic::ExchangeOnce(Context ctx, const Message& query) {
  Sent out;
  auto get = GetConnection(ctx, nullptr);
  auto conn = co_await std::move(get);
  if (!conn) {
    out.reply = Fail(conn.error());
    co_return out;
  }
  out.conn = *conn;
  std::shared_ptr<lib::runtime::Semaphore> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  if (streams) {
    auto acquire = streams->Acquire(1, ctx);
    if (auto st = co_await std::move(acquire); !st) {
      out.reply = Fail(st.error());
      co_return out;
    }
  }
  struct Permit {
    std::shared_ptr<lib::runtime::Semaphore> s;
    ~Permit() {
      if (s) s->Release(1);
    }
  } permit{streams};
  // Pack refuses messages over 65,535 bytes, so the length fits its prefix.
  auto packed = query.Pack();
  if (!packed) {
    out.reply = Fail(Errorf("failed to pack DNS message for DoQ: {}", packed.error()));
    co_return out;
  }
  std::vector<uint8_t> wire;
  wire.reserve(packed->size() + 2);
  wire.push_back(static_cast<uint8_t>(packed->size() >> 8));
  wire.push_back(static_cast<uint8_t>(packed->size()));
  wire.insert(wire.end(), packed->begin(), packed->end());
  auto open = OpenStream(ctx, out.conn);
  auto s = co_await std::move(open);
  if (!s) {
    out.reply = Fail(s.error());
    co_return out;
  }
  auto stop = StopOnCancel(ctx, *s);
  // The query and the end of the request travel in one STREAM frame: a
  // server that reads just the prefixed length then sees its stream done
  // and gives the stream credit back.
  auto write = out.conn->WithEngine([id = (*s)->ID(), &wire](lib::quic::Connection& q) {
    return q.StreamWrite(id, std::span<const uint8_t>(wire), true);
  });
  auto wrote = co_await std::move(write);
  // The stream knows its sending side is closed (the FIN went above).
  (void)(*s)->CloseWrite();
  if (!wrote) {
    (void)(*s)->Close();
    if (auto e = ctx.Err()) {
      out.reply = Fail(e);
    } else {
      out.reply = Fail(Errorf("failed to write to a QUIC stream: {}", wrote.error()));
    }
    co_return out;
  }
  auto read = ReadReply(ctx, **s);
  out.reply = co_await std::move(read);
  (void)(*s)->Close();
  co_return out;
}

Awaitable<Result<Message>> DnsOverQuic::ReadReply(Context ctx, quic::Stream& s) {
  // Short (the stream ends inside the reply) and over-long replies (more
  // bytes after it) are refused, whatever frames they came in.
  auto failed = [&](const Error& e) -> Error {
    if (auto c = ctx.Err()) return c;
    if (Is(e, lib::runtime::ErrUnexpectedEOF())) return Errorf("unpacking response from {}: {}", addr_, e);
    return Errorf("reading response from {}: {}", addr_, e);
  };
  std::array<std::byte, 2> prefix{};
  auto head = net::ReadFull(s, std::span(prefix));
  if (auto st = co_await std::move(head); !st) co_return Fail(failed(st.error()));
  const size_t n = (std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]);
  PooledBuffer buf;
  const std::span<std::byte> body = buf.bytes.span().first(n);
  auto rest = net::ReadRest(s, body);
  if (auto st = co_await std::move(rest); !st) co_return Fail(failed(st.error()));
  // The end of the stream normally travels with the reply's last bytes.
  const auto grace = net::DeadlineClock::now() + kEndOfStreamGrace;
  if (auto d = ctx.Deadline(); !d || *d > grace) (void)s.SetReadDeadline(grace);
  std::array<std::byte, 1> extra{};
  auto more = s.Read(extra);
  if (auto got = co_await std::move(more); got && *got > 0) {
    co_return Fail(Errorf("unpacking response from {}: {}", addr_,
                          Error::New(fmt::format("more bytes follow the {}-byte reply", n))));
  }
  auto reply = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!reply) co_return Fail(Errorf("unpacking response from {}: {}", addr_, reply.error()));
  co_return std::move(*reply);
}

Awaitable<Result<std::shared_ptr<quic::Stream>>> DnsOverQuic::OpenStream(Context ctx, ConnPtr& conn) {
  auto [sctx, cancel] = lib::runtime::WithCancel(ctx);
  auto first = OpenStreamWaiting(sctx, conn);
  auto s = co_await std::move(first);
  if (s) {
    cancel();
    co_return s;
  }
  // The connection is gone or unusable: a new one, and the stream on it.
  auto get = GetConnection(sctx, conn);
  auto fresh = co_await std::move(get);
  if (!fresh) {
    cancel();
    co_return Fail(fresh.error());
  }
  conn = *fresh;
  auto second = OpenStreamWaiting(sctx, conn);
  auto again = co_await std::move(second);
  cancel();
  co_return again;
}

Awaitable<Result<DnsOverQuic::ConnPtr>> DnsOverQuic::GetConnection(Context ctx, ConnPtr failed) {
  // failed: the connection a stream could not be opened on; it is closed
  // and not handed out again.
  if (failed) failed->Close(kDoQNoError, "");
  {
    std::lock_guard lock(mu_);
    if (conn_ && conn_ != failed) co_return conn_;
  }
  auto locking = open_mu_.Lock(ctx);
  auto held = co_await std::move(locking);
  if (!held) co_return Fail(held.error());
  {
    // Queries that found no connection together open one: the first opens
    // it, the others take it here.
    std::lock_guard lock(mu_);
    if (conn_ && conn_ != failed) co_return conn_;
  }
  auto open = OpenConnection(ctx);
  auto made = co_await std::move(open);
  if (!made) co_return Fail(made.error());
  bool sized;
  {
    std::lock_guard lock(mu_);
    sized = streams_ != nullptr;
  }
  if (!sized) {
    auto peek = (*made)->WithEngine(
        [](lib::quic::Connection& q) { return q.PeerParameters().initial_max_streams_bidi; });
    const uint64_t limit = co_await std::move(peek);
    auto sem = std::make_shared<lib::runtime::Semaphore>(
        static_cast<int64_t>(std::clamp<uint64_t>(limit, 1, kMaxConcurrentQueries)));
    std::lock_guard lock(mu_);
    if (!streams_) streams_ = std::move(sem);
  }
  ConnPtr old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, *made);
  }
  if (old && old != failed) old->Close(kDoQNoError, "");
  co_return std::move(*made);
}

Awaitable<Result<DnsOverQuic::ConnPtr>> DnsOverQuic::OpenConnection(Context ctx) {
  auto resolve = ResolveUDP(ctx, *dialer_, addr_);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return Fail(Errorf("failed to open a QUIC connection: {}", resolved.error()));
  // The certificate is checked against the name as configured, not the
  // address it resolved to.
  auto split = net::SplitHostPort(addr_);
  if (!split) co_return Fail(split.error());
  auto cfg = std::make_shared<component::ca::Config>();
  cfg->server_name = split->host;
  cfg->insecure_skip_verify = skip_cert_verify_;
  cfg->next_protos = {"doq"};
  component::ca::Option opt;
  opt.TLSConfig = cfg;
  auto full = component::ca::GetTLSConfig(opt);
  if (!full) co_return Fail(full.error());
  auto converted = component::tls::UConfig(**full);
  if (!converted) co_return Fail(converted.error());
  auto tls = quic_.WithSessionCache(**converted);
  // RFC 9250 4.5: no query goes as 0-RTT data here.
  tls->early_data = false;
  auto qcfg = std::make_shared<lib::quic::Config>(*quic_.Current());
  qcfg->tls = std::move(tls);
  auto dial = DialQUIC(ctx, *dialer_, *resolved, std::move(qcfg), &quic_);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(Errorf("opening quic connection to {}: {}", addr_, conn.error()));
  co_return std::move(*conn);
}

}  // namespace tarvok::dns
