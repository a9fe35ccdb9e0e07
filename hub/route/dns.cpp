// The DNS query route, the DNS-over-HTTPS endpoint and the cache routes.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "hub/route/routes.h"
#include "lib/dns/message.h"
#include "lib/dns/types.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace resolver = component::resolver;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using namespace std::chrono_literals;

// The largest POST body dohHandler reads: 65535 bytes is the longest message that the 16-bit
// length prefix of DNS over TCP can describe.
constexpr size_t kDohBodyLimit = 65535;

json::array Records(const std::vector<lib::dns::Record>& rrs) {
  json::array out;
  for (const auto& rr : rrs) {
    std::string data = rr.DataText();
    std::erase(data, '\0');
    json::object o;  // keys in ascending order, as for every key-value table
    // A boost::json::object serializes its keys in insertion order, so the order of these calls is
    // the order the client sees; uppercase sorts before lowercase, which puts TTL first.
    o.emplace("TTL", rr.ttl);
    o.emplace("data", data);
    o.emplace("name", rr.name);
    o.emplace("type", rr.type);
    out.push_back(std::move(o));
  }
  return out;
}

json::object LookupReply(const lib::dns::Message& m) {
  json::object o;
  o.emplace("AD", m.AuthenticatedData());
  // An empty section is left out of the object altogether, while Question below is written even
  // when it is [].
  if (!m.Additional().empty()) o.emplace("Additional", Records(m.Additional()));
  if (!m.Answer().empty()) o.emplace("Answer", Records(m.Answer()));
  if (!m.Authority().empty()) o.emplace("Authority", Records(m.Authority()));
  o.emplace("CD", m.CheckingDisabled());
  json::array questions;
  for (const auto& q : m.Questions()) {
    json::object qo;
    qo.emplace("Name", q.name);
    qo.emplace("Qclass", q.klass);
    qo.emplace("Qtype", q.type);
    questions.push_back(std::move(qo));
  }
  o.emplace("Question", std::move(questions));
  o.emplace("RA", m.RecursionAvailable());
  o.emplace("RD", m.RecursionDesired());
  o.emplace("Status", m.Rcode());
  o.emplace("TC", m.Truncated());
  return o;
}

asio::awaitable<Reply> queryDNS(ExchangePtr ex) {
  // Loaded once, so the null check and the exchange below use the same resolver.
  auto r = resolver::DefaultResolver.Load();
  if (!r) {
    co_return Reply::Error(500, "DNS section is disabled");
  }
  std::string name = ex->Query("name");
  std::string type_text = ex->Query("type");
  if (type_text.empty()) type_text = "A";
  auto type = lib::dns::TypeFromString(type_text);
  if (!type) {
    co_return Reply::Error(400, "invalid query type");
  }
  // "example.com" becomes "example.com." and an empty name becomes ".", the root. The empty test
  // must come first, since back() on an empty string is undefined.
  if (name.empty() || name.back() != '.') name += '.';
  auto query = lib::dns::Message::NewQuery(name, *type);
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), 5s);
  auto exchanging = r->ExchangeContext(ctx, std::move(query));
  auto answer = co_await std::move(exchanging);
  // Runs before the result is looked at, so success and failure both release the timeout.
  cancel();
  if (!answer) {
    co_return Reply::Error(500, answer.error().Message());
  }
  co_return Reply::JSON(200, LookupReply(*answer));
}

asio::awaitable<Reply> flushFakeIPPool(ExchangePtr) {
  if (auto st = resolver::FlushFakeIP(); !st) {
    co_return Reply::Error(400, st.error().Message());
  }
  co_return Reply::NoContent();
}

asio::awaitable<Reply> flushDnsCache(ExchangePtr) {
  resolver::ClearCache();
  co_return Reply::NoContent();
}

}  // namespace

namespace detail {

// Each character adds 6 bits to acc, and a byte is taken off the top once 8 are there. "AAE" has
// the values 0, 0, 4: after 12 bits it emits 0x00 and keeps 4 bits, after 10 it emits 0x01 and
// keeps 2, which are dropped at the end. Padding with '=' is an error, and empty text gives an
// empty vector.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Clears the bits just emitted, so acc holds at most 12 bits after the next shift and cannot
      // overflow.
      acc &= (1u << bits) - 1;
    }
  }
  // A lone trailing character carries fewer than 8 bits.
  if (bits >= 6) return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  return out;
}

}  // namespace detail

// GET carries the message in the dns parameter and POST in the body; both fill query and then
// share one relay path. Errors go out as plain text, unlike the JSON errors of the routes above.
asio::awaitable<Reply> dohHandler(ExchangePtr ex) {
  if (!resolver::DefaultResolver.Load()) {
    co_return Reply::Text(500, "DNS section is disabled");
  }
  std::vector<uint8_t> query;
  if (ex->r->method == "GET") {
    auto decoded = detail::DecodeBase64URL(ex->Query("dns"));
    if (!decoded) {
      co_return Reply::Text(500, decoded.error().Message());
    }
    query = std::move(*decoded);
  } else if (ex->r->method == "POST") {
    if (ex->Header("Content-Type") != "application/dns-message") {
      co_return Reply::Text(500, "invalid content-type");
    }
    auto reading = ex->ReadBody(kDohBodyLimit);
    auto body = co_await std::move(reading);
    if (!body) {
      co_return Reply::Text(500, body.error().Message());
    }
    query.assign(body->begin(), body->end());
  } else {
    co_return Reply::Text(405, "method not allowed");
  }
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), 5s);
  // The query bytes are handed on without being parsed here, and the answer's bytes become the
  // body unchanged.
  auto relaying = resolver::RelayDnsPacket(ctx, std::move(query));
  auto answer = co_await std::move(relaying);
  cancel();
  if (!answer) {
    co_return Reply::Text(500, answer.error().Message());
  }
  Reply reply = Reply::Head(200);
  reply.content_type = "application/dns-message";
  reply.body.assign(answer->begin(), answer->end());
  co_return reply;
}

void AddDNSRoutes(Router& api) {
  api.Handle("GET", "/dns/query", queryDNS);
  api.Handle("POST", "/cache/fakeip/flush", flushFakeIPPool);
  api.Handle("POST", "/cache/dns/flush", flushDnsCache);
}

}  // namespace tarvok::hub::route
