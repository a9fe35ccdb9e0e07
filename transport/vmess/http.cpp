/*
 * Hides a byte stream behind one HTTP exchange: the first write is glued to a request head, the
 * first read swallows a reply head, and later calls go straight to the wrapped connection. The two
 * directions share no mutable state and do not wait for each other, so one reader and one writer
 * may run at once without a lock, but not two of either. Once a direction has nothing left to add
 * or hold back, it reports itself replaceable.
 */
#include "transport/vmess/http.h"

#include <functional>
#include <random>

#include <fmt/format.h>

#include "common/net/wrapper.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

// The generator is per thread, so draws need no lock. count must be at least 1, since count - 1
// wraps around at 0; callers test for empty lists first.
size_t PickFast(size_t count) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, count - 1)(rng);
}

class HTTPConn final : public net::ConnWrapper {
 public:
  HTTPConn(std::shared_ptr<net::Conn> inner, HTTPConfig cfg)
      : ConnWrapper(std::move(inner)), cfg_(std::move(cfg)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!head_read_) {
      auto read = ReadRawHead(inner_, "response");
      auto raw = co_await std::move(read);
      if (!raw) co_return Fail(raw.error());
      head_read_ = true;
      rest_ = std::move(raw->rest);
    }
    if (off_ < rest_.size()) {
      size_t n = std::min(p.size(), rest_.size() - off_);
      std::copy_n(rest_.begin() + off_, n, p.begin());
      off_ += n;
      // Swapping with an empty vector frees the memory, which clear() would keep. off_ stays at
      // the old size, and being past the now empty rest_ it still reads as "nothing left".
      if (off_ == rest_.size()) std::vector<std::byte>().swap(rest_);
      co_return n;
    }
    // Also reached by the first call when no payload came with the head, so that call waits for
    // real data instead of returning 0 bytes.
    auto read = inner_->Read(p);
    co_return co_await std::move(read);
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (request_written_) {
      auto write = inner_->Write(p);
      co_return co_await std::move(write);
    }
    // Checked before anything is sent: a bad field leaves the wrapped connection untouched and
    // request_written_ false, so later writes are refused as well.
    if (auto st = ValidateHeader(cfg_.Headers); !st) co_return Fail(st.error());
    std::string req = detail::DisguiseRequestHead(cfg_, p.size(), PickFast);
    req.append(reinterpret_cast<const char*>(p.data()), p.size());
    auto write = inner_->Write(std::as_bytes(std::span(req)));
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    request_written_ = true;
    // Counts the caller's bytes only. *written includes the head, and returning it would claim
    // more than p holds.
    co_return p.size();
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    // Only after the head has gone may a buffer reach inner_ directly; earlier, its payload would
    // leave without a request in front.
    if (request_written_) return inner_->WriteBuffer(std::move(buf));
    return Conn::WriteBuffer(std::move(buf));
  }
  bool ReaderReplaceable() const override { return head_read_ && off_ >= rest_.size(); }
  bool WriterReplaceable() const override { return request_written_; }

 private:
  HTTPConfig cfg_;
  bool request_written_ = false;  // the writing task's
  bool head_read_ = false;        // the reading task's, with rest_ and off_
  std::vector<std::byte> rest_;
  size_t off_ = 0;
};

}  // namespace

namespace detail {

std::string DisguiseRequestHead(const HTTPConfig& cfg, size_t n,
                                const std::function<size_t(size_t)>& pick) {
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[pick(cfg.Path.size())];
  std::string host = cfg.Host;
  std::map<std::string, std::string> fields;
  for (const auto& [name, values] : cfg.Headers) {
    // A name without values has no request form: it is left out.
    if (values.empty()) continue;
    // Names that differ only in case fall together here and the later one in map order wins:
    // "Accept" sorts before "accept", so the value of "accept" is sent.
    fields[CanonicalHeaderKey(name)] = values[pick(values.size())];
  }
  if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty()) {
    host = it->second[pick(it->second.size())];
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  AppendField(out, "Host", host + ":80");
  auto ua = fields.find("User-Agent");
  AppendField(out, "User-Agent", ua == fields.end() ? std::string(kDefaultUserAgent) : ua->second);
  AppendField(out, "Content-Length", std::to_string(n));
  for (const auto& [name, value] : fields) {
    // These three are already written above. A configured Content-Length is dropped in favour of
    // n, the real size of the first payload.
    if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
    AppendField(out, name, value);
  }
  out += "\r\n";
  return out;
}

}  // namespace detail

std::shared_ptr<net::Conn> StreamHTTPConn(std::shared_ptr<net::Conn> conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

}  // namespace tarvok::transport::vmess
