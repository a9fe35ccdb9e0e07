/*
 * Finds the raw socket under a connection, selects the congestion control on it by name and then
 * sets its rate. A zero rate is refused before the lookup. A failing system call is reported with
 * its step and errno.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/net/rawconn.h"
#include "transport/mux/brutal.h"

namespace tarvok::transport::mux {

namespace {
// The module's own socket option and parameter block (rate in bytes per
// second, congestion window gain in tenths).
constexpr int kTcpBrutalParams = 23301;
struct BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;
};
}  // namespace

Status SetBrutalOptions(common::net::Endpoint* conn, uint64_t send_bps) {
  if (send_bps == 0) return lib::runtime::Fail("brutal: no send rate");
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(conn);
  if (!accessor) return lib::runtime::Fail("brutal: nested multiplexing is not supported");
  auto raw = accessor->SyscallConn();
  if (!raw) return lib::runtime::Fail(raw.error());
  // The callback returns nothing, so the failing step and its errno leave it through these two
  // variables.
  int err = 0;
  const char* step = "";
  auto st = (*raw)->Control([&](int fd) {
    static constexpr char kName[] = "brutal";
    // The length passed is 6, without the terminating NUL. The algorithm is selected first because
    // the next option belongs to it.
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof(kName) - 1) != 0) {
      err = errno;
      step = "set TCP_CONGESTION";
      return;
    }
    BrutalParams params{.rate = send_bps, .cwnd_gain = 20};
    if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &params, sizeof(params)) != 0) {
      err = errno;
      step = "set TCP_BRUTAL_PARAMS";
    }
  });
  if (!st) return st;
  if (err != 0) {
    return lib::runtime::Fail(Errorf("{}: {}", step, lib::runtime::Error::FromErrno(err)));
  }
  return {};
}

}  // namespace tarvok::transport::mux
