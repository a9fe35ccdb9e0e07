/*
 * Checks the multiplexing code from three sides: the frame codec against hand-written hex, the
 * lone XUDP reader on one flow, and whole sessions driven in memory. The session tests put encoded
 * frames in through Receive, take the stream with Accept, read it as a head followed by plain
 * bytes or datagram records, then Write a reply and compare TakeOutput with the expected frames.
 * Since sessions do no I/O, a test sees output only when it takes it, and taking it empties the
 * queue, so each expectation covers what was queued since the last take. The codec is both the
 * tool and the subject here; the hex vectors are what tie it to the wire format.
 */
#include "lib/vmess/mux.h"

#include <gtest/gtest.h>

#include "lib/mux/testing.h"

namespace tarvok::lib::vmess::mux {
namespace {

using lib::mux::StreamId;
using lib::mux::testing::Bytes;
using lib::mux::testing::Exchange;
using lib::mux::testing::Hex;
using lib::mux::testing::ReadAll;

// IPv4 and IPv6 addresses share the ip field; an IPv4 address occupies its first four bytes.
SocksAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocksAddr s;
  s.type = SocksAddr::kIPv4;
  s.ip = {a, b, c, d};
  s.port = port;
  return s;
}

// The address ::1, which has only its last byte set, so on the wire it is fifteen zero bytes and
// then 01.
SocksAddr Loopback6(uint16_t port) {
  SocksAddr s;
  s.type = SocksAddr::kIPv6;
  s.ip[15] = 1;
  s.port = port;
  return s;
}

// Eight different bytes, so a swapped, shifted or dropped byte shows up when ids or frames are
// compared.
constexpr GlobalID kGid{1, 2, 3, 4, 5, 6, 7, 8};

// Unwraps an encoder result. A failure is recorded and yields an empty vector, so the test runs on
// and fails again at the comparison that uses it; ASSERT macros cannot be used in a function that
// returns a value.
std::vector<uint8_t> Must(Result<std::vector<uint8_t>> r) {
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<uint8_t>{};
}

// Leaves network unset, so the frame encodes to the bare four bytes of metadata: id, status and
// option. That is a complete frame for every status except New.
FrameMeta Meta(uint16_t id, FrameStatus status, uint8_t option = 0) {
  FrameMeta m;
  m.session_id = id;
  m.status = status;
  m.option = option;
  return m;
}

// Without gid a UDP session is a plain one, whose later frames name no address.
FrameMeta NewMeta(uint16_t id, Network net, SocksAddr target, std::optional<GlobalID> gid = {}) {
  FrameMeta m = Meta(id, FrameStatus::kNew);
  m.network = net;
  m.target = std::move(target);
  m.global_id = gid;
  return m;
}

// The leading length counts the metadata only. For the domain case it is 4 bytes of id, status and
// option, 1 network, 2 port, 1 type, 1 name length and 11 name bytes: 20, or 0014. The XUDP New
// also reaches 20, with 4 address bytes and the 8-byte global id.
TEST(MuxFrame, KnownAnswerVectors) {
  FrameMeta xudp_keep = Meta(0, FrameStatus::kKeep, kOptionData);
  xudp_keep.network = Network::kUDP;
  // EncodeXudpPacket covers the direction towards the server; this frame is built by hand because
  // in a reply the address is the datagram's source.
  xudp_keep.target = Loopback6(53);
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {"New TCP to a domain, no data",
       Must(EncodeFrame(NewMeta(1, Network::kTCP, SocksAddr::Domain("example.com", 443)))),
       "0014 0001 01 00 01 01bb 02 0b 6578616d706c652e636f6d"},
      {"Keep with data", Must(EncodeFrame(Meta(1, FrameStatus::kKeep), Bytes("hi"))),
       "0004 0001 02 01 0002 6869"},
      {"End with error", Must(EncodeFrame(Meta(0x0102, FrameStatus::kEnd, kOptionError))),
       "0004 0102 03 02"},
      {"KeepAlive", Must(EncodeFrame(Meta(7, FrameStatus::kKeepAlive))), "0004 0007 04 00"},
      {"XUDP New with the global id",
       Must(EncodeXudpPacket(true, kGid, V4(127, 0, 0, 1, 53), Bytes("q"))),
       "0014 0000 01 01 02 0035 01 7f000001 0102030405060708 0001 71"},
      {"XUDP Keep to IPv4", Must(EncodeXudpPacket(false, kGid, V4(10, 0, 0, 2, 8080), Bytes(""))),
       "000c 0000 02 01 02 1f90 01 0a000002 0000"},
      {"XUDP Keep from IPv6", Must(EncodeFrame(xudp_keep, Bytes("ab"))),
       "0018 0000 02 01 02 0035 03 00000000000000000000000000000001 0002 6162"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, Hex(c.want)) << c.name;
    // Every vector reads back as itself.
    auto back = DecodeFrame(c.got);
    ASSERT_TRUE(back && *back) << c.name;
    EXPECT_EQ((*back)->consumed, c.got.size()) << c.name;
    // Encoding the decoded frame again also proves that option survives. The empty XUDP datagram
    // depends on it: its data length 0000 is written only because kOptionData is still set, and
    // without that the datagram would vanish.
    EXPECT_EQ(Must(EncodeFrame((*back)->value.meta, (*back)->value.data)), c.got) << c.name;
  }
}

// The global id has no marker of its own on the wire. It is recognised by the network and by the
// bytes left after the address: 20 bytes of metadata less the 12 used up to the end of an IPv4
// address leave exactly 8.
TEST(MuxFrame, DecodeTakesGlobalIdOnlyFromUdpNew) {
  auto f = DecodeFrame(Hex("0014 0000 01 01 02 0035 01 7f000001 0102030405060708 0001 71"));
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->value.meta.global_id, kGid);
  EXPECT_EQ((*f)->value.data, Bytes("q"));
  // A TCP New with eight trailing bytes has no global id; the trailing bytes
  // are ignored.
  auto tcp = DecodeFrame(Hex("0014 0000 01 00 01 0035 01 7f000001 0102030405060708"));
  ASSERT_TRUE(tcp && *tcp);
  EXPECT_FALSE((*tcp)->value.meta.global_id);
  // A Keep whose fifth byte is not the UDP network carries no address.
  auto keep = DecodeFrame(Hex("0005 0003 02 00 01"));
  ASSERT_TRUE(keep && *keep);
  EXPECT_FALSE((*keep)->value.meta.network);
}

// Too few bytes for the announced frame means waiting, but fields that overrun the announced
// metadata length are an error, since no later input can mend them. In the IPv4 case with length
// 9, eight bytes go to the fields before the address, leaving one of the four it needs; the final
// 00 already lies outside the metadata.
TEST(MuxFrame, DecodeErrorsAndIncompleteInput) {
  struct Case {
    const char* bytes;
    const char* error;  // nullptr: more input needed
  } cases[] = {
      {"00", nullptr},
      {"0004 0001 02", nullptr},
      {"0004 0001 02 01", nullptr},         // data length missing
      {"0004 0001 02 01 0003 6869", nullptr},  // data short
      {"0003 000102", "mux: metadata length 3 out of range"},
      {"0201", "mux: metadata length 513 out of range"},
      {"0004 0001 00 00", "mux: unknown frame status 0"},
      {"0004 0001 05 00", "mux: unknown frame status 5"},
      {"0004 0001 01 00", "mux: truncated metadata"},
      {"0009 0001 01 00 03 0035 01 7f00", "mux: unknown network 3"},
      {"0009 0001 01 00 01 0035 04 7f00", "mux: unknown address type 4"},
      {"0009 0001 01 00 01 0035 02 00 00", "mux: empty domain"},
      {"0009 0001 01 00 01 0035 01 7f00", "mux: truncated metadata"},
      {"0009 0001 01 00 01 0035 02 05 61", "mux: truncated metadata"},
      {"0009 0001 02 00 02 0035 03 0000", "mux: truncated metadata"},
  };
  for (const auto& c : cases) {
    // The length is judged on its own: 0201 is 513, one over the limit, and fails although none of
    // the metadata has arrived.
    auto got = DecodeFrame(Hex(c.bytes));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.bytes << ": " << got.error().Message();
      EXPECT_FALSE(*got) << c.bytes;
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().Message(), c.error) << c.bytes;
    }
  }
}

TEST(MuxFrame, EncodeRefusesWhatCannotGoOnTheWire) {
  EXPECT_FALSE(EncodeFrame(Meta(1, FrameStatus::kNew)));  // New without a target
  // A domain's length travels in one byte, so 256 characters is the first size that does not fit.
  EXPECT_FALSE(EncodeFrame(NewMeta(1, Network::kTCP, SocksAddr::Domain(std::string(256, 'a'), 1))));
  EXPECT_FALSE(EncodeFrame(NewMeta(1, Network::kTCP, SocksAddr::Domain("", 1))));
  // Data and datagram lengths travel in two bytes, so 65536 is the first size that does not fit.
  // Truncating it would announce length 0 and leave the receiver parsing the payload as frames.
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(EncodeFrame(Meta(1, FrameStatus::kKeep), big));
  EXPECT_FALSE(EncodePacketRecord(V4(1, 2, 3, 4, 5), big));
}

// The wire holds a reply with an address, a reply without one, a KeepAlive and an End, so one pass
// covers each way the reader can go on or stop.
TEST(MuxXudpReader, ReadsRepliesSplitAnywhereAndEndsAtEnd) {
  FrameMeta keep = Meta(0, FrameStatus::kKeep, kOptionData);
  keep.network = Network::kUDP;
  keep.target = V4(8, 8, 8, 8, 53);
  std::vector<uint8_t> wire = Must(EncodeFrame(keep, Bytes("one")));
  // A reply without an address comes from the first destination.
  auto plain = Must(EncodeFrame(Meta(0, FrameStatus::kKeep), Bytes("two")));
  wire.insert(wire.end(), plain.begin(), plain.end());
  auto alive = Must(EncodeFrame(Meta(0, FrameStatus::kKeepAlive)));
  wire.insert(wire.end(), alive.begin(), alive.end());
  auto end = Must(EncodeFrame(Meta(0, FrameStatus::kEnd)));
  wire.insert(wire.end(), end.begin(), end.end());

  // One byte at a time splits every field, three bytes make the splits fall across frame borders,
  // and the whole wire at once leaves several frames in the buffer after a single Feed.
  for (size_t step : {size_t(1), size_t(3), wire.size()}) {
    XudpReader reader(V4(1, 1, 1, 1, 53));
    std::vector<XudpPacket> got;
    bool ended = false;
    for (size_t off = 0; off < wire.size() && !ended; off += step) {
      reader.Feed(std::span(wire).subspan(off, std::min(step, wire.size() - off)));
      // Next is called until it gives nothing, because one Feed may complete several datagrams. In
      // the pass that feeds everything at once there is no later Feed, so Next has to step over
      // the KeepAlive and reach the End by itself; returning nothing at the KeepAlive would leave
      // ended false.
      for (;;) {
        auto next = reader.Next();
        if (!next) {
          EXPECT_TRUE(Is(next.error(), lib::runtime::ErrEOF())) << next.error().Message();
          ended = true;
          break;
        }
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    EXPECT_TRUE(ended) << step;
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0].source, V4(8, 8, 8, 8, 53));
    EXPECT_EQ(got[0].payload, Bytes("one"));
    EXPECT_EQ(got[1].source, V4(1, 1, 1, 1, 53));
    EXPECT_EQ(got[1].payload, Bytes("two"));
  }

  XudpReader refused(V4(1, 1, 1, 1, 53));
  refused.Feed(Must(EncodeFrame(Meta(0, FrameStatus::kEnd, kOptionError))));
  auto closed = refused.Next();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "mux: remote closed");
  EXPECT_FALSE(refused.Next());  // stays dead
}

// What a server session hands the pump for one accepted session.
struct Accepted {
  StreamId id = 0;
  StreamHead head;
  std::string rest;  // bytes after the head
};

// Takes the next waiting stream, reads out all it holds and splits that into the head and what
// follows. Frames meant to show up in rest must be received before this call. Reading also frees
// the session's receive buffer, which the back-pressure test relies on.
Accepted AcceptOne(lib::mux::Session& s) {
  Accepted a;
  auto id = s.Accept();
  EXPECT_TRUE(id);
  if (!id) return a;
  a.id = *id;
  std::string all = ReadAll(s, *id);
  auto head = DecodeStreamHead(std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
  EXPECT_TRUE(head && *head);
  if (!head || !*head) return a;
  a.head = (*head)->value;
  a.rest = all.substr((*head)->consumed);
  return a;
}

// Expects whole records up to the last byte; a partial record at the end fails the test. The loop
// must stop there, as p would not advance any more.
std::vector<PacketRecord> Records(std::string_view bytes) {
  std::vector<PacketRecord> out;
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!p.empty()) {
    auto r = DecodePacketRecord(p);
    EXPECT_TRUE(r && *r);
    if (!r || !*r) break;
    out.push_back((*r)->value);
    p = p.subspan((*r)->consumed);
  }
  return out;
}

TEST(MuxServerSession, TcpSessionBothWaysWithHalfClose) {
  auto server = NewSession({});
  auto wire = Must(EncodeFrame(NewMeta(5, Network::kTCP, SocksAddr::Domain("example.com", 80)),
                               Bytes("GET /")));
  ASSERT_TRUE(server->Receive(wire));
  Accepted a = AcceptOne(*server);
  EXPECT_EQ(a.head.kind, StreamKind::kTCP);
  EXPECT_EQ(a.head.target, SocksAddr::Domain("example.com", 80));
  EXPECT_EQ(a.rest, "GET /");

  // The client ends its side; the stream stays writable.
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(5, FrameStatus::kEnd)))));
  // An End without the error option is an orderly half-close: it sets peer_fin and does not reset
  // the stream, so the reply below can still be written.
  EXPECT_TRUE(server->Info(a.id).peer_fin);
  EXPECT_FALSE(server->Info(a.id).reset);

  // Replies are Keep frames, split at the chunk size deployed peers use.
  std::vector<uint8_t> reply(kMaxStreamChunk + 10, 'x');
  // The reply is 8192 + 10 bytes, so it needs two Keep frames, one full and one of 10 bytes. Write
  // still reports the whole 8202 as taken.
  EXPECT_EQ(server->Write(a.id, reply), reply.size());
  // Closing straight after the write must not overtake the queued data: the End has to come out as
  // the third frame.
  server->Close(a.id);
  auto out = server->TakeOutput();
  std::span<const uint8_t> p(out);
  std::vector<Frame> frames;
  while (!p.empty()) {
    auto f = DecodeFrame(p);
    ASSERT_TRUE(f && *f);
    frames.push_back((*f)->value);
    p = p.subspan((*f)->consumed);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].meta.status, FrameStatus::kKeep);
  EXPECT_EQ(frames[0].data.size(), kMaxStreamChunk);
  EXPECT_EQ(frames[1].data.size(), 10u);
  EXPECT_EQ(frames[2].meta, Meta(5, FrameStatus::kEnd));
  // Both sides have now sent their End, so nothing keeps the stream alive.
  EXPECT_EQ(server->NumStreams(), 0u);
}

// What a Keep without an open stream causes depends on the id's past. An id never opened, or one
// ended by both sides, gets an End; an id that only this side has ended gets silence, because the
// client may not have seen that End yet.
TEST(MuxServerSession, UnknownKeepIsAnsweredWithEndButNotAfterOurOwnEnd) {
  auto server = NewSession({});
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(9, FrameStatus::kKeep), Bytes("late")))));
  EXPECT_EQ(server->TakeOutput(), Must(EncodeFrame(Meta(9, FrameStatus::kEnd))));

  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(3, Network::kTCP, V4(1, 2, 3, 4, 5))))));
  Accepted a = AcceptOne(*server);
  // The client has not ended its side, so the session must remember id 3 as half finished after
  // the stream is gone.
  server->Close(a.id);
  EXPECT_EQ(server->TakeOutput(), Must(EncodeFrame(Meta(3, FrameStatus::kEnd))));
  // Data the client sent before it saw our End is dropped quietly.
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(3, FrameStatus::kKeep), Bytes("in flight")))));
  EXPECT_FALSE(server->HasOutput());
  // Its End retires the id; a Keep after that is answered again.
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(3, FrameStatus::kEnd)))));
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(3, FrameStatus::kKeep), Bytes("x")))));
  EXPECT_EQ(server->TakeOutput(), Must(EncodeFrame(Meta(3, FrameStatus::kEnd))));
}

TEST(MuxServerSession, XudpRecordsCarryEachDatagramsAddress) {
  auto server = NewSession({});
  // Both datagrams arrive before the stream is accepted, so they have to wait in it behind the
  // head, in order. The session id on the wire is 0 here, which is a usable id like any other.
  ASSERT_TRUE(server->Receive(Must(EncodeXudpPacket(true, kGid, V4(127, 0, 0, 1, 53), Bytes("q1")))));
  ASSERT_TRUE(server->Receive(Must(EncodeXudpPacket(false, kGid, Loopback6(5353), Bytes("q2")))));
  Accepted a = AcceptOne(*server);
  EXPECT_EQ(a.head.kind, StreamKind::kXUDP);
  EXPECT_EQ(a.head.global_id, kGid);
  auto got = Records(a.rest);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].addr, V4(127, 0, 0, 1, 53));
  EXPECT_EQ(got[0].payload, Bytes("q1"));
  EXPECT_EQ(got[1].addr, Loopback6(5353));

  // A reply record becomes a Keep frame naming its source; written in
  // pieces, it goes out only once whole.
  auto record = Must(EncodePacketRecord(Loopback6(5353), Bytes("answer")));
  // Five bytes cannot hold a whole record, yet Write takes them: the session keeps the fragment
  // until the rest arrives, since a frame must carry exactly one datagram.
  EXPECT_EQ(server->Write(a.id, std::span(record).first(5)), 5u);
  EXPECT_FALSE(server->HasOutput());
  EXPECT_EQ(server->Write(a.id, std::span(record).subspan(5)), record.size() - 5);
  // The reader's fallback address differs from the reply's source, so the check below passes only
  // if the frame itself named ::1.
  XudpReader reader(V4(127, 0, 0, 1, 53));
  reader.Feed(server->TakeOutput());
  auto packet = reader.Next();
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->source, Loopback6(5353));
  EXPECT_EQ((*packet)->payload, Bytes("answer"));
}

// The second frame carries no address, so the session fills in the target of the New when it makes
// the record. That way the reader of the stream meets the same record form as with XUDP.
TEST(MuxServerSession, PlainUdpSessionKeepsItsTarget) {
  auto server = NewSession({});
  ASSERT_TRUE(server->Receive(
      Must(EncodeFrame(NewMeta(2, Network::kUDP, V4(9, 9, 9, 9, 53)), Bytes("d1")))));
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(Meta(2, FrameStatus::kKeep), Bytes("d2")))));
  Accepted a = AcceptOne(*server);
  EXPECT_EQ(a.head.kind, StreamKind::kUDP);
  auto got = Records(a.rest);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].addr, V4(9, 9, 9, 9, 53));
  EXPECT_EQ(got[1].payload, Bytes("d2"));
  // Replies name no address on a plain session.
  auto record = Must(EncodePacketRecord(V4(9, 9, 9, 9, 53), Bytes("r")));
  EXPECT_EQ(server->Write(a.id, record), record.size());
  EXPECT_EQ(server->TakeOutput(), Must(EncodeFrame(Meta(2, FrameStatus::kKeep), Bytes("r"))));
}

// The id on the wire and the stream id are separate: two sessions that use wire id 1 in turn get
// different stream ids, so a holder of the old stream cannot touch the new one.
TEST(MuxServerSession, ReusedIdResetsTheOldSessionAndLimitsHold) {
  SessionConfig cfg;
  cfg.max_sessions = 2;
  auto server = NewSession(cfg);
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(1, Network::kTCP, V4(1, 1, 1, 1, 1))))));
  Accepted old = AcceptOne(*server);
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(1, Network::kTCP, V4(2, 2, 2, 2, 2))))));
  Accepted fresh = AcceptOne(*server);
  EXPECT_NE(old.id, fresh.id);
  EXPECT_TRUE(server->Info(old.id).reset);
  EXPECT_EQ(fresh.head.target, V4(2, 2, 2, 2, 2));
  // Closing the old stream does not end the session that took its id.
  server->Close(old.id);
  EXPECT_FALSE(server->HasOutput());
  EXPECT_FALSE(server->Info(fresh.id).reset);

  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(2, Network::kTCP, V4(3, 3, 3, 3, 3))))));
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(3, Network::kTCP, V4(4, 4, 4, 4, 4))))));
  // The fresh session 1 and session 2 fill the limit of two, though session 2 was never accepted.
  // The third New is refused with an End of its own, and Receive still succeeds because exceeding
  // the limit is not a protocol violation.
  EXPECT_EQ(server->TakeOutput(), Must(EncodeFrame(Meta(3, FrameStatus::kEnd, kOptionError))));
  EXPECT_EQ(server->NumStreams(), 2u);
}

TEST(MuxServerSession, ViolationKillsAndUnreadInputPushesBack) {
  auto server = NewSession({});
  ASSERT_TRUE(server->Receive(Must(EncodeFrame(NewMeta(1, Network::kTCP, V4(1, 1, 1, 1, 1))))));
  Accepted a = AcceptOne(*server);
  // Status 9 does not exist. After a malformed frame the start of the next one cannot be trusted,
  // so the whole session dies and takes its open streams with it.
  EXPECT_FALSE(server->Receive(Hex("0004 0001 09 00")));
  EXPECT_TRUE(server->Dead());
  EXPECT_TRUE(server->Info(a.id).reset);
  EXPECT_FALSE(server->WantsInput());

  SessionConfig small;
  small.max_receive_buffer = 1024;
  auto full = NewSession(small);
  // The limit does not cut a frame short: all 2000 bytes are taken although only 1024 may be held.
  // It acts through WantsInput, which stays false until the stream is read, so a caller must ask
  // before it reads more from the connection.
  ASSERT_TRUE(full->Receive(Must(EncodeFrame(NewMeta(1, Network::kTCP, V4(1, 1, 1, 1, 1)),
                                             std::vector<uint8_t>(2000, 'a')))));
  EXPECT_FALSE(full->WantsInput());
  Accepted b = AcceptOne(*full);
  EXPECT_EQ(b.rest.size(), 2000u);
  EXPECT_TRUE(full->WantsInput());
}

TEST(MuxClientSession, TalksToTheServerSession) {
  SessionConfig ccfg;
  ccfg.client = true;
  auto client = NewSession(ccfg);
  auto server = NewSession({});

  // TCP: the New goes out as soon as the head is written.
  auto tcp = client->Open();
  ASSERT_TRUE(tcp);
  auto head = Must(EncodeStreamHead({StreamKind::kTCP, {}, SocksAddr::Domain("a.test", 25)}));
  EXPECT_EQ(client->Write(*tcp, head), head.size());
  ASSERT_TRUE(Exchange(*client, *server));
  Accepted t = AcceptOne(*server);
  EXPECT_EQ(t.head.target, SocksAddr::Domain("a.test", 25));
  EXPECT_EQ(server->Write(t.id, Bytes("220 hello")), 9u);
  ASSERT_TRUE(Exchange(*client, *server));
  EXPECT_EQ(ReadAll(*client, *tcp), "220 hello");

  // XUDP: the first datagram opens the session with the global id, exactly
  // as a lone XUDP client writes it, except for the session id.
  auto udp = client->Open();
  ASSERT_TRUE(udp);
  // The target in this head is only a placeholder. The New takes its address from the first
  // datagram, which is why writing the head alone produces no output.
  auto uhead = Must(EncodeStreamHead({StreamKind::kXUDP, kGid, V4(0, 0, 0, 0, 0)}));
  EXPECT_EQ(client->Write(*udp, uhead), uhead.size());
  EXPECT_FALSE(client->HasOutput());
  auto rec = Must(EncodePacketRecord(V4(127, 0, 0, 1, 53), Bytes("q")));
  EXPECT_EQ(client->Write(*udp, rec), rec.size());
  auto out = client->TakeOutput();
  auto lone = Must(EncodeXudpPacket(true, kGid, V4(127, 0, 0, 1, 53), Bytes("q")));
  ASSERT_EQ(out.size(), lone.size());
  // The first four bytes are skipped: two of metadata length and two of session id. The id has to
  // differ, as a client session counts from 1 while the lone form uses 0.
  EXPECT_EQ(std::vector(out.begin() + 4, out.end()), std::vector(lone.begin() + 4, lone.end()));
  // TakeOutput has already removed these bytes from the client, so they are handed to the server
  // directly.
  ASSERT_TRUE(server->Receive(out));
  Accepted u = AcceptOne(*server);
  EXPECT_EQ(u.head.kind, StreamKind::kXUDP);
  auto reply = Must(EncodePacketRecord(Loopback6(53), Bytes("a")));
  EXPECT_EQ(server->Write(u.id, reply), reply.size());
  ASSERT_TRUE(Exchange(*client, *server));
  auto got = Records(ReadAll(*client, *udp));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr, Loopback6(53));

  // A bad head fails the stream, not the session.
  auto bad = client->Open();
  ASSERT_TRUE(bad);
  // Stream kinds run from 1 to 3, so the first byte is enough to refuse the head. Write still
  // counts the byte as taken; the failure shows only in the stream's reset flag.
  EXPECT_EQ(client->Write(*bad, Hex("09")), 1u);
  EXPECT_TRUE(client->Info(*bad).reset);
  EXPECT_FALSE(client->Dead());
}

}  // namespace
}  // namespace tarvok::lib::vmess::mux
