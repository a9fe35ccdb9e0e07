#include "transport/hysteria/transport/transport.h"

#include <fmt/format.h>

namespace tarvok::transport::hysteria::transport {

namespace asio = boost::asio;

namespace {

// Socket buffer room of the hopping connection's sockets, as the QUIC
// driver gives the sockets it batches on (it never sees these): the
// default ~208 KiB overflow within a millisecond at a few Gbit/s. The
// kernel caps it at rmem_max and wmem_max.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

asio::awaitable<Result<PacketConnResult>> QuicPacketConn(std::string protocol, std::string server_text,
                                                         Address resolved, std::string ports,
                                                         std::shared_ptr<const obfs::Obfuscator> obfs,
                                                         std::chrono::nanoseconds hop_interval,
                                                         std::shared_ptr<utils::PacketDialer> dialer) {
  if (protocol.empty() || protocol == "udp") {
    if (!ports.empty()) {
      auto make = conns::HopPacketConn::New(server_text, ports, hop_interval, obfs, dialer);
      auto hop = co_await std::move(make);
      if (!hop) co_return lib::runtime::Fail(hop.error());
      (void)(*hop)->SetReadBuffer(kSocketBuffer);
      (void)(*hop)->SetWriteBuffer(kSocketBuffer);
      co_return PacketConnResult{*hop, (*hop)->PseudoAddr()};
    }
    auto listen = dialer->ListenPacket(resolved);
    auto pc = co_await std::move(listen);
    if (!pc) co_return lib::runtime::Fail(pc.error());
    if (!obfs) co_return PacketConnResult{*pc, resolved};
    co_return PacketConnResult{std::make_shared<conns::ObfsUDPConn>(*pc, obfs), resolved};
  }
  if (protocol == "wechat-video") {
    auto listen = dialer->ListenPacket(resolved);
    auto pc = co_await std::move(listen);
    if (!pc) co_return lib::runtime::Fail(pc.error());
    co_return PacketConnResult{conns::NewObfsWeChatUDPConn(*pc, obfs), resolved};
  }
  if (protocol == "faketcp") co_return lib::runtime::Fail("faketcp is not supported on this platform");
  co_return lib::runtime::Fail(fmt::format("unsupported protocol: {}", protocol));
}

asio::awaitable<Result<std::shared_ptr<common::quic::Connection>>> QUICDial(
    std::string protocol, std::string server, std::string ports, std::shared_ptr<const lib::quic::Config> cfg,
    std::shared_ptr<const obfs::Obfuscator> obfs, std::chrono::nanoseconds hop_interval,
    std::shared_ptr<utils::PacketDialer> dialer) {
  auto resolve = dialer->RemoteAddr(server);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return lib::runtime::Fail(resolved.error());
  auto prepare = dialer->PrepareConfig(std::move(cfg));
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return lib::runtime::Fail(prepared.error());
  cfg = std::move(*prepared);
  auto make = QuicPacketConn(protocol, server, *resolved, ports, obfs, hop_interval, dialer);
  auto pc = co_await std::move(make);
  if (!pc) co_return lib::runtime::Fail(pc.error());
  // Hops wait for the handshake: QUIC moves no path before it is done.
  auto hop = std::dynamic_pointer_cast<conns::HopPacketConn>(pc->conn);
  // The transport owns the socket from here: a failed dial closes it.
  auto dial = common::quic::Transport::DialOwned(pc->conn, pc->peer, std::move(cfg));
  auto conn = co_await std::move(dial);
  if (conn && hop) hop->StartHopping();
  co_return conn;
}

}  // namespace tarvok::transport::hysteria::transport
