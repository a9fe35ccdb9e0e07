// The HTTP proxy client's reading of a CONNECT answer on any bytes: nothing
// may crash, a head is never longer than the bytes, and the bytes of a head
// alone read as the same head.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/httpconnect/httpconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hc = tarvok::transport::httpconnect;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto head = hc::ParseResponseHead(in);
  if (!head || !*head) return 0;
  const auto& h = **head;
  if (h.size == 0 || h.size > in.size() || h.size > hc::kMaxResponseHead) std::abort();
  if (h.status < 100 || h.status > 999) std::abort();
  auto again = hc::ParseResponseHead(in.substr(0, h.size));
  if (!again || !*again || (*again)->size != h.size || (*again)->status_text != h.status_text) {
    std::abort();
  }
  (void)hc::CheckStatus(h);
  return 0;
}
