// A writer of MaxMind DB files for tests, from the public layout: a binary
// search tree over IPv6 bits (IPv4 lives under ::/96) with 32-bit records,
// 16 zero bytes, the data section, then the metadata marker and map.
//
//   testing::Writer w("GeoLite2-Country");
//   w.Insert("203.0.113.0/24", testing::Map{{"country", testing::Map{{"iso_code", "US"}}}});
//   std::string bytes = w.Bytes();
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/netip/netip.h"

namespace tarvok::component::mmdb::testing {

// Declared ahead because Map and Array hold Values and Value in turn holds both; a vector may be
// named with an element type that is still incomplete.
struct Value;
using Map = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

// One database value of any supported type. The constructors are implicit so that nested maps can
// be written as plain braces.
struct Value {
  std::variant<std::string, uint32_t, uint64_t, bool, Map, Array> v;
  // Needed for literals: without it a const char* would convert to bool in preference to
  // std::string, and "US" would be stored as true.
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  // A plain int fits this, the 64-bit and the bool constructor equally well and does not compile,
  // so callers spell out uint32_t{7}.
  Value(uint32_t n) : v(n) {}
  Value(uint64_t n) : v(n) {}
  Value(bool b) : v(b) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Array a) : v(std::move(a)) {}
};

class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) {
    // Node 0 is the root, where each Insert starts, so it must exist from the beginning.
    nodes_.push_back({});
  }

  // Later inserts of a covering prefix replace what lay below it.
  void Insert(std::string_view prefix, Value value) {
    auto p = lib::netip::MustParsePrefix(prefix).Masked();
    auto bytes = p.Addr().As16();
    int bits = p.Bits() + (p.Addr().Is4() ? 96 : 0);
    if (p.Addr().Is4()) {
      bytes = {};
      auto a4 = p.Addr().As4();
      for (int i = 0; i < 4; ++i) bytes[12 + i] = a4[i];
    }
    // The tree keeps the value's index; its byte offset is known only once Bytes has encoded the
    // values before it.
    const uint32_t data = static_cast<uint32_t>(values_.size());
    values_.push_back(std::move(value));
    uint32_t node = 0;
    for (int i = 0; i < bits; ++i) {
      // Bits are taken from the highest of each byte down: step 96 reads the top bit of byte 12,
      // which is 1 for 203 (11001011).
      const int bit = (bytes[i / 8] >> (7 - i % 8)) & 1;
      Rec& r = nodes_[node].side[bit];
      if (i == bits - 1) {
        r = Rec{Rec::kData, data};
        break;
      }
      if (r.kind != Rec::kNode) {
        nodes_.push_back({});
        // nodes_ may have moved: index again.
        nodes_[node].side[bit] = Rec{Rec::kNode, static_cast<uint32_t>(nodes_.size() - 1)};
      }
      node = nodes_[node].side[bit].v;
    }
  }

  // Lays the file out in order. Values are encoded first because the tree, though written before
  // them, stores their offsets.
  std::string Bytes() const {
    std::string data;
    std::vector<uint32_t> offsets;
    for (const auto& v : values_) {
      offsets.push_back(static_cast<uint32_t>(data.size()));
      Encode(v, data);
    }
    const uint32_t count = static_cast<uint32_t>(nodes_.size());
    std::string out;
    for (const auto& n : nodes_) {
      for (const Rec& r : n.side) {
        // A record equal to the node count means no data, a smaller one is a node index, a larger
        // one points to data. With a single /24 for IPv4 there are 120 nodes, so empty sides hold
        // 120 and the first value is 120 + 16 + 0 = 136. The 16 is the zero gap appended below.
        uint32_t v = count;
        if (r.kind == Rec::kNode) v = r.v;
        if (r.kind == Rec::kData) v = count + 16 + offsets[r.v];
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
      }
    }
    out.append(16, '\0');
    out += data;
    out += "\xAB\xCD\xEFMaxMind.com";
    Map meta{{"binary_format_major_version", Value(uint32_t{2})},
             {"binary_format_minor_version", Value(uint32_t{0})},
             {"build_epoch", Value(uint64_t{1700000000})},
             {"database_type", Value(type_)},
             {"description", Value(Map{{"en", Value("test database")}})},
             {"ip_version", Value(uint32_t{6})},
             {"languages", Value(Array{Value("en")})},
             {"node_count", Value(count)},
             {"record_size", Value(uint32_t{32})}};
    // The version and size fields are uint16 in the layout.
    std::string m;
    // The map is written by hand, since Encode would give every uint32_t type 6 and four of these
    // fields need type 5. The header carries the number of entries, so it follows meta by itself.
    Control(7, meta.size(), m);
    for (const auto& [k, v] : meta) {
      Encode(Value(k), m);
      const bool u16 = k == "binary_format_major_version" || k == "binary_format_minor_version" ||
                       k == "ip_version" || k == "record_size";
      if (u16) {
        Uint(5, std::get<uint32_t>(v.v), m);
      } else {
        Encode(v, m);
      }
    }
    return out + m;
  }

  void Save(const std::string& path) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Bytes();
  }

 private:
  struct Rec {
    // The kind decides what v means: a position in nodes_ for kNode, one in values_ for kData,
    // nothing for kEmpty.
    enum Kind { kEmpty, kNode, kData } kind = kEmpty;
    uint32_t v = 0;
  };
  struct Node {
    Rec side[2];
  };

  // type > 7 is an extended type.
  static void Control(int type, size_t size, std::string& out) {
    // The upper three bits hold the type and the lower five the size. Sizes from 29 up put 29, 30
    // or 31 there and the remainder in one, two or three further bytes: 300 gives 30, then 300 -
    // 285 = 15 as 00 0F.
    uint8_t ctrl = static_cast<uint8_t>((type > 7 ? 0 : type) << 5);
    std::string ext;
    if (size < 29) {
      ctrl |= static_cast<uint8_t>(size);
    } else if (size < 285) {
      ctrl |= 29;
      ext.push_back(static_cast<char>(size - 29));
    } else if (size < 65821) {
      ctrl |= 30;
      size -= 285;
      ext.push_back(static_cast<char>(size >> 8));
      ext.push_back(static_cast<char>(size & 0xff));
    } else {
      ctrl |= 31;
      size -= 65821;
      ext.push_back(static_cast<char>(size >> 16));
      ext.push_back(static_cast<char>((size >> 8) & 0xff));
      ext.push_back(static_cast<char>(size & 0xff));
    }
    out.push_back(static_cast<char>(ctrl));
    // The extended type byte comes before the size bytes. A list (type 11) of two starts with 02
    // 04.
    if (type > 7) out.push_back(static_cast<char>(type - 7));
    out += ext;
  }
  static void Uint(int type, uint64_t n, std::string& out) {
    std::string b;
    // Writes the fewest bytes, highest first: 64500 becomes C2 FB F4 as type 6. Zero has no bytes
    // at all, only a size of 0.
    while (n) {
      b.insert(b.begin(), static_cast<char>(n & 0xff));
      n >>= 8;
    }
    Control(type, b.size(), out);
    out += b;
  }
  static void Encode(const Value& v, std::string& out) {
    if (auto* s = std::get_if<std::string>(&v.v)) {
      Control(2, s->size(), out);
      out += *s;
    } else if (auto* n = std::get_if<uint32_t>(&v.v)) {
      Uint(6, *n, out);
    } else if (auto* n64 = std::get_if<uint64_t>(&v.v)) {
      Uint(9, *n64, out);
    } else if (auto* b = std::get_if<bool>(&v.v)) {
      // A bool has no bytes of its own; the size field is the value.
      Control(14, *b ? 1 : 0, out);
    } else if (auto* m = std::get_if<Map>(&v.v)) {
      // For maps the size counts pairs and for lists elements, not bytes.
      Control(7, m->size(), out);
      for (const auto& [k, e] : *m) {
        Encode(Value(k), out);
        Encode(e, out);
      }
    } else if (auto* a = std::get_if<Array>(&v.v)) {
      Control(11, a->size(), out);
      for (const auto& e : *a) Encode(e, out);
    }
  }

  std::string type_;
  std::vector<Node> nodes_;
  std::vector<Value> values_;
};

}  // namespace tarvok::component::mmdb::testing
