// The packet connections QUIC runs over in the Hysteria transports:
//
//   ObfsUDPConn    every datagram through an Obfuscator; with the video
//                  disguise, a 13-byte header with a counter in front.
//   HopPacketConn  port hopping: every hop interval a new local socket
//                  and a random server port of the list; the socket before
//                  the last hop keeps delivering until the next hop, so
//                  packets in flight are not lost. Socket buffer sizes
//                  set on it hold on every socket it opens later.
//
// Datagrams that do not deobfuscate are dropped and the read goes on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/net/deadline/waker.h"
#include "common/net/rawconn.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/queue.h"
#include "transport/hysteria/utils/utils.h"

namespace tarvok::transport::hysteria::conns {

using common::net::Address;
using common::net::Deadline;
using common::net::PacketConn;
using common::net::PacketInfo;
using lib::runtime::Result;
using lib::runtime::Status;
using obfs::Obfuscator;

inline constexpr size_t kMaxDatagram = 65535;

class ObfsUDPConn final : public PacketConn {
 public:
  // wechat: the video-call disguise (its counter starts at a random value
  // below 65536).
  ObfsUDPConn(std::shared_ptr<PacketConn> orig, std::shared_ptr<const Obfuscator> obfs, bool wechat = false);

  boost::asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override;
  // A payload that does not fit one datagram after obfuscation fails.
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override;
  Status Close() override { return orig_->Close(); }
  Address LocalAddr() const override { return orig_->LocalAddr(); }
  Status SetReadDeadline(Deadline t) override { return orig_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return orig_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return orig_->Executor(); }
  // No Upstream: the bytes below are not ours to read or write directly
  // (a batching socket found along the chain would skip the obfuscation).
  uint32_t Counter() const { return sn_; }

 private:
  std::shared_ptr<PacketConn> orig_;
  std::shared_ptr<const Obfuscator> obfs_;
  bool wechat_;
  uint32_t sn_ = 0;
  // One reader and one writer at a time (the PacketConn contract).
  std::vector<std::byte> read_buf_, write_buf_;
};

std::shared_ptr<PacketConn> NewObfsWeChatUDPConn(std::shared_ptr<PacketConn> orig,
                                                 std::shared_ptr<const Obfuscator> obfs);

class HopPacketConn final : public PacketConn, public std::enable_shared_from_this<HopPacketConn> {
 public:
  static constexpr size_t kQueueDepth = 1024;

  // Parses ports, resolves server (host:port text; its port is not used)
  // through the dialer and opens the first socket. interval must be
  // positive.
  static boost::asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> New(
      std::string server, std::string ports, std::chrono::nanoseconds interval,
      std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<utils::PacketDialer> dialer);
  ~HopPacketConn() override;

  // Every packet reports the first listed server address as its source
  // (QUIC sees one fixed peer whatever port answered); only packets from
  // a listed server address are delivered.
  boost::asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override;
  // Sends to the current server port; `to` is not used.
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override;
  // A second close does nothing and succeeds.
  Status Close() override;
  Address LocalAddr() const override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  // The receive (SO_RCVBUF) and send (SO_SNDBUF) buffer sizes of the
  // system sockets, those under an obfuscation too: kept, applied to the
  // previous socket (its error ignored) and the current one (its error
  // returned; none when it is not a system socket), and to every socket a
  // later hop opens.
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  // The current socket's descriptor for setting options: every Control
  // reaches the socket current at that moment, so the handle stays valid
  // across hops. "not supported" when that socket is obfuscated (its bytes
  // must not skip the obfuscation) or not a system socket. Deliberately no
  // RawConnAccessor: the QUIC driver's batched I/O would then read and
  // write the socket directly, around the hopping and the source check.
  Result<common::net::RawConn*> SyscallConn();

  // The address every packet reports as its source.
  const Address& PseudoAddr() const { return pseudo_; }
  // Hops once now (tests; the timer calls it).
  boost::asio::awaitable<void> Hop();
  // Hops every interval from now on; a second call does nothing. A QUIC
  // client starts it once its handshake is done: the server answers a
  // handshake on the path it began on, and after two hops the socket of
  // that path is gone.
  void StartHopping();
  Address CurrentServer() const;

 private:
  struct Packet {
    std::vector<std::byte> data;
  };
  class CurrentRawConn final : public common::net::RawConn {
   public:
    explicit CurrentRawConn(HopPacketConn& owner) : owner_(owner) {}
    Status Control(const std::function<void(int fd)>& fn) override;

   private:
    HopPacketConn& owner_;
  };
  HopPacketConn(boost::asio::any_io_executor ex, std::vector<Address> addrs,
                std::shared_ptr<const Obfuscator> obfs, std::shared_ptr<utils::PacketDialer> dialer,
                std::chrono::nanoseconds interval);
  std::shared_ptr<PacketConn> Wrap(std::shared_ptr<PacketConn> raw) const;
  static boost::asio::awaitable<void> Receive(std::weak_ptr<HopPacketConn> self, std::shared_ptr<PacketConn> pc);
  static boost::asio::awaitable<void> HopLoop(std::weak_ptr<HopPacketConn> self,
                                              std::shared_ptr<common::net::deadline::detail::Waker> stop,
                                              std::chrono::nanoseconds interval);
  bool Listed(const Address& from) const;
  // The current socket (the caller keeps it alive) and its system socket,
  // when it is an unobfuscated system socket.
  Result<std::pair<std::shared_ptr<PacketConn>, common::net::RawConn*>> CurrentRaw();
  Status SetBuffer(int& size, int opt, int bytes);
  size_t RandomIndex() const;

  boost::asio::any_io_executor ex_;
  const std::vector<Address> addrs_;
  const Address pseudo_;
  std::shared_ptr<const Obfuscator> obfs_;
  std::shared_ptr<utils::PacketDialer> dialer_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<common::net::deadline::detail::Waker> stop_ = common::net::deadline::detail::Waker::Make();
  utils::BoundedQueue<Packet> queue_{kQueueDepth, lib::runtime::ErrClosed()};

  CurrentRawConn raw_{*this};

  mutable std::mutex mu_;  // guards everything below; never held across a wait
  std::shared_ptr<PacketConn> prev_, cur_;
  // The sockets under prev_ and cur_ (the same ones without obfuscation).
  std::shared_ptr<PacketConn> prev_sock_, cur_sock_;
  int read_buffer_ = 0, write_buffer_ = 0;  // 0: never set
  size_t index_ = 0;
  bool closed_ = false;
  bool hopping_ = false;
};

}  // namespace tarvok::transport::hysteria::conns
