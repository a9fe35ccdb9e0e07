/*
 * Turns dials into streams on a shared QUIC connection. DialTCP and DialUDP both go through
 * OpenStream, which reuses the current ConnState or has Connect perform the hello exchange and
 * start ReceiveLoop; they then write a request on the new stream. UDP payloads travel as
 * datagrams: ReceiveLoop finds the session by ID, reassembles the message and queues it for
 * UDPConn::ReadFrom. The async lock reconnect_ is held across awaits to serialise connecting,
 * while the plain mutexes mu_ and ConnState::mu cover short sections without an await.
 */
#include "transport/hysteria/core/client.h"

#include <fmt/format.h>

#include "common/utils/random.h"
#include "lib/quic/errors.h"
#include "lib/runtime/runtime.h"
#include "transport/hysteria/transport/transport.h"

namespace tarvok::transport::hysteria::core {

namespace asio = boost::asio;
using common::net::deadline::detail::Wakeup;
using common::quic::Stream;

namespace {

// Set once as a point in time, so it bounds the hello exchange as a whole: writing the hello,
// reading the head and reading the message.
constexpr auto kControlTimeout = std::chrono::seconds(10);

const lib::runtime::Error& ErrClientClosed() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // process exit.
  static const auto* e = new lib::runtime::Error(lib::runtime::Error::New("closed"));
  return *e;
}

std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Reads a server response (head and message) from s.
asio::awaitable<Result<ServerResponse>> ReadResponse(Stream& s) {
  // The head has a fixed size and yields the length of the message, so two exact reads consume the
  // response and leave the stream at the first byte of proxied data.
  std::array<uint8_t, kServerResponseHeadLen> head;
  auto read = common::net::ReadFull(s, head);
  auto got = co_await std::move(read);
  if (!got) co_return lib::runtime::Fail(got.error());
  uint16_t len = 0;
  ServerResponse r = ParseServerResponseHead(head, &len);
  std::string msg(len, '\0');
  auto read_msg = common::net::ReadFull(s, std::as_writable_bytes(std::span(msg)));
  auto got_msg = co_await std::move(read_msg);
  if (!got_msg) co_return lib::runtime::Fail(got_msg.error());
  r.Message = std::move(msg);
  co_return r;
}

// Reads the server's answer to a request on s; a failed read or a refusal
// closes s ("connection rejected: <message>").
asio::awaitable<Result<ServerResponse>> Accepted(std::shared_ptr<Stream> s) {
  auto read = ReadResponse(*s);
  auto r = co_await std::move(read);
  if (!r) {
    (void)s->Close();
    co_return lib::runtime::Fail(r.error());
  }
  if (!r->OK) {
    (void)s->Close();
    co_return lib::runtime::Fail(fmt::format("connection rejected: {}", r->Message));
  }
  // On success the stream stays open; on failure it is already closed, so callers just pass the
  // error on.
  co_return r;
}

// A proxied TCP connection; with fast open the server's answer is read
// before the first read's data.
class QuicConn final : public Conn {
 public:
  QuicConn(std::shared_ptr<Stream> s, bool established) : s_(std::move(s)), established_(established) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // With fast open the dial succeeds before the server has answered, so a refusal surfaces here,
    // as the error of the first read. Skipping this step would hand the response bytes to the
    // caller as data.
    if (!established_) {
      auto accept = Accepted(s_);
      auto r = co_await std::move(accept);
      if (!r) co_return lib::runtime::Fail(r.error());
      established_ = true;
    }
    auto read = s_->Read(buf);
    auto n = co_await std::move(read);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // Does not wait for the server's answer, so with fast open the first data can follow the
    // request at once.
    auto write = s_->Write(buf);
    auto n = co_await std::move(write);
    co_return n;
  }
  Status Close() override { return s_->Close(); }
  Address LocalAddr() const override { return s_->LocalAddr(); }
  Address RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override { return s_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }

 private:
  std::shared_ptr<Stream> s_;
  bool established_;  // only the reader touches it
};

}  // namespace

// ---------------------------------------------------------------------------

UDPConn::UDPConn(std::shared_ptr<ConnState> state, std::shared_ptr<Stream> stream, uint32_t id)
    : state_(std::move(state)), stream_(std::move(stream)), id_(id), queue_(kSessionQueueDepth, ErrClientClosed()) {}

// Close does its work once, so this is harmless after an explicit Close.
UDPConn::~UDPConn() { (void)Close(); }

// The result is ignored on purpose: the receive task serves the other sessions too and must not
// wait for a slow reader.
void UDPConn::Deliver(UdpMessage m) { (void)queue_.Push(std::move(m)); }

asio::awaitable<Result<std::pair<Bytes, std::string>>> UDPConn::ReadFrom() {
  auto pop = queue_.Pop();
  auto m = co_await std::move(pop);
  if (!m) {
    // The session lives as long as its stream: a passed read deadline
    // ends it.
    if (Is(m.error(), lib::runtime::ErrTimeout())) (void)Close();
    co_return lib::runtime::Fail(m.error());
  }
  co_return std::pair{std::move(m->Data), utils::JoinHostPort(m->Host, m->Port)};
}

asio::awaitable<Status> UDPConn::WriteTo(std::span<const uint8_t> data, std::string addr) {
  auto hp = utils::SplitHostPort(addr);
  if (!hp) co_return lib::runtime::Fail(hp.error());
  UdpMessage m{id_, hp->first, hp->second, 0, 0, 1, Bytes(data.begin(), data.end())};
  // Tries the message whole first and fragments only after the QUIC layer has refused it and
  // stated a limit. Other send errors go straight back to the caller.
  const Bytes packed = m.Pack();  // alive until the send has run
  auto send = state_->conn->SendDatagram(packed);
  auto sent = co_await std::move(send);
  if (sent) co_return Status{};
  const auto limit = lib::quic::DatagramTooLargeLimit(sent.error());
  if (!limit) co_return sent;
  // Gives an ID from 1 to 65535: a remainder of 0 becomes 1 and 65534 becomes 65535. It never is
  // 0, the value the unfragmented message carried, and it has to be set before the split.
  m.MsgID = static_cast<uint16_t>(1 + common::utils::FastRandomUint64() % 65535);
  auto frags = FragUDPMessage(m, *limit);
  if (!frags) co_return lib::runtime::Fail(frags.error());
  for (const auto& f : *frags) {
    const Bytes frag = f.Pack();
    auto send_frag = state_->conn->SendDatagram(frag);
    auto frag_sent = co_await std::move(send_frag);
    // Stops at the first failure; fragments sent before it are not taken back.
    if (!frag_sent) co_return frag_sent;
  }
  co_return Status{};
}

Status UDPConn::Close() {
  // The queue's Close acts as the once-only gate: the caller that really closes it goes on to
  // clean up, later ones return success. This matters because the owner, Hold, ReceiveLoop and the
  // destructor may each call Close.
  if (!queue_.Close()) return {};
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->sessions.find(id_);
    // Erases the entry only if it still refers to this session; DialUDP may have stored a newer
    // session under the same ID.
    if (it != state_->sessions.end() && it->second.lock().get() == this) state_->sessions.erase(it);
  }
  return stream_->Close();
}

Address UDPConn::LocalAddr() const { return state_->conn->LocalAddr(); }

Status UDPConn::SetReadDeadline(common::net::Deadline t) {
  // The deadline applies to the queue, not to the stream. Letting it pass during a read ends the
  // session, see ReadFrom.
  queue_.SetDeadline(t);
  return {};
}

// ---------------------------------------------------------------------------

std::shared_ptr<Client> Client::New(ClientOptions opts) { return std::shared_ptr<Client>(new Client(std::move(opts))); }

Client::~Client() { (void)Close(); }

std::shared_ptr<ConnState> Client::Current() {
  std::lock_guard lock(mu_);
  return state_;
}

Status Client::Close() {
  std::shared_ptr<ConnState> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moves the state out under the lock and closes the connection after releasing it. A second
    // call finds no state and does nothing more.
    s = std::move(state_);
  }
  if (s) s->conn->Close(0, "");
  return {};
}

// Static and given the state by value, so the task does not keep the Client alive and can finish
// after it is gone.
asio::awaitable<void> Client::ReceiveLoop(std::shared_ptr<ConnState> state) {
  for (;;) {
    auto receive = state->conn->ReceiveDatagram();
    auto d = co_await std::move(receive);
    if (!d) break;
    auto m = UdpMessage::Unpack(*d);
    // A datagram that does not parse is dropped; it says nothing about the health of the
    // connection.
    if (!m) continue;
    std::shared_ptr<UDPConn> session;
    {
      std::lock_guard lock(state->mu);
      auto it = state->sessions.find(m->SessionID);
      // Holds a strong reference through the steps below, so the session can't be destroyed while
      // its message is reassembled.
      if (it != state->sessions.end()) session = it->second.lock();
    }
    if (!session) continue;
    // Yields a message once it is complete; until then there is nothing to deliver. The reassembly
    // state needs no lock because this task alone uses it.
    auto whole = session->Reassembly().Feed(std::move(*m));
    if (whole) session->Deliver(std::move(*whole));
  }
  // The connection ended: its sessions end with it.
  std::map<uint32_t, std::weak_ptr<UDPConn>> sessions;
  {
    std::lock_guard lock(state->mu);
    // Empties the table in one step so that the sessions are closed without the mutex.
    // UDPConn::Close locks the same mutex, and closing them under it would deadlock.
    sessions.swap(state->sessions);
  }
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) (void)s->Close();
  }
}

asio::awaitable<Result<std::shared_ptr<ConnState>>> Client::Connect(std::shared_ptr<utils::PacketDialer> dialer) {
  auto dial = transport::QUICDial(opts_.protocol, opts_.server, opts_.ports, opts_.quic, opts_.obfs,
                                  opts_.hop_interval, dialer);
  auto conn = co_await std::move(dial);
  if (!conn) co_return lib::runtime::Fail(conn.error());
  auto state = std::make_shared<ConnState>();
  state->conn = *conn;
  // Until Connect returns, the Client does not know this connection, so each failed step must
  // close it here.
  auto protocol_error = [&](lib::runtime::Error e) -> Result<std::shared_ptr<ConnState>> {
    state->conn->Close(1, "protocol error");
    return lib::runtime::Fail(std::move(e));
  };
  auto open = state->conn->OpenStream();
  auto control = co_await std::move(open);
  if (!control) co_return protocol_error(control.error());
  state->control = *control;
  auto hello = EncodeClientHello(opts_.send_bps, opts_.recv_bps, opts_.auth);
  if (!hello) co_return protocol_error(hello.error());
  (void)state->control->SetDeadline(common::net::DeadlineClock::now() + kControlTimeout);
  auto write = state->control->Write(AsBytes(*hello));
  auto written = co_await std::move(write);
  if (!written) co_return protocol_error(written.error());
  std::array<uint8_t, kServerHelloHeadLen> head;
  auto read = common::net::ReadFull(*state->control, head);
  auto got = co_await std::move(read);
  if (!got) co_return protocol_error(got.error());
  uint16_t len = 0;
  ServerHello sh = ParseServerHelloHead(head, &len);
  // The message is read before the verdict is checked, since on a refusal it holds the reason that
  // goes into the error.
  std::string msg(len, '\0');
  auto read_msg = common::net::ReadFull(*state->control, std::as_writable_bytes(std::span(msg)));
  auto got_msg = co_await std::move(read_msg);
  if (!got_msg) co_return protocol_error(got_msg.error());
  (void)state->control->SetDeadline(common::net::kNoDeadline);
  if (!sh.OK) {
    state->conn->Close(2, "auth error");
    co_return lib::runtime::Fail(fmt::format("auth error: {}", msg));
  }
  // A server that states no receive rate leaves the connection's own
  // controller in place (a fixed rate of 0 would never send).
  if (opts_.congestion && sh.RecvBPS > 0) {
    // A lambda that owned the unique_ptr directly could not be copied; the shared_ptr around it
    // keeps the lambda copyable. The server's receive rate becomes the rate for sending. If the
    // factory returns null, the existing controller stays.
    auto cc = std::make_shared<std::unique_ptr<lib::quic::SendAlgorithm>>(opts_.congestion(sh.RecvBPS));
    auto install = state->conn->WithEngine([cc](lib::quic::Connection& e) {
      if (*cc) e.ReplaceCongestionController(std::move(*cc));
    });
    // Awaited before the state is returned, so the controller is settled before a request stream
    // is opened.
    co_await std::move(install);
  }
  lib::runtime::Spawn(state->conn->Executor(), ReceiveLoop(state));
  co_return state;
}

asio::awaitable<Result<std::pair<std::shared_ptr<ConnState>, std::shared_ptr<Stream>>>> Client::OpenStream(
    std::shared_ptr<utils::PacketDialer> dialer) {
  // Held until this coroutine ends. Of two dials that find no connection, one connects and the
  // other then finds the result in state_, rather than both connecting.
  auto locking = reconnect_.Lock();
  auto lock = co_await std::move(locking);
  if (!lock) co_return lib::runtime::Fail(lock.error());
  std::shared_ptr<ConnState> state;
  {
    std::lock_guard g(mu_);
    if (closed_) co_return lib::runtime::Fail(ErrClientClosed());
    state = state_;
  }
  if (state) {
    auto open = state->conn->OpenStream();
    auto s = co_await std::move(open);
    if (s) co_return std::pair{state, *s};
    // Out of stream credit for now: not a reason to drop the connection.
    if (Is(s.error(), lib::quic::ErrStreamLimit())) co_return lib::runtime::Fail(s.error());
    // The old connection ends before the new one exists, taking its
    // receive task and session table with it.
    state->conn->Close(0, "");
  }
  // The dialer is used only on this path; a dial that reuses the connection ignores the one it was
  // given. If connecting fails, state_ keeps the old entry and the next dial comes through here
  // again.
  auto connect = Connect(dialer);
  auto fresh = co_await std::move(connect);
  if (!fresh) co_return lib::runtime::Fail(fresh.error());
  {
    std::lock_guard g(mu_);
    // Checked a second time because Close may have run while Connect was waiting. Close could not
    // see the new connection then, so it has to be closed here.
    if (closed_) {
      (*fresh)->conn->Close(0, "");
      co_return lib::runtime::Fail(ErrClientClosed());
    }
    state_ = *fresh;
  }
  auto open = (*fresh)->conn->OpenStream();
  auto s = co_await std::move(open);
  // The fresh connection stays in state_ even if this stream fails, and a later dial can try it.
  if (!s) co_return lib::runtime::Fail(s.error());
  co_return std::pair{*fresh, *s};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Client::DialTCP(std::string host, uint16_t port,
                                                               std::shared_ptr<utils::PacketDialer> dialer) {
  auto open = OpenStream(dialer);
  auto opened = co_await std::move(open);
  if (!opened) co_return lib::runtime::Fail(opened.error());
  auto stream = opened->second;
  auto req = EncodeClientRequest(false, host, port);
  if (!req) {
    (void)stream->Close();
    co_return lib::runtime::Fail(req.error());
  }
  auto write = stream->Write(AsBytes(*req));
  auto written = co_await std::move(write);
  if (!written) {
    (void)stream->Close();
    co_return lib::runtime::Fail(written.error());
  }
  // Without fast open the dial waits for the answer, so a refusal fails the dial itself. Accepted
  // has closed the stream by then.
  if (!opts_.fast_open) {
    auto accept = Accepted(stream);
    auto r = co_await std::move(accept);
    if (!r) co_return lib::runtime::Fail(r.error());
  }
  co_return std::make_shared<QuicConn>(stream, !opts_.fast_open);
}

namespace {

// Keeps the session as long as its stream: reads and drops until the
// stream fails, then ends the session.
asio::awaitable<void> Hold(std::weak_ptr<UDPConn> weak, std::shared_ptr<Stream> s) {
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
  }
  if (auto session = weak.lock()) (void)session->Close();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<UDPConn>>> Client::DialUDP(std::shared_ptr<utils::PacketDialer> dialer) {
  auto open = OpenStream(dialer);
  auto opened = co_await std::move(open);
  if (!opened) co_return lib::runtime::Fail(opened.error());
  auto [state, stream] = *opened;
  auto req = EncodeClientRequest(true, "", 0);
  auto write = stream->Write(AsBytes(*req));
  auto written = co_await std::move(write);
  if (!written) {
    (void)stream->Close();
    co_return lib::runtime::Fail(written.error());
  }
  // Waits for the answer even with fast open, because the session ID that datagrams carry comes in
  // it.
  auto accept = Accepted(stream);
  auto r = co_await std::move(accept);
  if (!r) co_return lib::runtime::Fail(r.error());
  // Plain new, since the constructor is private and open to Client as a friend; make_shared could
  // not call it.
  std::shared_ptr<UDPConn> session(new UDPConn(state, stream, r->UDPSessionID));
  {
    std::lock_guard lock(state->mu);
    // From here on ReceiveLoop can find the session. The table holds a weak reference, so the
    // caller alone decides how long the session lives.
    state->sessions[r->UDPSessionID] = session;
  }
  lib::runtime::Spawn(stream->Executor(), Hold(session, stream));
  co_return session;
}

}  // namespace tarvok::transport::hysteria::core
