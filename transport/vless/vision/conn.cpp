/*
 * Wraps a VLESS stream so that each direction starts with padded frames and later drops the
 * framing on its own. Read and ReadFramed work through buffered content, frame content, padding
 * and then the frame's command, which may end framing or move reading to the raw connection. Write
 * and WriteBuffer hand payload to WritePieces, which picks the command for each piece from what
 * the inspector has learned of both directions. NewConn finds the outer layer first, since direct
 * mode needs its raw connection and the bytes it still holds.
 */
#include "transport/vless/vision/conn.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "common/buf/buffer.h"
#include "log/log.h"

namespace tarvok::transport::vless::vision {
namespace {

namespace asio = boost::asio;
using net::ReadFull;

// Least size tried for a content read, so that a small caller buffer does not cause many small
// reads below.
constexpr size_t kReadChunk = 8192;

std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// typeid on a polymorphic reference names the object's actual class, which is what the warnings in
// NewConn should show.
std::string TypeName(const net::Endpoint& e) { return boost::core::demangle(typeid(e).name()); }

}  // namespace

// An id starting with the bytes ab 12 is shown as ab12****-****-****-****-************.
std::string MaskedUUID(const UUID& id) {
  std::string s = fmt::format("{:02x}{:02x}", id[0], id[1]);
  return s + "****-****-****-****-************";
}

// Both directions start on conn_. reader_ and writer_ are raw pointers into conn_ or net_conn_, so
// both shared pointers must be held for the object's whole life.
Conn::Conn(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> net_conn, net::SecureLayer* layer,
           UUID uuid)
    : conn_(std::move(conn)),
      net_conn_(std::move(net_conn)),
      layer_(layer),
      uuid_(uuid),
      reader_(conn_.get()),
      writer_(conn_.get()),
      write_uuid_(uuid) {}

net::Endpoint* Conn::Upstream() const {
  if (write_direct_ || read_last_command_ == kCommandDirect) return net_conn_.get();
  return conn_.get();
}

size_t Conn::FrontHeadroom() const {
  return (read_filter_uuid_ || write_uuid_) ? kHeaderWithUUIDSize : kHeaderSize;
}

Status Conn::Close() {
  // Once either direction has gone direct, both connections are closed, and the status returned is
  // that of the raw one.
  if ((!read_process_ && read_last_command_ == kCommandDirect) || write_direct_) {
    (void)conn_->Close();
    return net_conn_->Close();
  }
  return conn_->Close();
}

Status Conn::CloseWrite() {
  // After the switch, payload bypasses conn_, so the end of writing has to be signalled on the raw
  // connection too.
  net::Conn* target = write_direct_ ? net_conn_.get() : conn_.get();
  if (auto* wc = net::FindCapability<net::WriteCloser>(target)) return wc->CloseWrite();
  return Fail("vision: the connection cannot close its writing side alone");
}

// ---- reading

asio::awaitable<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // Framing has ended and nothing is buffered, so the read can skip the state machine. reader_ is
  // by now conn_ or, after a direct command, net_conn_.
  if (!read_process_ && read_remaining_pos_ >= read_remaining_.size()) {
    auto reading = reader_->Read(buf);
    co_return co_await std::move(reading);
  }
  auto framed = ReadFramed(buf);
  co_return co_await std::move(framed);
}

// The order of the checks is the protocol: a command is acted on only when its frame's content and
// padding are used up. Each pass either returns data or an error, or advances the state and loops.
asio::awaitable<Result<size_t>> Conn::ReadFramed(std::span<std::byte> buf) {
  for (;;) {
    if (read_remaining_pos_ < read_remaining_.size()) {
      size_t n = std::min(buf.size(), read_remaining_.size() - read_remaining_pos_);
      std::memcpy(buf.data(), read_remaining_.data() + read_remaining_pos_, n);
      read_remaining_pos_ += n;
      if (read_remaining_pos_ == read_remaining_.size()) {
        read_remaining_.clear();
        read_remaining_.shrink_to_fit();
        read_remaining_pos_ = 0;
      }
      co_return n;
    }
    if (read_remaining_content_ > 0) {
      // With 10000 content bytes left and a 4096-byte buffer, n is 8192, so the read goes through
      // read_remaining_. With 3000 left, n is 3000 and the read goes straight into the caller's
      // buffer. n never exceeds the content left, so padding is not mistaken for payload.
      size_t n = std::min<size_t>(static_cast<size_t>(read_remaining_content_), std::max(buf.size(), kReadChunk));
      if (buf.size() >= n) {
        auto reading = reader_->Read(buf.first(n));
        auto got = co_await std::move(reading);
        if (!got) co_return got;
        read_remaining_content_ -= static_cast<int64_t>(*got);
        // Received payload is inspected too, because the writer chooses its commands from what
        // both directions have seen.
        inspector_.Filter(U8(buf.first(*got)));
        co_return got;
      }
      read_remaining_.resize(n);
      auto reading = reader_->Read(std::as_writable_bytes(std::span(read_remaining_)));
      auto got = co_await std::move(reading);
      if (!got) {
        read_remaining_.clear();
        co_return got;
      }
      // A read may come up short, so the buffer is cut to what arrived and only that much is taken
      // off the content count.
      read_remaining_.resize(*got);
      read_remaining_pos_ = 0;
      read_remaining_content_ -= static_cast<int64_t>(*got);
      inspector_.Filter(read_remaining_);
      continue;
    }
    // Padding has to be read and thrown away, or the next header would be parsed from the middle
    // of it.
    if (read_remaining_padding_ > 0) {
      std::array<uint8_t, 1024> sink;
      while (read_remaining_padding_ > 0) {
        size_t n = std::min<size_t>(sink.size(), static_cast<size_t>(read_remaining_padding_));
        auto reading = reader_->Read(std::as_writable_bytes(std::span(sink).first(n)));
        auto got = co_await std::move(reading);
        if (!got) co_return Fail(got.error());
        read_remaining_padding_ -= static_cast<int64_t>(*got);
      }
      continue;
    }
    if (!read_process_) {
      auto reading = reader_->Read(buf);
      co_return co_await std::move(reading);
    }
    switch (read_last_command_) {
      case kCommandContinue: {
        std::array<uint8_t, kHeaderWithUUIDSize> h;
        // Only the first frame carries the 16-byte UUID, so its header is 21 bytes and later ones
        // are 5.
        auto header = std::span(h).first(read_filter_uuid_ ? kHeaderWithUUIDSize : kHeaderSize);
        auto reading = ReadFull(*reader_, header);
        if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
        if (read_filter_uuid_) {
          read_filter_uuid_ = false;
          if (!std::equal(uuid_.begin(), uuid_.end(), header.begin())) {
            UUID got;
            std::copy_n(header.begin(), 16, got.begin());
            auto err = Error::New(fmt::format("XTLS Vision server responded unknown UUID: {}", MaskedUUID(got)));
            log::Errorln("{}", err.Message());
            co_return Fail(err);
          }
          header = header.subspan(16);
        }
        auto fh = ParseFrameHeader(header.first<kHeaderSize>());
        read_last_command_ = fh.command;
        read_remaining_content_ = fh.content;
        read_remaining_padding_ = fh.padding;
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", fh.command,
                     fh.content, fh.padding);
        continue;
      }
      case kCommandEnd:
        read_process_ = false;
        continue;
      case kCommandDirect: {
        // What the outer layer still holds comes first, decrypted bytes
        // before received ones; then the raw connection.
        size_t moved = 0;
        bool had = false;
        // A full buffer returns early with the drained flag unset, so the next Read comes back
        // here. With 6000 decrypted bytes and a 4096-byte buffer, the first call returns 4096 and
        // the second takes the other 1904 before turning to undecrypted input.
        if (layer_ != nullptr && !input_drained_) {
          had = true;
          moved = layer_->TakeDecrypted(buf);
          if (moved == buf.size()) co_return moved;
          input_drained_ = true;
        }
        if (layer_ != nullptr && !raw_input_drained_) {
          had = true;
          moved += layer_->TakeUndecrypted(buf.subspan(moved));
          if (moved == buf.size()) co_return moved;
          raw_input_drained_ = true;
        }
        // Clearing this makes ReaderReplaceable true and lets Read go straight to the raw
        // connection, so it must wait until the layer has been emptied; otherwise newer bytes
        // would overtake held ones.
        read_process_ = false;
        reader_ = net_conn_.get();
        log::Debugln("XTLS Vision direct read start");
        // Bytes already in the buffer are returned now, not held back until the raw connection
        // delivers more.
        if (had && moved > 0) co_return moved;
        continue;
      }
      default: {
        // The command stays stored, so later reads fail in the same way.
        auto err = Error::New(fmt::format("XTLS Vision read unknown command: {}", read_last_command_.load()));
        log::Debugln("{}", err.Message());
        co_return Fail(err);
      }
    }
  }
}

// ---- writing

asio::awaitable<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (!write_filter_application_data_) {
    auto writing = writer_->Write(buf);
    co_return co_await std::move(writing);
  }
  auto framing = WritePieces(U8(buf));
  if (auto st = co_await std::move(framing); !st) co_return Fail(st.error());
  // Reports payload bytes only; headers and padding are not counted.
  co_return buf.size();
}

asio::awaitable<Status> Conn::WriteBuffer(common::buf::Buffer buf) {
  if (!write_filter_application_data_) {
    auto writing = writer_->WriteBuffer(std::move(buf));
    co_return co_await std::move(writing);
  }
  // buf lives in this coroutine's frame, which keeps the view valid until the last piece is
  // written.
  auto framing = WritePieces(U8(buf.Bytes()));
  co_return co_await std::move(framing);
}

asio::awaitable<Status> Conn::WritePieces(std::span<const uint8_t> data) {
  // An empty write still sends a padding-only frame, which can carry the UUID before there is any
  // payload. The UUID is reset after BuildFrame because id points into write_uuid_.
  if (data.empty()) {
    const UUID* id = write_uuid_ ? &*write_uuid_ : nullptr;
    auto frame = BuildFrame({}, kCommandContinue, id, DrawPaddingLength(0, true));
    write_uuid_.reset();
    auto writing = writer_->Write(std::as_bytes(std::span(frame)));
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
    co_return Status{};
  }
  // The whole write is inspected before it is cut up, so the first piece is already judged by
  // everything in this call.
  inspector_.Filter(data);
  auto lengths = ReshapeLengths(data);
  size_t off = 0;
  for (size_t len : lengths) {
    auto piece = data.subspan(off, len);
    off += len;
    // An earlier piece of this same call may have ended framing; the rest then goes out bare on
    // whichever connection writer_ now points to.
    if (!write_filter_application_data_) {
      auto writing = writer_->Write(std::as_bytes(piece));
      auto w = co_await std::move(writing);
      if (!w) co_return Fail(w.error());
      continue;
    }
    auto t = inspector_.Snapshot();
    uint8_t command = kCommandContinue;
    // 17 03 03 starts a TLS application data record, so the inner handshake is over for this
    // direction. The piece is still framed, and its command tells the peer how the following bytes
    // will travel.
    if (t.is_tls && piece.size() > 6 && piece[0] == 0x17 && piece[1] == 0x03 && piece[2] == 0x03) {
      command = t.enable_xtls ? kCommandDirect : kCommandEnd;
      write_filter_application_data_ = false;
    } else if (!t.is_tls12_or_above && t.packets_to_filter <= 1) {
      // No TLS 1.2 or later was recognised and the inspection allowance is nearly used up, so
      // padding stops here.
      command = kCommandEnd;
      write_filter_application_data_ = false;
    }
    const UUID* id = write_uuid_ ? &*write_uuid_ : nullptr;
    auto frame = BuildFrame(piece, command, id, DrawPaddingLength(piece.size(), t.is_tls));
    auto writing = writer_->Write(std::as_bytes(std::span(frame)));
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
    write_uuid_.reset();
    // The switch must follow the write: the frame announcing it still has to travel through conn_,
    // where the peer is reading frames. Only later pieces go raw.
    if (command == kCommandDirect) {
      write_direct_ = true;
      writer_ = net_conn_.get();
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Status{};
}

// ---- construction

Result<std::shared_ptr<Conn>> NewConn(std::shared_ptr<net::Conn> conn, net::Conn* carrier, UUID uuid) {
  net::SecureLayer* layer = nullptr;
  net::Endpoint* last = carrier;
  // Walks down the carrier's chain while readers are replaceable. A deeper SecureLayer overwrites
  // one found earlier, so the last match is used.
  for (net::Endpoint* e = carrier; e != nullptr;) {
    last = e;
    if (auto* l = dynamic_cast<net::SecureLayer*>(e)) layer = l;
    if (!e->ReaderReplaceable() || e->Upstream() == nullptr) break;
    e = e->Upstream();
  }
  if (layer == nullptr) {
    log::Warnln("vision: not a valid supported TLS connection: {}", last ? TypeName(*last) : "null");
    return Fail("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  }
  uint16_t version = layer->LayerTLSVersion();
  if (version == 0) {
    // An unfinished handshake is only logged and setup goes on. The cast back to Endpoint succeeds
    // because layer was itself found by casting from one.
    log::Warnln("vision: TLS connection not handshake complete: {}",
                TypeName(*dynamic_cast<net::Endpoint*>(layer)));
  } else if (version != net::SecureLayer::kNotTLS && version != 0x0304) {
    return Fail("XTLS Vision based on TLS 1.3 outer connection");
  }
  auto net_conn = layer->RawConn();
  if (!net_conn) return Fail("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  // Requested only after the checks have passed, so a refused connection does not have its layer's
  // reading mode changed here.
  layer->ReadRecordByRecord();
  return std::make_shared<Conn>(std::move(conn), std::move(net_conn), layer, uuid);
}

}  // namespace tarvok::transport::vless::vision
