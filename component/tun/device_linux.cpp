// /dev/net/tun devices. A device is never made persistent: it disappears
// with its last descriptor, so a crashed engine leaves no interface behind
// (its policy rules are removed by the next start, see Open).
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "component/tun/netlink_linux.h"
#include "component/tun/tun.h"

namespace tarvok::component::tun {

namespace {

using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// Owns the descriptor and, when routed_ is set, the policy rules and routes that go with it.
// options_ is kept because Close needs the indexes to remove them.
class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, std::string name, uint32_t mtu, Options routes, bool routed)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), options_(std::move(routes)), routed_(routed) {}
  ~LinuxDevice() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  uint32_t MTU() const override { return mtu_; }
  int Fd() const override { return fd_; }

  // Both steps run even if the first fails, and a later error replaces an earlier one. Clearing
  // routed_ and fd_ makes a second call, such as the destructor's, do nothing.
  Status Close() override {
    Status result;
    if (routed_) {
      routed_ = false;
      if (auto s = RemoveRoutes(options_.table_index, options_.rule_index); !s) result = s;
    }
    if (fd_ >= 0) {
      if (::close(fd_) != 0) result = Fail(Error::FromErrno(errno));
      // Reset even when close fails: Linux has freed the number by then, and a second close could
      // hit a descriptor opened since.
      fd_ = -1;
    }
    return result;
  }

 private:
  int fd_;
  std::string name_;
  uint32_t mtu_;
  Options options_;
  bool routed_;
};

// Stops at the first error and undoes nothing itself; Open then closes the device, and the
// interface goes with it.
Status Configure(const std::string& name, const Options& o) {
  detail::Netlink nl;
  if (auto s = nl.Ready(); !s) return s;
  auto index = nl.LinkUp(name, o.mtu);
  if (!index) return Fail(index.error());
  for (const auto& p : o.inet4_address) {
    if (auto s = nl.AddAddress(*index, p); !s) return s;
  }
  for (const auto& p : o.inet6_address) {
    if (auto s = nl.AddAddress(*index, p); !s) return s;
  }
  if (o.auto_route) return detail::InstallRoutes(nl, *index, o);
  return {};
}

}  // namespace

Result<std::string> NameOfDescriptor(int fd) {
  ifreq ifr{};
  // TAP devices answer TUNGETIFF too but carry Ethernet frames, so the flag is checked as well.
  if (fd < 0 || ::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_TUN) == 0) {
    return Fail(fmt::format("file-descriptor {} is not a TUN device", fd));
  }
  return std::string(ifr.ifr_name);
}

Result<std::vector<std::string>> InterfaceNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Fail(Error::FromErrno(errno));
  std::vector<std::string> names;
  for (auto* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
  ::if_freenameindex(list);
  return names;
}

Result<std::string> DefaultRouteInterface(int family) {
  detail::Netlink nl;
  if (auto s = nl.Ready(); !s) return Fail(s.error());
  auto index = nl.DefaultRouteIndex(family == 6 ? AF_INET6 : AF_INET);
  if (!index) return Fail(index.error());
  if (*index == 0) return std::string();
  char name[IF_NAMESIZE] = {};
  // The interface can vanish between the two lookups; that counts as having no default route.
  if (::if_indextoname(static_cast<unsigned>(*index), name) == nullptr) return std::string();
  return std::string(name);
}

Status RemoveRoutes(uint32_t table_index, uint32_t rule_index) {
  detail::Netlink nl;
  if (auto s = nl.Ready(); !s) return s;
  Status result = nl.RemoveRules(rule_index, kRulePriorities);
  if (auto s = nl.RemoveTable(table_index); !s) result = s;
  return result;
}

Result<std::unique_ptr<Device>> Open(const Options& options) {
  if (options.file_descriptor > 0) {
    auto name = NameOfDescriptor(options.file_descriptor);
    if (!name) return Fail(name.error());
    // The inherited descriptor stays its owner's; ours is a duplicate.
    int fd = ::fcntl(options.file_descriptor, F_DUPFD_CLOEXEC, 3);
    // The duplicate is numbered 3 or higher, clear of the standard streams. O_NONBLOCK, set next,
    // belongs to the open file both descriptors share, so it applies to the owner's descriptor
    // too.
    if (fd < 0) return Fail(Error::FromErrno(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // An inherited device gets no addresses or routes here, and false makes Close leave the rules
    // alone.
    return std::unique_ptr<Device>(new LinuxDevice(fd, *name, options.mtu, options, false));
  }
  // IFNAMSIZ is 16 with the ending NUL, so a name has at most 15 bytes.
  if (options.name.size() >= IFNAMSIZ) return Fail(fmt::format("tun name too long: {}", options.name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open /dev/net/tun: {}", Error::FromErrno(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, options.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first, as close may change errno.
    auto err = Error::FromErrno(errno);
    ::close(fd);
    return Fail(Errorf("create tun {}: {}", options.name, err));
  }
  // The kernel writes back the real name, which differs from the one asked for when that was empty
  // or a pattern such as tun%d.
  std::string name = ifr.ifr_name;
  if (options.auto_route) {
    // Rules of an earlier run that ended without its Close (a crash) would
    // stand in front of ours, and with strict-route cut the machine off.
    (void)RemoveRoutes(options.table_index, options.rule_index);
  }
  // The device owns fd before Configure runs, so that after a failure half way through, Close can
  // release it and remove rules already added.
  auto device = std::unique_ptr<Device>(new LinuxDevice(fd, name, options.mtu, options, options.auto_route));
  if (auto s = Configure(name, options); !s) {
    (void)device->Close();
    return Fail(s.error());
  }
  return device;
}

}  // namespace tarvok::component::tun
