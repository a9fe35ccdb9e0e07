/*
 * Reads HTTP heads and bodies from a connection and passes bodies on unchanged. Bytes received but
 * not yet used wait in the Reader's buf: Fill appends at its end and the readers take from its
 * front. ReadHead runs first and leaves whatever followed the head there, and CopyBody then
 * consumes it according to the framing. A null dst makes the copy functions read and discard the
 * body, which still moves the Reader past it.
 */
#include "listener/http/body.h"

#include "listener/http/head.h"

#include <algorithm>
#include <charconv>
#include <span>

namespace tarvok::listener::http::detail {

namespace {

namespace asio = boost::asio;
using common::net::Conn;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// A chunk-size line or trailer field longer than this is refused.
constexpr size_t kMaxLine = 4096;

// Takes exactly n bytes and leaves the surplus in buf: with n = 10 and 4 bytes buffered it passes
// on 4, fills, then passes on 6. The stream ending before that is an error, since the body is
// shorter than announced.
asio::awaitable<Status> CopyN(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst, uint64_t n) {
  while (n > 0) {
    if (r->buf.empty()) {
      auto fill = r->Fill();
      auto st = co_await std::move(fill);
      if (!st) {
        co_return Fail(Is(st.error(), lib::runtime::ErrEOF()) ? lib::runtime::ErrUnexpectedEOF()
                                                              : st.error());
      }
    }
    // The minimum is taken in 64 bits, so the cast cannot truncate: the result is at most
    // buf.size().
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, r->buf.size()));
    if (dst) {
      auto write = WriteAll(dst, r->buf.substr(0, take));
      auto st = co_await std::move(write);
      if (!st) co_return st;
    }
    r->buf.erase(0, take);
    n -= take;
  }
  co_return Status{};
}

// Returns the line with its CRLF, so that callers can forward it unchanged and count its full
// length.
asio::awaitable<Result<std::string>> ReadLine(std::shared_ptr<Reader> r) {
  for (;;) {
    auto e = r->buf.find("\r\n");
    if (e != std::string::npos) {
      std::string line = r->buf.substr(0, e + 2);
      r->buf.erase(0, e + 2);
      co_return line;
    }
    // Tested only when buf holds no CRLF, this stops a line that never ends from growing the
    // buffer without limit.
    if (r->buf.size() > kMaxLine) co_return Fail("chunk line too long");
    auto fill = r->Fill();
    auto st = co_await std::move(fill);
    if (!st) co_return Fail(st.error());
  }
}

// Copies a chunked body as it is framed, trailers included.
asio::awaitable<Status> CopyChunked(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst,
                                    uint64_t budget) {
  // Counts size lines, chunk data and trailer lines against the budget.
  uint64_t seen = 0;
  for (;;) {
    auto next_line = ReadLine(r);
    auto line = co_await std::move(next_line);
    if (!line) co_return Fail(line.error());
    uint64_t size = 0;
    // Parses bare hex digits and stops at the first other character: "1a;x" gives 26 and leaves p
    // at the semicolon. A size beyond 64 bits sets ec. Reading *p stays in bounds because the line
    // ends in CRLF.
    auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
    if (ec != std::errc() || p == line->data() || (*p != '\r' && *p != ';' && *p != ' ' && *p != '\t')) {
      co_return Fail("malformed chunk size");
    }
    seen += line->size();
    // Written as a subtraction so that a huge size cannot wrap the sum; the first test keeps
    // budget - size from going negative. With budget 100 and size 90, up to 10 bytes may have been
    // seen already.
    if (size > budget || seen > budget - size) co_return Fail("body too large");
    seen += size;
    // Forwarded only after the budget check, so dst is not told of a chunk that will be refused.
    if (dst) {
      auto write = WriteAll(dst, *line);
      auto st = co_await std::move(write);
      if (!st) co_return st;
    }
    if (size == 0) {
      // Trailer fields, then the blank line that ends the message.
      for (;;) {
        auto next_trailer = ReadLine(r);
        auto t = co_await std::move(next_trailer);
        if (!t) co_return Fail(t.error());
        seen += t->size();
        if (seen > budget) co_return Fail("body too large");
        if (dst) {
          auto write = WriteAll(dst, *t);
          auto st = co_await std::move(write);
          if (!st) co_return st;
        }
        if (*t == "\r\n") co_return Status{};
      }
    }
    auto data = CopyN(r, dst, size);
    auto st = co_await std::move(data);
    if (!st) co_return st;
    // Chunk data must be followed directly by CRLF; anything else means that the size and the data
    // disagree.
    auto end_line = ReadLine(r);
    auto crlf = co_await std::move(end_line);
    if (!crlf) co_return Fail(crlf.error());
    if (*crlf != "\r\n") co_return Fail("malformed chunk");
    if (dst) {
      auto write = WriteAll(dst, *crlf);
      auto wst = co_await std::move(write);
      if (!wst) co_return wst;
    }
  }
}

}  // namespace

asio::awaitable<Status> Reader::Fill() {
  char tmp[16 * 1024];
  auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
  auto n = co_await std::move(read);
  if (!n) co_return Fail(n.error());
  buf.append(tmp, *n);
  co_return Status{};
}

asio::awaitable<Result<std::string>> ReadHead(std::shared_ptr<Reader> r) {
  HeadCodec codec(std::move(r->buf));
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  r->buf.clear();
  // The buffered bytes may already contain a whole head, in which case waiting on the connection
  // could block for nothing.
  if (!codec.Finished()) {
    auto pump = common::net::PumpCodec(r->conn, &codec);
    auto st = co_await std::move(pump);
    if (!st) {
      // A time-out keeps what arrived of the head for the next try.
      r->buf = codec.TakeRest();
      co_return Fail(st.error());
    }
  }
  if (auto st = codec.Outcome(); !st) co_return Fail(st.error());
  auto head = codec.TakeHead();
  r->buf = codec.TakeRest();
  co_return head;
}

// Takes data by value so that the bytes live in the coroutine's frame across each suspension.
// Loops because a write may accept only part of them; empty data writes nothing.
asio::awaitable<Status> WriteAll(std::shared_ptr<Conn> c, std::string data) {
  size_t off = 0;
  while (off < data.size()) {
    auto write = c->Write(std::as_bytes(std::span(data).subspan(off)));
    auto n = co_await std::move(write);
    if (!n) co_return Fail(n.error());
    off += *n;
  }
  co_return Status{};
}

asio::awaitable<Status> CopyBody(std::shared_ptr<Reader> r, std::shared_ptr<Conn> dst,
                                 BodyFraming f, uint64_t budget) {
  switch (f.kind) {
    case BodyFraming::kNone:
      co_return Status{};
    case BodyFraming::kLength: {
      // Checked before copying, so a body declared too long sends nothing to dst.
      if (f.length > budget) co_return Fail("body too large");
      auto copy = CopyN(r, dst, f.length);
      co_return co_await std::move(copy);
    }
    case BodyFraming::kChunked: {
      auto copy = CopyChunked(r, dst, budget);
      co_return co_await std::move(copy);
    }
    case BodyFraming::kUntilClose:
      for (;;) {
        // Bytes left over from the head go out before the first read. Here the end of the stream
        // is the normal end of the body, not an error.
        if (!r->buf.empty()) {
          if (dst) {
            auto write = WriteAll(dst, std::move(r->buf));
            auto st = co_await std::move(write);
            if (!st) co_return st;
          }
          r->buf.clear();
        }
        auto fill = r->Fill();
        auto st = co_await std::move(fill);
        if (!st) {
          if (Is(st.error(), lib::runtime::ErrEOF())) co_return Status{};
          co_return st;
        }
      }
  }
  co_return Status{};
}

}  // namespace tarvok::listener::http::detail
