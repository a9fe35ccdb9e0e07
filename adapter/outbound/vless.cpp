/*
 * Puts the VLESS layer on a carrier stream and wraps such a stream for UDP. NewVless normalises
 * the options, checks them and runs Init, which builds the carrier chain. For each connection
 * Layer runs the optional encryption handshake and then adds the request; for UDP,
 * ListenPacketOnStreamConn wraps the resulting stream. Both have to pick the same UDP form, which
 * rests on the XUDP and PacketAddr flags that NewVless settles.
 */
#include "adapter/outbound/vless.h"

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/wrappers.h"
#include "common/utils/hash.h"
#include "lib/mux/markers.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/vless/xudp.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace vless = transport::vless;

// With neither a host nor a valid IP the result is a domain of length zero, a single 0 byte, and
// not an error.
Result<vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp) {
  vless::DstAddr d;
  d.UDP = m.NetWork == constant::NetWork::kUDP;
  d.Mux = d.UDP && xudp;
  d.Port = m.DstPort;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The length has to fit the single byte written below.
    if (m.Host.size() > 255) return Fail("vless: domain name too long");
    d.AddrType = vless::kAddrTypeDomain;
    d.Addr.push_back(static_cast<uint8_t>(m.Host.size()));
    d.Addr.insert(d.Addr.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    auto b = m.DstIP.As4();
    d.AddrType = vless::kAddrTypeIPv4;
    d.Addr.assign(b.begin(), b.end());
  } else {
    auto b = m.DstIP.As16();
    d.AddrType = vless::kAddrTypeIPv6;
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

Vless::Vless(BaseOption base, VlessOption option, std::shared_ptr<const vless::Client> client,
             std::shared_ptr<const vless::ClientEncryption> encryption)
    : CarrierAdapter(std::move(base), option.DialerProxy,
                     {.dial_keeps_cause = true,
                      .dial_wraps_layer = true,
                      .packet_prefix = "new vless client error"}),
      option_(std::move(option)),
      client_(std::move(client)),
      encryption_(std::move(encryption)) {}

// Adds the VLESS-specific settings to the common ones. It is separate from the constructor so that
// a failure can be returned as a Status.
Status Vless::Init() {
  CarrierOptions o = CommonCarrierOptions(CarrierProtocol::kVless, option_);
  o.tls = option_.TLS;
  o.server_name = option_.ServerName;
  o.alpn = option_.ALPN;
  o.http = option_.HTTPOpts;
  o.h2 = option_.HTTP2Opts;
  return InitChain(o);
}

// Failures are collected in err instead of returned at once, so that each path reaches the stop
// call at the end and the context watch is ended.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Vless::Layer(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, c);
  Error err;
  std::shared_ptr<net::Conn> out;
  if (encryption_) {
    auto handshake = encryption_->Handshake(c);
    auto encrypted = co_await std::move(handshake);
    if (encrypted) {
      // From here on c is the encrypted stream, so the VLESS request travels inside the
      // encryption.
      c = std::move(*encrypted);
    } else {
      err = encrypted.error();
    }
  }
  if (!err) {
    Result<vless::DstAddr> dst;
    const bool xudp = Base::ProxyInfo().XUDP;
    // The real destination is not in this request: it names the marker, and mux is off. Testing
    // PacketAddr before XUDP is sound because NewVless never leaves both set.
    if (m->NetWork == constant::NetWork::kUDP && option_.PacketAddr) {
      constant::Metadata marker;
      marker.NetWork = constant::NetWork::kUDP;
      marker.Host = std::string(lib::mux::kPacketAddrDestination);
      marker.DstPort = 443;
      dst = ParseVlessAddr(marker, false);
    } else if (m->NetWork == constant::NetWork::kUDP) {
      // Only the IP travels: the host name was resolved before the dial.
      constant::Metadata ip_only;
      ip_only.NetWork = constant::NetWork::kUDP;
      ip_only.DstIP = m->DstIP;
      ip_only.DstPort = m->DstPort;
      dst = ParseVlessAddr(ip_only, xudp);
    } else {
      // TCP keeps the host name, so a domain is sent as it is and not as an IP.
      dst = ParseVlessAddr(*m, false);
    }
    if (!dst) {
      err = dst.error();
    } else {
      auto stream = client_->StreamConn(c, std::move(*dst));
      if (stream) {
        out = std::move(*stream);
      } else {
        err = stream.error();
      }
    }
  }
  // Must run before err is tested: it gets a pointer to err, so that an ended context can be
  // reported as the failure.
  if (stop) stop(&err);
  if (err) co_return Fail(err);
  co_return out;
}

// Takes over c: if resolving fails, the stream is closed here. The branches must match the request
// that Layer built for the same flags.
asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Vless::ListenPacketOnStreamConn(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  const net::Address destination = m->UDPAddr();
  std::shared_ptr<net::PacketConn> pc;
  if (Base::ProxyInfo().XUDP) {
    // The ID stays all zero when the source address is not known.
    lib::vmess::mux::GlobalID id{};
    if (m->SourceValid()) id = common::utils::GlobalID(m->SourceAddress());
    pc = vless::NewXudpPacketConn(std::move(c), destination, id);
  } else if (option_.PacketAddr) {
    pc = transport::packetaddr::NewConn(vless::NewPacketConn(std::move(c), destination));
  } else {
    pc = vless::NewPacketConn(std::move(c), destination);
  }
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this,
                          &detail::ResolveThroughDefault);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& given) {
  VlessOption option = given;
  std::optional<vless::Addons> addons;
  // A flow shorter than the Vision name leaves addons empty and is not an error. The error text
  // below shows the flow after it was cut.
  if (option.Flow.size() >= vless::kFlowVision.size()) {
    // Longer texts (old spellings with a suffix) are read as the flow they
    // start with.
    option.Flow.resize(vless::kFlowVision.size());
    if (option.Flow != vless::kFlowVision) {
      return Fail(Errorf("unsupported xtls flow type: {}", option.Flow));
    }
    addons = vless::Addons{option.Flow, ""};
  }
  // After these steps exactly one of the two flags is true. The packetaddr encoding beats an XUDP
  // flag; without it, XUDP wins if both were set and is the default if neither was.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  auto client = vless::NewClient(option.UUID, addons);
  if (!client) return Fail(client.error());
  auto encryption = vless::NewClientEncryption(option.Encryption);
  if (!encryption) return Fail(encryption.error());
  // The parsed values are dropped: these two lines only make a bad setting fail before the adapter
  // is built.
  if (auto reality = option.RealityOpts.Parse(); !reality) return Fail(reality.error());
  if (auto ech = option.ECHOpts.Parse(); !ech) return Fail(ech.error());

  // Built first, because option is moved into the adapter on the next line.
  BaseOption base = CarrierBaseOption(option, constant::AdapterType::kVless, option.XUDP);
  auto adapter = std::make_shared<Vless>(std::move(base), std::move(option), std::move(*client),
                                         std::move(*encryption));
  // An adapter whose carrier chain could not be built is never returned.
  if (Status st = adapter->Init(); !st) return Fail(st.error());
  return adapter;
}

}  // namespace tarvok::adapter::outbound
