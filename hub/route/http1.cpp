#include "hub/route/http1.h"

#include <cstring>
#include <vector>
#include <strings.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "lib/runtime/context.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace net = common::net;
namespace tls = component::tls;
using lib::runtime::ErrEOF;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Replies bigger than this go out chunked while the handler still writes.
constexpr size_t kBufferedReplyLimit = 256 * 1024;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

bool HasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A value that would end its header line early is dropped instead of split.
bool SafeFieldText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

class MemoryBody final : public tls::Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ >= data_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

class Http1Writer final : public tls::ResponseWriter, public Hijacker {
 public:
  Http1Writer(std::shared_ptr<net::Conn> conn, bool head, bool close)
      : conn_(std::move(conn)), head_(head), close_(close) {}

  tls::Header& ResponseHeader() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    if (status_ == 0) status_ = 200;
    if (failed_ || hijacked_) co_return Fail(ErrEOF());
    if (head_ || HasNoBody(status_)) co_return Status{};
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (started_ || body_.size() > kBufferedReplyLimit) {
      auto flushed = Flush();
      co_return co_await std::move(flushed);
    }
    co_return Status{};
  }

  asio::awaitable<Status> Flush() override {
    if (failed_ || hijacked_) co_return Fail(ErrEOF());
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!started_) {
      started_ = true;
      length_given_ = FindHeader("Content-Length") != nullptr;
      chunked_ = !length_given_ && !head_ && !HasNoBody(status_);
      out = Head(chunked_ ? Framing::kChunked : Framing::kAsGiven);
    }
    if (!body_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
      body_.clear();
    }
    auto sent = Send(std::move(out));
    co_return co_await std::move(sent);
  }

  // After the handler: the reply's remainder. False when the connection
  // must not carry another request.
  asio::awaitable<bool> Finish() {
    if (hijacked_) co_return false;
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!started_) {
      started_ = true;
      out = Head(FindHeader("Content-Length") != nullptr ? Framing::kAsGiven : Framing::kLength);
      if (!head_) out += body_;
    } else if (chunked_) {
      if (!body_.empty()) out += fmt::format("{:x}\r\n{}\r\n", body_.size(), body_);
      out += "0\r\n\r\n";
    } else {
      out += body_;
    }
    body_.clear();
    auto sent = Send(std::move(out));
    auto st = co_await std::move(sent);
    co_return st.has_value() && !close_;
  }

  std::shared_ptr<net::Conn> Hijack(std::string* buffered) override {
    if (hijacked_ || started_ || failed_) return nullptr;
    hijacked_ = true;
    if (buffered != nullptr) *buffered = std::move(leftover_);
    return conn_;
  }

  void SetLeftover(std::string* in) { leftover_ = std::move(*in); }
  bool Hijacked() const { return hijacked_; }
  std::string TakeLeftover() { return std::move(leftover_); }

 private:
  enum class Framing { kChunked, kAsGiven, kLength };

  const std::string* FindHeader(std::string_view name) const {
    for (const auto& [k, v] : header_) {
      if (EqualFold(k, name)) return &v;
    }
    return nullptr;
  }

  std::string Head(Framing framing) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, std::string_view(reason));
    for (const auto& [k, v] : header_) {
      if (EqualFold(k, "Content-Length") && framing != Framing::kAsGiven) continue;
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      if (!SafeFieldText(k) || !SafeFieldText(v)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
    if (framing == Framing::kLength && !HasNoBody(status_)) {
      out += fmt::format("Content-Length: {}\r\n", body_.size());
    }
    // A request the handler found malformed may have left bytes of its own
    // behind that would read as another request: the connection ends.
    if (status_ == 400) close_ = true;
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  asio::awaitable<Status> Send(std::string out) {
    if (out.empty()) co_return Status{};
    auto written = conn_->Write(Bytes(out));
    auto n = co_await std::move(written);
    if (!n) {
      failed_ = true;
      co_return Fail(n.error());
    }
    co_return Status{};
  }

  std::shared_ptr<net::Conn> conn_;
  bool head_;
  bool close_;
  tls::Header header_;
  int status_ = 0;
  std::string body_;
  bool started_ = false;
  bool chunked_ = false;
  bool length_given_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  std::string leftover_;
};

asio::awaitable<void> WriteSimple(std::shared_ptr<net::Conn> conn, std::string_view status_line) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                status_line);
  auto written = conn->Write(Bytes(out));
  (void)co_await std::move(written);
}

bool WantsContinue(const bhttp::request_parser<bhttp::string_body>& p) {
  auto it = p.get().find(bhttp::field::expect);
  return it != p.get().end() && EqualFold(it->value(), "100-continue");
}

net::DeadlineClock::duration Dur(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<net::DeadlineClock::duration>(d);
}

std::string_view StatusLineFor(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return "413 Request Entity Too Large";
  if (ec == bhttp::error::header_limit) return "431 Request Header Fields Too Large";
  return "400 Bad Request";
}

// The head alone: what the request may send, and whether its framing can
// be trusted. Empty when the body may follow, else the refusal's status.
std::string_view CheckHead(bhttp::request_parser<bhttp::string_body>& p, const Http1Limits& limits,
                           const net::Conn& conn) {
  const auto& h = p.get();
  // A Transfer-Encoding that does not end in chunked leaves the body's end
  // unknown; read as bodyless, the body would become the next request.
  if (h.find(bhttp::field::transfer_encoding) != h.end() && !p.chunked()) return "400 Bad Request";
  size_t limit = limits.body_limit;
  if (limits.trusted) {
    tls::Request probe;
    probe.method = std::string(h.method_string());
    probe.target = std::string(h.target());
    for (const auto& f : h)
      probe.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    probe.remote_addr = conn.RemoteAddr();
    if (!limits.trusted(probe)) limit = limits.small_body_limit;
  }
  if (auto length = p.content_length(); length && *length > limit)
    return "413 Request Entity Too Large";
  p.body_limit(limit);
  return {};
}

std::shared_ptr<tls::Request> MakeRequest(bhttp::request<bhttp::string_body>&& m,
                                          const net::Conn& conn) {
  auto r = std::make_shared<tls::Request>();
  r->method = std::string(m.method_string());
  r->scheme = "http";
  r->target = std::string(m.target());
  r->proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : m) {
    r->header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (r->host.empty() && f.name() == bhttp::field::host) r->host = std::string(f.value());
  }
  r->remote_addr = conn.RemoteAddr();
  r->body = std::make_shared<MemoryBody>(std::move(m.body()));
  return r;
}

}  // namespace

asio::awaitable<void> ServeHttp1(std::shared_ptr<net::Conn> conn, tls::Handler handler,
                                 Http1Limits limits) {
  std::string in;
  // Held only while a request is read: the handler of a stream keeps this
  // frame alive for the stream's whole life, and an idle stream should not
  // keep a read buffer it no longer uses.
  std::vector<std::byte> buf;
  bool open = true;
  bool first = true;
  while (open) {
    buf.resize(16 * 1024);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_limit));
    // The head decides the real limit; until then nothing but the head is
    // parsed (eager off), so no body byte is taken under this one.
    parser.body_limit(std::max(limits.body_limit, limits.small_body_limit));
    parser.eager(false);
    // The first request's clock starts with the connection, a later one's
    // with its first byte: an idle kept-alive connection waits idle_timeout.
    auto started = net::DeadlineClock::now();
    auto waiting = !first && in.empty();
    first = false;
    (void)conn->SetReadDeadline(started +
                                Dur(waiting ? limits.idle_timeout : limits.header_timeout));
    bool continue_sent = false;
    bool failed = false;
    bool head_checked = false;
    while (!parser.is_done()) {
      if (!in.empty()) {
        if (waiting) {
          waiting = false;
          started = net::DeadlineClock::now();
          (void)conn->SetReadDeadline(started + Dur(limits.header_timeout));
        }
        boost::beast::error_code ec;
        size_t used = parser.put(asio::buffer(in.data(), in.size()), ec);
        in.erase(0, used);
        if (ec && ec != bhttp::error::need_more) {
          auto reply = WriteSimple(conn, StatusLineFor(ec));
          co_await std::move(reply);
          failed = true;
          break;
        }
        if (parser.is_header_done() && !head_checked) {
          head_checked = true;
          auto refusal = CheckHead(parser, limits, *conn);
          if (!refusal.empty()) {
            auto reply = WriteSimple(conn, refusal);
            co_await std::move(reply);
            failed = true;
            break;
          }
          parser.eager(true);
          (void)conn->SetReadDeadline(started + Dur(limits.request_timeout));
        }
        if (parser.is_done()) break;
        if (parser.is_header_done() && !continue_sent && WantsContinue(parser)) {
          continue_sent = true;
          auto sent = conn->Write(Bytes("HTTP/1.1 100 Continue\r\n\r\n"));
          if (!co_await std::move(sent)) {
            failed = true;
            break;
          }
        }
        if (used > 0 && !in.empty()) continue;
      }
      auto reading = conn->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) {
        // A client that hangs up or stalls between requests is the normal
        // end; one that does so inside a request gets no answer either.
        failed = true;
        break;
      }
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (failed) break;

    // The handler's streams and hijacked connections keep their own time.
    (void)conn->SetReadDeadline(net::kNoDeadline);
    buf = std::vector<std::byte>();
    auto message = parser.release();
    bool keep_alive = message.keep_alive();
    bool head = message.method() == bhttp::verb::head;
    auto req = MakeRequest(std::move(message), *conn);
    auto w = std::make_shared<Http1Writer>(conn, head, !keep_alive);
    w->SetLeftover(&in);
    auto serving = handler(w, req);
    co_await std::move(serving);
    if (w->Hijacked()) co_return;
    in = w->TakeLeftover();
    auto finishing = w->Finish();
    open = co_await std::move(finishing);
  }
  (void)conn->Close();
}

}  // namespace tarvok::hub::route
