// Scripted DNS-over-HTTPS servers and a recording dialer shared by the
// DoH client tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/convert/base64.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"
#include "dns/testing_test.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns::testing {

namespace doh_net = common::net;

// What a scripted server answers: status, body, and how long it stalls
// before answering.
struct Script {
  int status = 200;
  // An empty vector is not the same as none: it sends an empty body, as the 404 case does.
  std::optional<std::vector<uint8_t>> body;  // none: a DNS reply to the query
  std::chrono::milliseconds stall{0};
};

// The query a request carries in its "dns" parameter.
inline std::optional<Message> QueryOf(const std::string& target) {
  // For "/dns-query?dns=AAAB&x=1" this keeps "AAAB&x=1" and then cuts at the '&', leaving "AAAB".
  // The path itself does not match, since there "dns" is followed by '-'. Missing, undecodable or
  // unparsable queries all give nullopt.
  auto at = target.find("dns=");
  if (at == std::string::npos) return std::nullopt;
  std::string b64 = target.substr(at + 4);
  if (auto amp = b64.find('&'); amp != std::string::npos) b64.resize(amp);
  auto raw = common::convert::DecodeBase64As(b64, {common::convert::Base64Alphabet::kURL, false});
  if (!raw) return std::nullopt;
  auto m = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  if (!m) return std::nullopt;
  return *m;
}

// A scripted body wins, whatever the target. Without one the reply is built from the query in the
// target, with the address the tests look for; a target with no readable query gets an empty body.
inline std::vector<uint8_t> BodyFor(const Script& s, const std::string& target) {
  if (s.body) return *s.body;
  auto q = QueryOf(target);
  if (!q) return {};
  return *ReplyTo(*q, {"192.0.2.80"}).Pack();
}

// The state both servers share with the test.
struct Recorder {
  // Guards the three vectors and is held while the script runs.
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers;
  std::vector<std::string> protos;
  // By the request's number and target.
  std::function<Script(int, const std::string&)> script = [](int, const std::string&) { return Script{}; };
  // Also the source of request numbers, which start at 0.
  std::atomic<int> requests{0};
  // Raised by the HTTP/1.1 server only; the HTTP/2 server leaves it at 0.
  std::atomic<int> connections{0};

  // Notes one request and asks the script for its answer. The three vectors grow together, so one
  // index means the same request in all of them.
  Script Record(std::string target, std::vector<std::pair<std::string, std::string>> h, std::string proto) {
    // Taken before the lock, so when requests overlap the number can differ from the request's
    // index in targets.
    int n = requests.fetch_add(1);
    std::lock_guard lock(mu);
    targets.push_back(std::move(target));
    headers.push_back(std::move(h));
    protos.push_back(std::move(proto));
    // Runs under mu, so a script must not lock it again. The lock also keeps the reference to the
    // last target valid during the call.
    return script(n, targets.back());
  }
};

// HTTP/2 over TLS (the HTTPS listener of the engine, which also offers
// HTTP/1.1).
struct H2Server {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<doh_net::Listener> listener;

  // port 0: any; otherwise that port, and listener stays null when it is
  // taken.
  explicit H2Server(uint16_t port = 0) {
    // Made once and shared by all servers of this type, while each server builds its own Config
    // around them.
    static const auto ca = component::ca::testing::MakeCA("doh test root");
    static const auto leaf = component::ca::testing::MakeLeaf(ca, {"doh.test"}, {"127.0.0.1"});
    auto cfg = std::make_shared<component::ca::Config>();
    cfg->certificates = {*component::ca::X509KeyPair(leaf.pem + ca.pem, leaf.key_pem)};
    auto srv = std::make_shared<component::tls::HttpServer>();
    // The handler holds the Recorder itself rather than this, so a request still running does not
    // depend on the H2Server object.
    auto rec_copy = rec;
    srv->handler = [rec_copy](std::shared_ptr<component::tls::ResponseWriter> w,
                              std::shared_ptr<component::tls::Request> r) -> Awaitable<void> {
      // Recorded before the stall, so the request count rises while the answer is still pending.
      Script s = rec_copy->Record(r->target, r->header, r->proto);
      if (s.stall.count() > 0) {
        auto sleep = lib::runtime::Sleep(r->ctx, s.stall);
        (void)co_await std::move(sleep);
      }
      auto body = BodyFor(s, r->target);
      // Headers go in before WriteHeader and the body follows, the order in which a response is
      // sent.
      w->ResponseHeader().emplace_back("content-type", "application/dns-message");
      w->WriteHeader(s.status);
      auto write = w->Write(std::as_bytes(std::span(body)));
      (void)co_await std::move(write);
    };
    auto bound = doh_net::ListenTCP(SharedRuntime().Next(), doh_net::Address::IP("tcp", "127.0.0.1", port));
    if (!bound) return;
    auto inner = *bound;
    // Replaces the plain listener with the wrapped one, so the destructor closes the wrapper,
    // which also ends Drop.
    listener = component::tls::NewListenerForHttps(inner, srv, cfg);
    // HTTP/1.1 connections come out here; the tests speak HTTP/2 only.
    lib::runtime::Spawn(SharedRuntime().Next(), Drop(listener));
  }
  // Closes each connection that Accept yields and returns once Accept fails, which happens when
  // the listener is closed.
  static Awaitable<void> Drop(std::shared_ptr<doh_net::Listener> l) {
    for (;;) {
      auto accept = l->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      (void)(*c)->Close();
    }
  }
  // The listener is null when the requested port could not be bound.
  ~H2Server() {
    if (listener) (void)listener->Close();
  }
  // Needs a bound listener; after a failed bind there is no port to read.
  std::string URL(std::string_view path = "/dns-query") const {
    return "https://127.0.0.1:" + std::to_string(listener->Addr().Port()) + std::string(path);
  }
};

// Records the networks every client dials, around the direct dialer.
// Delays and failures can be injected into the TCP dials and the QUIC
// sockets (ListenPacket), to decide races.
struct DialFaults {
  // Atomic, as a test can change them while dials run on the runtime. A delay applies to every
  // matching call until it is set back to 0.
  std::atomic<int> tcp_delay_ms{0}, quic_delay_ms{0};
  std::atomic<int> tcp_fail{0}, quic_fail{0};  // so many of the next ones fail
};

// Waits first and then decides on failure, so an injected failure can also arrive late. With both
// values at 0 it succeeds at once.
inline Awaitable<Status> Inject(std::atomic<int>& delay_ms, std::atomic<int>& fail, const char* what) {
  if (int d = delay_ms.load(); d > 0) {
    auto pause = lib::runtime::Sleep(std::chrono::milliseconds(d));
    (void)co_await std::move(pause);
  }
  int n = fail.load();
  // Takes one failure from the counter. A lost race reloads n and tries again, so the counter
  // never drops below 0: with fail at 2 and three dials, two fail and the third goes through.
  while (n > 0 && !fail.compare_exchange_weak(n, n - 1)) {
  }
  // n still holds the value from before the decrement, so above 0 means this call took a failure.
  if (n > 0) co_return lib::runtime::Fail(fmt::format("injected {} failure", what));
  co_return Status{};
}

// Swaps the global dialer factory for its lifetime. Create it before the clients it should watch,
// and destroy nested ones in reverse order, since each puts back the factory it found.
struct DialRecorder {
  struct Dialer final : DNSDialer {
    std::shared_ptr<DNSDialer> inner;
    std::shared_ptr<std::vector<std::string>> seen;
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<DialFaults> faults;
    Awaitable<Result<std::shared_ptr<doh_net::Conn>>> DialContext(Context ctx, std::string network,
                                                              std::string address) override {
      {
        // The scope ends before the first co_await, so the mutex is not held while the coroutine
        // is suspended.
        std::lock_guard lock(*mu);
        seen->push_back(network);
      }
      // Only dials named exactly "tcp" are delayed or failed; other networks go straight to the
      // inner dialer.
      if (network == "tcp") {
        auto inject = Inject(faults->tcp_delay_ms, faults->tcp_fail, "tcp");
        if (auto st = co_await std::move(inject); !st) co_return lib::runtime::Fail(st.error());
      }
      auto dial = inner->DialContext(std::move(ctx), std::move(network), std::move(address));
      co_return co_await std::move(dial);
    }
    Awaitable<Result<std::shared_ptr<doh_net::PacketConn>>> ListenPacket(Context ctx, std::string network,
                                                                     std::string address) override {
      {
        std::lock_guard lock(*mu);
        // The prefix keeps packet sockets apart from dials in the same list, as in "listen udp".
        seen->push_back("listen " + network);
      }
      auto inject = Inject(faults->quic_delay_ms, faults->quic_fail, "quic");
      if (auto st = co_await std::move(inject); !st) co_return lib::runtime::Fail(st.error());
      auto listen = inner->ListenPacket(std::move(ctx), std::move(network), std::move(address));
      co_return co_await std::move(listen);
    }
  };
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<DialFaults> faults = std::make_shared<DialFaults>();
  // Initialised before the constructor body runs, so it holds the factory that was in place
  // earlier.
  DNSDialerFactory saved = DNSDialerFactoryFunc;

  DialRecorder() {
    // Local copies for the lambda to capture in place of this, because dialers it makes may
    // outlive the recorder.
    auto s = seen;
    auto m = mu;
    auto f = faults;
    DNSDialerFactoryFunc = [s, m, f](std::shared_ptr<component::resolver::Resolver> r,
                                     std::shared_ptr<constant::ProxyAdapter> a, std::string n) {
      auto d = std::make_shared<Dialer>();
      d->faults = f;
      d->inner = NewDirectDNSDialer(std::move(r), std::move(a), std::move(n));
      d->seen = s;
      d->mu = m;
      return std::shared_ptr<DNSDialer>(d);
    };
  }
  ~DialRecorder() { DNSDialerFactoryFunc = saved; }
  // Returns a copy, so the caller can loop over it without the lock while dials go on.
  std::vector<std::string> Seen() {
    std::lock_guard lock(*mu);
    return *seen;
  }
};

}  // namespace tarvok::dns::testing
