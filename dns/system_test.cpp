#include "dns/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dns/testing_test.h"
#include "lib/dns/types.h"

namespace tarvok::dns {
namespace {

using testing::ReplyTo;
using testing::RunOn;
using testing::SharedRuntime;

TEST(ParseResolvConf, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"nameserver 192.0.2.53\n", {"192.0.2.53:53"}},
      {"# comment\nsearch example.org\nnameserver 192.0.2.1\nnameserver  2001:db8::1 \n",
       {"192.0.2.1:53", "[2001:db8::1]:53"}},
      {"nameserver 192.0.2.1 # trailing\r\nnameserver 192.0.2.2;x\n", {"192.0.2.1:53", "192.0.2.2:53"}},
      {"nameserver ::ffff:192.0.2.9\n", {"192.0.2.9:53"}},
      {"nameserver fe80::1%eth0\n", {"[fe80::1%eth0]:53"}},
      // Not addresses, a key that only starts like one, an empty value.
      {"nameserver dns.example\nnameservers 192.0.2.1\nnameserver\nnameserver 300.1.1.1\n", {}},
      {"options ndots:2\n  nameserver 192.0.2.3", {"192.0.2.3:53"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseResolvConf(c.text), c.want) << c.text;
}

class SystemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sysdns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "resolv.conf").string();
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  // A name server on addr:53 answering every A question with 192.0.2.7;
  // false when the port cannot be had here (not root, or taken).
  bool StartServer(const char* addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    server_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        auto q = Message::Parse({buf, size_t(n)});
        if (!q) continue;
        auto wire = ReplyTo(*q, {"192.0.2.7"}).Pack();
        if (!wire) continue;
        ++answered_;
        ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    return true;
  }

  Result<Message> Ask(SystemClient& client) {
    Message q = Message::NewQuery("example.org.", lib::dns::kTypeA);
    return RunOn(SharedRuntime().Next(), client.ExchangeContext(lib::runtime::Context(), std::move(q)));
  }

  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
};

TEST_F(SystemClientTest, NoServerIsAnErrorAndAChangedFileIsReadAgain) {
  Write("search example.org\n");
  SystemClient client(path_, std::chrono::milliseconds(0));
  auto r = Ask(client);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no system name server"), std::string::npos);

  if (!StartServer("127.0.0.77")) GTEST_SKIP() << "port 53 on 127.0.0.77 is not available";
  // A later write time than the first version, whatever the clock's grain.
  Write("nameserver 127.0.0.77\n");
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(2));
  EXPECT_EQ(client.Servers(), std::vector<std::string>{"127.0.0.77:53"});
  r = Ask(client);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Answer().size(), 1u);
  EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.7");
  EXPECT_EQ(answered_.load(), 1);
}

TEST_F(SystemClientTest, BlacklistedServersAreSkipped) {
  Write("nameserver 192.0.2.200\nnameserver 192.0.2.201\n");
  component::resolver::AddSystemDnsBlacklist({"192.0.2.200"});
  SystemClient client(path_, std::chrono::milliseconds(0));
  EXPECT_EQ(client.Servers(), std::vector<std::string>{"192.0.2.201:53"});
  component::resolver::RemoveSystemDnsBlacklist({"192.0.2.200"});
}

TEST(InitSystemResolver, InstallsOnce) {
  InitSystemResolver();
  auto first = component::resolver::SystemResolver.Load();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Invalid());  // true: usable
  InitSystemResolver();
  EXPECT_EQ(component::resolver::SystemResolver.Load(), first);
}

}  // namespace
}  // namespace tarvok::dns
