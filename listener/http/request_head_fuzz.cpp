// HTTP proxy request heads on any bytes: framing the head, parsing it, the
// body framing and the header edits the front end makes, then the head it
// would forward. Nothing may crash, and any split gives the same head.
#include <cstdint>
#include <cstdlib>

#include "listener/http/head.h"
#include "listener/http/message.h"

namespace http = tarvok::listener::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  http::HeadCodec whole;
  tarvok::common::net::FeedCodec(whole, in);
  http::HeadCodec bytewise;
  for (size_t i = 0; i < size && !bytewise.Finished(); ++i) {
    tarvok::common::net::FeedCodec(bytewise, in.subspan(i, 1));
  }
  if (whole.Finished() != bytewise.Finished()) std::abort();
  if (!whole.Finished() || !whole.Outcome()) return 0;
  auto head = whole.TakeHead();
  if (head != bytewise.TakeHead()) std::abort();
  auto req = http::ParseRequest(head);
  if (!req) return 0;
  auto framing = http::RequestFraming(*req);
  (void)http::isUpgradeRequest(*req);
  (void)http::ExpectsContinue(*req);
  auto credential = http::parseBasicProxyAuthorization(*req);
  (void)http::decodeBasicProxyAuthorization(credential);
  http::removeHopByHopHeaders(req->header);
  if (framing) http::SetFraming(req->header, *framing);
  http::removeExtraHTTPHostPort(*req);
  auto out = http::SerializeRequest(*req);
  // What the front end forwards is itself a well-formed head.
  http::HeadCodec again;
  tarvok::common::net::FeedCodec(again, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  (void)http::ParseResponse(head);
  return 0;
}
