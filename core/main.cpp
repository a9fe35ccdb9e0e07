// core: the engine process, driven by the user interface over the control
// channel whose port or socket path is its one argument.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/hub.h"
#include "core/methods.h"
#include "core/server.h"
#include "component/tls/fingerprint.h"
#include "dns/system.h"
#include "hub/route/routes.h"
#include "listener/vmess/mux.h"
#include "tunnel/dns_dialer.h"
#include "tunnel/proxydialer_hooks.h"
#include "lib/runtime/memory.h"
#include "lib/runtime/runtime.h"

namespace {

using tarvok::lib::runtime::Status;

boost::asio::awaitable<void> Serve(tarvok::core::DialTarget target,
                                   std::shared_ptr<const tarvok::core::MethodTable> table,
                                   std::shared_ptr<std::promise<Status>> done) {
  auto serving = tarvok::core::StartServer(std::move(target), std::move(table));
  auto ended = co_await std::move(serving);
  done->set_value(std::move(ended));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Arguments error\n", stdout);
    return 1;
  }
  tarvok::hub::route::RecordProgram(argc, argv);
  // A user interface that went away must not kill us in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection costs two descriptors and every listening port one per
  // worker, so the usual soft limit of 1024 runs out long before the
  // machine does; the hard limit is what the system grants us.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  // The "randomized" client fingerprint keeps one seed for the life of the
  // process; without a seed from the system's random source there is none.
  if (auto st = tarvok::component::tls::InitFingerprints(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // Lookups without a configured resolver go to the machine's name servers.
  tarvok::dns::InitSystemResolver();
  // Name servers are reached the way their entries say: direct, through a
  // proxy, by the rules or on an interface.
  tarvok::tunnel::InstallDNSDialer();
  // Dialers that name a proxy find it in the dispatcher's table, and those
  // that ask for statistics list their connections with the dispatcher's.
  tarvok::tunnel::InstallProxyDialerHooks();
  // Streams of VMess multiplexing reach their server through whichever
  // protocol server decoded them.
  tarvok::listener::vmess::InstallMuxServer();

  // What a burst of connections freed goes back to the system once it is
  // over, instead of staying resident until the process ends.
  tarvok::lib::runtime::StartMemoryReturn();

  auto hub = tarvok::core::NewHub();
  auto table = tarvok::core::NewMethodTable(*hub);
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  tarvok::Spawn(tarvok::Runtime::Default().Next(),
                Serve(tarvok::core::ParseDialTarget(argv[1]), table, done));
  Status st = result.get();

  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The process lives exactly as long as the control connection: requests
  // still running are abandoned, without waiting for the workers.
  std::_Exit(0);
}
