/*
 * Checks ML-KEM-768 against recorded vectors and against itself. LoadVectors turns the fixture
 * text into one map per record; the first test replays each record through key generation,
 * encapsulation and both decapsulation paths, using the deterministic internal forms. The second
 * test uses the randomised calls, then damages each key to see that it is refused.
 */
#include "lib/crypto/mlkem.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

using Vector = std::map<std::string, std::string>;

// The fixture written by tools/mlkem-vectors from an independent
// implementation.
std::vector<Vector> LoadVectors() {
  // The path is absolute through TARVOK_SOURCE_DIR, so the working directory does not matter.
  std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/lib/crypto/testdata/mlkem768_vectors.txt");
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      // A blank or comment line ends a record; several in a row add no empty ones. The clear after
      // the move gives cur a known state.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    auto eq = line.find(" = ");
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // Keeps the last record when the file does not end in a blank line.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

TEST(MlKem768, KnownAnswersOfTheIndependentImplementation) {
  auto vectors = LoadVectors();
  // A file that cannot be opened yields zero records and stops here, where the loop alone would
  // pass without checking anything.
  ASSERT_EQ(vectors.size(), 3u);
  for (auto& v : vectors) {
    auto seed = Hex(v["seed"]);
    ASSERT_EQ(seed.size(), 64u);
    std::array<uint8_t, MlKem768::kEncapsulationKeySize> ek;
    std::array<uint8_t, MlKem768::kDecapsulationKeySize> dk;
    MlKem768::KeyGenInternal(std::span<const uint8_t, 32>(seed.data(), 32),
                             std::span<const uint8_t, 32>(seed.data() + 32, 32), ek, dk);
    EXPECT_EQ(ToHex(ek), v["ek"]);
    EXPECT_EQ(ToHex(dk), v["dk"]);

    auto m = Hex(v["m"]);
    std::array<uint8_t, MlKem768::kCiphertextSize> ct;
    std::array<uint8_t, 32> ss;
    ASSERT_TRUE(MlKem768::EncapsInternal(ek, std::span<const uint8_t, 32>(m.data(), 32), ct, ss));
    EXPECT_EQ(ToHex(ct), v["ct"]);
    EXPECT_EQ(ToHex(ss), v["ss"]);

    std::array<uint8_t, 32> back;
    ASSERT_TRUE(MlKem768::Decaps(dk, ct, back));
    EXPECT_EQ(ToHex(back), v["ss"]);

    auto bad = Hex(v["ct_bad"]);
    // The altered ciphertext must yield the recorded rejection secret, which shows the fallback is
    // derived correctly and not just different.
    MlKem768::DecapsInternal(dk, std::span<const uint8_t, MlKem768::kCiphertextSize>(bad.data(), bad.size()), back);
    EXPECT_EQ(ToHex(back), v["ss_bad"]);
  }
}

TEST(MlKem768, RandomisedRoundTripAndKeyChecks) {
  std::array<uint8_t, MlKem768::kEncapsulationKeySize> ek;
  std::array<uint8_t, MlKem768::kDecapsulationKeySize> dk;
  ASSERT_TRUE(MlKem768::KeyGen(ek, dk));
  std::array<uint8_t, MlKem768::kCiphertextSize> ct;
  std::array<uint8_t, 32> ss, back;
  ASSERT_TRUE(MlKem768::Encaps(ek, ct, ss));
  ASSERT_TRUE(MlKem768::Decaps(dk, ct, back));
  EXPECT_EQ(ss, back);

  // A coefficient of 3329 or more fails the modulus check: set the first
  // 12-bit value to 0xfff.
  auto bad_ek = ek;
  bad_ek[0] = 0xff;
  // Only the low nibble belongs to the first coefficient; the high nibble starts the second and is
  // kept.
  bad_ek[1] |= 0x0f;
  EXPECT_FALSE(MlKem768::Encaps(bad_ek, ct, ss));
  // A decapsulation key whose embedded hash no longer matches.
  auto bad_dk = dk;
  // The embedded ek starts at byte 1152, so this flips a bit of ek while the stored hash stays as
  // it was.
  bad_dk[1152 + 10] ^= 1;
  EXPECT_FALSE(MlKem768::Decaps(bad_dk, ct, back));
}

}  // namespace
}  // namespace tarvok::lib::crypto
