// The engine's DNS server as a process of its own, for bench/dns/run.sh to
// load with the same tool as the servers it is compared with.
//
//   bench_dns LISTEN UPSTREAM    e.g. bench_dns 127.0.0.1:5300 127.0.0.1:5301
//   bench_dns 127.0.0.1:5300 https://127.0.0.1:8443/dns-query
//   bench_dns 127.0.0.1:5300 https://127.0.0.1:8443/dns-query#h3
//   bench_dns 127.0.0.1:5300 quic://127.0.0.1:8853
//
// Serves on LISTEN (UDP and TCP) with one upstream (plain UDP, or
// DNS-over-HTTPS when UPSTREAM is a URL, on HTTP/3 alone with "#h3", or
// DNS-over-QUIC for quic://host:port; no certificate checks) and the
// resolver's cache, prints "ready" once listening and runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "log/log.h"

int main(int argc, char** argv) {
  using namespace tarvok;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any worker starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::SetLevel(log::LogLevel::kWarning);
  dns::Config cfg;
  dns::NameServer ns;
  ns.Net = "udp";
  ns.Addr = argv[2];
  if (ns.Addr.starts_with("quic://")) {
    ns.Net = "quic";
    ns.Addr = ns.Addr.substr(7);
    ns.Params["skip-cert-verify"] = "true";
  } else if (ns.Addr.find("://") != std::string::npos) {
    ns.Net = "https";
    ns.Params["skip-cert-verify"] = "true";
    if (ns.Addr.ends_with("#h3")) {
      ns.Addr.resize(ns.Addr.size() - 3);
      ns.Params["h3"] = "true";
    }
  }
  cfg.NameServer = {ns};
  auto resolvers = dns::NewResolver(cfg);
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::kDNSNormal, nullptr, nullptr, nullptr, false);
  dns::ReCreateServer(argv[1], dns::NewService(dns::NewHandler(resolvers->Main(), enhancer),
                                               dns::NewProbe(resolvers->Main(), enhancer)));
  const auto addrs = dns::CurrentServerAddrs();
  if (addrs.udp.empty()) {
    std::fprintf(stderr, "could not listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready %s\n", addrs.udp.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}
