// The server's reading of a VMess request header as a sans-I/O codec
// (common::net::PumpCodec drives it): the first 16 bytes name the user (an
// AEAD auth id under one user's key, or a legacy auth hash found in the
// table), the rest opens under that user's command key. The header's end
// is only known once opened, so the codec lends room for more than it
// needs and keeps the body bytes that came with the header as the rest.
//
// Errors: "vmess: no users", "vmess: auth id outside the time window",
// "vmess: replayed auth id", "vmess: invalid user", "vmess: replayed legacy
// request" and the opening errors of lib/vmess.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/codec.h"
#include "lib/vmess/replay.h"
#include "lib/vmess/vmess.h"
#include "listener/vmess/legacy_table.h"

namespace tarvok::listener::vmess {

struct User {
  std::string name;
  lib::vmess::UserKey key;
  int alter_id = 0;
};

struct Users {
  std::vector<User> list;
  bool any_legacy = false;
};

struct OpenedRequest {
  size_t user = 0;  // index into Users::list
  lib::vmess::OpenedRequest request;
  bool legacy = false;
  std::vector<uint8_t> rest;  // body bytes read with the header
};

class RequestCodec final : public common::net::ReadingCodec {
 public:
  // now: the server's clock in unix seconds, read once for the request.
  // legacy may be null when no user has alternate ids.
  RequestCodec(std::shared_ptr<const Users> users, int64_t now,
               std::shared_ptr<lib::vmess::ReplaySet> replay,
               std::shared_ptr<const LegacyTable> legacy);

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

  // Bytes read so far (a failed request is drained counting them).
  size_t Taken() const { return have_; }
  // Valid once finished without error.
  OpenedRequest Take() { return std::move(out_); }

 private:
  enum class State { kAuth, kBody };
  void MatchUser();
  void Open();
  void Refuse(std::string message) { Fail(Error::New(std::move(message))); }

  std::shared_ptr<const Users> users_;
  const int64_t now_;
  std::shared_ptr<lib::vmess::ReplaySet> replay_;
  std::shared_ptr<const LegacyTable> legacy_table_;
  State state_ = State::kAuth;
  std::vector<uint8_t> in_;
  size_t have_ = 0;
  std::optional<LegacyTable::Match> legacy_;
  OpenedRequest out_;
};

}  // namespace tarvok::listener::vmess
