/*
 * Answers a question from the cache or from upstream, and builds the address and ECH lookups on
 * top of that. ExchangeContext and the packed-byte functions read the cache first. A miss or a
 * refresh goes through ExchangeWithoutCache, which joins or starts one RunAttempt per key;
 * RunAttempt picks the clients, races them in BatchExchange and stores the reply. Background work
 * holds the Resolver through shared_from_this, so a Resolver has to be owned by a shared_ptr.
 * ResolverBuilder fills the private fields before the object is handed out.
 */
#include "dns/resolver.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "common/picker/picker.h"
#include "component/trie/domain.h"
#include "lib/dns/types.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::dns {

using component::resolver::ErrIPNotFound;
using component::resolver::ErrIPVersion;
using lib::runtime::Errorf;
using lib::runtime::Fail;
namespace sf = common::singleflight;

namespace {

// Bounds a client race, an attempt and a background refresh, each with its own timer.
constexpr auto kExchangeLimit = std::chrono::seconds(5);
constexpr auto kDefaultIPv6Wait = std::chrono::milliseconds(100);
constexpr int kMaxAttempts = 3;
// In seconds, like the record TTLs it stands in for.
constexpr uint32_t kServfailLifetime = 5;

// Removes one trailing dot: "example.com." gives "example.com". The root name "." becomes empty,
// which the policy and fallback checks treat as no match.
std::string TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Adds the trailing dot only when it is missing, so a name already ending in one is unchanged. An
// empty name becomes the root, ".".
std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::string AddrList(const Addrs& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out += ' ';
    out += ips[i].String();
  }
  return out + "]";
}

// localtime_r writes into a local tm, so threads that log at the same time do not overwrite each
// other's result as they could with localtime.
std::string LocalTime(CacheTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Lets background work be started from any thread: on the caller's executor when there is one,
// otherwise on one of the default runtime.
boost::asio::any_io_executor AnyExecutor() {
  return lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
}

// Tells a wait that ran out or was cancelled from a failure reported by a server; ExchangeContext
// starts a refresh only for the former.
bool IsContextEnd(const Error& err) {
  return Is(err, lib::runtime::ErrDeadlineExceeded()) || Is(err, lib::runtime::ErrCanceled());
}

// Holds a run of neighbouring domain-pattern entries of the configured policy. Which pattern wins
// inside the run is up to the trie's search, not to the order of the entries.
class DomainTriePolicy final : public DnsPolicy {
 public:
  explicit DomainTriePolicy(component::trie::DomainTrie<std::vector<Client>> trie)
      : trie_(std::move(trie)) {}
  std::vector<Client> Match(std::string_view domain) const override {
    if (const auto* n = trie_.Search(domain)) return n->Data();
    return {};
  }

 private:
  component::trie::DomainTrie<std::vector<Client>> trie_;
};

// One matcher entry of the policy: all of its clients or none. An entry with no clients looks like
// a failed match, so MatchPolicy goes on to the next one.
class DomainMatcherPolicy final : public DnsPolicy {
 public:
  DomainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> m, std::vector<Client> clients)
      : matcher_(std::move(m)), clients_(std::move(clients)) {}
  std::vector<Client> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return clients_;
    return {};
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  std::vector<Client> clients_;
};

// q.String(), the cache key, built into a buffer of this thread: the DNS
// server's read loops build one for every query they answer, and the type's
// mnemonic (ldns prints it into a fresh buffer) is kept once made.
const std::string& CacheKeyOf(const lib::dns::Question& q) {
  // The returned reference is to this thread's buffer and holds only until the next call on the
  // same thread, so use it at once and never keep it across a co_await. The text has to stay equal
  // to q.String(), under which ExchangeContext looks up and stores, or the packed-byte path would
  // miss every entry.
  thread_local std::string key;
  thread_local std::array<std::string, 256> type_names;
  key.assign(q.name);
  key.push_back('\t');
  key += lib::dns::ClassString(q.klass);
  key.push_back('\t');
  // Only types 0 to 255 have a slot. A type above that, such as CAA (257), has its name made anew
  // on each call.
  if (q.type < type_names.size()) {
    std::string& name = type_names[q.type];
    if (name.empty()) name = lib::dns::TypeString(q.type);
    key += name;
  } else {
    key += lib::dns::TypeString(q.type);
  }
  return key;
}

// One client's part of a batch.
Awaitable<Result<std::optional<Message>>> AskClient(Client client, Context ctx, Message request,
                                                    std::string domain, std::string type) {
  log::Debugln("[DNS] resolve {} {} from {}", domain, type, client->Address());
  auto exchanging = client->ExchangeContext(std::move(ctx), std::move(request));
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return Fail(reply.error());
  const uint16_t rcode = reply->Rcode();
  // These two codes become errors so that another client can still win the race. Other codes,
  // NXDOMAIN among them, count as answers and can win.
  if (rcode == lib::dns::kRcodeServerFailure || rcode == lib::dns::kRcodeRefused) {
    co_return Fail(Error::New("server failure: " + lib::dns::RcodeString(rcode)));
  }
  log::Debugln("[DNS] {} --> {} {} from {}", domain, AddrList(MsgToIP(*reply)), type, client->Address());
  co_return std::optional<Message>(std::move(*reply));
}

}  // namespace

// Selects the path in RunAttempt: these questions go through IPExchange and may reach the fallback
// servers, while other types go only to the policy's clients or the main ones.
bool IsIPRequest(const lib::dns::Question& q) {
  return q.klass == lib::dns::kClassIN &&
         (q.type == lib::dns::kTypeA || q.type == lib::dns::kTypeAAAA || q.type == lib::dns::kTypeCNAME);
}

Addrs MsgToIP(const Message& msg) {
  Addrs out;
  for (const auto& rr : msg.Answer()) {
    if (rr.type != lib::dns::kTypeA && rr.type != lib::dns::kTypeAAAA) continue;
    if (auto ip = rr.Address()) out.push_back(ip->Unmap());
  }
  return out;
}

Awaitable<BatchResult> BatchExchange(Context ctx, std::vector<Client> clients, Message request) {
  auto [picker, pctx] = common::picker::Picker<std::optional<Message>>::WithTimeout(ctx, kExchangeLimit);
  const std::string domain =
      request.Questions().empty() ? std::string() : TrimDot(request.Questions()[0].name);
  const std::string type =
      request.Questions().empty() ? std::string() : lib::dns::TypeString(request.Questions()[0].type);
  for (const Client& client : clients) {
    // A response-code client ends the race as soon as the loop reaches it: its reply is returned
    // as it is, and clients listed after it are not asked.
    if (auto* rcode = dynamic_cast<RCodeClient*>(client.get())) {
      auto exchanging = rcode->ExchangeContext(pctx, request);
      auto reply = co_await std::move(exchanging);
      (void)picker.Close();
      // Tasks already started end with the picker's context; nobody waits.
      co_return BatchResult{std::move(reply), false};
    }
    // The task gets its own copies because it can outlive this call when a later response-code
    // client returns early. The lambda is not a coroutine itself; AskClient's frame keeps the
    // arguments alive.
    picker.Go([client, pctx = pctx, request, domain, type] {
      return AskClient(client, pctx, request, domain, type);
    });
  }
  auto waiting = picker.Wait();
  std::optional<Message> won = co_await std::move(waiting);
  if (won) co_return BatchResult{std::move(*won), true};
  Error err = Error::New("all DNS requests failed");
  // The first client error is added for the log reader, as in "all DNS requests failed, first
  // error: ..."; without one the plain message stands.
  if (Error first = picker.Error()) err = Errorf("{}, first error: {}", err, first);
  co_return BatchResult{Fail(err), true};
}

// The hit carries its expiry time and may already be past it; the callers compare it with the
// clock themselves.
std::optional<CacheHit> Resolver::Lookup(const std::string& key) { return cache_->GetWithExpire(key); }

void Resolver::StartRefresh(const Message& request) {
  lib::runtime::Spawn(AnyExecutor(), Refresh(shared_from_this(), request));
}

// Starts from an empty Context so that the end of the request that triggered it does not stop it.
// It goes past the cache on purpose: ExchangeContext would find the same expired entry and start
// yet another refresh. The reply is dropped here because RunAttempt has already stored it.
Awaitable<void> Resolver::Refresh(std::shared_ptr<Resolver> self, Message request) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), kExchangeLimit);
  auto exchange_without_cache = self->ExchangeWithoutCache(ctx, std::move(request));
  (void)co_await std::move(exchange_without_cache);
  cancel();
}

Awaitable<Result<Message>> Resolver::ExchangeContext(Context ctx, Message request) {
  // Later steps read Questions()[0] without a check, so an empty request has to stop here.
  if (request.Questions().empty()) co_return Fail("should have one question at least");
  const lib::dns::Question& q = request.Questions()[0];
  const std::string key = q.String();

  if (auto hit = Lookup(key)) {
    Message reply = hit->value->msg;
    const CacheTime now = clock_ ? clock_() : std::chrono::system_clock::now();
    // An entry is still fresh at the exact moment of its expiry, so the subtraction below is never
    // negative and the cast to uint32_t cannot wrap.
    const bool expired = hit->expires < now;
    log::Debugln("[DNS] cache hit {} --> {} {}, expire at {}", TrimDot(q.name),
                 AddrList(MsgToIP(reply)), lib::dns::TypeString(q.type), LocalTime(hit->expires));
    if (expired) {
      // One second makes the asker come back soon, when the refresh has had time to replace the
      // entry.
      reply.SetTtl(1);
      StartRefresh(request);
    } else {
      // Rounds down so that no TTL outlasts the entry: with 2.6 seconds left, AgeTtl gets 2.
      const auto left = std::chrono::floor<std::chrono::seconds>(hit->expires - now).count();
      reply.AgeTtl(static_cast<uint32_t>(left));
    }
    co_return reply;
  }

  auto exchange_without_cache = ExchangeWithoutCache(ctx, request);
  auto r = co_await std::move(exchange_without_cache);
  // The request was passed on by copy above because it is needed again here. The refresh uses the
  // same key, so it joins an exchange that is still running instead of asking twice.
  if (!r && IsContextEnd(r.error())) StartRefresh(request);
  co_return r;
}

// Works on packed bytes: finds the entry, copies it into out, then patches the TTLs, flags and id
// in the copy, so the cached bytes stay as stored. kMiss sends the caller to the full exchange.
Resolver::CachedFill Resolver::FillCachedWire(const lib::dns::Question& q,
                                              const ReplyHeader& header, bool take_expired,
                                              std::vector<uint8_t>& out) {
  auto hit = Lookup(CacheKeyOf(q));
  if (!hit || hit->value->wire.empty()) return CachedFill::kMiss;
  const CachedReply& c = *hit->value;
  // The question section is sent as stored, so it has to equal the one asked.
  if (c.msg.Questions().size() != 1 || !(c.msg.Questions()[0] == q)) return CachedFill::kMiss;
  const CacheTime now = clock_ ? clock_() : std::chrono::system_clock::now();
  const bool expired = hit->expires < now;
  // Returns before out is touched, which is what lets FreshCachedWire promise to change nothing
  // for an expired entry.
  if (expired && !take_expired) return CachedFill::kExpired;

  out.assign(c.wire.begin(), c.wire.end());
  if (expired) {
    c.layout.SetTtl(out, 1);
  } else {
    c.layout.AgeTtl(out, static_cast<uint32_t>(
                             std::chrono::floor<std::chrono::seconds>(hit->expires - now).count()));
  }
  // The reply form of the request, as the resolver handler gives it.
  auto stored = lib::dns::ReadWireHeader(out);
  // Bits not named below, such as recursion available and the response code, are kept from the
  // stored reply. For example, stored flags 0x8180 answering a plain query without recursion
  // desired lose 0x0100 and gain 0x0400, giving 0x8480.
  uint16_t flags = stored->flags;
  flags &= ~(lib::dns::kFlagOpcodeMask | lib::dns::kFlagRecursionDesired | lib::dns::kFlagCheckingDisabled);
  flags |= lib::dns::kFlagResponse | lib::dns::kFlagAuthoritative;
  // The opcode takes four bits starting at bit 11, so opcode 4 becomes 0x2000. The mask keeps a
  // larger value from spilling into the response bit.
  flags |= static_cast<uint16_t>(header.opcode & 0x0f) << 11;
  // Recursion desired and checking disabled are echoed for standard queries only; for other
  // opcodes both stay cleared.
  if (header.opcode == lib::dns::kOpcodeQuery) {
    if (header.recursion_desired) flags |= lib::dns::kFlagRecursionDesired;
    if (header.checking_disabled) flags |= lib::dns::kFlagCheckingDisabled;
  }
  (void)lib::dns::SetWireFlags(out, flags);
  (void)lib::dns::SetWireId(out, header.id);
  return expired ? CachedFill::kExpired : CachedFill::kFresh;
}

std::optional<std::vector<uint8_t>> Resolver::CachedWire(const Message& request) {
  if (request.Questions().size() != 1) return std::nullopt;
  const ReplyHeader header{request.Id(), request.Opcode(), request.RecursionDesired(),
                           request.CheckingDisabled()};
  std::vector<uint8_t> wire;
  const CachedFill fill = FillCachedWire(request.Questions()[0], header, true, wire);
  if (fill == CachedFill::kMiss) return std::nullopt;
  // kExpired comes with wire already filled here, because take_expired was passed as true: the old
  // reply is served while the refresh runs.
  if (fill == CachedFill::kExpired) StartRefresh(request);
  return wire;
}

bool Resolver::FreshCachedWire(const lib::dns::PlainQuery& query, std::vector<uint8_t>& out) {
  const ReplyHeader header{query.id, query.opcode, query.recursion_desired,
                           query.checking_disabled};
  return FillCachedWire(query.question, header, false, out) == CachedFill::kFresh;
}

// Starts one more attempt after a failed one, without making anyone wait for it. Nothing happens
// when the flight gave no value, the result was shared, or the attempt succeeded. Failures are
// numbered from 0, so 0, 1 and 2 pass the limit check and 3 does not.
void Resolver::Retry(const sf::Result<Attempt>& r, const std::string& key,
                     std::function<Awaitable<Result<Attempt>>()> fn) {
  if (!r.val || r.shared || !r.val->err || r.val->number >= kMaxAttempts) return;
  // Its outcome only reaches the cache.
  (void)group_.DoChan(key, std::move(fn));
}

// Takes over the future of a caller that stopped waiting, so that a failed attempt still gets its
// retry. Get has no context here and waits until the flight ends.
Awaitable<void> Resolver::WaitInBackground(std::shared_ptr<Resolver> self,
                                           lib::runtime::Future<sf::Result<Attempt>> f, std::string key,
                                           std::function<Awaitable<Result<Attempt>>()> fn) {
  auto getting = f.Get();
  auto r = co_await std::move(getting);
  if (r) self->Retry(*r, key, std::move(fn));
}

// Needs a request with at least one question. The context limits only how long this caller waits,
// not the exchange itself.
Awaitable<Result<Message>> Resolver::ExchangeWithoutCache(Context ctx, Message request) {
  const std::string key = request.Questions()[0].String();
  // Shared by every run of fn, so a retry continues the failure count instead of starting again at
  // 0.
  auto counter = std::make_shared<int>(0);
  std::function<Awaitable<Result<Attempt>>()> fn = [self = shared_from_this(), request, key, counter] {
    return RunAttempt(self, request, key, counter);
  };
  // When an exchange for this key is already running, this call waits for that one and its own fn
  // does not run.
  auto future = group_.DoChan(key, fn);
  auto getting = future.Get(ctx);
  auto got = co_await std::move(getting);
  if (!got) {
    // The caller gave up; the exchange goes on and still fills the cache.
    lib::runtime::Spawn(AnyExecutor(), WaitInBackground(shared_from_this(), std::move(future), key, fn));
    // The context's own error comes first, so that IsContextEnd recognises it in ExchangeContext.
    co_return Fail(ctx.Err() ? ctx.Err() : got.error());
  }
  Retry(*got, key, fn);
  // Two kinds of failure: here the flight itself gave no value; below, the attempt ran but got no
  // reply and put the error in its value, next to its number.
  if (!got->val) co_return Fail(got->val.error());
  if (got->val->err) co_return Fail(got->val->err);
  co_return std::move(*got->val->msg);
}

Awaitable<Result<Resolver::Attempt>> Resolver::RunAttempt(std::shared_ptr<Resolver> self,
                                                          Message request, std::string key,
                                                          std::shared_ptr<int> counter) {
  // Not derived from any caller's context: several callers may wait on this attempt, and the first
  // one leaving must not fail it for the others.
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), kExchangeLimit);
  const lib::dns::Question q = request.Questions()[0];
  Result<Message> reply;
  bool cacheable = true;
  if (IsIPRequest(q)) {
    auto ip_exchange = self->IPExchange(ctx, request);
    reply = co_await std::move(ip_exchange);
  } else {
    auto clients = self->MatchPolicy(request);
    // Without a matching policy the main clients are asked.
    auto batch_exchange = BatchExchange(ctx, clients.empty() ? self->main_ : clients, request);
    BatchResult b = co_await std::move(batch_exchange);
    reply = std::move(b.reply);
    cacheable = b.cacheable;
  }
  cancel();
  Attempt a;
  if (!reply) {
    a.err = reply.error();
    // Stores the old count and then raises it, so the first failure is number 0.
    a.number = (*counter)++;
    co_return a;
  }
  if (cacheable) {
    // OPT describes a single exchange between two hosts and must not be replayed from the cache,
    // so it goes before the reply is stored.
    reply->RemoveOpt();
    self->PutMsgToCache(key, q, *reply);
  }
  a.msg = std::move(*reply);
  co_return a;
}

Awaitable<Result<Message>> Resolver::IPExchange(Context ctx, Message request) {
  // A matching policy decides alone: if its clients fail, that error is returned and neither the
  // main nor the fallback clients are asked.
  if (auto clients = MatchPolicy(request); !clients.empty()) {
    auto batch_exchange = BatchExchange(ctx, std::move(clients), std::move(request));
    BatchResult batch = co_await std::move(batch_exchange);
    co_return std::move(batch.reply);
  }
  if (ShouldOnlyQueryFallback(request)) {
    auto fallback_exchange = BatchExchange(ctx, fallback_, std::move(request));
    BatchResult fallback = co_await std::move(fallback_exchange);
    co_return std::move(fallback.reply);
  }
  // The request is copied, not moved, because the fallback clients may need it afterwards.
  auto batch_exchange = BatchExchange(ctx, main_, request);
  BatchResult main = co_await std::move(batch_exchange);
  if (fallback_.empty()) co_return std::move(main.reply);
  if (main.reply) {
    const Addrs ips = MsgToIP(*main.reply);
    // An answer without addresses also counts as untrusted, for instance NXDOMAIN or an AAAA
    // question for a name that has only IPv4.
    bool untrusted = ips.empty();
    for (const auto& ip : ips) {
      for (const auto& f : fallback_ip_filters_) {
        // One filtered address is enough to drop the whole answer: if one of two addresses
        // matches, neither is returned.
        if (f && f->MatchIp(ip)) untrusted = true;
      }
    }
    if (!untrusted) co_return std::move(main.reply);
  }
  // The fallback servers are asked only once the main answer is not trusted.
  auto fallback_exchange = BatchExchange(ctx, fallback_, std::move(request));
  BatchResult fallback = co_await std::move(fallback_exchange);
  // From here the fallback result is final, even when it is an error and the main servers had
  // answered.
  co_return std::move(fallback.reply);
}

// The first policy in order that gives any clients wins. An empty result means the caller goes on
// with its usual clients.
std::vector<Client> Resolver::MatchPolicy(const Message& request) const {
  if (!policy_ || policy_->empty() || request.Questions().empty()) return {};
  const std::string domain = TrimDot(request.Questions()[0].name);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    if (auto clients = p->Match(domain); !clients.empty()) return clients;
  }
  return {};
}

// True when the domain alone rules out the main servers, so they are never sent the question.
// Without fallback clients it has to be false, or there would be nobody to ask.
bool Resolver::ShouldOnlyQueryFallback(const Message& request) const {
  if (fallback_.empty() || fallback_domain_filters_.empty() || request.Questions().empty()) return false;
  const std::string domain = TrimDot(request.Questions()[0].name);
  if (domain.empty()) return false;
  for (const auto& f : fallback_domain_filters_) {
    if (f && f->MatchDomain(domain)) return true;
  }
  return false;
}

void Resolver::PutMsgToCache(const std::string& key, const lib::dns::Question& q, const Message& reply) {
  // ACME challenge records change from one validation to the next, and a cached old value could
  // make the next one fail.
  if (q.type == lib::dns::kTypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.name);
    return;
  }
  const uint32_t lifetime =
      reply.Rcode() == lib::dns::kRcodeServerFailure ? kServfailLifetime : reply.MinTtl();
  if (lifetime == 0) return;
  // Has to be the same clock the readers compare with. A reply with a smallest TTL of 60 stored at
  // 12:00:00 expires at 12:01:00.
  const CacheTime now = clock_ ? clock_() : std::chrono::system_clock::now();
  cache_->SetWithExpire(key, CachedReply::Make(reply), now + std::chrono::seconds(lifetime));
}

Awaitable<Result<Addrs>> Resolver::LookupIPOfType(Context ctx, std::string host, uint16_t type) {
  // An address literal is answered without any query.
  if (auto lit = lib::netip::ParseAddr(host)) {
    const Addr ip = lit->Unmap();
    if ((type == lib::dns::kTypeA) == ip.Is4()) co_return Addrs{ip};
    co_return Fail(ErrIPVersion());
  }
  Message query = Message::NewQuery(Fqdn(host), type);
  auto exchanging = ExchangeContext(std::move(ctx), std::move(query));
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return Fail(reply.error());
  Addrs ips = MsgToIP(*reply);
  // A reply that arrived but holds no address is an error here, so a successful result is never
  // empty.
  if (ips.empty()) co_return Fail(ErrIPNotFound());
  co_return ips;
}

Awaitable<Result<Addrs>> Resolver::LookupIPv4(Context ctx, std::string host) {
  auto lookup_ip_of_type = LookupIPOfType(std::move(ctx), std::move(host), lib::dns::kTypeA);
  co_return co_await std::move(lookup_ip_of_type);
}

Awaitable<Result<Addrs>> Resolver::LookupIPv6(Context ctx, std::string host) {
  auto lookup_ip_of_type = LookupIPOfType(std::move(ctx), std::move(host), lib::dns::kTypeAAAA);
  co_return co_await std::move(lookup_ip_of_type);
}

namespace {
Awaitable<void> LookupIPv6Half(std::shared_ptr<Resolver> self, Context ctx, std::string host,
                               lib::runtime::Channel<Addrs> ch) {
  auto lookup_i_pv6 = self->LookupIPv6(std::move(ctx), std::move(host));
  auto r = co_await std::move(lookup_i_pv6);
  // The channel has room for one value, so the send does not depend on the receiver still waiting.
  // Closing it afterwards, also on failure, lets LookupIP stop at once instead of waiting for its
  // timer.
  if (r) ch.TrySend(std::move(*r));
  ch.Close();
}
}  // namespace

// Both families are looked up at the same time, but the IPv4 result is awaited in full and IPv6
// then gets only a short extra wait. A literal such as ::1 works too: the IPv4 half fails and the
// IPv6 half delivers it.
Awaitable<Result<Addrs>> Resolver::LookupIP(Context ctx, std::string host) {
  lib::runtime::Channel<Addrs> ch(1);
  lib::runtime::Spawn(AnyExecutor(), LookupIPv6Half(shared_from_this(), ctx, host, ch));
  auto lookup_i_pv4 = LookupIPv4(ctx, host);
  auto v4 = co_await std::move(lookup_i_pv4);

  // The wait counts from the end of the IPv4 lookup: if that took 40 ms, the default gives IPv6
  // until about 140 ms. Zero selects the default. Both branches are converted so that the
  // conditional has one type.
  const auto wait = ipv6_timeout_.count() > 0 ? std::chrono::nanoseconds(ipv6_timeout_)
                                              : std::chrono::nanoseconds(kDefaultIPv6Wait);
  auto [tctx, cancel] = lib::runtime::WithTimeout(ctx, wait);
  auto receiving = ch.Receive(tctx);
  auto v6 = co_await std::move(receiving);
  cancel();
  if (v6) {
    // IPv4 addresses come first; if that lookup failed, the IPv6 ones stand alone.
    Addrs out = v4 ? std::move(*v4) : Addrs{};
    out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  }
  // With neither family the caller gets ErrIPNotFound, whatever error the IPv4 lookup had.
  if (!v4) co_return Fail(ErrIPNotFound());
  co_return std::move(*v4);
}

Awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context ctx, std::string host) {
  Message query = Message::NewQuery(Fqdn(host), lib::dns::kTypeHTTPS);
  auto exchanging = ExchangeContext(std::move(ctx), std::move(query));
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return Fail(reply.error());
  // Returns at the first fitting parameter in answer order; other record types and records without
  // readable SVCB data are passed over.
  for (const auto& rr : reply->Answer()) {
    if (rr.type != lib::dns::kTypeHTTPS) continue;
    auto svcb = rr.SvcbData();
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      if (p.key == 5) co_return p.value;
    }
  }
  co_return Fail("no ECH config found in DNS records");
}

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  // The default resolver has clients of its own that are not in the lists above.
  if (default_resolver_) default_resolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    // The proxy and direct resolvers are null when no servers were configured for them.
    if (*r) (*r)->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (const auto* r : {&main_, &proxy_, &direct_}) {
    if (*r) (*r)->ResetConnection();
  }
}

// This and the lookups below forward to main_ without a null check; Build always sets it.
Awaitable<Result<Message>> Resolvers::ExchangeContext(Context ctx, Message request) {
  auto exchanging = main_->ExchangeContext(std::move(ctx), std::move(request));
  co_return co_await std::move(exchanging);
}
Awaitable<Result<Addrs>> Resolvers::LookupIP(Context ctx, std::string host) {
  auto lookup = main_->LookupIP(std::move(ctx), std::move(host));
  co_return co_await std::move(lookup);
}
Awaitable<Result<Addrs>> Resolvers::LookupIPv4(Context ctx, std::string host) {
  auto lookup_i_pv4 = main_->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await std::move(lookup_i_pv4);
}
Awaitable<Result<Addrs>> Resolvers::LookupIPv6(Context ctx, std::string host) {
  auto lookup_i_pv6 = main_->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await std::move(lookup_i_pv6);
}
Awaitable<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(Context ctx, std::string host) {
  auto resolve_ech = main_->ResolveECH(std::move(ctx), std::move(host));
  co_return co_await std::move(resolve_ech);
}

struct ResolverBuilder {
  static std::shared_ptr<Resolver> Make(bool ipv6, uint32_t ipv6_timeout, std::vector<Client> main,
                                        const Config& config) {
    auto r = std::make_shared<Resolver>();
    r->ipv6_ = ipv6;
    r->ipv6_timeout_ = std::chrono::milliseconds(ipv6_timeout);
    r->main_ = std::move(main);
    // Each resolver has its own cache, so the main, proxy and direct ones never see each other's
    // answers.
    r->cache_ = NewCache(config.CacheAlgorithm, config.CacheMaxSize, config.Clock);
    r->clock_ = config.Clock;
    return r;
  }

  static std::shared_ptr<Resolver> FromParts(ResolverParts p) {
    auto r = std::make_shared<Resolver>();
    r->ipv6_ = p.ipv6;
    r->ipv6_timeout_ = std::chrono::milliseconds(p.ipv6_timeout);
    r->main_ = std::move(p.main);
    r->fallback_ = std::move(p.fallback);
    // The filters only choose between main and fallback servers, so they are left out when there
    // is no fallback.
    if (!r->fallback_.empty()) {
      r->fallback_ip_filters_ = std::move(p.fallback_ip_filters);
      r->fallback_domain_filters_ = std::move(p.fallback_domain_filters);
    }
    if (!p.policy.empty()) {
      r->policy_ = std::make_shared<const std::vector<std::shared_ptr<DnsPolicy>>>(std::move(p.policy));
    }
    r->default_resolver_ = std::move(p.default_resolver);
    // Has to come before the next line, which moves the clock out of p.
    r->cache_ = NewCache(p.cache_algorithm, p.cache_max_size, p.clock);
    r->clock_ = std::move(p.clock);
    return r;
  }

  static std::shared_ptr<Resolvers> Build(const Config& config) {
    // Built first because the clients below are made with it; its own clients get no resolver.
    auto def = Make(false, config.IPv6Timeout, Transform(config.DefaultNameserver, nullptr), config);

    // Equal servers anywhere in the lists share one client and its connections.
    std::vector<std::pair<NameServer, Client>> table;
    // Turns a server list into clients in the same order, reusing the table. A server found in
    // both NameServer and Fallback yields one client that appears in both lists.
    auto clients_of = [&](const std::vector<NameServer>& servers) {
      std::vector<Client> out;
      for (const auto& s : servers) {
        Client found;
        for (const auto& [ns, c] : table) {
          if (ns.Equal(s)) {
            found = c;
            break;
          }
        }
        if (!found) {
          auto made = Transform({s}, def);
          // A server for which no client can be made is left out of the list.
          if (made.empty()) continue;
          found = made.front();
          table.emplace_back(s, found);
        }
        out.push_back(found);
      }
      return out;
    };

    auto main = Make(config.IPv6, config.IPv6Timeout, clients_of(config.NameServer), config);
    main->default_resolver_ = def;
    std::shared_ptr<Resolver> proxy, direct;
    if (!config.ProxyServerNameserver.empty()) {
      proxy = Make(config.IPv6, config.IPv6Timeout, clients_of(config.ProxyServerNameserver), config);
    }
    if (!config.DirectNameServer.empty()) {
      direct = Make(config.IPv6, config.IPv6Timeout, clients_of(config.DirectNameServer), config);
    }
    if (!config.Fallback.empty()) {
      main->fallback_ = clients_of(config.Fallback);
      main->fallback_ip_filters_ = config.FallbackIPFilter;
      main->fallback_domain_filters_ = config.FallbackDomainFilter;
    }
    if (!config.NameServerPolicy.empty()) {
      auto policies = std::make_shared<std::vector<std::shared_ptr<DnsPolicy>>>();
      // Gathers neighbouring domain entries into one trie while keeping their place among matcher
      // entries. Domains a and b, a matcher m, then domain c become three policies in order: a
      // trie of a and b, m, and a trie of c.
      std::optional<component::trie::DomainTrie<std::vector<Client>>> pending;
      auto flush = [&] {
        if (!pending) return;
        pending->Optimize();
        policies->push_back(std::make_shared<DomainTriePolicy>(std::move(*pending)));
        pending.reset();
      };
      for (const Policy& p : config.NameServerPolicy) {
        if (p.Matcher) {
          // The gathered domains are pushed first, or they would end up behind a matcher they were
          // listed before.
          flush();
          policies->push_back(std::make_shared<DomainMatcherPolicy>(p.Matcher, clients_of(p.NameServers)));
          continue;
        }
        if (!pending) pending.emplace();
        (void)pending->Insert(p.Domain, clients_of(p.NameServers));
      }
      // Domain entries after the last matcher are still pending and would be lost without this.
      flush();
      main->policy_ = policies;
      // Both resolvers point to the same list, so it has to be complete by now.
      if (direct && config.DirectFollowPolicy) direct->policy_ = policies;
    }
    return std::make_shared<Resolvers>(std::move(main), std::move(proxy), std::move(direct));
  }
};

std::shared_ptr<Resolvers> NewResolver(const Config& config) { return ResolverBuilder::Build(config); }

std::shared_ptr<Resolver> NewResolverFromParts(ResolverParts parts) {
  return ResolverBuilder::FromParts(std::move(parts));
}

}  // namespace tarvok::dns
