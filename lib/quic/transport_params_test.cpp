/*
 * Checks the parameter codec from three sides: a fully set struct must survive encoding and
 * decoding, empty input must yield the defaults, and handwritten entries must be refused with the
 * sentinel error or skipped.
 */
#include "lib/quic/transport_params.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::quic {
namespace {

using crypto::testing::Hex;

TEST(QuicTransportParameters, RoundTripAndDefaults) {
  TransportParameters p;
  p.original_destination_connection_id = ConnectionID(Hex("0102"));
  p.max_idle_timeout = std::chrono::milliseconds(30000);
  p.stateless_reset_token = std::array<uint8_t, 16>{1, 2, 3};
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 16;
  p.initial_max_stream_data_bidi_remote = 1 << 17;
  p.initial_max_stream_data_uni = 1 << 18;
  // Above 2^30 - 1, so it takes the 8-byte varint form, and it would not survive a signed 32-bit
  // field.
  p.initial_max_streams_bidi = (uint64_t{1} << 32) - 1;
  p.initial_max_streams_uni = 3;
  p.ack_delay_exponent = 8;
  p.max_ack_delay = std::chrono::milliseconds(40);
  p.disable_active_migration = true;
  p.preferred_address = PreferredAddress{{127, 0, 0, 1}, 443, {}, 0, ConnectionID(Hex("aa")), {}};
  p.active_connection_id_limit = 4;
  p.initial_source_connection_id = ConnectionID(Hex("0304"));
  p.retry_source_connection_id = ConnectionID(Hex("0506"));
  p.max_datagram_frame_size = 1200;
  Bytes enc = EncodeTransportParameters(p);
  // Decoded as coming from a server, since p holds server-only parameters that a client may not
  // send.
  auto d = DecodeTransportParameters(enc, true);
  ASSERT_TRUE(d) << d.error().Message();
  // Comparing the two encodings covers the fields together: a value the decoder lost or changed
  // would alter the second one.
  EXPECT_EQ(EncodeTransportParameters(*d), enc);
  EXPECT_EQ(d->initial_max_streams_bidi, (uint64_t{1} << 32) - 1);
  EXPECT_EQ(d->preferred_address->ipv4_port, 443);
  EXPECT_EQ(*d->retry_source_connection_id, ConnectionID(Hex("0506")));

  // Nothing sent: the defaults of RFC 9000 18.2.
  auto empty = DecodeTransportParameters({}, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->max_udp_payload_size, 65527u);
  EXPECT_EQ(empty->ack_delay_exponent, 3u);
  EXPECT_EQ(empty->max_ack_delay, std::chrono::milliseconds(25));
  EXPECT_EQ(empty->active_connection_id_limit, 2u);
  EXPECT_EQ(empty->max_datagram_frame_size, 0u);
}

// The error check matches only the sentinel and not the reason, so each input should break a
// single rule; otherwise a case could pass on the wrong check.
TEST(QuicTransportParameters, RefusesBadValues) {
  struct Case {
    const char* name;
    // Entries as they appear on the wire: id, length, then value.
    const char* hex;
    // The short reset token is marked as from a server so that it reaches the size check instead
    // of being refused as server-only.
    bool from_server;
  } cases[] = {
      {"client sends original dcid", "000101", false},
      {"client sends a reset token", "021000000000000000000000000000000000", false},
      {"reset token of 15 bytes", "020f000000000000000000000000000000", true},
      {"payload size under 1200", "0302443f", true},
      {"ack delay exponent 21", "0a0115", true},
      {"max ack delay 2^14", "0b04 80004000", true},
      {"connection id limit 1", "0e0101", true},
      {"streams above 2^60", "0808d000000000000001", true},
      {"repeated parameter", "04010104010 1", true},
      {"value with trailing bytes", "04020100", true},
      {"length past the end", "0405 01", true},
      {"disable migration with a value", "0c0101", true},
  };
  for (const auto& c : cases) {
    auto d = DecodeTransportParameters(Hex(c.hex), c.from_server);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(Is(d.error(), ErrTransportParameter())) << c.name;
  }
  // Unknown and greased parameters are skipped, repeats of them included.
  auto d = DecodeTransportParameters(Hex("1b0101 1b0101 4abc0200ff"), false);
  // The repeated id is above kRetryScid and is not the datagram id, so it never enters the
  // decoder's set of seen ids.
  EXPECT_TRUE(d);
}

}  // namespace
}  // namespace tarvok::lib::quic
