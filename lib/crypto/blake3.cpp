/*
 * Hashes input of any length as a BLAKE3 tree, plain, keyed or for key derivation; the modes
 * differ only in the starting key words and flags. Update fills 64-byte blocks and chains them
 * within a 1024-byte chunk, and finished chunks go through PushChunk onto a stack of subtree
 * values. Finalize closes the open chunk, folds the stack into it from the top and expands the
 * last node to the wanted length. The last block and chunk are held back until more input comes,
 * since only Finalize can tell which node is the root.
 */
#include "lib/crypto/blake3.h"

#include <cstring>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
// Each flag is a bit of its own, so a node can carry several: a single-block chunk that is also
// the root of a plain hash has 1 + 2 + 8 = 11.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

inline uint32_t Rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline void G(uint32_t s[16], int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Little-endian words, whatever the byte order of the machine; RootBytes writes them back the same
// way.
void Words(const uint8_t block[64], uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    m[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

// The full 16-word output of the compression function.
void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), block_len, flags};
  uint32_t m[16];
  // A copy, because the words are reordered after each round and the caller's block must stay as
  // it is.
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    // These first eight words are the chaining value; the other eight matter only for root output.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  Cleanse(s, sizeof s);
  Cleanse(m, sizeof m);
}

// A node whose compression is still to be done: the last one becomes the
// root, every other gives its chaining value.
struct Node {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    Compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 32);
  }
  // Repeats the root compression with n as the counter, 64 bytes at a time: 100 bytes take 64 from
  // n = 0 and 36 from n = 1. A shorter output is therefore a prefix of a longer one.
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t n = 0;
    for (size_t off = 0; off < out.size(); ++n) {
      uint32_t words[16];
      Compress(cv, block, n, block_len, flags | kRoot, words);
      for (int i = 0; i < 16 && off < out.size(); ++i) {
        for (int b = 0; b < 4 && off < out.size(); ++b) out[off++] = static_cast<uint8_t>(words[i] >> (8 * b));
      }
    }
  }
};

// A parent's block is its two children's chaining values, left first; swapping them would change
// the hash. It starts from the key words, not from a child's value.
Node ParentNode(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Node n;
  std::memcpy(n.cv, key, 32);
  std::memcpy(n.block, left, 32);
  std::memcpy(n.block + 8, right, 32);
  n.counter = 0;
  n.block_len = kBlockLen;
  n.flags = kParent | flags;
  return n;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

// The key words are kept apart from chunk_cv_ because each new chunk and each parent node starts
// from them again.
Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_cv_, key, sizeof chunk_cv_);
}

Blake3::~Blake3() {
  Cleanse(key_, sizeof key_);
  Cleanse(chunk_cv_, sizeof chunk_cv_);
  Cleanse(block_, sizeof block_);
  Cleanse(stack_, sizeof stack_);
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) {
  uint8_t padded[64] = {};
  // Words reads a whole 64-byte block, so the key is padded to that size; the constructor takes
  // only the first eight words.
  std::memcpy(padded, key.data(), 32);
  uint32_t words[16];
  Words(padded, words);
  Blake3 h(words, kKeyedHash);
  Cleanse(padded, sizeof padded);
  Cleanse(words, sizeof words);
  return h;
}

// Hashes the context first and uses that digest as the key of a second hasher, which is returned
// ready for the key material through Update.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.Update(AsBytes(context));
  uint8_t context_key[32];
  ctx.Finalize(context_key);
  uint8_t padded[64] = {};
  std::memcpy(padded, context_key, 32);
  uint32_t words[16];
  Words(padded, words);
  Blake3 h(words, kDeriveKeyMaterial);
  Cleanse(context_key, sizeof context_key);
  Cleanse(padded, sizeof padded);
  Cleanse(words, sizeof words);
  return h;
}

void Blake3::PushChunk(const uint32_t cv_in[8], uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  uint32_t cv[8];
  std::memcpy(cv, cv_in, sizeof cv);
  // total_chunks counts the new chunk and must not be 0, or the loop would not end. With 4 (binary
  // 100) the chunk joins its neighbour, then that pair joins the pair before it, leaving one
  // entry; with 6 (110) there is one merge and two entries remain.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    // The temporary node holds its own copy of cv, so the result may overwrite cv.
    ParentNode(stack_[stack_len_], cv, key_, flags_).ChainingValue(cv);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], cv, sizeof cv);
}

void Blake3::Update(std::span<const uint8_t> data) {
  const uint8_t* in = data.data();
  size_t n = data.size();
  while (n > 0) {
    // A full chunk is closed only once more input arrives, since the last
    // chunk must stay open for the root flag.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      Node end{};
      std::memcpy(end.cv, chunk_cv_, 32);
      Words(block_, end.block);
      end.counter = chunk_counter_;
      end.block_len = static_cast<uint32_t>(block_len_);
      end.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
      uint32_t cv[8];
      end.ChainingValue(cv);
      PushChunk(cv, chunk_counter_ + 1);
      ++chunk_counter_;
      std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
      blocks_compressed_ = 0;
      block_len_ = 0;
    }
    // This check has to follow the chunk check: the 16th block of a chunk is full too, but must be
    // compressed with kChunkEnd. With 65 bytes, the last one triggers compression of the first 64
    // and then sits alone in block_.
    if (block_len_ == kBlockLen) {
      uint32_t m[16], out[16];
      Words(block_, m);
      Compress(chunk_cv_, m, chunk_counter_, kBlockLen, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0), out);
      std::memcpy(chunk_cv_, out, 32);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_ + block_len_, in, take);
    block_len_ += take;
    in += take;
    n -= take;
  }
}

// Works on copies, so the hasher is unchanged: it can be finalized again or take more input. With
// no input at all, the node is a chunk with one empty block.
void Blake3::Finalize(std::span<uint8_t> out) const {
  Node node{};
  std::memcpy(node.cv, chunk_cv_, 32);
  uint8_t block[64] = {};
  std::memcpy(block, block_, block_len_);
  Words(block, node.block);
  node.counter = chunk_counter_;
  node.block_len = static_cast<uint32_t>(block_len_);
  node.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  // Folds from the top of the stack, where the newest and smallest subtrees are, so the open chunk
  // is always on the right. The node left at the end is the root, and RootBytes adds the flag for
  // it.
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t right[8];
    node.ChainingValue(right);
    node = ParentNode(stack_[i - 1], right, key_, flags_);
  }
  node.RootBytes(out);
  Cleanse(&node, sizeof node);
}

std::array<uint8_t, Blake3::kOutSize> Blake3::Finalize() const {
  std::array<uint8_t, kOutSize> out;
  Finalize(out);
  return out;
}

std::array<uint8_t, Blake3::kOutSize> Blake3Hash(std::span<const uint8_t> data) {
  Blake3 h;
  h.Update(data);
  return h.Finalize();
}

// out may have any length, as the root output is extended to fill it.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace tarvok::lib::crypto
