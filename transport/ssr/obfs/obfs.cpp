#include "transport/ssr/obfs/obfs.h"

#include <functional>
#include <map>

#include "transport/ssr/obfs/http.h"
#include "transport/ssr/obfs/random_head.h"
#include "transport/ssr/obfs/tls12_ticket.h"

namespace tarvok::transport::ssr::obfs {

namespace {

namespace net = common::net;

// "plain": no disguise.
class Plain final : public Obfs {
 public:
  // Hands back the same connection, so this choice adds no layer.
  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn) const override {
    return conn;
  }
};

struct Entry {
  int overhead;
  std::function<std::shared_ptr<const Obfs>(const Base&)> make;
};

// std::less<> lets find take a string_view without building a std::string. The table is built on
// first use and never freed.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const auto* table = new std::map<std::string, Entry, std::less<>>{
      {"plain", {0, [](const Base&) { return std::make_shared<const Plain>(); }}},
      {"http_simple", {0, [](const Base& b) { return NewHTTPObfs(b, false); }}},
      {"http_post", {0, [](const Base& b) { return NewHTTPObfs(b, true); }}},
      {"random_head", {0, [](const Base&) { return NewRandomHead(); }}},
      {"tls1.2_ticket_auth", {5, [](const Base& b) { return NewTLS12Ticket(b); }}},
      {"tls1.2_ticket_fastauth", {5, [](const Base& b) { return NewTLS12Ticket(b); }}},
  };
  return *table;
}

}  // namespace

lib::runtime::Result<Picked> PickObfs(std::string_view name, const Base& base) {
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    return lib::runtime::Fail(lib::runtime::Errorf("Obfs {} not supported", name));
  }
  return Picked{it->second.make(base), it->second.overhead};
}

}  // namespace tarvok::transport::ssr::obfs
