// A DNS message as a plain value: header fields, the four sections and
// EDNS(0) through the OPT records of the additional section.
//
// Parse goes through ldns (decompression, and its per-type checks of record
// data); Pack is our own writer, since ldns's compression costs some 2 µs a
// record. Everything in between works on the values here, so a Message
// copies, compares and changes like any struct.
//
// OPT records stay in the additional section as records (class = UDP
// payload size, TTL = extended rcode, version and flags); Pack writes them
// after every other additional record. TTL operations leave OPT records
// alone: their TTL field is not a lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/dns/record.h"
#include "lib/dns/types.h"
#include "lib/dns/wire.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::dns {

// A random id for a new query, from the system's random source.
uint16_t RandomId();

class Message {
 public:
  Message() = default;

  // A query: the given id, recursion desired, one question of class IN.
  static Message NewQuery(std::string name, uint16_t type, uint16_t id = RandomId());

  // Decodes wire bytes. Fails with a "dns: ..." error on anything malformed:
  // a short header, a section shorter than its count, a bad or looping
  // compression pointer, record data that does not match its type.
  static Result<Message> Parse(std::span<const uint8_t> wire);

  // Encodes with name compression: owner names, question names and the
  // names inside NS, CNAME, PTR, MX and SOA data point at earlier equal
  // suffixes (matched byte for byte, so every name keeps its case). Fails
  // when a name cannot be encoded or the result would exceed 65535 bytes.
  Result<std::vector<uint8_t>> Pack() const;
  // The same into out (its old content replaced, its capacity reused).
  Status PackTo(std::vector<uint8_t>& out) const;
  // Pack, then cut to at most limit bytes as Truncate does, in one encoding.
  Result<std::vector<uint8_t>> PackTruncated(size_t limit) const;

  // Drops records until the packed form fits in limit bytes (limit is raised
  // to 512 and capped at 65535): records are kept in order from the answer,
  // then authority, then additional section, as many as fit; OPT records
  // are always kept (they are written last), unless not even the header and
  // question leave room for them. TC is set when an answer or authority
  // record was dropped, not for additional records alone (RFC 2181 9).
  // Fails only when the message cannot be packed.
  Status Truncate(size_t limit);

  // Header.
  uint16_t Id() const { return id_; }
  void SetId(uint16_t id) { id_ = id; }
  // The flag word without opcode and rcode bits (see kFlag* in wire.h).
  bool Response() const { return flags_ & kFlagResponse; }
  void SetResponse(bool on) { SetFlag(kFlagResponse, on); }
  uint8_t Opcode() const { return opcode_; }
  void SetOpcode(uint8_t opcode) { opcode_ = opcode & 0x0f; }
  bool Authoritative() const { return flags_ & kFlagAuthoritative; }
  void SetAuthoritative(bool on) { SetFlag(kFlagAuthoritative, on); }
  bool Truncated() const { return flags_ & kFlagTruncated; }
  void SetTruncated(bool on) { SetFlag(kFlagTruncated, on); }
  bool RecursionDesired() const { return flags_ & kFlagRecursionDesired; }
  void SetRecursionDesired(bool on) { SetFlag(kFlagRecursionDesired, on); }
  bool RecursionAvailable() const { return flags_ & kFlagRecursionAvailable; }
  void SetRecursionAvailable(bool on) { SetFlag(kFlagRecursionAvailable, on); }
  bool Zero() const { return flags_ & kFlagZero; }
  void SetZero(bool on) { SetFlag(kFlagZero, on); }
  bool AuthenticatedData() const { return flags_ & kFlagAuthenticatedData; }
  void SetAuthenticatedData(bool on) { SetFlag(kFlagAuthenticatedData, on); }
  bool CheckingDisabled() const { return flags_ & kFlagCheckingDisabled; }
  void SetCheckingDisabled(bool on) { SetFlag(kFlagCheckingDisabled, on); }

  // The full response code: the header's four bits, plus the upper eight
  // from the OPT record when there is one.
  uint16_t Rcode() const;
  // Sets the header bits and, when there is an OPT record, its upper bits.
  // A code above 15 without an OPT record adds one (payload size 512).
  void SetRcode(uint16_t rcode);

  // Takes the reply form of request: its id, the response flag, its opcode,
  // for the QUERY opcode its RD and CD flags, response code NOERROR, and its
  // first question as the only question (none when it has none). The other
  // sections and flags are left as they are.
  void SetReply(const Message& request);
  // SetReply, then the given response code.
  void SetRcode(const Message& request, uint16_t rcode);

  // Sections.
  std::vector<Question>& Questions() { return questions_; }
  const std::vector<Question>& Questions() const { return questions_; }
  std::vector<Record>& Answer() { return answer_; }
  const std::vector<Record>& Answer() const { return answer_; }
  std::vector<Record>& Authority() { return authority_; }
  const std::vector<Record>& Authority() const { return authority_; }
  std::vector<Record>& Additional() { return additional_; }
  const std::vector<Record>& Additional() const { return additional_; }

  // EDNS(0). Opt() is the last OPT record of the additional section, if any.
  const Record* Opt() const;
  Record* Opt();
  // The OPT record's UDP payload size; 0 without one.
  uint16_t EdnsUdpSize() const;
  // Sets the payload size on the OPT record, adding one when there is none.
  void SetEdns(uint16_t udp_size);
  // Removes every OPT record from the additional section.
  void RemoveOpt();
  // The data of the first option with this code in any OPT record.
  std::optional<std::vector<uint8_t>> EdnsOptionData(uint16_t code) const;

  // Puts the client subnet prefix into the message in the RFC 7871 form
  // (see EncodeClientSubnet). When some OPT record already carries a
  // client-subnet option: without override nothing changes and the result
  // is false; with override that first option's family, source length and
  // address are replaced in place (its scope kept). Otherwise the option is
  // appended to the additional section's last record when that is an OPT
  // record, or to a new OPT record (owner ".", payload size new_udp_size,
  // all else zero) appended to the section. False also for an invalid
  // prefix or an OPT record whose options do not parse.
  bool SetClientSubnet(const netip::Prefix& prefix, bool override, uint16_t new_udp_size = 0);

  // TTLs over the answer, authority and additional records, OPT left out.
  // MinTtl is 0 when there are no such records. AgeTtl works as
  // WireLayout::AgeTtl, each section against its own smallest TTL.
  uint32_t MinTtl() const;
  void SetTtl(uint32_t ttl);
  void AgeTtl(uint32_t remaining);

  friend bool operator==(const Message&, const Message&) = default;

 private:
  void SetFlag(uint16_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
  struct Packed;
  // The packed form without OPT records, which go to split in wire form.
  Status PackBody(std::vector<uint8_t>& out, Packed& split) const;

  uint16_t id_ = 0;
  // Header flag bits other than opcode and rcode.
  uint16_t flags_ = 0;
  uint8_t opcode_ = 0;
  uint8_t rcode_ = 0;  // the header's four bits
  std::vector<Question> questions_;
  std::vector<Record> answer_;
  std::vector<Record> authority_;
  std::vector<Record> additional_;
};

// The largest reply a UDP client asked for: 512 without EDNS, else the
// payload size its OPT record advertises, at least 512.
size_t UdpSizeLimit(const Message& request);

}  // namespace tarvok::lib::dns
