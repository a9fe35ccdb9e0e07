// http_simple and http_post: the first write goes out as the percent-coded
// path of an HTTP request; the server's response head is skipped.
#include "transport/ssr/obfs/http.h"

#include <cstring>

#include "common/net/wrapper.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::obfs {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// A response head longer than this is not a disguise we can take off.
constexpr size_t kMaxHead = 32 * 1024;

// Three fixed texts, then 41 versions times 6 platforms make 3 + 246 = 249, and the last push
// makes 250.
std::vector<std::string> BuildUserAgents() {
  std::vector<std::string> t = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.162 Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/45.0.2454.85 Safari/537.36",
      "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, "
      "like Gecko) Chrome/69.0.3497.100 Mobile Safari/537.36",
  };
  const char* platforms[] = {
      "Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64", "Windows NT 6.3; WOW64",
      "Macintosh; Intel Mac OS X 10_13_6", "X11; Linux x86_64", "Linux; Android 8.1.0; Pixel 2",
  };
  const char* versions[] = {"60.0.3112.113", "61.0.3163.100", "62.0.3202.94",  "63.0.3239.132",
                            "64.0.3282.186", "66.0.3359.181", "67.0.3396.99",  "68.0.3440.84",
                            "69.0.3497.81",  "70.0.3538.77",  "71.0.3578.98",  "72.0.3626.121",
                            "73.0.3683.86",  "74.0.3729.131", "75.0.3770.100", "76.0.3809.100",
                            "77.0.3865.90",  "78.0.3904.108", "79.0.3945.88",  "80.0.3987.149",
                            "81.0.4044.138", "83.0.4103.97",  "84.0.4147.89",  "85.0.4183.83",
                            "86.0.4240.75",  "87.0.4280.88",  "88.0.4324.96",  "89.0.4389.82",
                            "90.0.4430.85",  "91.0.4472.77",  "92.0.4515.107", "93.0.4577.63",
                            "94.0.4606.61",  "95.0.4638.54",  "96.0.4664.45",  "97.0.4692.71",
                            "98.0.4758.80",  "99.0.4844.51",  "100.0.4896.60", "101.0.4951.41",
                            "102.0.5005.61"};
  for (const char* v : versions) {
    for (const char* p : platforms) {
      // Caps the generated part if the lists grow. The break leaves only the inner loop; the later
      // versions then stop at their first platform.
      if (t.size() == 249) break;
      const bool mobile = std::strstr(p, "Android") != nullptr;
      t.push_back(std::string("Mozilla/5.0 (") + p +
                  ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + v +
                  (mobile ? " Mobile Safari/537.36" : " Safari/537.36"));
    }
  }
  t.push_back(
      "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/68.0.3440.106 Safari/537.36");
  return t;
}

// Empty pieces are kept and the result has at least one element: "a,b" gives two, "" gives one
// empty string. The host pick below relies on that for a valid index.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.emplace_back(s.substr(at, next == std::string_view::npos ? s.npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // Moves past the inserted text. Without that, replacing "\n" by "\r\n" would find its own
  // newline again and never end. An empty search text is not allowed.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class HttpConn final : public net::ConnWrapper {
 public:
  HttpConn(std::shared_ptr<net::Conn> conn, const Base& base, bool post)
      : ConnWrapper(std::move(conn)), base_(base), post_(post) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Body bytes that arrived together with the head are handed out before the inner connection is
    // read again.
    if (off_ < pending_.size()) co_return Take(buf);
    if (got_head_) {
      auto reading = inner_->Read(buf);
      co_return co_await std::move(reading);
    }
    // The head may come in pieces: read on to its blank line.
    for (;;) {
      std::vector<std::byte> in(kMaxHead);
      auto reading = inner_->Read(in);
      auto got = co_await std::move(reading);
      if (!got) {
        // An EOF after part of a head is a truncated response and becomes an unexpected EOF; with
        // nothing received it stays a plain EOF.
        co_return Fail(Is(got.error(), lib::runtime::ErrEOF()) && !pending_.empty()
                           ? lib::runtime::ErrUnexpectedEOF()
                           : got.error());
      }
      auto bytes = reinterpret_cast<const uint8_t*>(in.data());
      pending_.insert(pending_.end(), bytes, bytes + *got);
      std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
      // The whole of pending_ is searched each time, so a blank line split over two reads is still
      // found.
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // Tested only while the blank line is missing: 32768 bytes without one still read on,
        // 32769 fail.
        if (pending_.size() > kMaxHead) co_return Fail("http response head too long");
        continue;
      }
      got_head_ = true;
      // Steps over the four bytes of the blank line, so off_ stands on the first body byte.
      off_ = end + 4;
      if (off_ < pending_.size()) co_return Take(buf);
      // The head came alone. Swapping with an empty vector gives the memory back, which clear()
      // would not, and the call goes on to read real data instead of returning zero bytes.
      std::vector<uint8_t>().swap(pending_);
      off_ = 0;
      auto body = inner_->Read(buf);
      co_return co_await std::move(body);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (sent_head_) {
      auto writing = inner_->Write(buf);
      co_return co_await std::move(writing);
    }
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    auto request = EncodeHTTPRequest(base_, post_, data);
    auto writing = inner_->Write(std::as_bytes(std::span(request)));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    // Set only once the request has been written, so after a failed write the next one builds a
    // request again.
    sent_head_ = true;
    // Reports the caller's bytes, not those sent: the request is longer, as each coded byte takes
    // three characters and headers are added.
    co_return buf.size();
  }

  // The buffer operations go through Read and Write above.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return net::Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }

 private:
  // Called only while off_ is below pending_.size(). With 10 bytes left and room for 7 it gives 7,
  // then 3 on the next call, and then frees the buffer.
  size_t Take(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      std::vector<uint8_t>().swap(pending_);
      off_ = 0;
    }
    return n;
  }

  Base base_;
  bool post_;
  bool sent_head_ = false;
  bool got_head_ = false;
  std::vector<uint8_t> pending_;
  // Index of the first byte in pending_ not yet handed out; back to 0 whenever pending_ is
  // emptied.
  size_t off_ = 0;
};

class HttpObfs final : public Obfs {
 public:
  HttpObfs(Base base, bool post) : base_(std::move(base)), post_(post) {}
  // Each connection gets its own HttpConn with its own head flags, so one HttpObfs can serve many
  // connections.
  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn) const override {
    return std::make_shared<HttpConn>(std::move(conn), base_, post_);
  }

 private:
  Base base_;
  bool post_;
};

}  // namespace

const std::vector<std::string>& UserAgents() {
  // Built once, on first use, and never deleted, so the returned reference stays valid until the
  // process ends.
  static const auto* table = new std::vector<std::string>(BuildUserAgents());
  return *table;
}

std::vector<uint8_t> EncodeHTTPRequest(const Base& base, bool post, std::span<const uint8_t> data,
                                       const std::function<uint64_t(uint64_t)>& rand_in) {
  // rand(n) must return a value below n, since its results are used as indexes here.
  auto rand = rand_in ? rand_in : std::function<uint64_t(uint64_t)>(&tools::FastRandom);
  size_t head = data.size();
  const size_t fixed = size_t(base.IVSize) + 30;
  // With an IV of 16 bytes, fixed is 46: 110 bytes are coded whole, while 111 give a head of 46 to
  // 110. The first test keeps the unsigned subtraction from wrapping, and head never passes
  // data.size().
  if (data.size() > fixed && data.size() - fixed > 64) head = fixed + rand(65);
  std::string hosts = base.Host, custom;
  if (!base.Param.empty()) {
    const size_t hash = base.Param.find('#');
    if (hash != std::string::npos) {
      hosts = base.Param.substr(0, hash);
      // Real newlines are replaced first, then the two characters backslash and n. In the other
      // order, the newlines made from the escapes would get a second carriage return.
      custom = ReplaceAll(ReplaceAll(base.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      hosts = base.Param;
    }
  }
  auto list = Split(hosts, ',');
  // One host of the comma-separated list is picked anew for each request.
  const std::string& host = list[rand(list.size())];
  std::string out = post ? "POST /" : "GET /";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < head; ++i) {
    out += '%';
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  out += " HTTP/1.1\r\nHost: " + host;
  if (base.Port != 80) out += ":" + std::to_string(base.Port);
  out += "\r\n";
  if (!custom.empty()) {
    // Custom headers take the place of all the default ones below, the Content-Type of a POST
    // included. The blank line that ends the head is added here.
    out += custom + "\r\n\r\n";
  } else {
    out += "User-Agent: " + UserAgents()[rand(UserAgents().size())] + "\r\n";
    out += "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
    out += "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post) {
      static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      out += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) out += letters[rand(62)];
      out += "\r\n";
    }
    out += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  std::vector<uint8_t> bytes(out.begin(), out.end());
  // Whatever was not coded into the path follows the blank line as raw bytes, so no data is lost.
  bytes.insert(bytes.end(), data.begin() + head, data.end());
  return bytes;
}

std::shared_ptr<const Obfs> NewHTTPObfs(const Base& base, bool post) {
  return std::make_shared<const HttpObfs>(base, post);
}

}  // namespace tarvok::transport::ssr::obfs
