/*
 * Converts between wire bytes and Message values and edits the EDNS, TTL and size properties of
 * those values. Parsing runs WireLayout::Scan first, then ldns, then copies the result into
 * Records, reading OPT records from the raw bytes. Packing goes through PackBody, where one Packer
 * writes everything except the OPT records and these collect in a separate buffer, so truncation
 * can reserve room for them. PlanCut scans that packed body again to find the record boundary to
 * cut at. Lengths and counts that are not known in time are patched into the output afterwards at
 * fixed offsets.
 */
#include "lib/dns/message.h"

#include <algorithm>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "lib/dns/name.h"

namespace tarvok::lib::dns {
namespace {

// Frees the ldns packet on each early return of Parse. Records copy what they need, so none of
// them refers to the packet afterwards.
struct PktDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktDeleter>;

// Big-endian and without a bounds check: at + 1 has to lie inside b.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Overwrites two bytes that already exist; used to fill in lengths, counts and flags once they are
// known.
void Set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

Error LdnsError(std::string_view what, ldns_status status) {
  return Error::New(fmt::format("dns: {}: {}", what, ldns_get_errorstr_by_id(status)));
}

Result<std::string> OwnerText(const ldns_rr* rr) {
  const ldns_rdf* owner = ldns_rr_owner(rr);
  // A record without an owner reads as the root name.
  if (owner == nullptr) return std::string(".");
  size_t used = 0;
  return NameFromWire(std::span<const uint8_t>(ldns_rdf_data(owner), ldns_rdf_size(owner)), used);
}

Result<Record> FromLdns(const ldns_rr* rr) {
  auto name = OwnerText(rr);
  if (!name) return Fail(name.error());
  Record out;
  out.name = std::move(*name);
  out.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  out.klass = static_cast<uint16_t>(ldns_rr_get_class(rr));
  out.ttl = ldns_rr_ttl(rr);
  // ldns keeps each field in wire form with names expanded, so the fields
  // laid end to end are the uncompressed record data.
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    out.rdata.insert(out.rdata.end(), ldns_rdf_data(rdf), ldns_rdf_data(rdf) + ldns_rdf_size(rdf));
  }
  return out;
}

// Length of the uncompressed name at the start of b, 0 when there is none.
size_t NameLength(std::span<const uint8_t> b) {
  size_t pos = 0;
  while (pos < b.size()) {
    const uint8_t len = b[pos];
    if (len == 0) return pos + 1;
    // Set top bits mean a compression pointer or a reserved label type, which an uncompressed name
    // cannot hold. A label reaching past the end of b is refused as well.
    if ((len & 0xc0) != 0 || pos + 1 + len > b.size()) return 0;
    pos += 1 + len;
    // The extra 1 is the closing zero byte still to come. The length returned includes it: 2 'm'
    // 'x' 0 gives 4.
    if (pos + 1 > kMaxNameWireLength) return 0;
  }
  return 0;
}

// Writes a message with name compression. A suffix is reused only when it
// matches byte for byte, so every name keeps its own case. Pointers only
// ever point backwards, which keeps any prefix of the output that ends on
// a record boundary a valid message (Truncate relies on it).
class Packer {
 public:
  explicit Packer(std::vector<uint8_t>& out) : out_(out) {
    arena_.reserve(256);
    entries_.reserve(16);
  }

  Status Name(std::string_view text) {
    scratch_.clear();
    // The name is encoded into scratch_ first, so one that cannot be encoded adds nothing to the
    // output.
    if (auto st = AppendNameWire(text, scratch_); !st) return st;
    WireName(scratch_);
    return {};
  }

  // name: a valid uncompressed name.
  void WireName(std::span<const uint8_t> name) {
    size_t pos = 0;
    while (name[pos] != 0) {
      const std::span<const uint8_t> suffix = name.subspan(pos);
      for (const Entry& e : entries_) {
        if (e.length == suffix.size() &&
            std::equal(suffix.begin(), suffix.end(), arena_.begin() + e.at)) {
          // A pointer ends the name, so no zero byte follows it.
          Put16(out_, static_cast<uint16_t>(0xc000 | e.offset));
          return;
        }
      }
      // A pointer has 14 bits for the offset, so a suffix at 0x4000 or beyond could not be
      // referred to and is not remembered.
      if (out_.size() < 0x4000 && entries_.size() < kMaxEntries) {
        // Has to happen before the label is written, while the output size is still the offset
        // where this suffix starts.
        entries_.push_back(Entry{static_cast<uint32_t>(arena_.size()),
                                 static_cast<uint16_t>(suffix.size()),
                                 static_cast<uint16_t>(out_.size())});
        arena_.insert(arena_.end(), suffix.begin(), suffix.end());
      }
      const size_t label = 1 + name[pos];
      out_.insert(out_.end(), name.begin() + pos, name.begin() + pos + label);
      pos += label;
    }
    out_.push_back(0);
  }

  Status Record(const dns::Record& r) {
    if (r.rdata.size() > 0xffff) {
      return Fail(fmt::format("dns: {} record data of {} bytes is too long", TypeString(r.type),
                              r.rdata.size()));
    }
    if (auto st = Name(r.name); !st) return st;
    Put16(out_, r.type);
    Put16(out_, r.klass);
    Put32(out_, r.ttl);
    // Compression decides the final data length, so a zero is written as placeholder and replaced
    // after Data has run.
    const size_t length_at = out_.size();
    Put16(out_, 0);
    const size_t start = out_.size();
    Data(r);
    const size_t length = out_.size() - start;
    if (length > 0xffff) return Fail("dns: record data too long after packing");
    Set16(out_, length_at, static_cast<uint16_t>(length));
    return {};
  }

 private:
  // Names in the data of the RFC 1035 types may be compressed (RFC 3597
  // section 4); everything else goes out as stored. Data whose names do not
  // decode is written as stored too.
  void Data(const dns::Record& r) {
    const std::span<const uint8_t> d(r.rdata);
    // Bytes in front of the first name, such as the 2-byte preference of MX.
    size_t fixed_before = 0;
    int names = 1;
    switch (r.type) {
      case kTypeNS: case kTypeCNAME: case kTypePTR: break;
      case kTypeMX: fixed_before = 2; break;
      case kTypeSOA: names = 2; break;
      default: names = 0; break;
    }
    if (names == 0 || d.size() < fixed_before) {
      out_.insert(out_.end(), d.begin(), d.end());
      return;
    }
    std::array<size_t, 2> lengths{};
    size_t pos = fixed_before;
    // All names are measured before anything is written. If the second name of an SOA turns out
    // bad, the data can still go out as stored, with no half-written first name before it.
    for (int i = 0; i < names; ++i) {
      lengths[i] = NameLength(d.subspan(pos));
      if (lengths[i] == 0) {
        out_.insert(out_.end(), d.begin(), d.end());
        return;
      }
      pos += lengths[i];
    }
    out_.insert(out_.end(), d.begin(), d.begin() + fixed_before);
    pos = fixed_before;
    for (int i = 0; i < names; ++i) {
      WireName(d.subspan(pos, lengths[i]));
      pos += lengths[i];
    }
    // Whatever follows the names is copied unchanged, such as the five numbers of an SOA.
    out_.insert(out_.end(), d.begin() + pos, d.end());
  }

  // A suffix already written: its bytes at arena_[at, at + length), its
  // place in the output at offset.
  struct Entry {
    uint32_t at;
    uint16_t length;
    uint16_t offset;
  };
  // Bounds the cost of the linear search on huge messages; past it later
  // names are simply compressed against the first ones only.
  static constexpr size_t kMaxEntries = 128;

  std::vector<uint8_t>& out_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> arena_;
  std::vector<Entry> entries_;
};

bool IsOpt(const Record& r) { return r.type == kTypeOPT; }

size_t ClampLimit(size_t limit) {
  return std::clamp(limit, kMinMessageSize, kMaxMessageSize);
}

}  // namespace

uint16_t RandomId() {
  // One device per thread, because a single random_device must not be used by several threads at
  // once without locking.
  thread_local std::random_device rd;
  return static_cast<uint16_t>(rd());
}

Message Message::NewQuery(std::string name, uint16_t type, uint16_t id) {
  Message m;
  m.id_ = id;
  m.SetRecursionDesired(true);
  m.questions_.push_back(Question{std::move(name), type, kClassIN});
  return m;
}

Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  // Our own walk checks the structure first, so ldns only ever sees names
  // and lengths that are sound, and it tells where OPT records stand: ldns
  // lifts those (and TSIG) out of the additional section.
  auto layout = WireLayout::Scan(wire);
  if (!layout) return Fail(layout.error());
  // ldns and the reads below see only the bytes the layout covers; anything after its end is
  // ignored.
  const std::span<const uint8_t> body = wire.first(layout->End());

  ldns_pkt* raw = nullptr;
  ldns_status status = ldns_wire2pkt(&raw, body.data(), body.size());
  if (status != LDNS_STATUS_OK) return Fail(LdnsError("unpack", status));
  PktPtr pkt(raw);

  Message m;
  m.id_ = Get16(body, 0);
  const uint16_t flags = Get16(body, 2);
  // Opcode and rcode are kept apart from the flags and merged again by PackBody. A word of 0x8583
  // splits into flags 0x8580, opcode 0 and rcode 3.
  m.flags_ = flags & ~(kFlagOpcodeMask | kFlagRcodeMask);
  m.opcode_ = static_cast<uint8_t>((flags & kFlagOpcodeMask) >> 11);
  m.rcode_ = static_cast<uint8_t>(flags & kFlagRcodeMask);

  const ldns_rr_list* qs = ldns_pkt_question(pkt.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(qs, i);
    auto name = OwnerText(rr);
    if (!name) return Fail(name.error());
    m.questions_.push_back(Question{std::move(*name), static_cast<uint16_t>(ldns_rr_get_type(rr)),
                                    static_cast<uint16_t>(ldns_rr_get_class(rr))});
  }
  auto convert = [](const ldns_rr_list* list, std::vector<Record>& out) -> Status {
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      auto r = FromLdns(ldns_rr_list_rr(list, i));
      if (!r) return Fail(r.error());
      out.push_back(std::move(*r));
    }
    return {};
  };
  if (auto st = convert(ldns_pkt_answer(pkt.get()), m.answer_); !st) return Fail(st.error());
  if (auto st = convert(ldns_pkt_authority(pkt.get()), m.authority_); !st) return Fail(st.error());

  const ldns_rr_list* extra = ldns_pkt_additional(pkt.get());
  const size_t extra_count = ldns_rr_list_rr_count(extra);
  size_t next = 0;
  bool tsig_used = false;
  // Walks the additional section in wire order while next steps through the shorter ldns list. For
  // A, OPT, TSIG the first comes from the list, the OPT from the raw bytes and the last from the
  // packet's separate TSIG slot, so the original order survives.
  for (const auto& rr : layout->Records()) {
    if (rr.section != Section::kAdditional) continue;
    if (rr.type == kTypeOPT) {
      Record opt;
      opt.name = ".";
      opt.type = kTypeOPT;
      // The class is the two bytes before the TTL. The data starts 6 bytes after the TTL's start,
      // past the 4-byte TTL and the 2-byte data length.
      opt.klass = Get16(body, rr.ttl_at - 2);
      opt.ttl = Get32(body, rr.ttl_at);
      opt.rdata.assign(body.begin() + rr.ttl_at + 6, body.begin() + rr.end);
      m.additional_.push_back(std::move(opt));
      continue;
    }
    const ldns_rr* from = nullptr;
    // Comparing types keeps the two walks in step; a mismatch that is not the lifted TSIG fails
    // the parse instead of pairing the wrong records.
    if (next < extra_count &&
        static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(extra, next))) == rr.type) {
      from = ldns_rr_list_rr(extra, next++);
    } else if (rr.type == kTypeTSIG && !tsig_used && ldns_pkt_tsig(pkt.get()) != nullptr) {
      from = ldns_pkt_tsig(pkt.get());
      // The packet has one TSIG slot, so a second TSIG on the wire must not receive the same
      // record again.
      tsig_used = true;
    } else {
      return Fail("dns: unpack: additional section does not decode consistently");
    }
    auto r = FromLdns(from);
    if (!r) return Fail(r.error());
    m.additional_.push_back(std::move(*r));
  }
  // Records left over in the ldns list mean that the two decoders disagreed.
  if (next != extra_count) return Fail("dns: unpack: additional section does not decode consistently");
  return m;
}

struct Message::Packed {
  // Packed form without OPT records, and the OPT records in wire form.
  std::vector<uint8_t> opts;
  // Has to be added to the header's additional count whenever opts is appended to the body.
  uint16_t opt_count = 0;
};

// Writes a message that is valid without its OPT records, since its additional count leaves them
// out; PlanCut depends on that to scan it. On failure out may hold a partly written message.
Status Message::PackBody(std::vector<uint8_t>& out, Packed& split) const {
  out.clear();
  auto count = [](size_t n, const char* what) -> Result<uint16_t> {
    if (n > 0xffff) return Fail(fmt::format("dns: pack: more than 65535 {}", what));
    return static_cast<uint16_t>(n);
  };
  size_t opt_count = 0;
  for (const Record& r : additional_) opt_count += IsOpt(r);
  auto qd = count(questions_.size(), "questions");
  auto an = count(answer_.size(), "answer records");
  auto ns = count(authority_.size(), "authority records");
  // Counts the OPT records too, so adding opt_count back later cannot overflow the 16-bit field.
  auto ar = count(additional_.size(), "additional records");
  for (const auto* c : {&qd, &an, &ns, &ar}) {
    if (!*c) return Fail(c->error());
  }
  Put16(out, id_);
  Put16(out, static_cast<uint16_t>(flags_ | (uint16_t{opcode_} << 11 & kFlagOpcodeMask) |
                                   (rcode_ & kFlagRcodeMask)));
  Put16(out, *qd);
  Put16(out, *an);
  Put16(out, *ns);
  // With three additional records of which one is OPT, this writes 2; appending the OPT record
  // later raises it to 3.
  Put16(out, static_cast<uint16_t>(*ar - opt_count));

  // Created after the header is in out, because compression pointers count from the start of the
  // message.
  Packer packer(out);
  for (const Question& q : questions_) {
    if (auto st = packer.Name(q.name); !st) return st;
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* section : {&answer_, &authority_}) {
    for (const Record& r : *section) {
      if (auto st = packer.Record(r); !st) return st;
    }
  }
  split.opts.clear();
  split.opt_count = static_cast<uint16_t>(opt_count);
  for (const Record& r : additional_) {
    if (IsOpt(r)) {
      // OPT records go last, uncompressed, so truncation can keep them whole.
      Packer opt_packer(split.opts);
      if (auto st = opt_packer.Record(r); !st) return st;
    } else if (auto st = packer.Record(r); !st) {
      return st;
    }
  }
  return {};
}

Status Message::PackTo(std::vector<uint8_t>& out) const {
  Packed split;
  if (auto st = PackBody(out, split); !st) return st;
  out.insert(out.end(), split.opts.begin(), split.opts.end());
  Set16(out, 10, static_cast<uint16_t>(Get16(out, 10) + split.opt_count));
  // Checked last, when the OPT records are counted in, so out holds the oversized message when
  // this fails.
  if (out.size() > kMaxMessageSize) {
    return Fail(fmt::format("dns: pack: message of {} bytes is longer than 65535", out.size()));
  }
  return {};
}

Result<std::vector<uint8_t>> Message::Pack() const {
  std::vector<uint8_t> out;
  if (auto st = PackTo(out); !st) return Fail(st.error());
  return out;
}

namespace {

// How much of a packed message (without its OPT records) fits in a limit.
struct Cut {
  // Falls on the end of the question section or of a record, so the kept bytes need only new
  // counts to form a valid message.
  size_t end = 0;  // bytes of the body to keep
  uint16_t an = 0, ns = 0, ar = 0;
  bool keep_opts = true;
  bool truncated = false;  // an answer or authority record was dropped
};

// Finds the longest run of leading records that fits beside the OPT records. With limit 512, 11
// bytes of OPT and the question ending at 33, the budget is 501: a record ending at 490 stays, and
// one ending at 530 is dropped along with all after it.
Result<Cut> PlanCut(std::span<const uint8_t> body, size_t opts_size, size_t limit) {
  auto layout = WireLayout::Scan(body);
  if (!layout) return Fail(Errorf("dns: truncate: {}", layout.error()));
  Cut cut;
  size_t budget = limit;
  if (layout->QuestionEnd() + opts_size <= limit) {
    budget = limit - opts_size;
  } else {
    // The OPT records do not fit even beside the bare question, so they go and the whole limit is
    // left for other records.
    cut.keep_opts = false;
  }
  // The question section is kept even when no record fits.
  cut.end = layout->QuestionEnd();
  uint16_t total_an = 0, total_ns = 0;
  bool full = false;
  for (const auto& rr : layout->Records()) {
    if (rr.section == Section::kAnswer) ++total_an;
    if (rr.section == Section::kAuthority) ++total_ns;
    if (full || rr.end > budget) {
      // The walk goes on after the cut only to complete the totals, which decide whether an answer
      // or authority record was lost.
      full = true;
      continue;
    }
    cut.end = rr.end;
    if (rr.section == Section::kAnswer) ++cut.an;
    if (rr.section == Section::kAuthority) ++cut.ns;
    if (rr.section == Section::kAdditional) ++cut.ar;
  }
  cut.truncated = cut.an < total_an || cut.ns < total_ns;
  return cut;
}

}  // namespace

Result<std::vector<uint8_t>> Message::PackTruncated(size_t limit) const {
  limit = ClampLimit(limit);
  std::vector<uint8_t> out;
  Packed split;
  if (auto st = PackBody(out, split); !st) return Fail(st.error());
  // When everything fits, no scan is needed and the counts from PackBody stand.
  if (out.size() + split.opts.size() > limit) {
    auto cut = PlanCut(out, split.opts.size(), limit);
    if (!cut) return Fail(cut.error());
    out.resize(cut->end);
    // Offsets 6, 8 and 10 hold the answer, authority and additional counts; each has to match the
    // records left after the resize.
    Set16(out, 6, cut->an);
    Set16(out, 8, cut->ns);
    Set16(out, 10, cut->ar);
    if (cut->truncated) Set16(out, 2, Get16(out, 2) | kFlagTruncated);
    // The additional count written above already leaves out the dropped OPT records.
    if (!cut->keep_opts) return out;
  }
  out.insert(out.end(), split.opts.begin(), split.opts.end());
  Set16(out, 10, static_cast<uint16_t>(Get16(out, 10) + split.opt_count));
  return out;
}

// Packs into a temporary buffer just to learn how many records fit, then shortens the sections to
// those counts. Every failure returns before the message is changed.
Status Message::Truncate(size_t limit) {
  limit = ClampLimit(limit);
  std::vector<uint8_t> body;
  Packed split;
  if (auto st = PackBody(body, split); !st) return st;
  if (body.size() + split.opts.size() <= limit) return {};
  auto cut = PlanCut(body, split.opts.size(), limit);
  if (!cut) return Fail(cut.error());
  answer_.resize(cut->an);
  authority_.resize(cut->ns);
  std::vector<Record> extra;
  size_t kept = 0;
  // Rebuilds the section in its old order, so OPT records keep their place among the others;
  // cut->ar counts the others only.
  for (Record& r : additional_) {
    if (IsOpt(r)) {
      if (cut->keep_opts) extra.push_back(std::move(r));
    } else if (kept < cut->ar) {
      extra.push_back(std::move(r));
      ++kept;
    }
  }
  additional_ = std::move(extra);
  if (cut->truncated) SetTruncated(true);
  return {};
}

uint16_t Message::Rcode() const {
  uint16_t rcode = rcode_;
  // The OPT record supplies bits 4 to 11: a header value of 0 with an extended part of 1 gives 16.
  if (const Record* opt = Opt()) rcode |= static_cast<uint16_t>(opt->OptExtendedRcode()) << 4;
  return rcode;
}

void Message::SetRcode(uint16_t rcode) {
  rcode_ = static_cast<uint8_t>(rcode & 0x0f);
  const uint32_t upper = (rcode >> 4) & 0xff;
  Record* opt = Opt();
  if (opt == nullptr && upper != 0) {
    additional_.push_back(Record::OPT(kMinMessageSize));
    // Taken after the push_back, which may have moved the records.
    opt = &additional_.back();
  }
  // Runs for an upper part of 0 as well, otherwise the old upper bits would stay and Rcode would
  // return a different code. The low 24 bits, version and flags, are kept.
  if (opt != nullptr) opt->ttl = (opt->ttl & 0x00ffffff) | upper << 24;
}

void Message::SetReply(const Message& request) {
  id_ = request.id_;
  SetResponse(true);
  opcode_ = request.opcode_;
  if (opcode_ == kOpcodeQuery) {
    SetRecursionDesired(request.RecursionDesired());
    SetCheckingDisabled(request.CheckingDisabled());
  }
  // Also clears the extended bits in an OPT record this message already has.
  SetRcode(kRcodeSuccess);
  // The question is copied before questions_ is replaced, so request may be this very message.
  std::vector<Question> q;
  if (!request.questions_.empty()) q.push_back(request.questions_.front());
  questions_ = std::move(q);
}

void Message::SetRcode(const Message& request, uint16_t rcode) {
  SetReply(request);
  SetRcode(rcode);
}

const Record* Message::Opt() const {
  for (auto it = additional_.rbegin(); it != additional_.rend(); ++it) {
    if (IsOpt(*it)) return &*it;
  }
  return nullptr;
}

Record* Message::Opt() {
  return const_cast<Record*>(static_cast<const Message*>(this)->Opt());
}

uint16_t Message::EdnsUdpSize() const {
  const Record* opt = Opt();
  return opt ? opt->OptUdpSize() : 0;
}

void Message::SetEdns(uint16_t udp_size) {
  if (Record* opt = Opt()) {
    // An OPT record carries its UDP payload size in the class field.
    opt->klass = udp_size;
  } else {
    additional_.push_back(Record::OPT(udp_size));
  }
}

void Message::RemoveOpt() { std::erase_if(additional_, IsOpt); }

std::optional<std::vector<uint8_t>> Message::EdnsOptionData(uint16_t code) const {
  for (const Record& r : additional_) {
    if (!IsOpt(r)) continue;
    auto options = ParseEdnsOptions(r.rdata);
    // An OPT record with malformed options is passed over, so a later one can still supply the
    // option.
    if (!options) continue;
    for (auto& o : *options) {
      if (o.code == code) return std::move(o.data);
    }
  }
  return std::nullopt;
}

bool Message::SetClientSubnet(const netip::Prefix& prefix, bool override, uint16_t new_udp_size) {
  std::vector<uint8_t> data = EncodeClientSubnet(prefix);
  // No data means that the prefix could not be encoded.
  if (data.empty()) return false;
  // Looks through every OPT record for an existing option before adding one, so a message that
  // already has a client subnet does not get a second.
  for (Record& r : additional_) {
    if (!IsOpt(r)) continue;
    auto options = ParseEdnsOptions(r.rdata);
    if (!options) return false;
    for (EdnsOption& o : *options) {
      if (o.code != kEdnsClientSubnet) continue;
      if (!override) return false;
      // Byte 3 is the scope length, after the 2-byte family and the source length. A shorter old
      // option has none to carry over.
      if (o.data.size() >= 4) data[3] = o.data[3];
      o.data = std::move(data);
      r.rdata = EncodeEdnsOptions(*options);
      return true;
    }
  }
  // Only the last record is considered: an OPT record standing earlier in the section is left
  // alone and a new one is appended.
  if (additional_.empty() || !IsOpt(additional_.back())) {
    additional_.push_back(Record::OPT(new_udp_size));
  }
  Record& opt = additional_.back();
  auto options = ParseEdnsOptions(opt.rdata);
  if (!options) return false;
  options->push_back(EdnsOption{kEdnsClientSubnet, std::move(data)});
  opt.rdata = EncodeEdnsOptions(*options);
  return true;
}

uint32_t Message::MinTtl() const {
  bool any = false;
  uint32_t min = 0;
  for (const auto* section : {&answer_, &authority_, &additional_}) {
    for (const Record& r : *section) {
      if (IsOpt(r)) continue;
      if (!any || r.ttl < min) min = r.ttl;
      any = true;
    }
  }
  return min;
}

void Message::SetTtl(uint32_t ttl) {
  for (auto* section : {&answer_, &authority_, &additional_}) {
    for (Record& r : *section) {
      if (!IsOpt(r)) r.ttl = ttl;
    }
  }
}

void Message::AgeTtl(uint32_t remaining) {
  for (auto* section : {&answer_, &authority_, &additional_}) {
    bool any = false;
    uint32_t min = 0;
    for (const Record& r : *section) {
      if (IsOpt(r)) continue;
      if (!any || r.ttl < min) min = r.ttl;
      any = true;
    }
    // Ageing only lowers TTLs; a section whose smallest one is already at or below remaining stays
    // as it is.
    if (!any || remaining >= min) continue;
    // All records of the section lose the same amount, which keeps their differences: TTLs 300 and
    // 100 with remaining 40 lose 60 and become 240 and 40.
    const uint32_t cut = min - remaining;
    for (Record& r : *section) {
      if (IsOpt(r)) continue;
      // Cannot wrap, since cut is at most the section's smallest TTL. With remaining 0 the
      // smallest reaches 0 and is raised to 1.
      r.ttl -= cut;
      if (r.ttl == 0) r.ttl = 1;
    }
  }
}

size_t UdpSizeLimit(const Message& request) {
  const Record* opt = request.Opt();
  if (opt == nullptr) return kMinMessageSize;
  // An advertised size of 100 still gives 512, while 1232 is used as it is.
  return std::max<size_t>(kMinMessageSize, opt->OptUdpSize());
}

}  // namespace tarvok::lib::dns
