/*
 * Turns a byte stream into sealed records and back. CommonConn::Write cuts the data into records,
 * seals each one and passes it to the connection below; Read takes in a pending IV and padding
 * first, then hands out leftover plaintext or opens one more record. When XorConn sits in between,
 * it finds the headers by following the record lengths itself, so every byte has to pass through
 * it in order. Both directions replace their AEAD after the same record, which keeps the two ends
 * in step. The united key and the sealing state must be set before the first Write.
 */
#include "transport/vless/encryption/record.h"

#include <algorithm>
#include <cstring>

#include "common/pool/pool.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace asio = boost::asio;
using net::ReadFull;
using net::ReadRest;

// Masks (or unmasks) header bytes and counts the bodies between them.
// incoming: the bytes are unmasked before they are collected.
Status WalkHeaders(std::span<uint8_t> buf, lib::crypto::StreamCipher* ctr, size_t& skip,
                   std::vector<uint8_t>& header, bool incoming) {
  // skip and header outlive the call, so a buffer may end anywhere, even inside a header. With
  // skip 3 and 10 bytes, the walk passes 3, masks 5, and if the header says 20, the last 2 bytes
  // lower skip to 18 for the next call.
  size_t i = 0;
  while (i < buf.size()) {
    size_t rest = buf.size() - i;
    if (skip >= rest) {
      skip -= rest;
      return {};
    }
    i += skip;
    skip = 0;
    size_t take = std::min(kHeaderSize - header.size(), buf.size() - i);
    if (take == 0) break;
    if (ctr == nullptr) return Fail("vless encryption: header key stream not set");
    auto part = buf.subspan(i, take);
    // The header is collected in its unmasked form both ways, before masking here and after
    // unmasking below, because the length can only be decoded from that.
    if (!incoming) header.insert(header.end(), part.begin(), part.end());
    if (auto st = ctr->Process(part, part); !st) return st;
    if (incoming) header.insert(header.end(), part.begin(), part.end());
    i += take;
    if (header.size() == kHeaderSize) {
      skip = DecodeHeader(std::span<const uint8_t, kHeaderSize>(header.data(), kHeaderSize)).length;
      header.clear();
    }
  }
  return {};
}

}  // namespace

// The object is allocated once and never destroyed, so the reference stays valid even while static
// objects are torn down at exit.
const Error& ErrNewHandshakeNeeded() {
  static const Error& kErr = *new Error(Error::Sentinel("new handshake needed"));
  return kErr;
}

// ---- XorConn

XorConn::XorConn(std::shared_ptr<net::Conn> inner, lib::crypto::StreamCipher ctr,
                 std::optional<lib::crypto::StreamCipher> peer_ctr, size_t out_skip, size_t in_skip)
    : ConnWrapper(std::move(inner)),
      ctr_(std::move(ctr)),
      peer_ctr_(std::move(peer_ctr)),
      out_skip_(out_skip),
      in_skip_(in_skip) {}

Status XorConn::MaskOutgoing(std::span<uint8_t> buf) {
  return WalkHeaders(buf, &ctr_, out_skip_, out_header_, false);
}

Status XorConn::UnmaskIncoming(std::span<uint8_t> buf) {
  // The peer's cipher may still be unset here. That is an error only once a header byte is
  // reached, so in_skip_ has to cover whatever arrives before SetPeerCTR.
  return WalkHeaders(buf, peer_ctr_ ? &*peer_ctr_ : nullptr, in_skip_, in_header_, true);
}

asio::awaitable<Result<size_t>> XorConn::Read(std::span<std::byte> buf) {
  auto reading = inner_->Read(buf);
  auto n = co_await std::move(reading);
  if (!n) co_return n;
  auto got = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), *n);
  if (auto st = UnmaskIncoming(got); !st) co_return Fail(st.error());
  co_return n;
}

asio::awaitable<Result<size_t>> XorConn::WriteMutable(std::span<uint8_t> buf) {
  // Masking changes buf and moves the key stream on, so after a failed write the same bytes cannot
  // simply be sent again.
  if (auto st = MaskOutgoing(buf); !st) co_return Fail(st.error());
  auto writing = inner_->Write(std::as_bytes(buf));
  auto n = co_await std::move(writing);
  if (!n) co_return Fail(n.error());
  co_return buf.size();
}

asio::awaitable<Result<size_t>> XorConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // The caller's bytes are const and masking works in place, hence the copy; it lives in the
  // coroutine frame until the write is done.
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(buf.data()),
                            reinterpret_cast<const uint8_t*>(buf.data()) + buf.size());
  auto writing = WriteMutable(copy);
  co_return co_await std::move(writing);
}

// ---- CommonConn

CommonConn::CommonConn(std::shared_ptr<net::Conn> conn, bool use_aes)
    : conn_(std::move(conn)), use_aes_(use_aes) {}

void CommonConn::WrapXor(lib::crypto::StreamCipher ctr,
                         std::optional<lib::crypto::StreamCipher> peer_ctr, size_t out_skip,
                         size_t in_skip) {
  auto x = std::make_shared<XorConn>(conn_, std::move(ctr), std::move(peer_ctr), out_skip, in_skip);
  // xor_ is a plain pointer into the object that conn_ owns from the next line on, so it is valid
  // as long as conn_ is not replaced.
  xor_ = x.get();
  conn_ = std::move(x);
}

Status CommonConn::CloseWrite() {
  if (auto* wc = net::FindCapability<net::WriteCloser>(conn_.get())) return wc->CloseWrite();
  return Fail("vless encryption: the connection cannot close its writing side alone");
}

size_t CommonConn::TakeDecrypted(std::span<std::byte> buf) {
  // Returns 0 when nothing is left over. Read uses this too, so both callers advance the same
  // position.
  size_t n = std::min(buf.size(), input_.size() - input_pos_);
  if (n > 0) std::memcpy(buf.data(), input_.data() + input_pos_, n);
  input_pos_ += n;
  return n;
}

asio::awaitable<Result<size_t>> CommonConn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (!aead_) co_return Fail("vless encryption: no sealing state");
  auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  // One buffer serves all records of the call, as each write is awaited before the next record is
  // built. Errors in the loop break out instead of returning, so that the buffer still goes back
  // to the pool.
  common::pool::Bytes rec = common::pool::Get(kHeaderSize + kMaxRecordPlaintext + kTagSize);
  auto out = std::span<uint8_t>(reinterpret_cast<uint8_t*>(rec.data()), rec.size());
  Status result;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxRecordPlaintext);
    size_t body = n + kTagSize;
    out[0] = 23;
    out[1] = 3;
    out[2] = 3;
    // The length is big-endian and counts the tag: 1000 bytes of data give a body of 1016, written
    // as 3 and 248. The header is also the associated data of the seal.
    out[3] = static_cast<uint8_t>(body >> 8);
    out[4] = static_cast<uint8_t>(body);
    // Asked before sealing, just as Read asks before opening, so both ends pick the same record as
    // the last one under the old key.
    bool rekey = aead_->CounterAllOnes();
    auto sealed = aead_->Seal(out.subspan(kHeaderSize, body), data.first(n), out.first(kHeaderSize));
    if (!sealed) {
      result = Fail(sealed.error());
      break;
    }
    auto record = out.first(kHeaderSize + body);
    if (rekey) {
      // The next key comes from the whole record with its header unmasked. This must happen before
      // the write below, because WriteMutable may mask these very bytes in place.
      auto next = AEAD::New(record, united_key_, use_aes_);
      if (!next) {
        result = Fail(next.error());
        break;
      }
      aead_ = std::move(*next);
    }
    std::vector<uint8_t> joined;
    std::span<uint8_t> send = record;
    // Bytes left by the handshake go out in one write with the first record. They also pass
    // through the header walk of XorConn, so its outgoing skip has to allow for them.
    if (!pre_write_.empty()) {
      joined = std::move(pre_write_);
      pre_write_.clear();
      joined.insert(joined.end(), record.begin(), record.end());
      send = joined;
    }
    Result<size_t> w;
    if (xor_ != nullptr) {
      auto writing = xor_->WriteMutable(send);
      w = co_await std::move(writing);
    } else {
      auto writing = conn_->Write(std::as_bytes(send));
      w = co_await std::move(writing);
    }
    if (!w) {
      result = Fail(w.error());
      break;
    }
    data = data.subspan(n);
  }
  (void)common::pool::Put(std::move(rec));
  // An error hides how much was sent: earlier records of this call may already have gone out.
  if (!result) co_return Fail(result.error());
  co_return buf.size();
}

asio::awaitable<Result<size_t>> CommonConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Without an opening state, the peer's stream starts with a 16-byte IV that yields it.
  if (!peer_aead_) {
    std::array<uint8_t, 16> iv;
    auto reading = ReadFull(*conn_, iv);
    if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
    auto a = AEAD::New(iv, united_key_, use_aes_);
    if (!a) co_return Fail(a.error());
    peer_aead_ = std::move(*a);
    // The same IV starts the header cipher, which must be in place before the first header is
    // read.
    if (xor_ != nullptr) {
      auto c = NewCTR(united_key_, iv);
      if (!c) co_return Fail(c.error());
      xor_->SetPeerCTR(std::move(*c));
    }
  }
  // The padding is opened although its content is dropped: this checks its tag and uses the
  // opening state in the order the peer sealed. It happens once, before any record.
  if (peer_padding_) {
    std::vector<uint8_t> pad(*peer_padding_);
    auto reading = ReadFull(*conn_, pad);
    if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
    auto opened = peer_aead_->Open(pad, pad);
    if (!opened) co_return Fail(opened.error());
    peer_padding_.reset();
  }
  if (input_pos_ < input_.size()) {
    co_return TakeDecrypted(buf);
  }
  std::array<uint8_t, kHeaderSize> header;
  auto reading_header = ReadFull(*conn_, header);
  if (auto st = co_await std::move(reading_header); !st) co_return Fail(st.error());
  auto check = DecodeHeader(header);
  if (!check.status) {
    // client_ is still set only until the first valid header, so a bad header here means the
    // resumed session was not answered with a record.
    if (client_ && Is(check.status.error(), ErrInvalidHeader())) {
      client_->DropTicket(united_key_);
      co_return Fail(ErrNewHandshakeNeeded());
    }
    co_return Fail(check.status.error());
  }
  client_.reset();
  size_t len = check.length;
  if (raw_input_.size() < len) raw_input_.resize(len);
  auto body = std::span<uint8_t>(raw_input_).first(len);
  auto reading_body = ReadRest(*conn_, body);
  if (auto st = co_await std::move(reading_body); !st) co_return Fail(st.error());
  std::optional<AEAD> next;
  // The record is copied before Open, which may decrypt body in place and destroy the bytes the
  // next key is made from.
  if (peer_aead_->CounterAllOnes()) {
    std::vector<uint8_t> record(header.begin(), header.end());
    record.insert(record.end(), body.begin(), body.end());
    auto a = AEAD::New(record, united_key_, use_aes_);
    if (!a) co_return Fail(a.error());
    next = std::move(*a);
  }
  size_t plain = len - kTagSize;
  auto user = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  // With 100 bytes of plaintext, a buffer of 150 is decrypted into directly. A buffer of 30 gets
  // the first 30 from body, and the other 70 wait in input_ for later reads.
  bool direct = user.size() >= plain;
  auto opened = peer_aead_->Open(direct ? user : body, body, header);
  // Swapped only now, since this record was still sealed under the old state.
  if (next) peer_aead_ = std::move(*next);
  if (!opened) co_return Fail(opened.error());
  if (direct) co_return plain;
  std::memcpy(user.data(), body.data(), user.size());
  input_.assign(body.begin() + user.size(), body.begin() + plain);
  input_pos_ = 0;
  co_return user.size();
}

}  // namespace tarvok::transport::vless::encryption
