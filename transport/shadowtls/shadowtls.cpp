/*
 * Performs a TLS handshake with the disguise site through the server, then gives the caller a
 * stream over the same connection. HandshakeConn sits under the TLS client and watches the
 * server's records; what it gathers, the server bytes for version 2 or the keys for version 3,
 * sets up the DataConn that follows. Both read through one RecordReader, so bytes it has already
 * taken from the socket are not lost between the phases. Version 1 has no framing of its own and
 * returns the plain connection.
 */
#include "transport/shadowtls/shadowtls.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/record_reader.h"
#include "lib/tls/shadowtls.h"

namespace tarvok::transport::shadowtls {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ctls = component::tls;
namespace ltls = lib::tls;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using ctls::RecordReader;

// Record type, two version bytes and a two-byte length.
constexpr size_t kHeader = 5;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;

std::span<const std::byte> AsStd(std::span<const uint8_t> b) { return std::as_bytes(b); }

// Hands records one by one to the TLS client above, so it reads nothing
// past its handshake, and looks at each on the way: version 2 keeps every
// server byte for the challenge, version 3 restores and checks the
// server's rewritten ApplicationData records.
class HandshakeConn final : public net::ConnWrapper {
 public:
  HandshakeConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<RecordReader> reader,
                int version, std::string password)
      : ConnWrapper(std::move(inner)),
        reader_(std::move(reader)),
        version_(version),
        password_(std::move(password)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    // Fetches a new record only when the last one is used up, so a call never returns bytes of two
    // records. A large record is handed out over several calls.
    while (off_ >= out_.size()) {
      out_.clear();
      off_ = 0;
      auto next = reader_->Next();
      auto rec = co_await std::move(next);
      if (!rec) co_return Fail(rec.error());
      Look(std::move(*rec));
    }
    const size_t n = std::min(buf.size(), out_.size() - off_);
    std::memcpy(buf.data(), out_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }

  const ltls::Bytes& ServerBytes() const { return server_bytes_; }
  // Not const, so that NewShadowTLS can move the keys out once the handshake is over.
  std::optional<ltls::ShadowTLSKeys>& Keys() { return keys_; }
  // Version 3: every ApplicationData record carried our tag, and there was one.
  bool Genuine() const { return verified_ && !hijacked_; }

 private:
  void Look(ltls::Bytes rec) {
    // Whole records are kept, headers included and in order of arrival, because the version 2 tag
    // is computed over exactly these bytes.
    if (version_ == 2) server_bytes_.insert(server_bytes_.end(), rec.begin(), rec.end());
    if (version_ == 3) {
      // ServerHello: type 2, length 3, version 2, then the random.
      if (!keys_ && rec[0] == kHandshake && rec.size() >= kHeader + 38 && rec[kHeader] == 0x02) {
        ltls::Random sr{};
        std::copy_n(rec.begin() + kHeader + 6, sr.size(), sr.begin());
        keys_.emplace(password_, sr);
      } else if (keys_ && rec[0] == kApplicationData) {
        auto restored = ltls::ShadowTLSUnwrapHandshake(*keys_, ltls::ByteView(rec).subspan(kHeader));
        if (restored) {
          verified_ = true;
          const size_t len = restored->size();
          // Type and version stay as they came, but the length must match the restored payload or
          // the TLS client would misread the record: 300 bytes give 0x01 0x2c.
          ltls::Bytes out{rec[0], rec[1], rec[2], uint8_t(len >> 8), uint8_t(len)};
          out.insert(out.end(), restored->begin(), restored->end());
          rec = std::move(out);
        } else {
          // The record still goes up unchanged and the handshake takes its course. The mark is
          // never cleared, so a single such record makes Genuine() false.
          hijacked_ = true;
        }
      }
    }
    out_ = std::move(rec);
  }

  std::shared_ptr<RecordReader> reader_;
  int version_;
  std::string password_;
  ltls::Bytes out_;
  size_t off_ = 0;
  ltls::Bytes server_bytes_;
  std::optional<ltls::ShadowTLSKeys> keys_;
  // Set only where keys_ exists, so a true Genuine() also guarantees that there are keys to move
  // out.
  bool verified_ = false;
  bool hijacked_ = false;
};

// The data phase: ApplicationData records with the version's framing.
class DataConn final : public net::ConnWrapper, public net::WriteCloser {
 public:
  // Version 2: prefix is the 8-byte tag of the first record. Version 3:
  // keys carries the running macs.
  DataConn(std::shared_ptr<RecordReader> reader, int version, ltls::Bytes prefix,
           std::optional<ltls::ShadowTLSKeys> keys)
      : ConnWrapper(reader->Conn()),
        reader_(std::move(reader)),
        version_(version),
        prefix_(std::move(prefix)),
        keys_(std::move(keys)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    // Goes on until there is payload, so a record that carries none is passed over and does not
    // end the read with 0 bytes.
    while (off_ >= pending_.size()) {
      pending_.clear();
      off_ = 0;
      auto next = reader_->Next();
      auto rec = co_await std::move(next);
      if (!rec) co_return Fail(rec.error());
      if ((*rec)[0] != kApplicationData) {
        auto rejecting = Reject();
        co_return co_await std::move(rejecting);
      }
      auto payload = ltls::ByteView(*rec).subspan(kHeader);
      // Version 2 has no tag on the server's records, so the payload is the data as it stands.
      if (version_ == 2) {
        pending_.assign(payload.begin(), payload.end());
        continue;
      }
      if (auto data = ltls::ShadowTLSOpenFrame(keys_->server_data, payload)) {
        // Ends the time in which records relayed from the site are tolerated. Those are checked
        // and dropped, never given to the caller; after the first frame of ours they lead to
        // Reject.
        ours_seen_ = true;
        pending_ = std::move(*data);
        continue;
      }
      // A record the server relayed from the disguise site before it
      // switched (a session ticket, say) may still come first.
      if (!ours_seen_ && ltls::ShadowTLSUnwrapHandshake(*keys_, payload)) continue;
      auto rejecting = Reject();
      co_return co_await std::move(rejecting);
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  // Cuts the data into records, gathers them in one buffer and sends that with a single write.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    ltls::Bytes out;
    // The second condition lets an empty first write in version 2 still send the tag, as a record
    // of its own.
    while (!data.empty() || !prefix_.empty()) {
      // The tag counts towards the record limit, so the first version 2 record carries 8 bytes
      // less data than the later ones.
      auto piece = data.first(std::min(data.size(), ltls::kShadowTLSMaxPayload - prefix_.size()));
      data = data.subspan(piece.size());
      if (version_ == 3) {
        // The mac in client_data runs on from frame to frame, so frames must go out in the order
        // in which they are sealed.
        auto frame = ltls::ShadowTLSSealFrame(keys_->client_data, piece);
        out.insert(out.end(), frame.begin(), frame.end());
        continue;
      }
      const size_t len = prefix_.size() + piece.size();
      // Type, the version bytes 3.3 that TLS 1.2 uses, and the big-endian length of tag and data
      // together.
      out.insert(out.end(), {kApplicationData, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)});
      out.insert(out.end(), prefix_.begin(), prefix_.end());
      out.insert(out.end(), piece.begin(), piece.end());
      // The tag goes out once only. Clearing it also restores the full record size and lets the
      // loop end when the data is used up.
      prefix_.clear();
    }
    // Nothing to frame, so no empty record is sent.
    if (out.empty()) co_return size_t(0);
    auto writing = inner_->Write(AsStd(out));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return buf.size();
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

  // Ends our sending direction and leaves reading possible where the inner connection supports it;
  // otherwise everything is closed.
  Status CloseWrite() override {
    if (auto* wc = net::FindCapability<net::WriteCloser>(inner_.get())) return wc->CloseWrite();
    return inner_->Close();
  }

 private:
  // A frame that is not ours: the alert, then the connection is closed.
  asio::awaitable<Result<size_t>> Reject() {
    // The result is ignored because the connection is closed next in any case.
    auto writing = inner_->Write(AsStd(ltls::kShadowTLSBadMacAlert));
    (void)co_await std::move(writing);
    (void)inner_->Close();
    co_return Fail("shadowtls: bad record mac");
  }

  std::shared_ptr<RecordReader> reader_;
  int version_;
  ltls::Bytes prefix_;
  std::optional<ltls::ShadowTLSKeys> keys_;
  ltls::Bytes pending_;
  size_t off_ = 0;
  bool ours_seen_ = false;
};

// ucfg and o are references, so the caller must keep both alive until this coroutine ends;
// NewShadowTLS does so by awaiting it from the frame that owns them.
asio::awaitable<Status> Shake(Context ctx, std::shared_ptr<net::Conn> over,
                              const std::shared_ptr<const ltls::Config>& ucfg,
                              const ShadowTLSOption& o) {
  Result<std::shared_ptr<ctls::UConn>> uc;
  ctls::HelloID hello;
  bool found = false;
  // Version 1 never looks up a fingerprint, so found stays false and the plain client is used, as
  // it is for a name that is not known.
  if (o.Version != 1) std::tie(hello, found) = ctls::GetFingerprint(o.ClientFingerprint);
  if (found) {
    // Only the automatic Chrome choice is replaced, and only for version 2; a fingerprint that
    // names something else is used as it is.
    if (o.Version == 2 && hello == ctls::HelloChromeAuto()) hello = ctls::HelloChrome120();
    uc = ctls::UClient(over, ucfg, hello);
  } else {
    uc = ctls::Client(over, ucfg);
  }
  if (!uc) co_return Fail(uc.error());
  // Applies only when http/1.1 is the sole protocol: the list h2, http/1.1 does not match and
  // keeps the hello of the fingerprint.
  if (found && o.ALPN == std::vector<std::string>{"http/1.1"}) {
    if (auto st = ctls::BuildWebsocketHandshakeState(**uc); !st) co_return Fail(st.error());
  }
  if (o.Version == 3) {
    // The order matters: the stamp is put into the serialized hello, so that must be built first,
    // and it must be in place before Handshake sends it. A step that rebuilt the hello in between
    // would lose it.
    if (auto st = (*uc)->BuildHandshakeState(); !st) co_return Fail(st.error());
    if (auto st = ltls::StampShadowTLSSessionID(o.Password, (*uc)->Hello()->raw); !st) {
      co_return Fail(st.error());
    }
  }
  auto handshake = (*uc)->Handshake(ctx);
  co_return co_await std::move(handshake);
}

}  // namespace

const Error& ErrTrafficHijacked() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed.
  static const Error& kErr = *new Error(Error::Sentinel("traffic hijacked"));
  return kErr;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> NewShadowTLS(
    Context ctx, std::shared_ptr<net::Conn> conn, ShadowTLSOption option) {
  auto base = std::make_shared<component::ca::Config>();
  base->next_protos = option.ALPN;
  // 0x0303 is TLS 1.2. Version 1 also gets it as the maximum below, which leaves TLS 1.2 as the
  // only choice.
  base->min_version = 0x0303;
  base->insecure_skip_verify = option.SkipCertVerify;
  base->server_name = option.Host;
  component::ca::Option ca;
  ca.TLSConfig = base;
  ca.Fingerprint = option.Fingerprint;
  ca.Certificate = option.Certificate;
  ca.PrivateKey = option.PrivateKey;
  auto completed = component::ca::GetTLSConfig(std::move(ca));
  if (!completed) co_return Fail(completed.error());
  if (option.Version == 1) (*completed)->max_version = 0x0303;
  if (option.Version < 1 || option.Version > 3) {
    co_return Fail(fmt::format("unknown protocol version: {}", option.Version));
  }
  auto converted = ctls::UConfig(**completed);
  if (!converted) co_return Fail(converted.error());
  std::shared_ptr<const ltls::Config> ucfg = std::move(*converted);

  auto reader = std::make_shared<RecordReader>(conn);
  auto watch = std::make_shared<HandshakeConn>(conn, reader, option.Version, option.Password);
  auto shake = Shake(ctx, watch, ucfg, option);
  // A failed handshake returns its own error. The check for hijacked traffic comes later and so
  // applies only to handshakes that succeeded.
  if (auto st = co_await std::move(shake); !st) co_return Fail(st.error());
  if (auto err = ctx.Err()) co_return Fail(err);
  if (option.Version == 1) {
    // The reader may have taken bytes from the socket beyond the last handshake record. They are
    // the start of the data, so they are put in front of the connection; with none left, conn is
    // returned as it is.
    auto left = reader->TakeLeftover();
    if (left.empty()) co_return conn;
    co_return net::NewCachedConn(conn, std::move(left));
  }
  if (option.Version == 2) {
    // Computed after the handshake, when the server bytes are complete. DataConn holds the tag
    // back until the first Write.
    auto tag = ltls::ShadowTLSV2Tag(option.Password, watch->ServerBytes());
    co_return std::make_shared<DataConn>(reader, 2, ltls::Bytes(tag.begin(), tag.end()),
                                         std::nullopt);
  }
  if (!watch->Genuine()) co_return Fail(ErrTrafficHijacked());
  // Moves the keys out of watch, which is not used again. The prefix is empty because version 3
  // tags each frame.
  co_return std::make_shared<DataConn>(reader, 3, ltls::Bytes{}, std::move(watch->Keys()));
}

}  // namespace tarvok::transport::shadowtls
