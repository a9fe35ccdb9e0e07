#include "component/trie/domain_set.h"

#include <algorithm>
#include <bit>
#include <deque>

#include <boost/container/small_vector.hpp>

namespace tarvok::component::trie {

namespace {

void SetBit(std::vector<uint64_t>& words, uint64_t pos) {
  if (words.size() <= pos / 64) words.resize(pos / 64 + 1, 0);
  words[pos / 64] |= uint64_t{1} << (pos % 64);
}

// Position of the (r+1)-th one bit of w; w holds more than r ones.
unsigned SelectInWord(uint64_t w, unsigned r) {
  unsigned base = 0;
  for (;;) {
    const unsigned in_byte = static_cast<unsigned>(std::popcount(w & 0xff));
    if (r < in_byte) break;
    r -= in_byte;
    w >>= 8;
    base += 8;
  }
  for (;; ++base, w >>= 1) {
    if ((w & 1) != 0) {
      if (r == 0) return base;
      --r;
    }
  }
}

}  // namespace

DomainSet::DomainSet(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                     std::string labels)
    : leaves_(std::move(leaves)), label_bitmap_(std::move(label_bitmap)), labels_(std::move(labels)) {
  Init();
}

void DomainSet::Init() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  uint64_t ones = 0;
  uint64_t next_sample = 0;
  for (size_t i = 0; i < label_bitmap_.size(); ++i) {
    ranks_[i] = static_cast<uint32_t>(ones);
    ones += static_cast<uint64_t>(std::popcount(label_bitmap_[i]));
    while (next_sample < ones) {
      selects_.push_back(static_cast<uint32_t>(i));
      next_sample += 64;
    }
  }
  ranks_.back() = static_cast<uint32_t>(ones);
  ones_ = ones;
}

bool DomainSet::CountZeros(uint64_t pos, uint64_t* out) const {
  if (pos > label_bitmap_.size() * 64) return false;
  const uint64_t word = pos / 64;
  const unsigned bit = pos % 64;
  uint64_t ones = ranks_[word];
  if (bit != 0) ones += static_cast<uint64_t>(std::popcount(label_bitmap_[word] & ((uint64_t{1} << bit) - 1)));
  *out = pos - ones;
  return true;
}

bool DomainSet::SelectIthOne(uint64_t k, uint64_t* out) const {
  if (k >= ones_) return false;
  const size_t sample = static_cast<size_t>(k / 64);
  const size_t lo = selects_[sample];
  const size_t hi = sample + 1 < selects_.size() ? selects_[sample + 1] : label_bitmap_.size() - 1;
  // The last word in [lo, hi] with fewer than k+1 ones before it.
  auto it = std::upper_bound(ranks_.begin() + static_cast<std::ptrdiff_t>(lo),
                             ranks_.begin() + static_cast<std::ptrdiff_t>(hi) + 1, k);
  const size_t word = static_cast<size_t>(it - ranks_.begin()) - 1;
  *out = word * 64 + SelectInWord(label_bitmap_[word], static_cast<unsigned>(k - ranks_[word]));
  return true;
}

bool DomainSet::FirstLabel(uint64_t node, uint64_t* out) const {
  if (node == 0) {
    *out = 0;
    return true;
  }
  uint64_t one = 0;
  if (!SelectIthOne(node - 1, &one)) return false;
  *out = one + 1;
  return true;
}

bool DomainSet::Has(std::string_view name) const {
  // Names the trie would refuse find nothing there, so they find nothing here.
  if (!IsSearchable(name)) return false;
  const std::string k = ReverseLower(name);
  const size_t len = k.size();

  struct Cursor {
    uint64_t pos;  // bitmap position of the "*" label
    size_t index;  // where in k the label it stands for begins
  };
  boost::container::small_vector<Cursor, 8> stack;

  uint64_t node = 0;
  uint64_t pos = 0;
  size_t i = 0;
  for (;;) {
    bool descended = true;
    while (i < len) {
      const char c = k[i];
      const bool label_start = i == 0 || k[i - 1] == '.';
      descended = false;
      for (uint64_t p = pos; !Bit(label_bitmap_, p) && p < label_bitmap_.size() * 64; ++p) {
        if (p < node || p - node >= labels_.size()) return false;
        const char label = labels_[p - node];
        uint64_t child = 0;
        if (!CountZeros(p + 1, &child)) return false;
        // "+" ending a key at the start of a label: every name below.
        if (label == '+' && label_start && IsLeaf(child)) return true;
        // A whole-label "*" (its node continues with "." or ends an entry,
        // checked when it is tried); a "*" inside a label is a character.
        if (label == '*' && label_start) stack.push_back({p, i});
        if (label == c) {
          node = child;
          if (!FirstLabel(node, &pos)) return false;
          ++i;
          descended = true;
          break;
        }
      }
      if (!descended) break;
    }
    if (descended && IsLeaf(node)) return true;

    // Try the most recent "*" not yet tried: it takes the label of the name
    // that starts at its index; the node under it must then end an entry
    // (name used up) or go on with ".".
    bool resumed = false;
    while (!resumed && !stack.empty()) {
      const Cursor cur = stack.back();
      stack.pop_back();
      uint64_t w = 0;
      if (!CountZeros(cur.pos + 1, &w)) return false;
      size_t j = k.find('.', cur.index);
      if (j == std::string::npos) j = len;
      if (j == len) {
        if (IsLeaf(w)) return true;
        continue;
      }
      uint64_t q = 0;
      if (!FirstLabel(w, &q)) return false;
      for (; !Bit(label_bitmap_, q) && q < label_bitmap_.size() * 64; ++q) {
        if (q < w || q - w >= labels_.size()) return false;
        if (labels_[q - w] == '.') {
          node = w;
          pos = q;
          i = j;
          resumed = true;
          break;
        }
      }
    }
    if (!resumed) return false;
  }
}

namespace {

// keys: the reversed names; the views point into a buffer the caller keeps.
std::shared_ptr<DomainSet> FromKeys(std::vector<std::string_view> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return nullptr;

  struct Group {
    size_t first, end, col;
  };
  std::vector<uint64_t> leaves, bitmap;
  std::string labels;
  std::deque<Group> queue{{0, keys.size(), 0}};
  uint64_t node = 0;
  uint64_t bm = 0;
  for (; !queue.empty(); ++node) {
    Group g = queue.front();
    queue.pop_front();
    // Sorted and distinct: only the group's first key can end here.
    if (g.col == keys[g.first].size()) {
      SetBit(leaves, node);
      ++g.first;
    }
    for (size_t j = g.first; j < g.end;) {
      const char c = keys[j][g.col];
      size_t e = j + 1;
      while (e < g.end && keys[e][g.col] == c) ++e;
      queue.push_back({j, e, g.col + 1});
      labels.push_back(c);
      if (bitmap.size() <= bm / 64) bitmap.resize(bm / 64 + 1, 0);  // a 0 bit
      ++bm;
      j = e;
    }
    SetBit(bitmap, bm++);
  }
  return std::make_shared<DomainSet>(std::move(leaves), std::move(bitmap), std::move(labels));
}

}  // namespace

std::shared_ptr<DomainSet> NewDomainSet(const DomainTrie<Empty>& trie) {
  DomainSetBuilder b;
  trie.Foreach([&](const std::string& name, const Empty&) {
    b.AddForeachName(name);
    return true;
  });
  return b.Build();
}

bool DomainSetBuilder::Add(std::string_view entry) {
  if (!IsValidDomain(entry)) return false;
  // The keys are those Foreach names for the entries Insert makes: "+.name"
  // is the name and its dot-wildcard, ".name" the dot-wildcard alone (named
  // "+.name"), the lone "+" the top-level dot-wildcard.
  auto key = [this](std::string_view name, bool dot_wildcard) {
    starts_.push_back(bytes_.size());
    AppendReverseLower(bytes_, name);
    if (dot_wildcard) bytes_.push_back('+');
  };
  if (entry == "+") {
    key("+", false);
  } else if (entry.starts_with("+.")) {
    key(entry.substr(2), false);
    key(entry.substr(1), true);
  } else if (entry.front() == '.') {
    key(entry, true);
  } else {
    key(entry, false);
  }
  return true;
}

void DomainSetBuilder::AddForeachName(std::string_view name) {
  starts_.push_back(bytes_.size());
  AppendReverseLower(bytes_, name);
}

std::shared_ptr<DomainSet> DomainSetBuilder::Build() {
  std::vector<std::string_view> keys;
  keys.reserve(starts_.size());
  for (size_t i = 0; i < starts_.size(); ++i) {
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    keys.emplace_back(bytes_.data() + starts_[i], end - starts_[i]);
  }
  auto set = FromKeys(std::move(keys));
  bytes_.clear();
  bytes_.shrink_to_fit();
  starts_.clear();
  starts_.shrink_to_fit();
  return set;
}

namespace {

Result<std::vector<uint64_t>> ReadWords(common::utils::BytesReader& reader) {
  auto count = reader.I64BE();
  if (!count) return Fail(count.error());
  if (*count <= 0) return Fail("length is invalid");
  if (!reader.Fits(static_cast<uint64_t>(*count), 8)) {
    return Fail(reader.Remaining() == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF());
  }
  std::vector<uint64_t> words(static_cast<size_t>(*count));
  for (auto& w : words) w = *reader.U64BE();  // Fits checked the room
  return words;
}

}  // namespace

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(common::utils::BytesReader& reader) {
  auto version = reader.U8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto leaves = ReadWords(reader);
  if (!leaves) return Fail(leaves.error());
  auto bitmap = ReadWords(reader);
  if (!bitmap) return Fail(bitmap.error());
  auto count = reader.I64BE();
  if (!count) return Fail(count.error());
  if (*count <= 0) return Fail("length is invalid");
  auto bytes = reader.Bytes(reader.Fits(static_cast<uint64_t>(*count), 1)
                                ? static_cast<size_t>(*count)
                                : reader.Remaining() + 1);
  if (!bytes) return Fail(bytes.error());
  std::string labels(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return std::make_shared<DomainSet>(std::move(*leaves), std::move(*bitmap), std::move(labels));
}

}  // namespace tarvok::component::trie
