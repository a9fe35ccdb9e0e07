/*
 * Checks how name servers are read from resolv.conf text and how SystemClient follows its file,
 * keeps clients across readings, falls back to default servers and skips blacklisted ones. The
 * client tests write their own file, then ask the client for its servers or send a query, since
 * those calls make it look at the file again. One test sends a real query over loopback to a small
 * server thread. The last one replaces the process-wide default servers before the system resolver
 * is installed, because that happens once.
 */
#include "dns/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dns/testing_test.h"
#include "lib/dns/types.h"

namespace tarvok::dns {
namespace {

using testing::FakeClient;
using testing::ReplyTo;
using testing::RunOn;
using testing::SharedRuntime;

TEST(ParseResolvConf, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"nameserver 192.0.2.53\nnameserver fe80::1%en0\n", {"192.0.2.53", "fe80::1%en0"}},
      {"# comment\nsearch example.org\nnameserver 192.0.2.1\nnameserver  2001:db8::1 \n",
       {"192.0.2.1", "2001:db8::1"}},
      // Comments are whole lines; a field after the address is not read.
      {"nameserver 192.0.2.1 # trailing\r\n; nameserver 192.0.2.4\n  # nameserver 192.0.2.5\n",
       {"192.0.2.1"}},
      {"nameserver 192.0.2.2;x\nnameserver 2001:0db8:0::9\n", {"2001:db8::9"}},
      // Not addresses, a key that only starts like one, an empty value, a
      // zone on an IPv4 address.
      {"nameserver dns.example\nnameservers 192.0.2.1\nnameserver\nnameserver 300.1.1.1\nnameserver 192.0.2.1%en0\n",
       {}},
      {"options ndots:2\n\tnameserver\t192.0.2.3", {"192.0.2.3"}},
      // A line beyond 64 KiB ends the reading.
      {"nameserver 192.0.2.6\n" + std::string(70000, 'x') + "\nnameserver 192.0.2.7\n", {"192.0.2.6"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseResolvConf(c.text), c.want) << c.text.substr(0, 80);
}

// The directory name carries the process id, so test processes running side by side do not
// overwrite each other's file. Tests within one process reuse the name, which works because
// TearDown removes the directory.
class SystemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sysdns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "resolv.conf").string();
  }
  // The thread is joined before its socket is closed, otherwise it could poll a descriptor number
  // that is closed or already reused. The 50 ms poll timeout bounds how long the join waits on an
  // idle socket.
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
        // Counted before the reply leaves, so a test that has its answer already sees the count.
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

TEST_F(SystemClientTest, ServersComeFromTheFileAndAChangedFileIsReadAgain) {
  Write("search example.org\n");
  SystemClient client(path_);
  auto r = Ask(client);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no system name server"), std::string::npos);
  EXPECT_EQ(client.Address(), "system()");

  Write("nameserver 192.0.2.53\n # nameserver 192.0.2.54\nnameserver fe80::1%en0\n");
  // A later write time than the first version, whatever the clock's grain.
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the change check's second
  auto servers = client.Servers();
  // Sorting keeps the check independent of the order of the servers. The IPv4 address then comes
  // first, as 1 is below [ in ASCII.
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"udp://192.0.2.53:53", "udp://[fe80::1%en0]:53"}));

  if (!StartServer("127.0.0.77")) GTEST_SKIP() << "port 53 on 127.0.0.77 is not available";
  Write("nameserver 127.0.0.77\n");
  // The previous version's time was pushed 2 seconds ahead, and this write follows it by about 1.1
  // seconds, so its own time would lie behind. Adding 4 gives about 5.1 against 2, clearly a later
  // version.
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = Ask(client);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Answer().size(), 1u);
  EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.7");
  EXPECT_EQ(answered_.load(), 1);
}

TEST_F(SystemClientTest, AMissingServerIsKeptForThirteenReadings) {
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  SystemClient client(path_, {}, std::chrono::nanoseconds(0));  // every look reads the file
  // Calling Clients() is itself a reading here, so a lookup after the server is listed again also
  // ends its run of readings without it.
  auto client_of = [&](const std::string& addr) -> Client {
    for (const auto& c : client.Clients()) {
      if (c->Address() == addr) return c;
    }
    return nullptr;
  };
  Client first = client_of("udp://192.0.2.2:53");
  ASSERT_TRUE(first);
  struct Step {
    int readings_without;
    bool same_client;
  };
  // After 13 readings without the server its old client comes back; after 14 the next listing gets
  // a new one. During both runs the server is already absent from Servers().
  for (Step step : {Step{13, true}, Step{14, false}}) {
    Write("nameserver 192.0.2.1\n");
    for (int i = 0; i < step.readings_without; ++i) {
      EXPECT_EQ(client.Servers(), std::vector<std::string>{"udp://192.0.2.1:53"});
    }
    Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
    Client back = client_of("udp://192.0.2.2:53");
    ASSERT_TRUE(back);
    EXPECT_EQ(back == first, step.same_client) << step.readings_without << " readings";
    first = back;
  }
}

TEST_F(SystemClientTest, DefaultServersStandInForAnEmptyOrMissingFile) {
  // Points at the client from the latest make() call, which the SystemClient given the vector
  // keeps alive. The call count is therefore checked before make() runs again.
  FakeClient* fake = nullptr;
  auto make = [&] {
    auto f = std::make_shared<FakeClient>("udp://192.0.2.99:53");
    fake = f.get();
    return std::vector<Client>{f};
  };
  Write("search example.org\n");
  SystemClient client(path_, make());
  EXPECT_EQ(client.Address(), "system[defaultNS](udp://192.0.2.99:53)");
  EXPECT_TRUE(Ask(client));
  EXPECT_EQ(fake->Calls(), 1);

  SystemClient missing(path_ + ".none", make());
  EXPECT_TRUE(Ask(missing));
  // With no default servers to answer, the reading error itself reaches the caller.
  SystemClient bare(path_ + ".none");
  auto r = Ask(bare);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read " + path_ + ".none: ")) << r.error().Message();
}

TEST_F(SystemClientTest, BlacklistedServersAreSkipped) {
  Write("nameserver 192.0.2.200\nnameserver 192.0.2.201\n");
  component::resolver::AddSystemDnsBlacklist({"192.0.2.200"});
  SystemClient client(path_);
  EXPECT_EQ(client.Servers(), std::vector<std::string>{"udp://192.0.2.201:53"});
  // The blacklist lives outside the client, so an entry left here would affect later tests in the
  // process.
  component::resolver::RemoveSystemDnsBlacklist({"192.0.2.200"});
}

TEST(InitSystemResolver, InstallsOnceWithReplaceableDefaults) {
  // Nothing here may reach a public address.
  SystemDefaultServers = {"127.0.0.1:1"};
  InitSystemResolver();
  auto first = component::resolver::SystemResolver.Load();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Invalid());  // true: usable
  InitSystemResolver();
  EXPECT_EQ(component::resolver::SystemResolver.Load(), first);
}

}  // namespace
}  // namespace tarvok::dns
