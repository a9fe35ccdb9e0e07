#include "listener/vmess/request.h"

namespace tarvok::listener::vmess {

namespace vm = lib::vmess;

namespace {

// How much a read may take at a time: a header with its first body bytes
// usually comes whole in one.
constexpr size_t kReadSize = 2048;
constexpr size_t kAuthSize = 16;

}  // namespace

RequestCodec::RequestCodec(std::shared_ptr<const Users> users, int64_t now,
                           std::shared_ptr<vm::ReplaySet> replay,
                           std::shared_ptr<const LegacyTable> legacy)
    : users_(std::move(users)), now_(now), replay_(std::move(replay)), legacy_table_(std::move(legacy)) {}

std::span<uint8_t> RequestCodec::Buffer() {
  if (Finished()) return {};
  in_.resize(have_ + kReadSize);
  return std::span(in_).subspan(have_);
}

void RequestCodec::Commit(size_t n) {
  have_ += n;
  if (!Finished() && state_ == State::kAuth && have_ >= kAuthSize) MatchUser();
  if (!Finished() && state_ == State::kBody) Open();
}

void RequestCodec::MatchUser() {
  if (!users_) return Refuse("vmess: no users");
  std::span<const uint8_t, kAuthSize> auth(in_.data(), kAuthSize);
  std::optional<size_t> aead_user;
  for (size_t u = 0; u < users_->list.size() && !aead_user; ++u) {
    auto t = users_->list[u].key.DecodeAuthId(auth);
    if (!t) continue;
    if (!vm::WithinWindow(*t, now_)) return Refuse("vmess: auth id outside the time window");
    if (!replay_->Admit(auth, *t, now_)) return Refuse("vmess: replayed auth id");
    aead_user = u;
  }
  if (aead_user) {
    out_.user = *aead_user;
  } else {
    LegacyTable::AuthBytes hash;
    std::copy_n(in_.begin(), kAuthSize, hash.begin());
    if (legacy_table_) legacy_ = legacy_table_->Find(hash);
    // The table may already hold the users of a newer update.
    if (!legacy_ || legacy_->user >= users_->list.size() || !vm::WithinWindow(legacy_->time, now_)) {
      return Refuse("vmess: invalid user");
    }
    out_.user = legacy_->user;
    out_.legacy = true;
  }
  state_ = State::kBody;
}

void RequestCodec::Open() {
  const vm::Key16& cmd_key = users_->list[out_.user].key.Cmd();
  std::span<const uint8_t, kAuthSize> auth(in_.data(), kAuthSize);
  std::span<const uint8_t> body(in_.data() + kAuthSize, have_ - kAuthSize);
  auto opened = out_.legacy ? vm::OpenLegacyRequest(cmd_key, legacy_->time, body)
                            : vm::OpenAeadRequest(cmd_key, auth, body);
  if (!opened) return Fail(opened.error());
  if (!*opened) return;
  out_.request = std::move(**opened);
  out_.rest.assign(in_.begin() + kAuthSize + out_.request.size, in_.begin() + have_);
  if (out_.legacy) {
    // The hash repeats within its second; the body keys do not.
    std::vector<uint8_t> key(auth.begin(), auth.end());
    key.insert(key.end(), out_.request.header.body_key.begin(), out_.request.header.body_key.end());
    key.insert(key.end(), out_.request.header.body_iv.begin(), out_.request.header.body_iv.end());
    if (!replay_->Admit(key, legacy_->time, now_)) return Refuse("vmess: replayed legacy request");
  }
  Finish();
}

}  // namespace tarvok::listener::vmess
