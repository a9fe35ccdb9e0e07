/*
 * Serves the accepting end of a multiplexed connection: the client's preamble settles protocol and
 * padding, a pump is started over the connection, and each stream the pump accepts gets a task of
 * its own. That task reads the stream's request, then either answers a rate exchange itself or
 * wraps the stream and passes it to the handler as TCP or UDP. The tasks hold shared pointers to
 * the server and the pump, so both stay alive for as long as a stream is being served.
 */
#include "transport/mux/server.h"

#include "lib/mux/markers.h"
#include "lib/mux/session/protocol.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "transport/mux/brutal.h"
#include "transport/mux/codecs.h"
#include "transport/mux/pump.h"
#include "transport/mux/streams.h"

namespace tarvok::transport::mux {

namespace asio = boost::asio;
using common::net::ReadFull;
using common::net::ReadRest;
using lib::mux::session::Preamble;
using lib::runtime::Fail;

namespace {

// How long a client may take to send a stream's request.
constexpr auto kRequestTimeout = std::chrono::seconds(15);

// Must consume exactly the preamble: NewConnection starts the pump without initial_input, so a
// byte read too many here would be lost to the session. The decoder sees the whole buffer again
// after each read and gives an error, an empty result while bytes are missing, or the finished
// value.
asio::awaitable<Result<Preamble>> ReadPreamble(Conn& c) {
  std::vector<uint8_t> buf(2);
  auto head = ReadFull(c, buf);
  auto st = co_await std::move(head);
  if (!st) co_return Fail(st.error());
  for (;;) {
    auto d = lib::mux::session::DecodePreamble(buf);
    if (!d) co_return Fail(d.error());
    if (*d) co_return (*d)->value;
    // The fixed part grows a byte at a time; the padding comes in one read.
    size_t more = 1;
    // With five bytes in hand, bytes 3 and 4 are the big-endian padding length: 0x01 0x2C asks for
    // 300 more, so the buffer ends at 305.
    if (buf.size() == 5) more = (size_t(buf[3]) << 8) | buf[4];
    const size_t old = buf.size();
    buf.resize(old + more);
    auto rest = ReadRest(c, std::span(buf).subspan(old));
    auto got = co_await std::move(rest);
    if (!got) co_return Fail(got.error());
  }
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  explicit ServerImpl(ServerOptions opt) : opt_(std::move(opt)) {}

  asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<Conn> conn,
                                        Address source) override {
    auto self = shared_from_this();
    auto reading = ReadPreamble(*conn);
    auto preamble = co_await std::move(reading);
    if (!preamble) {
      (void)conn->Close();
      co_return Fail(Errorf("read multiplex protocol request: {}", preamble.error()));
    }
    // The check works one way only: a client that pads is served even where the server does not
    // demand it, and the pump then follows the client's choice, not opt_.padding.
    if (!preamble->padding && opt_.padding) {
      (void)conn->Close();
      co_return Fail("non-padded connection rejected");
    }
    auto codec = NewCodec(preamble->protocol, false);
    if (!codec) {
      (void)conn->Close();
      co_return Fail(codec.error());
    }
    PumpOptions po;
    po.padding = preamble->padding;
    auto pump = Pump::Start(conn, std::move(*codec), std::move(po));
    // Closing the pump makes the pending Accept fail, which is how a cancelled ctx gets the loop
    // below to end.
    auto stop = ctx.OnCancel([pump] { pump->Close(); });
    for (;;) {
      auto accepting = pump->Accept();
      auto stream = co_await std::move(accepting);
      if (!stream) break;
      // Fetched in a statement of its own because *stream is moved from in the next one, and the
      // order in which call arguments are evaluated is not fixed.
      auto ex = (*stream)->Executor();
      Spawn(ex, ServeStream(self, ctx, pump, std::move(*stream), source));
    }
    pump->Close();
    co_return Status();
  }

 private:
  // Takes its owners by value so that the coroutine frame keeps them alive after NewConnection has
  // returned.
  static asio::awaitable<void> ServeStream(std::shared_ptr<ServerImpl> self, Context ctx,
                                           std::shared_ptr<Pump> pump,
                                           std::shared_ptr<Conn> stream, Address source) {
    (void)stream->SetReadDeadline(common::net::DeadlineClock::now() + kRequestTimeout);
    // The read deadline covers the request alone; it is lifted again before the result is looked
    // at, so the handler starts without one.
    auto reading = ReadStreamRequest(*stream);
    auto request = co_await std::move(reading);
    (void)stream->SetReadDeadline(common::net::kNoDeadline);
    if (!request) {
      log::Debugln("[Mux] read multiplex stream request: {}", request.error());
      (void)stream->Close();
      co_return;
    }
    const auto& dest = request->destination;
    // Has to come before the handler calls, or the marker domain would be handed on as an ordinary
    // destination.
    if (!request->udp && dest.type == lib::mux::session::SocksAddr::kDomain &&
        dest.host == lib::mux::kBrutalExchangeDomain) {
      auto exchanging = self->BrutalExchange(pump, stream);
      co_await std::move(exchanging);
      (void)stream->Close();
      co_return;
    }
    if (!request->udp) {
      auto conn = NewServerConn(stream);
      auto handling = self->opt_.handler->NewConnection(ctx, conn, source,
                                                        FromSocksAddr(dest, "tcp"));
      co_await std::move(handling);
      (void)conn->Close();
      co_return;
    }
    // The request is copied here, not moved, since dest still refers into it in the call below.
    auto pc = NewServerPacketConn(stream, *request);
    auto handling =
        self->opt_.handler->NewPacketConnection(ctx, pc, source, FromSocksAddr(dest, "udp"));
    co_await std::move(handling);
    (void)pc->Close();
  }

  // Settles the sending rate of the whole underlying connection, not just of this stream. If the
  // request cannot be read no answer is sent; the caller closes the stream in either case.
  asio::awaitable<void> BrutalExchange(std::shared_ptr<Pump> pump, std::shared_ptr<Conn> stream) {
    auto reading = ReadBrutalRequest(*stream);
    auto client_receive = co_await std::move(reading);
    if (!client_receive) {
      log::Debugln("[Mux] read brutal request: {}", client_receive.error());
      co_return;
    }
    lib::mux::session::BrutalResponse answer;
    if (!opt_.brutal.enabled) {
      answer.message = "brutal is not enabled by the server";
    } else {
      // The lower of the two limits wins: with send_bps at 100 and a client that receives 50, the
      // rate set is 50.
      const uint64_t send = std::min(opt_.brutal.send_bps, *client_receive);
      auto set = SetBrutalOptions(pump->Underlying(), send);
      // Without the kernel module the session still works, at the kernel's
      // usual congestion control.
      if (!set) log::Debugln("[Mux] failed to enable TCP Brutal at server: {}", set.error());
      answer.ok = true;
      answer.receive_bps = opt_.brutal.receive_bps;
    }
    // The stream status goes in front of the exchange's own answer, and both leave in a single
    // write.
    auto reply = lib::mux::session::EncodeStreamResponse({});
    const auto body = lib::mux::session::EncodeBrutalResponse(answer);
    reply.insert(reply.end(), body.begin(), body.end());
    auto writing = stream->Write(std::as_bytes(std::span(reply)));
    auto wrote = co_await std::move(writing);
    if (!wrote) log::Debugln("[Mux] write brutal response: {}", wrote.error());
  }

  // Const, so the stream tasks can read it at the same time without a lock.
  const ServerOptions opt_;
};

}  // namespace

// The object must be owned by a shared_ptr, because NewConnection calls shared_from_this.
std::shared_ptr<Server> Server::New(ServerOptions options) {
  return std::make_shared<ServerImpl>(std::move(options));
}

}  // namespace tarvok::transport::mux
