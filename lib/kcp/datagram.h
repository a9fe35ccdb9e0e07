// The layers under KCP on one UDP path: FEC (when both shard counts are
// positive) inside the per-datagram cipher (when there is one). KCP leaves
// Reserved() bytes in front of each packet; Seal turns such a packet into
// the datagrams to send and Open turns a received datagram into the KCP
// packets it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/kcp/crypt.h"
#include "lib/kcp/fec.h"

namespace tarvok::lib::kcp {

class DatagramLink {
 public:
  // cipher: nothing for no cipher layer at all. data or parity 0: no FEC.
  // Fails on shard counts no code exists for.
  static lib::runtime::Result<DatagramLink> New(std::shared_ptr<DatagramCipher> cipher, size_t data, size_t parity);

  size_t Reserved() const { return header_; }

  // packet: Reserved() bytes, then KCP bytes. Appends to out.
  void Seal(std::vector<uint8_t> packet, std::vector<std::vector<uint8_t>>& out);

  struct Packet {
    std::vector<uint8_t> bytes;
    bool regular;  // false: rebuilt from parity
  };
  // Nothing for datagrams that fail the check or are malformed. The
  // datagram is deciphered in place.
  std::vector<Packet> Open(std::span<uint8_t> datagram);

 private:
  DatagramLink(std::shared_ptr<DatagramCipher> cipher, std::optional<FecEncoder> enc, std::optional<FecDecoder> dec,
               size_t header);
  void Finish(std::vector<uint8_t>& datagram);

  std::shared_ptr<DatagramCipher> cipher_;
  std::optional<FecEncoder> encoder_;
  std::optional<FecDecoder> decoder_;
  size_t header_;
};

}  // namespace tarvok::lib::kcp
