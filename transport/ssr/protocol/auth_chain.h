// auth_chain_a and auth_chain_b: a first packet keyed with the cipher's
// write IV, then RC4-enciphered frames whose length mask, padding and tag
// each depend on the frame before; datagrams are keyed by their own random
// auth bytes. The two differ only in how long the padding is.
#pragma once

#include <array>

#include "lib/crypto/cipher.h"
#include "transport/ssr/protocol/framed.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::protocol {

// chain_b: auth_chain_b, else auth_chain_a. rand: the split of the first
// write and the first connection number (default: the fast generator).
std::shared_ptr<const Protocol> NewAuthChain(const Base& base, bool chain_b, Random rand = {});

// The padding rule of one proxy: auth_chain_b's size lists come from the
// key alone, so every connection shares them.
struct ChainPadding {
  ChainPadding(bool chain_b, std::span<const uint8_t> key, int overhead);
  // The padding length of a frame carrying n bytes after the frame whose
  // tag was hash; g is reseeded from it.
  size_t Length(size_t n, std::span<const uint8_t, 16> hash, tools::XorShift128Plus& g) const;
  // Where the payload starts inside r > 0 bytes of padding (drawn right
  // after Length from the same g).
  static size_t StartPos(size_t r, tools::XorShift128Plus& g);

  bool chain_b;
  int overhead;
  std::vector<uint16_t> sizes, sizes2;
};

// The frames of one direction: each frame's tag seeds the next one's
// length mask and padding. skip_first bytes of the first frame's payload
// are not delivered (the server's first frame starts with two).
class ChainFrames {
 public:
  ChainFrames(std::vector<uint8_t> user_key, std::array<uint8_t, 16> hash,
              lib::crypto::StreamCipher rc4, const ChainPadding* padding, size_t skip_first);
  // One frame of data (at most 2800 bytes from the client).
  void Pack(std::vector<uint8_t>& out, std::span<const uint8_t> data);
  // Whole frames from src; the first error is final.
  lib::runtime::Status Unpack(std::vector<uint8_t>& dst, std::vector<uint8_t>& src);

 private:
  lib::runtime::Status Failed(std::vector<uint8_t>& src, const char* text);

  std::vector<uint8_t> user_key_;
  std::array<uint8_t, 16> hash_;
  lib::crypto::StreamCipher rc4_;
  const ChainPadding* padding_;
  size_t skip_first_;
  tools::XorShift128Plus g_;
  uint32_t id_ = 1;
  lib::runtime::Error failed_;
};

// The RC4 key of a connection or datagram: Kdf of Base64(user key) and
// Base64(hash).
std::vector<uint8_t> ChainRC4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash);

// A connection's codec of p (which NewAuthChain made), and the proxy's
// user data and padding rule, for the tests and the fuzz target.
std::unique_ptr<Codec> NewAuthChainCodec(const Protocol& p, std::vector<uint8_t> iv);
const UserData& AuthChainUser(const Protocol& p);
const ChainPadding& AuthChainPadding(const Protocol& p);
// The datagram forms; DecodeChainPacket returns the payload's length (it
// is deciphered in place at the front of b).
lib::runtime::Status EncodeChainPacket(const Protocol& p, std::vector<uint8_t>& out,
                                       std::span<const uint8_t> b);
lib::runtime::Result<size_t> DecodeChainPacket(const Protocol& p, std::span<uint8_t> b);

}  // namespace tarvok::transport::ssr::protocol
