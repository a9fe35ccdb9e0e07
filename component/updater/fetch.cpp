/*
 * Sends one GET and collects the body in 16 KiB reads until the end of the stream or the cap. A
 * status such as 404 is not an error here: it is returned with the body, and the caller must look
 * at status and truncated before using the data.
 */
#include "component/updater/fetch.h"

#include <array>

#include "component/ca/ca.h"
#include "component/http/http.h"
#include "lib/runtime/context.h"

namespace tarvok::component::updater::detail {

namespace asio = boost::asio;
using lib::runtime::Fail;
using lib::runtime::Result;

asio::awaitable<Result<Fetched>> Fetch(std::string url, std::chrono::seconds timeout, size_t cap,
                                       bool zero_trust) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context(), timeout);
  std::vector<http::Option> options;
  ca::Option tls;
  tls.ZeroTrust = zero_trust;
  options.push_back(http::WithCAOption(tls));
  auto requesting = http::HttpRequest(ctx, url, "GET", {}, std::nullopt, std::move(options));
  auto resp = co_await std::move(requesting);
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  Fetched out;
  out.status = (*resp)->StatusCode();
  out.status_line = (*resp)->Status();
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto reading = (*resp)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      if (Is(n.error(), lib::runtime::ErrEOF())) break;
      (*resp)->Close();
      cancel();
      co_return Fail(n.error());
    }
    // This cannot wrap, as the loop ends once the body reaches cap. With cap 10 and 8 bytes held,
    // a read of 5 adds 2 and sets truncated.
    size_t room = cap - out.body.size();
    out.body.append(reinterpret_cast<const char*>(buf.data()), std::min(*n, room));
    if (out.body.size() >= cap) {
      out.truncated = true;
      break;
    }
  }
  (*resp)->Close();
  cancel();
  co_return out;
}

}  // namespace tarvok::component::updater::detail
