#include "transport/restls/restls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "common/net/wrapper.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/record_reader.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::transport::restls {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using Dir = ltls::RestlsDirection;
using Records = component::tls::RecordReader;

constexpr size_t kHeader = 5;
constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kAlert = 0x15;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
constexpr size_t kMaxData = 16384;
// Records that fail AUTH before the first good one: the site's own late
// records (session tickets) the server relayed and counted.
constexpr int kMaxSkipped = 8;
constexpr std::array<uint8_t, 7> kCloseAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};

std::span<const std::byte> AsStd(std::span<const uint8_t> b) { return std::as_bytes(b); }

// What the TLS client reads and writes during the handshake: the server
// random, the mask undone on the server's first encrypted record, and the
// client's Finished record kept for the first data record.
class HandshakeConn final : public net::ConnWrapper {
 public:
  HandshakeConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<Records> records,
                ltls::RestlsKey key)
      : ConnWrapper(std::move(inner)), records_(std::move(records)), key_(key) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    while (off_ >= out_.size()) {
      auto next = records_->Next();
      auto rec = co_await std::move(next);
      if (!rec) co_return Fail(rec.error());
      Look(*rec);
      out_ = std::move(*rec);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), out_.size() - off_);
    std::memcpy(buf.data(), out_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override { return Conn::ReadBuffer(buf); }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    sent_.insert(sent_.end(), p, p + buf.size());
    while (sent_.size() >= kHeader) {
      const size_t len = (size_t(sent_[3]) << 8) | sent_[4];
      if (sent_.size() < kHeader + len) break;
      if (sent_[0] == kChangeCipherSpec) client_ccs_ = true;
      if (sent_[0] == kApplicationData && client_ccs_ && !finished_) {
        finished_ = ltls::Bytes(sent_.begin(), sent_.begin() + long(kHeader + len));
      }
      sent_.erase(sent_.begin(), sent_.begin() + long(kHeader + len));
    }
    return inner_->Write(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

  const std::optional<ltls::Random>& ServerRandom() const { return sr_; }
  // TLS 1.2 AES-GCM: the client's data records carry an explicit nonce;
  // the server's do when the site's Finished had a zero one.
  bool Gcm() const { return gcm_; }
  bool ServerNonce() const { return server_nonce_; }
  const std::optional<ltls::Bytes>& Finished() const { return finished_; }

 private:
  void Look(ltls::Bytes& rec) {
    // ServerHello: type 2, length 3, version 2, then the random.
    if (!sr_ && rec[0] == kHandshake && rec.size() >= kHeader + 38 && rec[kHeader] == 0x02) {
      ltls::Random sr{};
      std::copy_n(rec.begin() + kHeader + 6, sr.size(), sr.begin());
      sr_ = sr;
      // Then the session ID and the cipher suite.
      const size_t sid = kHeader + 38;
      if (sid < rec.size() && sid + 1 + rec[sid] + 2 <= rec.size()) {
        const size_t at = sid + 1 + rec[sid];
        const uint16_t suite = uint16_t(rec[at] << 8 | rec[at + 1]);
        gcm_ = suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c;
      }
      return;
    }
    if (rec[0] == kChangeCipherSpec) server_ccs_ = true;
    // The server's first encrypted handshake record: TLS 1.3's
    // EncryptedExtensions (application data on the wire) or TLS 1.2's
    // Finished. The mask skips a GCM explicit nonce that is all zero.
    if (sr_ && server_ccs_ && !unmasked_ && (rec[0] == kApplicationData || rec[0] == kHandshake)) {
      unmasked_ = true;
      size_t start = kHeader;
      if (rec[0] == kHandshake && gcm_ && rec.size() >= kHeader + 8 &&
          std::all_of(rec.begin() + kHeader, rec.begin() + kHeader + 8, [](uint8_t b) { return b == 0; })) {
        start += 8;
        server_nonce_ = true;
      }
      auto mask = ltls::RestlsServerMask(key_, *sr_);
      for (size_t i = 0; i < mask.size() && start + i < rec.size(); ++i) rec[start + i] ^= mask[i];
    }
  }

  std::shared_ptr<Records> records_;
  ltls::RestlsKey key_;
  ltls::Bytes out_;
  size_t off_ = 0;
  ltls::Bytes sent_;
  std::optional<ltls::Random> sr_;
  std::optional<ltls::Bytes> finished_;
  bool server_ccs_ = false, client_ccs_ = false, unmasked_ = false;
  bool gcm_ = false, server_nonce_ = false;
};

// The state a connection shares with its record pump.
struct State {
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<Records> records;
  std::shared_ptr<const Config> config;
  ltls::Random sr{};
  ltls::Bytes finished;
  bool client_nonce = false, server_nonce = false;

  lib::runtime::AsyncMutex write_mu;
  uint64_t sent = 0;                 // under write_mu
  std::atomic<uint64_t> received{0};  // good records of the server
  lib::runtime::Event arrived;       // set after received grows
  lib::runtime::Channel<Result<ltls::Bytes>> data{8};
};

ltls::Bytes Padding(size_t n) {
  ltls::Bytes p(n);
  if (n) (void)lib::crypto::RandomBytes(p);
  return p;
}

// The body length the script asks of the next record; nothing past it.
std::optional<size_t> Target(const State& s, const ltls::RestlsLine** line) {
  if (s.sent >= s.config->script.size()) return std::nullopt;
  *line = &s.config->script[s.sent];
  uint32_t r = 0;
  if ((*line)->spread) {
    (void)lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
    r %= (*line)->spread;
  }
  return size_t((*line)->length) + r;
}

// One record of data (a prefix of it) under write_mu; returns how much of
// data it took. Waits first while an earlier record's question is open.
asio::awaitable<Result<size_t>> SendOne(std::shared_ptr<State> s, std::span<const uint8_t> data,
                                        bool padding_only) {
  const ltls::RestlsLine* line = nullptr;
  auto target = Target(*s, &line);
  size_t take = std::min(data.size(), target ? *target : kMaxData);
  if (padding_only) take = 0;
  const size_t pad = target && *target > take ? *target - take : 0;
  const uint8_t response = line ? line->response : 0;
  const uint64_t asked_at = s->received.load();
  auto rec = ltls::RestlsSeal(s->config->key, s->sr, Dir::kClientToServer, s->sent, data.first(take),
                              Padding(pad), response, s->sent == 0 ? ltls::ByteView(s->finished) : ltls::ByteView(),
                              s->client_nonce ? std::optional<uint64_t>(s->sent + 1) : std::nullopt);
  ++s->sent;
  auto writing = s->conn->Write(AsStd(rec));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return Fail(wrote.error());
  if (response && !padding_only) {
    // Hold what follows until the server has said something.
    while (s->received.load() <= asked_at) {
      s->arrived.Reset();
      if (s->received.load() > asked_at) break;
      auto waiting = s->arrived.Wait();
      if (auto st = co_await std::move(waiting); !st) co_return Fail(st.error());
    }
  }
  co_return take;
}

// Reads the server's records for the connection's life: data to the
// channel, questions answered, the hold released.
asio::awaitable<void> Pump(std::shared_ptr<State> s) {
  uint64_t n = 0;
  int skipped = 0;
  bool ours = false;
  for (;;) {
    auto next = s->records->Next();
    auto rec = co_await std::move(next);
    if (!rec) {
      auto sending = s->data.Send(Fail(rec.error()));
      (void)co_await std::move(sending);
      break;
    }
    if ((*rec)[0] == kAlert) {
      auto sending = s->data.Send(Fail(lib::runtime::ErrEOF()));
      (void)co_await std::move(sending);
      break;
    }
    auto opened = ltls::RestlsOpen(s->config->key, s->sr, Dir::kServerToClient, n, *rec, {}, s->server_nonce);
    ++n;
    if (!opened) {
      if (!ours && (*rec)[0] == kApplicationData && ++skipped <= kMaxSkipped) continue;
      auto sending = s->data.Send(Fail("restls: bad record"));
      (void)co_await std::move(sending);
      (void)s->conn->Close();
      break;
    }
    ours = true;
    s->received.fetch_add(1);
    s->arrived.Set();
    for (uint8_t i = 0; i < opened->response; ++i) {
      auto locking = s->write_mu.Lock();
      auto guard = co_await std::move(locking);
      if (!guard) break;
      auto answering = SendOne(s, {}, true);
      (void)co_await std::move(answering);
    }
    if (opened->data.empty()) continue;
    auto sending = s->data.Send(std::move(opened->data));
    if (auto st = co_await std::move(sending); !st) break;
  }
  s->data.Close();
}

class RestlsConn final : public Restls {
 public:
  explicit RestlsConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~RestlsConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    while (off_ >= pending_.size()) {
      if (error_) co_return Fail(*error_);
      auto receiving = s_->data.Receive();
      auto got = co_await std::move(receiving);
      if (!got) co_return Fail(lib::runtime::ErrEOF());  // the pump ended
      if (!*got) {
        error_ = got->error();
        continue;
      }
      pending_ = std::move(**got);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    auto locking = s_->write_mu.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    while (!data.empty()) {
      auto sending = SendOne(s_, data, false);
      auto took = co_await std::move(sending);
      if (!took) co_return Fail(took.error());
      data = data.subspan(*took);
    }
    co_return buf.size();
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override { return Conn::ReadBuffer(buf); }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

  Status CloseWrite() override {
    // A write of its own: the alert goes after what is queued and the
    // send side closes behind it.
    lib::runtime::Spawn(s_->conn->Executor(), Goodbye(s_));
    return {};
  }
  Status Close() override {
    s_->data.Close();  // a pump blocked on a full channel ends too
    return s_->conn->Close();
  }
  net::Address LocalAddr() const override { return s_->conn->LocalAddr(); }
  net::Address RemoteAddr() const override { return s_->conn->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return s_->conn->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return s_->conn->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return s_->conn->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return s_->conn->Executor(); }
  net::Endpoint* Upstream() const override { return s_->conn.get(); }
  const std::shared_ptr<net::Conn>& NetConn() const override { return s_->conn; }

 private:
  static asio::awaitable<void> Goodbye(std::shared_ptr<State> s) {
    auto locking = s->write_mu.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return;
    auto writing = s->conn->Write(AsStd(kCloseAlert));
    (void)co_await std::move(writing);
    if (auto* wc = net::FindCapability<net::WriteCloser>(s->conn.get())) (void)wc->CloseWrite();
  }

  std::shared_ptr<State> s_;
  ltls::Bytes pending_;
  size_t off_ = 0;
  std::optional<lib::runtime::Error> error_;
};

}  // namespace

const ConfigBuilder NewRestlsConfig = [](std::string_view server_name, std::string_view password,
                                         std::string_view version_hint, std::string_view script,
                                         std::string_view fingerprint) {
  return ltls::NewRestlsConfig(server_name, password, version_hint, script, fingerprint);
};

asio::awaitable<Result<std::shared_ptr<Restls>>> NewRestls(Context ctx, std::shared_ptr<net::Conn> conn,
                                                           std::shared_ptr<const Config> config) {
  if (!config) co_return Fail("restls: no configuration");
  auto base = std::make_shared<component::ca::Config>();
  base->server_name = config->server_name;
  // The hello lists TLS 1.3 either way; the hint says which the site speaks.
  base->min_version = config->tls12 ? 0x0303 : 0x0304;
  component::ca::Option ca;
  ca.TLSConfig = base;
  auto completed = component::ca::GetTLSConfig(std::move(ca));
  if (!completed) co_return Fail(completed.error());
  auto converted = component::tls::UConfig(**completed);
  if (!converted) co_return Fail(converted.error());
  // Without a cache the hello keeps the browser's empty ticket extension
  // and resumes nothing.
  if (config->tls12) (*converted)->client_session_cache = config->session_cache;
  // TLS 1.2: one ECDHE key per curve made now, their points committed to
  // in the session ID before the server has picked one.
  ltls::RestlsPoints points;
  if (config->tls12) {
    for (auto [group, point] : {std::pair{ltls::kGroupX25519, &points.x25519},
                                std::pair{ltls::kGroupSecp256r1, &points.p256},
                                std::pair{ltls::kGroupSecp384r1, &points.p384}}) {
      ltls::KeyShareKey key;
      auto share = ltls::MakeKeyShare(group, &key);
      if (!share) co_return Fail(share.error());
      *point = std::move(share->key_exchange);
      (*converted)->tls12_ecdhe_keys.push_back(std::move(key));
    }
  }
  std::shared_ptr<const ltls::Config> ucfg = std::move(*converted);

  auto records = std::make_shared<Records>(conn);
  auto watch = std::make_shared<HandshakeConn>(conn, records, config->key);
  auto uc = component::tls::UClient(watch, ucfg, config->hello);
  if (!uc) co_return Fail(uc.error());
  if (auto st = (*uc)->BuildHandshakeState(); !st) co_return Fail(st.error());
  auto stamped = config->tls12 ? ltls::StampRestlsSessionID12(config->key, (*uc)->Hello()->raw, points)
                                : ltls::StampRestlsSessionID(config->key, (*uc)->Hello()->raw);
  if (!stamped) co_return Fail(stamped.error());
  auto handshake = (*uc)->Handshake(ctx);
  if (auto st = co_await std::move(handshake); !st) co_return Fail(st.error());
  if (auto err = ctx.Err()) co_return Fail(err);
  // A full TLS 1.2 handshake binds no Finished to the first data record.
  const bool tls12 = (*uc)->EngineState().version == 0x0303;
  if (tls12 != config->tls12 || (!tls12 && (*uc)->EngineState().version != 0x0304) ||
      !watch->ServerRandom() || (!tls12 && !watch->Finished())) {
    co_return Fail(config->tls12 ? "restls: the handshake server did not speak TLS 1.2"
                                 : "restls: the handshake server did not speak TLS 1.3");
  }
  auto s = std::make_shared<State>();
  s->conn = conn;
  s->records = records;
  s->config = config;
  s->sr = *watch->ServerRandom();
  if (!tls12) s->finished = *watch->Finished();
  s->client_nonce = tls12 && watch->Gcm();
  s->server_nonce = tls12 && watch->ServerNonce();
  lib::runtime::Spawn(conn->Executor(), Pump(s));
  co_return std::shared_ptr<Restls>(std::make_shared<RestlsConn>(s));
}

}  // namespace tarvok::transport::restls
