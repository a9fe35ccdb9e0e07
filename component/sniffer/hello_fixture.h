// ClientHello bytes for the sniffer tests, built field by field.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvok::component::sniffer::testing {

struct HelloOptions {
  size_t session_id = 32;
  // (name type, name) entries of the server_name extension; none: no
  // extension at all.
  std::vector<std::pair<uint8_t, std::string>> names = {{0, "example.com"}};
  bool grease_first = true;  // an unrelated extension before server_name
  size_t padding = 0;        // a padding extension of that many zero bytes, last
};

inline void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The handshake message (type, 24-bit length, body).
inline std::vector<uint8_t> ClientHelloMessage(const HelloOptions& o = {}) {
  std::vector<uint8_t> body = {3, 3};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
  body.push_back(static_cast<uint8_t>(o.session_id));
  for (size_t i = 0; i < o.session_id; ++i) body.push_back(0xaa);
  Put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {1, 0});
  std::vector<uint8_t> ext;
  if (o.grease_first) ext.insert(ext.end(), {0x0a, 0x0a, 0, 1, 0});
  if (!o.names.empty()) {
    std::vector<uint8_t> list;
    for (const auto& [type, name] : o.names) {
      list.push_back(type);
      Put16(list, name.size());
      list.insert(list.end(), name.begin(), name.end());
    }
    Put16(ext, 0);
    Put16(ext, list.size() + 2);
    Put16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
  }
  if (o.padding > 0) {
    Put16(ext, 21);
    Put16(ext, o.padding);
    ext.resize(ext.size() + o.padding, 0);
  }
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> msg = {1, static_cast<uint8_t>(body.size() >> 16),
                              static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in one TLS record.
inline std::vector<uint8_t> ClientHelloRecord(const HelloOptions& o = {}) {
  std::vector<uint8_t> msg = ClientHelloMessage(o);
  std::vector<uint8_t> rec = {22, 3, 1};
  Put16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

}  // namespace tarvok::component::sniffer::testing
