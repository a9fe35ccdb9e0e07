// Our client's exported keying material against openssl s_server's
// -keymatexport output, on 127.0.0.1. The server is a child of this test,
// stopped by its process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/tls/client.h"

namespace tarvok::lib::tls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// s_server ends when its standard input closes, so the child reads a pipe
// that stays open until the test stops it.
struct SServer {
  fs::path dir;
  pid_t pid = -1;
  int stdin_fd = -1;
  uint16_t port = FreePort();

  SServer(const std::string& label, int length, const std::vector<std::string>& extra) {
    dir = fs::temp_directory_path() / fmt::format("exporter-peer-{}-{}", getpid(), port);
    fs::create_directories(dir);
    std::string req = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout {0}/key.pem -out {0}/cert.pem -days 1 >/dev/null 2>&1",
        dir.string());
    if (std::system(req.c_str()) != 0) return;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port),
                                     "-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(),
                                     "-keymatexport", label, "-keymatexportlen", std::to_string(length),
                                     "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int p[2];
    if (pipe(p) != 0) return;
    std::string log = (dir / "s_server.log").string();
    pid = fork();
    if (pid == 0) {
      dup2(p[0], 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      close(p[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[0]);
    stdin_fd = p[1];
  }
  ~SServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (stdin_fd >= 0) close(stdin_fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Log() const { return Slurp(dir / "s_server.log"); }
  // The hex after "Keying material: ", once the server has printed it.
  std::string Material() const {
    for (int i = 0; i < 100; ++i) {
      std::string log = Log();
      auto at = log.find("Keying material: ");
      if (at != std::string::npos) {
        auto end = log.find('\n', at);
        if (end != std::string::npos) return log.substr(at + 17, end - at - 17);
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

int Connect(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// Runs our client's handshake over fd with bounded waits.
std::unique_ptr<ClientEngine> Handshake(int fd, uint16_t max_version) {
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;  // a throw-away certificate; the keys are what is tested
  cfg->max_version = max_version;
  auto e = ClientEngine::New(cfg, {}).value();
  auto now = [] { return TimePoint(std::chrono::system_clock::now().time_since_epoch()); };
  EXPECT_TRUE(e->Start(now()));
  auto flush = [&] {
    Bytes out = e->TakeOutput();
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(fd, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  flush();
  uint8_t buf[16384];
  for (int i = 0; i < 200 && !e->HandshakeComplete() && !e->Failed(); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    (void)e->Feed(ByteView(buf, static_cast<size_t>(n)), now());
    flush();
  }
  return e;
}

std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02X}", c);
  return s;
}

TEST(ExportKeyingMaterialPeer, EqualsOpensslServer) {
  struct Case {
    std::string label;
    int length;
    std::vector<std::string> extra;
  } cases[] = {
      {"EXPERIMENTAL tarvok", 32, {}},
      {"EXPERIMENTAL longer output", 100, {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}},
      {"EXPERIMENTAL chacha", 20, {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SServer server(c.label, c.length, c.extra);
    ASSERT_GT(server.pid, 0);
    int fd = Connect(server.port);
    ASSERT_GE(fd, 0) << server.Log();
    auto e = Handshake(fd, 0);
    ASSERT_TRUE(e->HandshakeComplete()) << e->Failed().Message() << server.Log();
    std::string want = server.Material();
    close(fd);
    ASSERT_FALSE(want.empty()) << server.Log();
    auto got = e->ExportKeyingMaterial(c.label, {}, static_cast<size_t>(c.length));
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(*got), want);
  }
}

TEST(ExportKeyingMaterialPeer, RefusedOnTLS12) {
  SServer server("EXPERIMENTAL tarvok", 32, {"-tls1_2"});
  ASSERT_GT(server.pid, 0);
  int fd = Connect(server.port);
  ASSERT_GE(fd, 0);
  auto e = Handshake(fd, 0x0303);
  ASSERT_TRUE(e->HandshakeComplete()) << e->Failed().Message();
  EXPECT_FALSE(e->ExportKeyingMaterial("EXPERIMENTAL tarvok", {}, 32));
  close(fd);
}

}  // namespace
}  // namespace tarvok::lib::tls
