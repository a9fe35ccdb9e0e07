// Test support for the wireguard outbound's peer tests: wireguard-go on a
// TUN device in one test namespace ("srv"), reached over a veth pair from a
// second ("cli") where our sockets live, with an HTTP origin and a UDP echo
// on the server's tunnel address 172.16.0.1 (ours is 172.16.0.2).
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/net/testing.h"
#include "common/structure/record.h"
#include "common/testutil/netns.h"
#include "lib/crypto/kex.h"

namespace tarvok::adapter::outbound::testing {

namespace tu = common::testutil;
using common::net::testing::Worker;
using namespace std::chrono_literals;

inline std::vector<uint8_t> KeyBytes(uint8_t seed) {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}
inline std::string B64(const std::vector<uint8_t>& b) { return common::structure::detail::EncodeBase64(b); }
inline std::string PubB64(uint8_t seed) {
  auto p = *lib::crypto::X25519PublicKey(KeyBytes(seed));
  return B64(std::vector<uint8_t>(p.begin(), p.end()));
}

// An HTTP origin and a UDP echo on the server's tunnel address.
constexpr const char* kOrigins = R"(
import http.server, socket, socketserver, threading, sys
addr = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (b"through the tunnel " + self.path.encode()) * (1 if self.path != "/big" else 20000)
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
srv = socketserver.ThreadingTCPServer((addr, 8080), H)
threading.Thread(target=srv.serve_forever, daemon=True).start()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((addr, 5353))
while True:
    d, a = u.recvfrom(65535); u.sendto(b"echo:" + d, a)
)";

// Between us and the server: counts our messages by whether bytes 1-3 hold
// the expected reserved bytes, and zeroes them as the server wants them.
constexpr const char* kRelay = R"(
import select, socket, sys
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.bind((sys.argv[1], int(sys.argv[2])))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
target, want, log = ("127.0.0.1", int(sys.argv[3])), bytes.fromhex(sys.argv[4]), sys.argv[5]
client, ok, bad = None, 0, 0
while True:
    ready, _, _ = select.select([c, s], [], [])
    for sock in ready:
        d, a = sock.recvfrom(65535)
        if sock is c:
            client = a
            if d[1:4] == want: ok += 1
            else: bad += 1
            with open(log, "w") as f: f.write("ok %d bad %d\n" % (ok, bad))
            s.sendto(d[:1] + bytes(3) + d[4:], target)
        elif client:
            c.sendto(d, client)
)";

struct Lab {
  // The control socket path is not per namespace: names of our own.
  std::string dev = fmt::format("wgt{}", getpid() % 100000);
  std::string dev2 = dev + "b";
  std::unique_ptr<tu::NetNamespace> cli, srv, srv2;
  std::unique_ptr<tu::PeerProcess> wg, origins, wg2, origins2;
  tu::TempDir dir{"wgpeer"};
  std::unique_ptr<Worker> worker;
  std::string why;

  bool Run(tu::NetNamespace& ns, std::vector<std::string> cmd) {
    auto r = ns.Run(cmd);
    if (r.exit_code != 0) why += fmt::format("{}: {}\n", fmt::join(cmd, " "), r.output);
    return r.exit_code == 0;
  }

  // Server i: namespace, veth 10.(203+i).0.1 (ours) to .2, wireguard-go
  // with key seed 50+10*i on tunnel address 172.(16+i).0.1, origins there.
  bool Server(int i, std::unique_ptr<tu::NetNamespace>& ns, const std::string& name,
              std::unique_ptr<tu::PeerProcess>& device, std::unique_ptr<tu::PeerProcess>& web) {
    ns = tu::NetNamespace::Create(i == 0 ? "wgs" : "wgt", &why);
    if (!ns) return false;
    std::string a = fmt::format("wgva{}", i), b = fmt::format("wgvb{}", i);
    std::string under = fmt::format("10.{}.0.", 203 + i), inner = fmt::format("172.{}.0.1", 16 + i);
    if (!Run(*cli, {"ip", "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns->Name()}) ||
        !Run(*cli, {"ip", "addr", "add", under + "1/24", "dev", a}) || !Run(*cli, {"ip", "link", "set", a, "up"}) ||
        !Run(*ns, {"ip", "addr", "add", under + "2/24", "dev", b}) || !Run(*ns, {"ip", "link", "set", b, "up"})) {
      return false;
    }
    device = std::make_unique<tu::PeerProcess>(ns->Command({"wireguard-go", "-f", name}), dir.File(name + ".log"));
    bool link = false;
    for (int k = 0; k < 100 && !link; ++k) {
      link = ns->Run({"ip", "link", "show", name}).exit_code == 0;
      if (!link) std::this_thread::sleep_for(50ms);
    }
    if (!link) {
      why = "wireguard-go made no device: " + device->Log();
      return false;
    }
    auto key = dir.Write(name + ".key", B64(KeyBytes(static_cast<uint8_t>(50 + 10 * i))) + "\n");
    if (!Run(*ns, {"wg", "set", name, "listen-port", "51820", "private-key", key.string(), "peer", PubB64(10),
                   "allowed-ips", "172.16.0.2/32"}) ||
        !Run(*ns, {"ip", "addr", "add", inner + "/24", "dev", name}) || !Run(*ns, {"ip", "link", "set", name, "up"})) {
      return false;
    }
    if (i != 0 && !Run(*ns, {"ip", "route", "add", "172.16.0.2/32", "dev", name})) return false;
    auto script = dir.Write("origins.py", kOrigins);
    web = std::make_unique<tu::PeerProcess>(ns->Command({"/usr/bin/python3", script.string(), inner}),
                                            dir.File(name + "-origins.log"));
    if (!ns->WaitForTCPPort(8080, web.get(), 10s, inner.c_str())) {
      why = "origins did not start: " + web->Log();
      return false;
    }
    return true;
  }

  bool Up() {
    cli = tu::NetNamespace::Create("wgc", &why);
    if (!cli || !Server(0, srv, dev, wg, origins)) return false;
    // Our sockets are made on this worker's thread, inside the client side.
    if (!cli->Within([&] { worker = std::make_unique<Worker>(); })) {
      why = "could not enter the client namespace";
      return false;
    }
    return true;
  }
  // A second server, for peers chosen by allowed IPs.
  bool UpSecond() { return Server(1, srv2, dev2, wg2, origins2); }

  ~Lab() {
    worker.reset();
    for (auto* p : {&origins, &wg, &origins2, &wg2}) {
      if (*p) (*p)->Stop();
    }
  }
};

}  // namespace tarvok::adapter::outbound::testing
