/*
 * Default buffer and packet operations are built here on the plain read and write calls, next to
 * the walks that skip bypassable wrappers and a connection that puts a header before its first
 * data. The buffer operations pass a view of the buffer down and commit only what arrived. The
 * header connection has two states: until a first write succeeds it joins header and data into one
 * write, and afterwards it forwards calls unchanged.
 */
#include "common/net/conn.h"

#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "common/net/wrapper.h"
#include "common/pool/pool.h"

namespace tarvok::common::net {

Status Endpoint::SetDeadline(Deadline t) {
  auto r = SetReadDeadline(t);
  auto w = SetWriteDeadline(t);
  // Both setters have run by now, so a failing read deadline does not keep the write deadline from
  // being set; its error is the one returned when both fail.
  if (!r) return r;
  return w;
}

boost::asio::awaitable<Status> Conn::ReadBuffer(buf::Buffer* buf) {
  auto reading = Read(buf->FreeBytes());
  auto r = co_await std::move(reading);
  if (!r) co_return Fail(r.error());
  buf->Extend(*r);
  co_return Status{};
}

// The coroutine holds buf by value, which keeps the viewed bytes alive until the write completes.
boost::asio::awaitable<Status> Conn::WriteBuffer(buf::Buffer buf) {
  auto writing = Write(buf.Bytes());
  auto r = co_await std::move(writing);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

boost::asio::awaitable<Result<Address>> PacketConn::ReadPacket(buf::Buffer* buf) {
  auto reading = ReadFrom(buf->FreeBytes());
  auto r = co_await std::move(reading);
  if (!r) co_return Fail(r.error());
  buf->Extend(r->size);
  co_return std::move(r->from);
}

boost::asio::awaitable<Status> PacketConn::WritePacket(buf::Buffer buf, Address to) {
  auto writing = WriteTo(buf.Bytes(), std::move(to));
  auto r = co_await std::move(writing);

  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Conn* UnwrapReader(Conn* c) {
  while (c != nullptr && c->ReaderReplaceable()) {
    // The upstream may be an endpoint that is not a stream connection; the walk then stays at the
    // last one that was.
    auto* inner = CapabilityCast<Conn>(c->Upstream());
    if (inner == nullptr) break;
    c = inner;
  }
  return c;
}

Conn* UnwrapWriter(Conn* c) {
  while (c != nullptr && c->WriterReplaceable()) {
    auto* inner = CapabilityCast<Conn>(c->Upstream());
    if (inner == nullptr) break;
    c = inner;
  }
  return c;
}

boost::asio::awaitable<Status> WriteJoined(Conn& c, std::span<const std::byte> head,
                                           std::span<const std::byte> body) {
  pool::Bytes joined = pool::Get(static_cast<int64_t>(head.size() + body.size()));
  std::span<std::byte> out = joined.span();
  std::memcpy(out.data(), head.data(), head.size());
  if (!body.empty()) std::memcpy(out.data() + head.size(), body.data(), body.size());
  auto writing = c.Write(out);
  auto wrote = co_await std::move(writing);
  (void)pool::Put(std::move(joined));
  // The result is checked only after the pooled buffer has gone back, so a failed write returns it
  // too.
  if (!wrote) co_return Fail(wrote.error());
  co_return Status();
}

boost::asio::awaitable<Result<size_t>> HeaderFirstConn::Write(std::span<const std::byte> buf) {
  if (sent_) {
    auto writing = inner_->Write(buf);
    co_return co_await std::move(writing);
  }
  auto writing = WriteJoined(*inner_, std::as_bytes(std::span(header_)), buf);
  if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
  Sent();
  // The header is not counted: a 10-byte header and 5 bytes of data report 5, as the caller
  // expects for its own buffer.
  co_return buf.size();
}

boost::asio::awaitable<Status> HeaderFirstConn::WriteBuffer(buf::Buffer buf) {
  if (sent_) {
    auto writing = inner_->WriteBuffer(std::move(buf));
    co_return co_await std::move(writing);
  }
  // Without room in front of the data, the header cannot be added in place, so Write copies both
  // into a joined buffer and also records the header as sent.
  if (buf.Headroom() < header_.size()) {
    auto writing = Write(buf.Bytes());
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    co_return Status();
  }
  std::memcpy(buf.ExtendHeader(header_.size()).data(), header_.data(), header_.size());
  auto writing = inner_->WriteBuffer(std::move(buf));
  if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
  Sent();
  co_return Status();
}

void HeaderFirstConn::Sent() {
  sent_ = true;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity for
  // the connection's whole life.
  std::vector<uint8_t>().swap(header_);
}

}  // namespace tarvok::common::net
