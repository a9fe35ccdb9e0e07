/*
 * Reads the client's side of the handshake without doing any I/O. Buffer offers the unread rest of
 * the current field and nothing beyond it, Commit counts what arrived, and a full field triggers
 * Step, which opens it and picks the next one. The cipher that opens the length in the first codec
 * goes on to open the ticket or keys, and PaddingCodec then borrows it.
 */
#include "transport/vless/encryption/server_codec.h"

#include "lib/crypto/secret.h"
#include "transport/vless/encryption/handshake_internal.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace crypto = lib::crypto;
using detail::kClientKeys;
using detail::OpenLength;

// What an unknown ticket gets back: random bytes that cannot be taken for
// a record, so the client learns nothing but that it must start over.
Result<std::vector<uint8_t>> Filler() {
  std::vector<uint8_t> b(static_cast<size_t>(detail::randBetween(1279, 2279)));
  for (;;) {
    if (auto st = crypto::RandomBytes(b); !st) return Fail(st.error());
    // Drawn again for as long as the leading bytes still decode as a record header.
    if (!DecodeHeader(std::span<const uint8_t, kHeaderSize>(b.data(), kHeaderSize)).status) return b;
  }
}

}  // namespace

// The head is the 16-byte IV plus the relays: a single X25519 key gives 16 + 64 - 32 = 48 bytes.
ServerInstance::FirstMessageCodec::FirstMessageCodec(const ServerInstance& server,
                                                     std::vector<uint8_t>* recorded)
    : server_(server), recorded_(recorded), in_(16 + server.relays_length_) {
  field_ = in_;
}

std::span<uint8_t> ServerInstance::FirstMessageCodec::Buffer() {
  if (Finished()) return {};
  return field_.subspan(have_);
}

void ServerInstance::FirstMessageCodec::Expect(State s, size_t n) {
  state_ = s;
  have_ = 0;
  // For kLength the caller has already set field_. Here the resize comes first, as it may move the
  // storage field_ points to.
  if (s == State::kTicket || s == State::kKeys) {
    block_.resize(n);
    field_ = block_;
  }
}

void ServerInstance::FirstMessageCodec::Commit(size_t n) {
  // Recorded before Step runs, because UndoRelay rewrites the head in place and a fallback needs
  // the bytes as they were received.
  if (recorded_ != nullptr && (state_ == State::kHead || state_ == State::kLength)) {
    recorded_->insert(recorded_->end(), field_.begin() + have_, field_.begin() + have_ + n);
  }
  have_ += n;
  while (!Finished() && have_ == field_.size()) Step();
}

void ServerInstance::FirstMessageCodec::Step() {
  switch (state_) {
    case State::kHead: {
      auto key = UndoRelay(server_.keys_, server_.xor_mode_ > 0, IV(), std::span(in_).subspan(16));
      if (!key) return Fail(key.error());
      nfs_key_ = std::move(*key);
      field_ = length_;
      return Expect(State::kLength, length_.size());
    }
    case State::kLength:
      return OpenLengthBlock();
    case State::kTicket:
      return FindSession();
    case State::kKeys:
      if (auto opened = nfs_->Open(block_, block_); !opened) return Fail(opened.error());
      return Finish();
  }
}

// The client picks the cipher; the first block tells which.
void ServerInstance::FirstMessageCodec::OpenLengthBlock() {
  Result<size_t> length = lib::runtime::Fail("no cipher");
  for (bool aes : {true, false}) {
    auto nfs = AEAD::New(IV(), nfs_key_, aes);
    if (!nfs) return Fail(nfs.error());
    // Each attempt opens a fresh copy, so a failed AES try leaves the received bytes intact for
    // ChaCha.
    auto copy = length_;
    length = OpenLength(*nfs, copy);
    if (length) {
      use_aes_ = aes;
      nfs_.emplace(std::move(*nfs));
      break;
    }
  }
  if (!length) return Fail(length.error());
  if (recorded_ != nullptr) recorded_->clear();
  if (*length == 16 + kTagSize) {
    if (server_.seconds_from_ == 0 && server_.seconds_to_ == 0) return Fail(Error::New("0-RTT is not allowed"));
    return Expect(State::kTicket, 16 + kTagSize);
  }
  if (*length < kClientKeys + kTagSize) return Fail(Error::New("too short length"));
  Expect(State::kKeys, *length);
}

void ServerInstance::FirstMessageCodec::FindSession() {
  std::array<uint8_t, 16 + kTagSize> plain;
  // Opened into a separate buffer: block_ must stay sealed, as Handshake builds the resumed
  // receiving cipher from it.
  if (auto opened = nfs_->Open(plain, block_); !opened) return Fail(opened.error());
  Ticket ticket;
  std::copy_n(plain.begin(), 16, ticket.begin());
  {
    std::shared_lock lock(server_.mu_);
    auto it = server_.sessions_.find(ticket);
    // The copied shared_ptr keeps the session usable even if a sweep erases it right after the
    // lock is released.
    if (it != server_.sessions_.end() && server_.Now() < it->second->expire) session_ = it->second;
  }
  if (!session_) {
    if (auto filler = Filler()) filler_ = std::move(*filler);
    return Fail(Error::New("expired ticket"));
  }
  std::array<uint8_t, 32> used;
  std::copy_n(nfs_key_.begin(), 32, used.begin());
  {
    std::lock_guard lock(session_->mu);
    // An nfs key works once per ticket: the insert fails when the same first message is sent
    // again.
    if (!session_->nfs_keys.insert(used).second) return Fail(Error::New("replay detected"));
  }
  Finish();
}

// The keys were opened in place, so block_ still has its full sealed size; what follows the keys
// is cut off here.
std::span<const uint8_t> ServerInstance::FirstMessageCodec::ClientKeys() const {
  return std::span<const uint8_t>(block_).first(kClientKeys);
}

std::span<uint8_t> PaddingCodec::Buffer() {
  if (Finished()) return {};
  if (in_length_) return std::span(length_).subspan(have_);
  return std::span(padding_).subspan(have_);
}

void PaddingCodec::Commit(size_t n) {
  have_ += n;
  Step();
}

void PaddingCodec::Step() {
  if (in_length_) {
    if (have_ < length_.size()) return;
    auto length = OpenLength(nfs_, length_);
    if (!length) return Fail(length.error());
    padding_.resize(*length);
    in_length_ = false;
    have_ = 0;
  }
  // Reached in the same call that opened the length, so a length of 0 goes straight to Open
  // instead of waiting for bytes that would not come.
  if (have_ < padding_.size()) return;
  if (auto o = nfs_.Open(padding_, padding_); !o) return Fail(o.error());
  Finish();
}

}  // namespace tarvok::transport::vless::encryption
