/*
 * Drives the buffered reader and its connection wrapper over a ScriptConn that serves a given list
 * of chunks. The checks cover the bytes delivered and, through the script's reads counter, how
 * often the source was asked. Fixture wraps the script with NewBufferedConn and runs coroutines on
 * its Worker through Await, so each test body reads as plain sequential calls.
 */
#include "common/net/bufio.h"

#include "common/net/testing.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrEOF;
using testing::Await;
using testing::Bytes;
using testing::ScriptConn;
using testing::Text;
using testing::Worker;

struct Fixture {
  Worker w;
  std::shared_ptr<ScriptConn> script;
  std::shared_ptr<BufferedConn> conn;

  explicit Fixture(std::vector<std::string> chunks)
      : script(std::make_shared<ScriptConn>(std::move(chunks))), conn(NewBufferedConn(script)) {}

  std::string Read(size_t n) {
    return Await(w.ex(), ReadInto(conn, n));
  }
  // Static, with c taken by value: the coroutine frame keeps the connection alive itself, and
  // tests without a Fixture can use it too.
  static asio::awaitable<std::string> ReadInto(std::shared_ptr<BufferedConn> c, size_t n) {
    std::vector<std::byte> buf(n);
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    // A failure comes back as text in angle brackets, so one string comparison covers both data
    // and errors.
    co_return r ? Text(std::span(buf).first(*r)) : "<" + r.error().Message() + ">";
  }
  BufferedReader::PeekResult Peek(int64_t n) {
    return Await(w.ex(), PeekOn(conn, n));
  }
  static asio::awaitable<BufferedReader::PeekResult> PeekOn(std::shared_ptr<BufferedConn> c,
                                                            int64_t n) {
    auto peek = c->Peek(n);
    co_return co_await std::move(peek);
  }
};

TEST(BufferedConn, WrapsOnce) {
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto b = NewBufferedConn(script);
  EXPECT_EQ(NewBufferedConn(b), b);
  EXPECT_EQ(b->Upstream(), script.get());
}

TEST(BufferedConn, PeekThenReadServesBufferedBytesFirst) {
  Fixture f({"0123456789", "abc"});
  auto p = f.Peek(10);
  EXPECT_TRUE(p.err.Ok());
  EXPECT_EQ(Text(p.bytes), "0123456789");
  EXPECT_TRUE(f.conn->Peeked());
  EXPECT_EQ(f.script->reads, 1);
  EXPECT_EQ(f.Read(4), "0123");
  EXPECT_EQ(f.script->reads, 1);  // from the buffer
  EXPECT_TRUE(f.conn->Peeked());
  f.conn->ResetPeeked();
  EXPECT_FALSE(f.conn->Peeked());
  // Asking for 100 yields just the 6 bytes left in the buffer; the next chunk takes another read.
  EXPECT_EQ(f.Read(100), "456789");
  EXPECT_EQ(f.Read(100), "abc");
  EXPECT_EQ(f.Read(100), "<EOF>");
}

TEST(BufferedConn, PeekLimitsAndErrors) {
  {
    Fixture f({std::string(5000, 'x')});
    // 5000 exceeds the 4096-byte buffer, so the peek fills it and returns all it holds with the
    // error.
    auto p = f.Peek(5000);
    EXPECT_EQ(p.bytes.size(), 4096u);
    EXPECT_TRUE(Is(p.err, ErrBufferFull()));
  }
  {
    Fixture f({"abc"});
    auto p = f.Peek(10);
    EXPECT_EQ(Text(p.bytes), "abc");
    EXPECT_TRUE(Is(p.err, ErrEOF()));
    // A negative count is refused before the source is asked.
    EXPECT_TRUE(Is(f.Peek(-1).err, ErrNegativeCount()));
  }
  {
    Fixture f({"a", "b"});
    auto p = f.Peek(1);  // waits for one byte, no more
    EXPECT_EQ(Text(p.bytes), "a");
    EXPECT_EQ(f.script->reads, 1);
  }
}

// Logs a character or number for each step, so one string shows the whole sequence. The bytes are
// dereferenced unchecked, so the script must supply enough of them.
asio::awaitable<std::string> ByteDance(std::shared_ptr<BufferedConn> c) {
  std::string log;
  auto read_byte = c->ReadByte();
  auto b = co_await std::move(read_byte);
  log += char(*b);
  log += c->UnreadByte().has_value() ? "+" : "-";
  log += c->UnreadByte().has_value() ? "+" : "-";  // nothing remembered now
  auto read_again = c->ReadByte();
  b = co_await std::move(read_again);

  log += char(*b);
  auto discard = c->Discard(2);
  auto d = co_await std::move(discard);
  log += std::to_string(d.discarded);
  auto c_read_byte = c->ReadByte();
  b = co_await std::move(c_read_byte);
  log += char(*b);
  auto c_discard = c->Discard(10);
  d = co_await std::move(c_discard);
  log += std::to_string(d.discarded) + (Is(d.err, ErrEOF()) ? "eof" : "?");
  co_return log;
}

TEST(BufferedConn, ReadUnreadAndDiscard) {
  Fixture f({"hel", "lo!"});
  // "h" is read, put back once ("+") but not twice ("-"), then read again. Discard(2) drops "el",
  // the next chunk gives "l", and Discard(10) drops "o!" before meeting EOF, hence "2l2eof".
  EXPECT_EQ(Await(f.w.ex(), ByteDance(f.conn)), "h+-h2l2eof");
}

TEST(BufferedConn, AppendData) {
  // 4000 unread bytes: 100 more do not fit.
  Fixture full({std::string(4000, 'a')});
  (void)full.Peek(4000);
  // 4096 - 4000 leaves 96 bytes, 4 too few.
  EXPECT_FALSE(full.conn->AppendData(Bytes(std::string(100, 'z'))));
  EXPECT_EQ(full.conn->Buffered(), 4000u);

  // 3900 unread bytes at position 150: moved to the front, then appended.
  std::string head(150, 'h'), body(3900, 'b');
  Fixture f({head + body});
  (void)f.Peek(4050);
  // Leaves r_ at 150 and w_ at 4050, so 46 bytes are free at the tail but 196 in total.
  EXPECT_EQ(f.Read(150), head);
  ASSERT_TRUE(f.conn->AppendData(Bytes(std::string(100, 'z'))));
  std::string rest;
  while (rest.size() < 4000) rest += f.Read(4096);
  EXPECT_EQ(rest, body + std::string(100, 'z'));
}

asio::awaitable<std::string> BufferRead(std::shared_ptr<BufferedConn> c) {
  auto b = buf::Buffer::New(64);
  auto reading = c->ReadBuffer(&b);
  auto st = co_await std::move(reading);
  co_return st ? Text(b.Bytes()) : st.error().Message();
}

TEST(BufferedConn, ReadCachedHandsOverThenReleases) {
  Fixture f({"seven77", "after"});
  (void)f.Peek(7);
  // The first call hands over the bytes and keeps the reader. The second finds it empty and
  // releases it, after which reads go straight to the script.
  auto cached = f.conn->ReadCached();
  EXPECT_EQ(Text(cached), "seven77");
  EXPECT_NE(f.conn->Reader(), nullptr);
  EXPECT_TRUE(f.conn->ReaderReplaceable());
  EXPECT_TRUE(f.conn->ReadCached().empty());
  EXPECT_EQ(f.conn->Reader(), nullptr);
  EXPECT_TRUE(f.conn->ReaderReplaceable());
  EXPECT_EQ(Await(f.w.ex(), BufferRead(f.conn)), "after");
}

TEST(BufferedConn, ReadBufferTakesOnlyBufferedBytesWhileThereAreAny) {
  Fixture f({"abcdef", "ghi"});
  (void)f.Peek(3);
  // Six bytes are still unread, and replacing the reader now would lose them.
  EXPECT_FALSE(f.conn->ReaderReplaceable());
  // Delivers the buffered chunk alone, without asking the script for more; the next call finds the
  // reader empty and fetches "ghi" directly.
  EXPECT_EQ(Await(f.w.ex(), BufferRead(f.conn)), "abcdef");
  EXPECT_EQ(f.script->reads, 1);
  EXPECT_EQ(Await(f.w.ex(), BufferRead(f.conn)), "ghi");
}

TEST(WarpConnWithBioReader, WrapsOnlyWhenBytesAreWaiting) {
  Worker w;
  auto source = std::make_shared<ScriptConn>(std::vector<std::string>{"xyz", "more"});
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{"conn"});
  auto br = std::make_shared<BufferedReader>(source);
  // Nothing has been read into br yet, so there are no bytes to preserve and conn comes back as it
  // is.
  EXPECT_EQ(WarpConnWithBioReader(conn, br), conn);
  EXPECT_EQ(WarpConnWithBioReader(conn, nullptr), conn);

  auto peek = [](std::shared_ptr<BufferedReader> r) -> asio::awaitable<void> {
    auto r_peek = r->Peek(3);
    (void)co_await std::move(r_peek);
  };
  Await(w.ex(), peek(br));
  auto wrapped = std::dynamic_pointer_cast<BufferedConn>(WarpConnWithBioReader(conn, br));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_TRUE(wrapped->Peeked());
  EXPECT_EQ(WarpConnWithBioReader(wrapped, br), wrapped);
  // The data comes from br and its source; the chunk scripted for conn is not what this read
  // returns.
  EXPECT_EQ(Await(w.ex(), Fixture::ReadInto(wrapped, 10)), "xyz");
  // The reader goes on with its own source.
  EXPECT_EQ(Await(w.ex(), Fixture::ReadInto(wrapped, 10)), "more");
}

}  // namespace
}  // namespace tarvok::common::net
