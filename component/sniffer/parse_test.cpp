/*
 * Runs both sniffers over tables of inputs, and SniffTLS over damaged hellos as well. A table row
 * gives the bytes and either the expected host or, through a non-null err, the sentinel that the
 * failure must match. The damage test looks at no result: it counts on the sanitizer to notice a
 * bad read.
 */
#include "component/sniffer/parse.h"

#include <gtest/gtest.h>

#include "component/sniffer/hello_fixture.h"

namespace tarvok::component::sniffer {
namespace {

using testing::ClientHelloRecord;
using testing::HelloOptions;

// The span borrows v, so v must last until the sniffer returns; the results own their strings and
// do not depend on it.
std::span<const std::byte> B(const std::vector<uint8_t>& v) {
  return std::as_bytes(std::span<const uint8_t>(v));
}
std::span<const std::byte> B(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

TEST(SniffTLS, RecordTable) {
  auto full = ClientHelloRecord();
  std::vector<uint8_t> v10 = full;  // record version 3.1 is what clients send
  std::vector<uint8_t> app = full;
  app[0] = 23;
  std::vector<uint8_t> announced_512 = {22, 3, 1, 0x02, 0x00};
  // The zeros are never parsed: SniffTLS stops at the length check.
  announced_512.resize(300, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string host;
    const Error* err;
  };
  // A 33-byte session ID exceeds the limit of 32 and counts as ErrNoClue, not as
  // ErrNotClientHello. Without server_name the hello is still well formed, and the walk ends with
  // ErrNotTLSHeader.
  const std::vector<Case> cases = {
      {"full hello", full, "example.com", nullptr},
      {"record 3.1", v10, "example.com", nullptr},
      {"four bytes", {22, 3, 1, 0}, "", &ErrNoClue()},
      {"application data", app, "", &ErrNotTLSHeader()},
      {"33-byte session id", ClientHelloRecord(HelloOptions{.session_id = 33}), "", &ErrNoClue()},
      {"no server_name", ClientHelloRecord(HelloOptions{.names = {}}), "", &ErrNotTLSHeader()},
      {"trailing dot", ClientHelloRecord(HelloOptions{.names = {{0, "example.com."}}}), "",
       &ErrNotClientHello()},
      {"type 1 entry first",
       ClientHelloRecord(HelloOptions{.names = {{1, "other"}, {0, "second.test"}}}), "second.test",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(B(c.data));
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences r.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.host) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.name << ": " << r.error().Message();
    }
  }

  // 512 announced, 300 present: ask for the whole record.
  auto partial = SniffTLS(B(announced_512));
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(Is(partial.error(), ErrNeedAtLeastData()));
  EXPECT_TRUE(Is(partial.error(), ErrNoClue()));
  EXPECT_EQ(partial.error().Message(),
            "not enough information for making a decision, need at least length: 517");
  // 0x0200 is 512, plus five header bytes: the same number that the message names.
  EXPECT_EQ(NeededLength(B(announced_512)), 517u);
}

TEST(SniffTLS, DamagedLengthsNeverReadPastTheEnd) {
  // Every prefix and every single-byte corruption of a hello parses or
  // fails; under AddressSanitizer nothing may read out of bounds.
  auto full = ClientHelloRecord(HelloOptions{.names = {{1, "x"}, {0, "a.example"}}});
  // The bound is inclusive, so the empty input and the whole record are tried too.
  for (size_t n = 0; n <= full.size(); ++n) {
    // A vector of its own for each prefix: a read past n then leaves the vector instead of landing
    // in the rest of full.
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<long>(n));
    (void)SniffTLS(B(prefix));
  }
  for (size_t i = 0; i < full.size(); ++i) {
    // As part of a length, 0 shrinks it, 0xff makes the byte as large as it can be and 0x80 sets
    // only the top bit.
    for (uint8_t v : {uint8_t{0}, uint8_t{0xff}, uint8_t{0x80}}) {
      auto damaged = full;
      damaged[i] = v;
      (void)SniffTLS(B(damaged));
    }
  }
}

TEST(SniffHTTP, HostTable) {
  struct Case {
    std::string request;
    std::string host;
    const Error* err;
  };
  // "GE" and "DELET" are cut-off methods and stay undecided, while the "BREW" line is long enough
  // to be compared with all nine. "HOST :" does not match because the space before the colon
  // belongs to the compared name.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", nullptr},
      {"get / HTTP/1.1\r\nhost: a.test\r\n\r\n", "a.test", nullptr},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", &ErrHostIsIP()},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", &ErrHostIsIP()},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", &ErrHostIsIP()},
      {"GE", "", &ErrNoClue()},
      {"DELET", "", &ErrNoClue()},
      {"BREW /pot HTTP/1.1\r\n", "", &ErrNotHTTPMethod()},
      {"GET / HTTP/1.1\r\nHOST : x\r\n\r\n", "", &ErrNoClue()},
      {"GET / HTTP/1.1\r\nno colon here\r\nHost: after.test\r\n\r\n", "after.test", nullptr},
      // The header block ends at its empty line: a "Host:" line in the body
      // is no header.
      {"POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\nHost: body.test\r\n", "", &ErrNoClue()},
      {"GET / HTTP/1.1\nHost: lf.test\n\n", "lf.test", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(B(c.request));
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error().Message();
      EXPECT_EQ(*r, c.host) << c.request;
    } else {
      ASSERT_FALSE(r.has_value()) << c.request;
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.request << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace tarvok::component::sniffer
