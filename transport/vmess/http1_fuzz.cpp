// The carriers' HTTP/1.1 head parsing on any bytes: nothing may crash, a
// head is only parsed when it ends in its blank line, and what parses as a
// response keeps a status text that starts with its code.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/vmess/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t len = tarvok::transport::vmess::HeadLength(in);
  if (len == 0) return 0;
  auto head = in.substr(0, len);
  if (auto r = tarvok::transport::vmess::ParseResponseHead(head)) {
    if (r->status_text.rfind(std::to_string(r->status), 0) != 0) std::abort();
    (void)r->header.Get("Connection");
  }
  if (auto q = tarvok::transport::vmess::ParseRequestHead(head)) {
    (void)q->header.Values("Upgrade");
  }
  return 0;
}
