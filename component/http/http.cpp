/*
 * Sends HTTP/1.1 requests over one connection per hop and hands back a response whose body is read
 * on demand. HttpRequest checks and normalises its input once, then loops: SerializeRequest builds
 * the bytes, RoundTrip dials, adds TLS and reads the head, and a redirect starts the next pass
 * with a new target from MakeTarget. ResponseImpl keeps connection and parser together, so bytes
 * that arrive behind the head stay in its buffer for Read. The user agent and the inner dialer are
 * process-wide state.
 */
#include "component/http/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/atomic/typed.h"
#include "component/dialer/dialer.h"
#include "component/tls/conn.h"

namespace tarvok::component::http {

namespace {

namespace beast_http = boost::beast::http;
namespace urls = boost::urls;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using ConnPtr = std::shared_ptr<common::net::Conn>;

constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
constexpr size_t kReadChunk = 16 * 1024;
// A response head larger than this is refused.
constexpr size_t kMaxHeaderBytes = 1 << 20;

common::atomic::TypedValue<std::string>& GlobalUA() {
  static common::atomic::TypedValue<std::string> ua{std::string()};
  return ua;
}

// Guards Inner(): SetInnerDialer may replace the function while requests on other threads are
// copying it.
std::mutex& InnerMu() {
  static std::mutex mu;
  return mu;
}
InnerDialer& Inner() {
  static InnerDialer d;
  return d;
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero, so without the last test a NUL byte would count as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// Tab, bytes from 0x80 up and the empty value pass. CR and LF must not, since SerializeRequest
// writes values as they are and a line break would end the field early.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte is left: its 8 bits fill two characters, the second padded with zero bits. "a" (97)
  // gives indexes 24 and 16, hence "YQ==". Two bytes left fill three characters: "ab" gives
  // "YWI=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// "GET" -> "Get", as error texts name the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(uint8_t(s[i])));
  return s;
}

// The URL as errors show it: a password never appears.
std::string Redacted(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

// Where one hop of a request goes.
struct Target {
  urls::url url;
  bool tls = false;
  std::string host;     // for SNI and certificate checks, without brackets
  std::string address;  // "host:port" to dial, IPv6 in brackets
  std::string host_header;
  std::string request_target;
};

Result<Target> MakeTarget(urls::url_view u) {
  Target t;
  t.url = urls::url(u);
  auto scheme = u.scheme_id();
  if (scheme == urls::scheme::https) {
    t.tls = true;
  } else if (scheme != urls::scheme::http) {
    return Fail(fmt::format("unsupported protocol scheme \"{}\"", std::string(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Fail("http: no Host in request URL");
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                                       : std::string(t.tls ? "443" : "80");
  if (u.host_type() == urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
    t.address = "[" + t.host + "]:" + port;
  } else {
    t.host = u.host();
    t.address = t.host + ":" + port;
  }
  t.host_header = std::string(u.encoded_host_and_port());
  if (!t.host_header.empty() && t.host_header.back() == ':') t.host_header.pop_back();
  t.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.request_target += "?" + std::string(u.encoded_query());
  return t;
}

class ResponseImpl final : public Response {
 public:
  ResponseImpl(ConnPtr conn, Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {
    // Beast limits a response body to 8 MiB by default, which would cut off larger downloads. The
    // body goes straight to the caller's buffer, so its full size is never held here.
    parser_.body_limit(boost::none);
    parser_.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    buf_.resize(kReadChunk);
    // Closing the connection is what ends a pending read or write when the context ends. The
    // callback holds the connection itself and not this object, so it does not depend on the
    // response still being alive.
    cancel_ = ctx_.OnCancel([c = conn_] { (void)c->Close(); });
  }
  ~ResponseImpl() override { Close(); }

  int StatusCode() const override { return static_cast<int>(parser_.get().result_int()); }
  const std::string& Status() const override { return status_; }
  const http::Header& Header() const override { return header_; }

  void Close() override {
    if (conn_) (void)conn_->Close();
  }

  // The request to send and, for HEAD, a body-less response.
  boost::asio::awaitable<lib::runtime::Status> Exchange(std::string request, bool head) {
    // The answer to HEAD may carry a Content-Length with no body behind it. With skip the parser
    // is done after the head, and Read reports ErrEOF() at once.
    if (head) parser_.skip(true);
    auto write = conn_->Write(std::as_bytes(std::span(request.data(), request.size())));
    auto w = co_await std::move(write);
    if (!w) co_return Fail(Cause(w.error()));
    // Buffered bytes are parsed before more are read. The connection is read only when the buffer
    // is empty or the parser took nothing from it, for example from half a field line. Bytes past
    // the head stay between start_ and end_ for Read.
    while (!parser_.is_header_done()) {
      if (start_ < end_) {
        auto n = Feed();
        if (!n) co_return Fail(n.error());
        if (parser_.is_header_done()) break;
        if (*n > 0) continue;
      }
      auto more = ReadMore();
      auto st = co_await std::move(more);
      if (!st) co_return Fail(st.error());
    }
    const auto& msg = parser_.get();
    std::string reason(msg.reason());
    status_ = std::to_string(msg.result_int());
    if (!reason.empty()) status_ += " " + reason;
    for (const auto& f : msg) header_.Add(std::string(f.name_string()), std::string(f.value()));
    co_return lib::runtime::Status{};
  }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> out) override {
    if (out.empty()) co_return 0;
    for (;;) {
      // Checked before anything is parsed, so calls after the last byte keep returning ErrEOF().
      // The connection is closed here without waiting for the caller to do it.
      if (parser_.is_done()) {
        Close();
        co_return Fail(lib::runtime::ErrEOF());
      }
      auto& body = parser_.get().body();
      // The parser writes body bytes into the caller's buffer and lowers body.size by what it
      // wrote: with 1000 bytes of room and 300 written, size is 700 and got is 300. The pointer is
      // cleared afterwards because the buffer is lent for this call only.
      body.data = out.data();
      body.size = out.size();
      if (start_ < end_) {
        auto n = Feed();
        size_t got = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (!n) co_return Fail(n.error());
        if (got > 0) co_return got;
        // Input was used up without yielding body bytes, such as a chunk-size line, so parse on
        // before waiting for the connection.
        if (*n > 0 || parser_.is_done()) continue;
      }
      body.data = nullptr;
      body.size = 0;
      auto more = ReadMore();
      auto st = co_await std::move(more);
      if (!st) co_return Fail(st.error());
    }
  }

 private:
  // Hands the buffered bytes to the parser; the count it took.
  Result<size_t> Feed() {
    boost::beast::error_code ec;
    size_t n = parser_.put(boost::asio::buffer(buf_.data() + start_, end_ - start_), ec);
    start_ += n;
    // Both codes are pauses, not failures: need_more asks for further input, need_buffer for a
    // renewed body buffer.
    if (ec == beast_http::error::need_more || ec == beast_http::error::need_buffer) ec = {};
    if (ec) return Fail(Errorf("malformed HTTP response: {}", ec.message()));
    return n;
  }

  // Reads more bytes from the connection; at the end of the stream tells the
  // parser, which decides whether the message ended there.
  boost::asio::awaitable<lib::runtime::Status> ReadMore() {
    if (eof_) co_return Fail(lib::runtime::ErrUnexpectedEOF());
    // Unparsed bytes move to the front to make room: with start_ 100 and end_ 150, 50 bytes move
    // and end_ becomes 50. The ranges may overlap, hence memmove.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxHeaderBytes + kReadChunk) co_return Fail("http: response head too large");
      buf_.resize(buf_.size() * 2);
    }
    auto read = conn_->Read(std::as_writable_bytes(std::span(buf_.data() + end_, buf_.size() - end_)));
    auto r = co_await std::move(read);
    if (r) {
      end_ += *r;
      co_return lib::runtime::Status{};
    }
    if (!Is(r.error(), lib::runtime::ErrEOF())) co_return Fail(Cause(r.error()));
    eof_ = true;
    boost::beast::error_code ec;
    // A body with neither a length nor chunks ends with the connection, and put_eof completes it.
    // Inside the head, or with a length still unmet, the parser is not done and the response
    // counts as cut off.
    parser_.put_eof(ec);
    if (ec || !parser_.is_done()) co_return Fail(lib::runtime::ErrUnexpectedEOF());
    co_return lib::runtime::Status{};
  }

  // A failure caused by the context ending reports the context's error.
  Error Cause(Error err) const {
    // The context is asked first because its cancellation closes the connection, and the I/O error
    // that follows would hide the real reason.
    if (auto e = ctx_.Err()) return e;
    return err;
  }

  ConnPtr conn_;
  Context ctx_;
  lib::runtime::CancelRegistration cancel_;
  beast_http::response_parser<beast_http::buffer_body> parser_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string status_;
  http::Header header_;
};

boost::asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string address,
                                             std::string special_proxy) {
  // Copied under the lock and called outside it, so a slow dial does not hold up SetInnerDialer or
  // other requests.
  InnerDialer inner;
  {
    std::lock_guard lock(InnerMu());
    inner = Inner();
  }
  if (inner) {
    // A failure here is not returned: control falls through to the direct dial, whose error is the
    // one the caller sees.
    if (auto c = inner(address, special_proxy)) co_return *c;
  }
  auto dial = dialer::DialContext(ctx, "tcp", address);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return ConnPtr(*c);
}

// One hop: connect, TLS, send, read the head.
boost::asio::awaitable<Result<std::shared_ptr<Response>>> RoundTrip(
    Context ctx, Target t, std::string request, bool head, std::string special_proxy,
    std::shared_ptr<const ca::Config> tls_config) {
  auto dial = Dial(ctx, t.address, special_proxy);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  ConnPtr c = *conn;
  if (t.tls) {
    // The configuration is shared by all hops, so the host is filled into a copy. Writing it to
    // the shared one would make a redirect to another host check the first host's name.
    auto cfg = std::make_shared<ca::Config>(*tls_config);
    if (cfg->server_name.empty()) cfg->server_name = t.host;
    if (cfg->next_protos.empty()) cfg->next_protos = {"http/1.1"};
    auto tc = tls::Client(c, std::shared_ptr<const ca::Config>(cfg));
    if (!tc) {
      (void)c->Close();
      co_return Fail(tc.error());
    }
    auto [hctx, hcancel] = lib::runtime::WithTimeout(ctx, kTLSHandshakeTimeout);
    auto hs = (*tc)->Handshake(hctx);
    auto st = co_await std::move(hs);
    hcancel();
    if (!st) {
      (void)(*tc)->Close();
      // The handshake's context ends with ctx or after 10 seconds. Only the first case leaves an
      // error in ctx; a plain time-out reports the handshake's own error.
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Fail(st.error());
    }
    c = *tc;
  }
  auto resp = std::make_shared<ResponseImpl>(c, ctx);
  auto ex = resp->Exchange(std::move(request), head);
  auto st = co_await std::move(ex);
  // Returning drops the last reference to resp, and its destructor closes the connection.
  if (!st) co_return Fail(st.error());
  co_return std::shared_ptr<Response>(resp);
}

// Expects names and values that were already checked, as it writes them unchanged. A body that is
// present but empty still sends "Content-Length: 0"; an absent one sends no length.
std::string SerializeRequest(const std::string& method, const Target& t, const HeaderMap& header,
                             const std::optional<std::string>& body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, t.request_target,
                                t.host_header);
  for (const auto& [name, values] : header) {
    for (const auto& v : values) {
      // An empty User-Agent means "send none", like the platform's client.
      if (name == "User-Agent" && v.empty()) continue;
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  if (body) out += fmt::format("Content-Length: {}\r\n", body->size());
  out += "\r\n";
  if (body) out += *body;
  return out;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (boost::beast::iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return boost::beast::iequals(f.first, name); });
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](detail::option& o) { o.specialProxy = name; };
}

Option WithCAOption(ca::Option option) {
  return [option = std::move(option)](detail::option& o) { o.caOption = option; };
}

void SetUA(std::string ua) { GlobalUA().Store(std::move(ua)); }
std::string UA() { return GlobalUA().Load(); }

void SetInnerDialer(InnerDialer dialer) {
  std::lock_guard lock(InnerMu());
  Inner() = std::move(dialer);
}

// The flag upper is set at the start and again after each hyphen: "x-ID" becomes "X-Id".
std::string detail::CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

boost::asio::awaitable<Result<std::shared_ptr<Response>>> HttpRequest(
    Context ctx, std::string url, std::string method, HeaderMap header,
    std::optional<std::string> body, std::vector<Option> options) {
  detail::option opt;
  for (const auto& o : options) o(opt);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!ValidHeaderName(method)) co_return Fail(fmt::format("net/http: invalid method \"{}\"", method));

  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) {
    co_return Fail(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  }
  auto first = MakeTarget(*parsed);
  const std::string shown = Redacted(*parsed);
  const std::string op = OpName(method);
  if (!first) co_return Fail(Errorf("{} \"{}\": {}", op, shown, first.error()));

  HeaderMap fields;
  for (const auto& [name, values] : header) {
    if (!ValidHeaderName(name)) {
      co_return Fail(fmt::format("net/http: invalid header field name \"{}\"", name));
    }
    // Names that differ only in case merge here: "Accept" and "accept" become one field with the
    // values of both.
    auto& dst = fields[detail::CanonicalHeaderKey(name)];
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        co_return Fail(fmt::format("net/http: invalid header field value for \"{}\"", name));
      }
      dst.push_back(v);
    }
  }
  if (!header.contains("User-Agent")) {
    auto ua = UA();
    if (!ValidHeaderValue(ua)) co_return Fail("net/http: invalid header field value for \"User-Agent\"");
    fields["User-Agent"] = {ua};
  }
  // Credentials in the URL replace an Authorization field from the caller. "u:p" is sent as "Basic
  // dTpw"; without a password the colon stays, so "u" is encoded as "u:".
  if (first->url.has_userinfo()) {
    std::string cred = std::string(first->url.user()) + ":" + std::string(first->url.password());
    fields["Authorization"] = {"Basic " + Base64(cred)};
  }

  // Loaded for http URLs too, since a redirect may lead to https.
  auto tls_config = ca::GetTLSConfig(opt.caOption);
  if (!tls_config) co_return Fail(tls_config.error());
  std::shared_ptr<const ca::Config> tls_cfg = *tls_config;

  Target target = std::move(*first);
  // Kept for the whole loop, as each redirect is compared with the first host and not with the
  // previous one. The text includes a port, so "h" and "h:8080" count as different. Fields erased
  // on leaving the host are not put back if a later hop returns to it.
  const std::string first_host = target.host_header;
  for (int hop = 0;; ++hop) {
    if (auto e = ctx.Err()) co_return Fail(Errorf("{} \"{}\": {}", op, shown, e));
    const std::string here = Redacted(target.url);
    auto trip = RoundTrip(ctx, target, SerializeRequest(method, target, fields, body),
                          method == "HEAD", opt.specialProxy, tls_cfg);
    auto resp = co_await std::move(trip);
    if (!resp) co_return Fail(Errorf("{} \"{}\": {}", op, here, resp.error()));
    int code = (*resp)->StatusCode();
    std::string location = (*resp)->Header().Get("Location");
    if (!IsRedirect(code) || location.empty()) co_return *resp;
    (*resp)->Close();
    // hop starts at 0, so a redirect in answer to the tenth request (hop 9) is an error and no
    // eleventh request is sent.
    if (hop + 1 >= kMaxRedirects) {
      co_return Fail(fmt::format("{} \"{}\": stopped after {} redirects", op, here, kMaxRedirects));
    }
    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    if (!ref || !urls::resolve(target.url, *ref, next)) {
      co_return Fail(fmt::format("{} \"{}\": failed to parse Location header \"{}\"", op, here,
                                 location));
    }
    next.remove_fragment();
    auto t = MakeTarget(next);
    if (!t) co_return Fail(Errorf("{} \"{}\": {}", op, Redacted(next), t.error()));
    target = std::move(*t);
    // After 301, 302 or 303 a POST goes on as a GET without its body, and stays a GET for later
    // hops; 307 and 308 repeat method and body.
    if ((code == 301 || code == 302 || code == 303) && method != "HEAD") {
      method = "GET";
      body.reset();
    }
    // Credentials and the caller's own headers (a provider's tokens among
    // them) go to the host they were meant for only.
    if (target.host_header != first_host) {
      fields.erase("Authorization");
      fields.erase("Cookie");
      for (const auto& [name, values] : header) {
        const std::string key = detail::CanonicalHeaderKey(name);
        if (key != "User-Agent") fields.erase(key);
      }
    }
  }
}

}  // namespace tarvok::component::http
