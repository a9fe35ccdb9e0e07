// Test helpers for runs against the example programs of an independent
// QUIC library: a throwaway certificate for 127.0.0.1, a child process
// ended by its id, and the smallest HTTP/3 request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/quic/wire.h"

extern char** environ;

namespace tarvok::lib::quic::testing {

namespace fs = std::filesystem;

inline bool Have(const char* path) { return access(path, X_OK) == 0; }

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A key and self-signed certificate for 127.0.0.1, made by the openssl tool.
struct TestCert {
  fs::path dir, key, cert, der;
  TestCert() {
    dir = fs::temp_directory_path() / ("quic-peer-" + std::to_string(getpid()));
    fs::create_directories(dir);
    key = dir / "key.pem", cert = dir / "cert.pem", der = dir / "cert.der";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                            "/CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1 && openssl x509 -in " +
                            cert.string() + " -outform DER -out " + der.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestCert() { fs::remove_all(dir); }
};

struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit status once it ended within the time, else -1.
  int Wait(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10000);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

inline Bytes GetRequest() {
  // Required insert count 0, base 0; :method GET (17), :scheme https (23),
  // :path / (1), :authority with a literal value (name index 0).
  Bytes fields = {0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x50, 9};
  for (char ch : std::string("127.0.0.1")) fields.push_back(static_cast<uint8_t>(ch));
  Bytes frame = {0x01, static_cast<uint8_t>(fields.size())};
  frame.insert(frame.end(), fields.begin(), fields.end());
  return frame;
}

}  // namespace tarvok::lib::quic::testing
