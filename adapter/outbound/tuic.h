// The "tuic" outbound: TCP through TUIC streams and UDP through TUIC
// associations (native datagrams, the quic relay mode, or UDP over a TUIC
// stream), version 4 with a token, else version 5 with a UUID and a
// password. Connection reuse is the TUIC client pool's, which asks this
// adapter for a UDP socket towards the server whenever it needs one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "transport/tuic/pool.h"

namespace tarvok::adapter::outbound {

struct TuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
};
TARVOK_RECORD(TuicOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (Token, "token,omitempty"),
              (UUID, "uuid,omitempty"),
              (Password, "password,omitempty"),
              (Ip, "ip,omitempty"),
              (HeartbeatInterval, "heartbeat-interval,omitempty"),
              (ALPN, "alpn,omitempty"),
              (ReduceRtt, "reduce-rtt,omitempty"),
              (RequestTimeout, "request-timeout,omitempty"),
              (UdpRelayMode, "udp-relay-mode,omitempty"),
              (CongestionController, "congestion-controller,omitempty"),
              (DisableSni, "disable-sni,omitempty"),
              (MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
              (FastOpen, "fast-open,omitempty"),
              (MaxOpenStreams, "max-open-streams,omitempty"),
              (CWND, "cwnd,omitempty"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (Fingerprint, "fingerprint,omitempty"),
              (Certificate, "certificate,omitempty"),
              (PrivateKey, "private-key,omitempty"),
              (ReceiveWindowConn, "recv-window-conn,omitempty"),
              (ReceiveWindow, "recv-window,omitempty"),
              (DisableMTUDiscovery, "disable-mtu-discovery,omitempty"),
              (MaxDatagramFrameSize, "max-datagram-frame-size,omitempty"),
              (SNI, "sni,omitempty"),
              (ECHOpts, "ech-opts,omitempty"),
              (UDPOverStream, "udp-over-stream,omitempty"),
              (UDPOverStreamVersion, "udp-over-stream-version,omitempty"))

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option, std::shared_ptr<transport::tuic::PoolClient> pool,
       std::shared_ptr<const lib::tls::Config> tls, std::shared_ptr<const lib::quic::Config> quic,
       std::optional<ECHConfig> ech);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAllNet; }
  constant::ProxyInfo ProxyInfo() const override;

  const TuicOption& Option() const { return option_; }
  // The QUIC settings every connection uses (tests).
  const lib::quic::Config& QuicConfig() const { return *quic_; }
  const transport::tuic::ClientOption& ClientOptionForTest() const { return client_option_; }
  void SetClientOptionForTest(transport::tuic::ClientOption o) { client_option_ = std::move(o); }

 private:
  transport::tuic::DialFunc DialFor(Context ctx, std::shared_ptr<constant::Dialer> dialer);
  std::string DialerKey(const std::shared_ptr<constant::Dialer>& dialer) const;

  TuicOption option_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
  std::shared_ptr<const lib::tls::Config> tls_;
  std::shared_ptr<const lib::quic::Config> quic_;
  std::optional<ECHConfig> ech_;
  transport::tuic::ClientOption client_option_;
};

// Fails with the TLS loading error, the ECH option error, "tuic <addr>
// unknown udp over stream protocol version: <n>", or "tuic <name>: "uuid"
// is not a UUID" for a UUID text that does not parse (version 5).
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace tarvok::adapter::outbound
