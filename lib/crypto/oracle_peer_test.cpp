// Our BLAKE3 and Argon2id against the reference programs Debian ships
// (b3sum, argon2), over inputs that cross chunk and tree edges.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

namespace tu = common::testutil;
using testing::Bytes;
using testing::ToHex;

// Drops the newline the tools print after their hex, which would otherwise break the string
// comparison.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Blake3Oracle, MatchesB3sumInEveryMode) {
  // Without the reference program there is nothing to compare with, so the test is skipped and not
  // failed.
  if (tu::FindProgram("b3sum").empty()) GTEST_SKIP() << "b3sum not installed";
  tu::TempDir dir("blake3");
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 9 + 3);
  auto key_file = dir.Write("key", key);
  std::array<uint8_t, 32> key_bytes;
  std::copy(key.begin(), key.end(), key_bytes.begin());
  const std::string context = "tarvok 2026-12-19 oracle test context";

  // BLAKE3 splits input into 1024-byte chunks. The sizes cover empty input, one chunk becoming two
  // (1024, 1025), four becoming five (4096, 4097), 31 full chunks plus one byte (31745), and 100
  // chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096}, size_t{4097},
                   size_t{31745}, size_t{102400}}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // The period 251 does not divide the chunk size, so neighbouring chunks differ and a mix-up of
    // their order would show.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 251);
    auto file = dir.Write("in", data);
    auto bytes = Bytes(data);

    // 131 bytes are two 64-byte output blocks and three bytes more, which exercises extended
    // output and a partial last block.
    auto plain = tu::RunCommand({"b3sum", "--no-names", "-l", "131", file.string()});
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    Blake3 h;
    h.Update(bytes);
    uint8_t out[131];
    h.Finalize(out);
    EXPECT_EQ(ToHex(out), Trim(plain.output));

    // In keyed mode b3sum reads the raw 32-byte key from standard input, hence the shell
    // redirection.
    auto keyed = tu::RunShell("b3sum --no-names --keyed '" + file.string() + "' < '" + key_file.string() + "'");
    ASSERT_EQ(keyed.exit_code, 0) << keyed.output;
    Blake3 k = Blake3::Keyed(key_bytes);
    k.Update(bytes);
    EXPECT_EQ(ToHex(k.Finalize()), Trim(keyed.output));

    auto derive = tu::RunCommand({"b3sum", "--no-names", "--derive-key", context, file.string()});
    ASSERT_EQ(derive.exit_code, 0) << derive.output;
    uint8_t dk[32];
    // The context string must be identical on both sides, as it selects the derived key along with
    // the input.
    Blake3DeriveKey(context, bytes, dk);
    EXPECT_EQ(ToHex(dk), Trim(derive.output));
  }
}

TEST(Argon2idOracle, MatchesTheReferenceTool) {
  if (tu::FindProgram("argon2").empty()) GTEST_SKIP() << "argon2 not installed";
  struct Case {
    const char* password;
    uint32_t t;
    uint32_t kib;
    size_t len;
  } cases[] = {{"password", 2, 64, 32}, {"x", 1, 8, 16}, {"a longer pass phrase", 3, 1024, 64}};
  const std::string salt = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // printf '%s' sends the password without a newline, which would be hashed as part of it. The
    // quotes keep the phrase with spaces whole, and -r prints bare hex.
    auto ref = tu::RunShell(fmt::format("printf '%s' '{}' | argon2 {} -id -t {} -k {} -p 1 -l {} -r", c.password, salt,
                                        c.t, c.kib, c.len));
    ASSERT_EQ(ref.exit_code, 0) << ref.output;
    std::vector<uint8_t> out(c.len);
    ASSERT_TRUE(Argon2id(Bytes(c.password), Bytes(salt), c.t, c.kib, out));
    EXPECT_EQ(ToHex(out), Trim(ref.output));
  }
}

}  // namespace
}  // namespace tarvok::lib::crypto
