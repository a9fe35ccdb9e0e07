// Transport parameters (RFC 9000 18, RFC 9221 3): what each side announces
// in its TLS handshake, with the defaults of absent values.
#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "lib/quic/packet.h"

namespace tarvok::lib::quic {

// "quic: transport parameter error": the connection closes with
// TRANSPORT_PARAMETER_ERROR.
const Error& ErrTransportParameter();

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionID id;
  std::array<uint8_t, 16> reset_token{};
};

struct TransportParameters {
  std::optional<ConnectionID> original_destination_connection_id;  // server only
  std::chrono::milliseconds max_idle_timeout{0};                    // 0: none
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;     // server only
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  std::chrono::milliseconds max_ack_delay{25};
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server only
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionID> initial_source_connection_id;
  std::optional<ConnectionID> retry_source_connection_id;  // server only
  uint64_t max_datagram_frame_size = 0;                    // 0: no datagrams
};

// Encodes the parameters that differ from their defaults (and the IDs that
// are set).
Bytes EncodeTransportParameters(const TransportParameters& p);
// Decodes and checks the peer's parameters: duplicates, values out of range
// and server-only parameters from a client fail with ErrTransportParameter.
// Unknown parameters are skipped.
Result<TransportParameters> DecodeTransportParameters(ByteView b, bool from_server);

}  // namespace tarvok::lib::quic
