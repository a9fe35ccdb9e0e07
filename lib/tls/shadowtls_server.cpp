/*
 * Runs the server side as a state machine over byte buffers, between a client, a real TLS
 * handshake server and the consumer of the data. FromClient and FromHandshake push input in, and
 * the caller drains the results with the Take functions. kHello judges the first record, then
 * kRelay passes records both ways until a tag matches (versions 2 and 3) or both sides have
 * finished (version 1), and kData unpacks client frames. A peer that does not qualify falls to
 * kProbe, a plain two-way relay, while a bad frame in kData leads to kFailed.
 */
#include "lib/tls/shadowtls_server.h"

#include <algorithm>

#include "lib/tls/messages.h"
#include "lib/tls/types.h"

namespace tarvok::lib::tls {

namespace {

constexpr size_t kHeader = 5;
constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kApplicationData = 0x17;
// Version 2 looks for its tag in this many client ApplicationData records;
// a TLS 1.3 client's Finished comes first, so the tagged one is second.
constexpr int kV2Checks = 3;
// Version 1: data held before the site's Finished, at most.
constexpr size_t kV1MaxHeld = 64 * 1024;
// Record boundaries kept per password for the version 2 tag.
constexpr size_t kV2Boundaries = 16;

void Append(Bytes& to, ByteView from) { to.insert(to.end(), from.begin(), from.end()); }

// The swap leaves the source empty, so bytes are handed out once.
Bytes Take(Bytes& from) {
  Bytes out;
  out.swap(from);
  return out;
}

// The hello's server name, "" unless the record holds one whole hello.
std::string HelloName(ByteView record) {
  // Expects a record cut by NextRecord, which has at least the header's five bytes.
  ByteView msg = record.subspan(kHeader);
  if (msg.size() < 4 || msg[0] != uint8_t(HandshakeType::kClientHello)) return "";
  const size_t len = (size_t(msg[1]) << 16) | (size_t(msg[2]) << 8) | msg[3];
  if (len + 4 != msg.size()) return "";
  auto hello = ParseClientHello(msg.subspan(4));
  if (!hello) return "";
  const Extension* sni = FindExtension(hello->extensions, kExtServerName);
  if (!sni) return "";
  auto name = ParseServerName(sni->data);
  return name ? *name : "";
}

// Whether a ServerHello record chose TLS 1.3; nothing when the record is
// no whole ServerHello.
std::optional<bool> ServerHelloTLS13(ByteView record, Random* random) {
  ByteView msg = record.subspan(kHeader);
  if (record[0] != kHandshake || msg.size() < 4 || msg[0] != uint8_t(HandshakeType::kServerHello)) {
    return std::nullopt;
  }
  const size_t len = (size_t(msg[1]) << 16) | (size_t(msg[2]) << 8) | msg[3];
  // Unlike the ClientHello check, trailing bytes are allowed: a TLS 1.2 server may pack more
  // handshake messages into the same record, and the subspan below cuts them off.
  if (len + 4 > msg.size()) return std::nullopt;
  auto hello = ParseServerHello(msg.subspan(4, len));
  if (!hello) return std::nullopt;
  *random = hello->random;
  const Extension* sv = FindExtension(hello->extensions, kExtSupportedVersions);
  // A TLS 1.3 ServerHello still shows the 1.2 number in its legacy version field, so the choice is
  // read from this two-byte extension.
  return sv && sv->data.size() == 2 && ((uint16_t(sv->data[0]) << 8) | sv->data[1]) == kVersionTLS13;
}

}  // namespace

ShadowTLSServer::ShadowTLSServer(ShadowTLSServerConfig config) : config_(std::move(config)) {
  if (config_.version == 2) {
    // The client's password is unknown until a tag matches, so each one gets its own running MAC
    // and tag list, at the same index as in config_.passwords.
    for (const auto& pw : config_.passwords) v2_macs_.emplace_back(pw);
    v2_tags_.resize(config_.passwords.size());
  }
}

// Cuts one whole record, header included, off the front of buf. An incomplete record leaves buf as
// it was: a header ending in 00 02 waits until 7 bytes are there.
std::optional<Bytes> ShadowTLSServer::NextRecord(Bytes& buf) {
  if (buf.size() < kHeader) return std::nullopt;
  const size_t len = (size_t(buf[3]) << 8) | buf[4];
  if (buf.size() < kHeader + len) return std::nullopt;
  Bytes rec(buf.begin(), buf.begin() + long(kHeader + len));
  buf.erase(buf.begin(), buf.begin() + long(kHeader + len));
  return rec;
}

void ShadowTLSServer::FromClient(ByteView data) {
  switch (phase_) {
    case Phase::kProbe:
      Append(to_handshake_, data);
      return;
    case Phase::kFailed:
      return;
    case Phase::kData:
      Append(from_client_, data);
      DataRecords();
      return;
    case Phase::kHello:
    case Phase::kRelay:
      Append(from_client_, data);
      // These are separate tests, not a chain, because one chunk may carry the hello, later
      // records and the first data frame; each step can move phase_ on for the next.
      if (phase_ == Phase::kHello) Hello();
      if (phase_ == Phase::kRelay) ClientRecords();
      if (phase_ == Phase::kData) DataRecords();
      return;
  }
}

void ShadowTLSServer::FromHandshake(ByteView data) {
  switch (phase_) {
    case Phase::kProbe:
      Append(to_client_, data);
      return;
    case Phase::kData:
    case Phase::kFailed:
      return;  // the handshake server's last words are not the client's any more
    case Phase::kHello:
    case Phase::kRelay:
      Append(from_handshake_, data);
      if (phase_ == Phase::kRelay) HandshakeRecords();
      return;
  }
}

void ShadowTLSServer::Hello() {
  if (from_client_.empty()) return;
  // One byte is enough to tell that this is no handshake record, so such a peer is relayed without
  // waiting for a full header.
  if (from_client_[0] != kHandshake) return ToProbe();
  auto rec = NextRecord(from_client_);
  if (!rec) return;
  server_name_ = HelloName(*rec);
  if (config_.version == 3) {
    // The first password that matches wins, and its index becomes user_.
    for (size_t i = 0; i < config_.passwords.size() && !user_; ++i) {
      if (CheckShadowTLSHello(config_.passwords[i], *rec)) user_ = i;
    }
    if (!user_) {
      // Put the record back: the stranger's bytes go on unchanged.
      from_client_.insert(from_client_.begin(), rec->begin(), rec->end());
      return ToProbe();
    }
  }
  Append(to_handshake_, *rec);
  phase_ = Phase::kRelay;
}

void ShadowTLSServer::ClientRecords() {
  while (phase_ == Phase::kRelay) {
    if (config_.version == 1 && client_done_) {
      // Past the client's Finished everything is data, held until the
      // server's Finished has gone through too; a peer that keeps sending
      // while the site never finishes is no client of ours.
      Append(data_, from_client_);
      from_client_.clear();
      if (data_.size() > kV1MaxHeld) {
        // ToProbe forwards from_client_, so the held bytes move back there first and still reach
        // the site in order.
        from_client_.swap(data_);
        ToProbe();
      }
      return;
    }
    auto rec = NextRecord(from_client_);
    if (!rec) return;
    const uint8_t type = (*rec)[0];
    ByteView payload = ByteView(*rec).subspan(kHeader);
    if (config_.version == 1) {
      if (type == kChangeCipherSpec) client_ccs_ = true;
      // Records after ChangeCipherSpec are encrypted, so the Finished is recognised by its record
      // type and position alone.
      if (type == kHandshake && client_ccs_) client_done_ = true;
      Append(to_handshake_, *rec);
      // Switches here when the server finished first; HandshakeRecords handles the other order.
      // FromClient then passes any remaining bytes to DataRecords.
      if (client_done_ && server_done_) phase_ = Phase::kData;
      continue;
    }
    if (type == kApplicationData && config_.version == 2 && v2_checked_ < kV2Checks) {
      ++v2_checked_;
      // A payload too short for a tag has still used up one of the checks.
      if (payload.size() >= kShadowTLSV2TagSize) {
        for (size_t i = 0; i < v2_tags_.size(); ++i) {
          // The client's tag covers the server records it had received when it sent this, which
          // may be fewer than were relayed by now. Comparing against the recent boundaries allows
          // for those still in flight.
          const bool match = std::ranges::any_of(v2_tags_[i], [&](const auto& tag) {
            return std::equal(tag.begin(), tag.end(), payload.begin());
          });
          if (!match) continue;
          user_ = i;
          return Switch(payload.subspan(kShadowTLSV2TagSize));
        }
      }
    }
    if (type == kApplicationData && config_.version == 3 && keys_) {
      // A failed open leaves client_data untouched, so the client's genuine handshake records fall
      // through to the site and the first real frame can still match.
      if (auto first = ShadowTLSOpenFrame(keys_->client_data, payload)) return Switch(*first);
    }
    Append(to_handshake_, *rec);
  }
}

void ShadowTLSServer::HandshakeRecords() {
  while (phase_ == Phase::kRelay) {
    auto rec = NextRecord(from_handshake_);
    if (!rec) return;
    const uint8_t type = (*rec)[0];
    if (config_.version == 1) {
      if (type == kChangeCipherSpec) server_ccs_ = true;
      if (type == kHandshake && server_ccs_) server_done_ = true;
      Append(to_client_, *rec);
      if (client_done_ && server_done_) {
        // Client data that arrived early is already in data_, so only the leftover server bytes
        // need dropping.
        phase_ = Phase::kData;
        from_handshake_.clear();
      }
      continue;
    }
    if (config_.version == 2) {
      Append(to_client_, *rec);
      for (size_t i = 0; i < v2_macs_.size(); ++i) {
        v2_macs_[i].Update(*rec);
        // A tag is taken at each record boundary, since any of them may be where the client
        // stopped reading.
        auto digest = v2_macs_[i].Digest();
        std::array<uint8_t, kShadowTLSV2TagSize> tag{};
        std::copy_n(digest.begin(), tag.size(), tag.begin());
        v2_tags_[i].push_back(tag);
        if (v2_tags_[i].size() > kV2Boundaries) v2_tags_[i].pop_front();
      }
      continue;
    }
    if (!keys_) {
      Random sr{};
      auto tls13 = ServerHelloTLS13(*rec, &sr);
      if (!tls13 || (!*tls13 && config_.strict)) {
        // No ServerHello (an alert, say), or one this version cannot use.
        from_handshake_.insert(from_handshake_.begin(), rec->begin(), rec->end());
        return ToProbe();
      }
      // Hello sets user_ before version 3 can reach kRelay, so it holds a value here. The
      // ServerHello goes out unchanged because the client derives the same keys from its random.
      keys_.emplace(config_.passwords[*user_], sr);
      Append(to_client_, *rec);
      continue;
    }
    if (type != kApplicationData) {
      Append(to_client_, *rec);
      continue;
    }
    auto body = ShadowTLSWrapHandshake(*keys_, ByteView(*rec).subspan(kHeader));
    // The header is rebuilt because the tag adds four bytes: a 100-byte payload goes out with
    // length 104.
    to_client_.insert(to_client_.end(),
                      {kApplicationData, (*rec)[1], (*rec)[2], uint8_t(body.size() >> 8),
                       uint8_t(body.size())});
    Append(to_client_, body);
  }
}

// Version 1 data has no framing and is passed on raw. Version 2 strips the record header, and
// version 3 also checks and strips the tag of each frame.
void ShadowTLSServer::DataRecords() {
  if (config_.version == 1) {
    Append(data_, from_client_);
    from_client_.clear();
    return;
  }
  while (phase_ == Phase::kData) {
    auto rec = NextRecord(from_client_);
    if (!rec) return;
    if ((*rec)[0] != kApplicationData) return Fail();
    ByteView payload = ByteView(*rec).subspan(kHeader);
    if (config_.version == 2) {
      Append(data_, payload);
      continue;
    }
    auto data = ShadowTLSOpenFrame(keys_->client_data, payload);
    if (!data) return Fail();
    Append(data_, *data);
  }
}

// Flushes what is held on both sides, after which input passes straight through and no path leads
// back. Callers must first put back any record they have cut off, or the relayed stream would have
// a gap.
void ShadowTLSServer::ToProbe() {
  phase_ = Phase::kProbe;
  Append(to_handshake_, from_client_);
  from_client_.clear();
  Append(to_client_, from_handshake_);
  from_handshake_.clear();
}

// Records still behind the first frame stay in from_client_, and FromClient runs DataRecords on
// them next.
void ShadowTLSServer::Switch(ByteView first) {
  phase_ = Phase::kData;
  from_handshake_.clear();
  Append(data_, first);
}

void ShadowTLSServer::Fail() {
  phase_ = Phase::kFailed;
  from_client_.clear();
  // Assigning replaces output still queued for the client, so the alert is all it gets. Data
  // unpacked earlier stays in data_ for the caller.
  to_client_.assign(kShadowTLSBadMacAlert.begin(), kShadowTLSBadMacAlert.end());
}

Bytes ShadowTLSServer::TakeToClient() { return Take(to_client_); }
Bytes ShadowTLSServer::TakeToHandshake() { return Take(to_handshake_); }
Bytes ShadowTLSServer::TakeData() { return Take(data_); }

// Splits data into frames of at most kShadowTLSMaxPayload: 40000 bytes become 16384, 16384 and
// 7232. Empty data yields no frame. Version 3 needs keys_ to be set, and its output must be sent
// in call order because each frame advances server_data.
Bytes ShadowTLSServer::Seal(ByteView data) {
  if (config_.version == 1) return Bytes(data.begin(), data.end());
  Bytes out;
  while (!data.empty()) {
    ByteView piece = data.first(std::min(data.size(), kShadowTLSMaxPayload));
    data = data.subspan(piece.size());
    if (config_.version == 3) {
      Append(out, ShadowTLSSealFrame(keys_->server_data, piece));
      continue;
    }
    out.insert(out.end(), {kApplicationData, 0x03, 0x03, uint8_t(piece.size() >> 8),
                           uint8_t(piece.size())});
    Append(out, piece);
  }
  return out;
}

}  // namespace tarvok::lib::tls
