// Stops traffic the engine sends out directly from coming straight back in
// as new traffic (a direct connection to one of the engine's own listening
// ports, or one of its sockets that the TUN device captures) and being sent
// out again, over and over.
//
//   auto detector = NewDetector();
//   if (auto st = detector->CheckConn(metadata); !st) return st;   // refuse
//   conn = detector->NewConn(co_await dial(...));                   // record
//
// A detector records both ends of every connection made through it until
// that connection is closed or destroyed, and refuses a new connection whose
// source is such a connection's local end and whose destination is its
// remote end: the same socket seen from the other side. The local end alone
// is not enough: the kernel hands the same local port to sockets with
// different destinations, so a real client may share it. With
// "DISABLE_LOOPBACK_DETECTOR" true in the environment at start, detectors
// record and refuse nothing.
//
// Thread-safe: recording, removing and checking run in different tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/xsync/map.h"
#include "constant/metadata.h"
#include "constant/outbound.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::loopback {

using lib::runtime::Error;
using lib::runtime::Status;

// "reject loopback connection", wrapped as "<it> to: <destination>".
const Error& ErrReject();

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  // A detector that passes everything through when disabled.
  explicit Detector(bool disabled) : disabled_(disabled) {}

  // Records conn's local and remote IP address and port until the returned
  // wrapper is closed or destroyed, whichever comes first (the wrapper keeps
  // conn's chain). A connection whose local address has no IP is returned
  // as it is.
  std::shared_ptr<constant::Conn> NewConn(std::shared_ptr<constant::Conn> conn);
  // The same for a packet connection, recorded by its local port only.
  std::shared_ptr<constant::PacketConn> NewPacketConn(std::shared_ptr<constant::PacketConn> conn);

  // Refuses a connection whose source is a recorded connection's local end
  // and whose destination is that connection's remote end. The destination
  // is the inbound's own address (InIP, InPort: a listener the engine dialled)
  // or the record's destination (a socket the TUN device captured).
  Status CheckConn(const constant::Metadata& m) const;
  // Refuses a flow from a recorded local port whose source address is one of
  // this machine's (or a loopback address). Fails with the interface table's
  // load error when it cannot tell.
  Status CheckPacketConn(const constant::Metadata& m) const;

 private:
  const bool disabled_;
  // Both ends of every open stream connection, with how many are open with
  // those ends (a count, so closing one of two twins keeps the other's).
  struct Ends {
    lib::netip::AddrPort local;
    lib::netip::AddrPort remote;
    friend bool operator==(const Ends&, const Ends&) = default;
  };
  struct EndsHash {
    size_t operator()(const Ends& e) const {
      return std::hash<lib::netip::AddrPort>{}(e.local) * 31 + std::hash<lib::netip::AddrPort>{}(e.remote);
    }
  };
  void Add(const Ends& e);
  void Remove(const Ends& e);
  bool Holds(const Ends& e) const;
  friend Status CheckAccepted(const common::net::Address&, const common::net::Address&,
                              std::string_view);

  mutable std::mutex mu_;  // guards conn_ends_
  std::unordered_map<Ends, int, EndsHash> conn_ends_;
  common::xsync::Map<uint16_t, bool> packet_conn_map_;
};

// A new detector; a disabled one while the switch is on.
std::shared_ptr<Detector> NewDetector();

// Refuses a connection that one of the engine's own listeners accepted
// from one of the engine's own connections: its remote end (remote) is the
// local end of a connection some live detector recorded, and its local end
// (local) that connection's remote end. For a listener that sends what it
// accepts on by itself (the REALITY pass-through), where no outbound sees
// the loop. destination names where the refused traffic was going, for the
// error: "reject loopback connection to: <destination>".
Status CheckAccepted(const common::net::Address& remote, const common::net::Address& local,
                     std::string_view destination);

namespace detail {
// The boolean forms of the environment switch: "1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False"; nullopt for
// anything else.
std::optional<bool> ParseBool(std::string_view text);
}  // namespace detail

}  // namespace tarvok::component::loopback
