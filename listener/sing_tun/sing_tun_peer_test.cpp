// The TUN inbound's own settings on real devices, inside a network namespace
// this test process enters before any worker thread starts.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/testutil/netns.h"
#include "component/dialer/options.h"
#include "component/resolver/resolver.h"
#include "log/log.h"
#include "listener/sing_tun/sing_tun.h"

namespace tarvok::listener::sing_tun {
namespace {

namespace tu = common::testutil;

// setns moves only the calling thread, and threads or child processes started later inherit its
// network namespace. That is why the switch sits in an environment's SetUp, which gtest runs
// before the first test: the devices, the engine's workers and the "ip" commands all end up in the
// same namespace.
class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ns_ = tu::NetNamespace::Create("singtun", &why);
    ASSERT_TRUE(ns_) << why;
    int fd = ::open(("/var/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }
  // Only the handle is dropped; nothing switches the thread back to the namespace it came from.
  void TearDown() override { ns_.reset(); }

 private:
  std::unique_ptr<tu::NetNamespace> ns_;
};
// gtest takes ownership of the environment and deletes it, hence the bare new. The constant exists
// so that the registration runs during static initialisation, ahead of the test run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

config::Tun Record(const char* device) {
  config::Tun t;
  t.Enable = true;
  t.Device = device;
  t.Stack = constant::TUNStack::kTunSystem;
  t.Inet4Address = {lib::netip::MustParsePrefix("198.18.0.1/30")};
  return t;
}

std::string LinkText(const std::string& name) { return tu::RunCommand({"ip", "link", "show", name}).output; }

TEST(TunListenerPeer, DefaultsNamesAndTheDnsBlacklist) {
  // A slash cannot stand in an interface name, so New has to replace this one by a generated
  // "utun" name.
  auto l = New(Record("bad/name"), nullptr, {});
  ASSERT_TRUE(l) << l.error().Message();
  const auto& c = (*l)->Config();
  EXPECT_EQ(c.MTU, 0u) << "the default is not written back";
  EXPECT_EQ(c.GSOMaxSize, 65536u);
  ASSERT_TRUE(c.Device.starts_with("utun")) << c.Device;
  // The spaces around the number keep a longer one, such as 90001, from matching.
  EXPECT_NE(LinkText(c.Device).find(" mtu 9000 "), std::string::npos) << LinkText(c.Device);
  EXPECT_EQ((*l)->Address(), c.Device + "([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: System");
  EXPECT_TRUE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));

  // A second device wanting the interface finder while the first holds it.
  auto first = Record("tvkfinder0");
  first.Inet4Address = {lib::netip::MustParsePrefix("198.18.4.1/30")};
  first.AutoDetectInterface = true;
  auto holder = New(first, nullptr, {});
  ASSERT_TRUE(holder) << holder.error().Message();
  auto names_before = component::tun::InterfaceNames();
  // The copy keeps AutoDetectInterface but gets its own device name and prefix, so the claim on
  // the interface finder is the only thing the two can clash over.
  auto second = first;
  second.Device = "tvkfinder1";
  second.Inet4Address = {lib::netip::MustParsePrefix("198.18.8.1/30")};
  auto refused = New(second, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(component::tun::InterfaceNames(), names_before) << "nothing of the second is left open";
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.8.2"}));
  EXPECT_TRUE((*holder)->Close());
  // The first listener is still running here, so an empty slot also shows that a listener without
  // auto-detect-interface does not occupy it.
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder().Load(), nullptr);

  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

TEST(TunListenerPeer, ADescriptorNamesItsDeviceAndNonTunDescriptorsAreRefused) {
  component::tun::Options o;
  o.name = "tvkfd0";
  o.mtu = 1500;
  auto device = component::tun::Open(o);
  ASSERT_TRUE(device) << device.error().Message();
  // Whoever hands over a descriptor has set its device up.
  ASSERT_EQ(tu::RunCommand({"ip", "addr", "add", "198.18.0.1/30", "dev", "tvkfd0"}).exit_code, 0);
  ASSERT_EQ(tu::RunCommand({"ip", "link", "set", "tvkfd0", "up"}).exit_code, 0);
  // The record names no device, so the "tvkfd0" expected in the address can only have been read
  // from the descriptor.
  auto t = Record("");
  t.FileDescriptor = (*device)->Fd();
  t.MTU = 1500;
  auto l = New(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Address(), fmt::format("tvkfd0(fd={})([198.18.0.1/30],[]), mtu: 1500, auto route: false, "
                                         "auto redir: false, ip stack: System",
                                         (*device)->Fd()));
  EXPECT_TRUE((*l)->Close());

  // /dev/null opens without trouble but has no TUN device behind it. The rest of the record is the
  // one that worked above, so the refusal comes from the descriptor alone.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  t.FileDescriptor = null_fd;
  auto refused = New(t, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("configure tun interface: file-descriptor {} is not a TUN device", null_fd));
  ::close(null_fd);
}

// Runs fn on a thread of its own mount namespace in which /etc/resolv.conf
// reads as text; the namespace ends with the thread.
void WithResolvConf(const tu::TempDir& dir, const std::string& text, const std::function<void()>& fn) {
  // Each call overwrites the same file. The inner scope closes the stream, so the text is on disk
  // before the file is mounted.
  const auto file = dir.Path() / "resolv.conf";
  {
    std::ofstream out(file);
    out << text;
  }
  std::thread t([&] {
    // unshare acts on the calling thread only, which is why a separate thread is used: the rest of
    // the process keeps the real file. An ASSERT in here leaves just the lambda, so after a failed
    // step fn is skipped while the caller carries on.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << strerror(errno);
    // Without making the mounts private first, the bind mount below could propagate out to the
    // namespace this one was copied from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    fn();
  });
  // The lambda holds references to the arguments and to file, so they must outlive the thread.
  t.join();
}

// With every query to port 53 hijacked, a system resolver that only names
// loopback stubs asks the engine itself; that is worth a warning, and only
// then.
TEST(TunListenerPeer, WarnsWhenOnlyLoopbackStubsResolve) {
  tu::TempDir dir("singtun-resolv");
  struct Case {
    const char* resolv;
    std::vector<std::string> hijack;
    bool warned;
  } cases[] = {
      {"nameserver 127.0.0.53\noptions edns0\n", {"any:53"}, true},
      {"nameserver 127.0.0.1\nnameserver ::1\n", {"any:53"}, true},
      {"nameserver 127.0.0.53\nnameserver 192.0.2.1\n", {"any:53"}, false},
      {"nameserver 127.0.0.53\n", {"198.18.0.2:53"}, false},
      {"# no servers\n", {"any:53"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv);
    // Subscribed before New runs, so that its warning is waiting in the subscription when the
    // thread has ended.
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub);
    WithResolvConf(dir, c.resolv, [&] {
      auto t = Record("tvkstub0");
      t.AutoRoute = true;
      t.DNSHijack = c.hijack;
      auto l = New(t, nullptr, {});
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_TRUE((*l)->Close());
    });
    bool warned = false;
    // Drains all that was logged meanwhile; other messages are expected among it, so one match is
    // enough and later events do not clear it.
    while (auto e = sub->TryReceive()) {
      warned |= e->log_level == log::LogLevel::kWarning &&
                e->payload.find("the only system name servers are loopback stubs") != std::string::npos;
    }
    log::UnSubscribe(*sub);
    EXPECT_EQ(warned, c.warned);
  }
}

}  // namespace
}  // namespace tarvok::listener::sing_tun
