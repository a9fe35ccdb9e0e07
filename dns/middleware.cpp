/*
 * Answers a DNS request by passing it through nested coroutine handlers, each of which replies
 * itself or calls the next, with the resolver innermost. The shared context carries the answer's
 * type and the want-wire flag: while the flag is set, the resolver may leave packed bytes in the
 * context and return an empty message, so a handler that reads or edits the reply clears it before
 * calling on. NewHandler picks the handlers from the enhancer's mode, and NewProbe repeats their
 * pass-through conditions to serve cached bytes without a coroutine. Both must be built from the
 * same resolver and enhancer to agree.
 */
#include "dns/middleware.h"

#include "lib/dns/types.h"
#include "log/log.h"

namespace tarvok::dns {

using constant::DNSMode;
using lib::dns::Record;
using lib::netip::Addr;
using lib::runtime::Fail;

namespace {

// Drops one trailing dot, so "example.com." becomes "example.com", the form used for the hosts
// table, skipper, pools and mapping; the root name "." becomes empty.
std::string TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

CacheTime Now(const CacheClock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

void ReplyForm(Message& reply, const Message& request) {
  reply.SetRcode(request, lib::dns::kRcodeSuccess);
  reply.SetAuthoritative(true);
  reply.SetRecursionAvailable(true);
}

Awaitable<Result<Message>> HostsHandler(Handler next, std::shared_ptr<Mapping> mapping,
                                        CacheClock clock, DNSCtx ctx, Message request) {
  // A copy, not a reference, because request is moved into next on some paths.
  const lib::dns::Question q = request.Questions()[0];
  if (!IsIPRequest(q)) {
    auto passing = next(std::move(ctx), std::move(request));
    co_return co_await std::move(passing);
  }

  const std::string host = TrimDot(q.name);
  const bool cname = q.type == lib::dns::kTypeCNAME;
  auto hit = component::resolver::DefaultHostsTable()->Search(host, cname);
  // A found host is answered here even if no address fits: a host with only IPv4 addresses gives
  // an AAAA query a successful reply with no records, and the resolver is not asked.
  if (hit.found && hit.value) {
    Message reply = request;
    const auto expires = Now(clock) + std::chrono::seconds(kHostsTTL);
    if (cname) {
      if (auto rr = Record::CNAME(q.name, kHostsTTL, hit.value->Domain + ".")) {
        reply.Answer().insert(reply.Answer().begin(), std::move(*rr));
      }
    } else {
      for (const Addr& ip : hit.value->IPs) {
        const bool v4 = ip.Is4();
        if (v4 != (q.type == lib::dns::kTypeA)) continue;
        auto rr = v4 ? Record::A(q.name, kHostsTTL, ip) : Record::AAAA(q.name, kHostsTTL, ip);
        if (!rr) continue;
        reply.Answer().push_back(std::move(*rr));
        // The mapping entry lives as long as the record's TTL. The pointer is null in normal mode,
        // where the hosts handler can still run.
        if (mapping) mapping->SetWithExpire(ip, host, expires);
      }
    }
    ctx->SetType(context::kDNSTypeHost);
    ReplyForm(reply, request);
    co_return reply;
  }
  if (!cname && hit.value && hit.value->IsDomain) {
    // The alias's target is not in the table: ask for the target and answer
    // as if for the alias.
    Message forward = request;
    // Handlers further in see only the target's name, so a fake address or mapping entry made
    // there belongs to the target, not to the alias.
    forward.Questions()[0].name = hit.value->Domain + ".";
    // The reply is edited below. With the flag left set, the resolver could return an empty
    // message and put the target's packed answer in the context, without the alias's question and
    // CNAME.
    ctx->SetWantWire(false);
    auto passing = next(ctx, std::move(forward));
    auto reply = co_await std::move(passing);
    if (!reply) co_return reply;
    reply->SetId(request.Id());
    reply->Questions() = request.Questions();
    // Goes in front so that the answer reads in order: for alias a.test and target b.test, first
    // a.test CNAME b.test, then the records of b.test.
    if (auto rr = Record::CNAME(q.name, kHostsTTL, hit.value->Domain + ".")) {
      reply->Answer().insert(reply->Answer().begin(), std::move(*rr));
    }
    co_return reply;
  }
  auto passing = next(std::move(ctx), std::move(request));
  co_return co_await std::move(passing);
}

Awaitable<Result<Message>> FakeIPHandler(Handler next,
                                         std::shared_ptr<const component::fakeip::Skipper> skipper,
                                         std::shared_ptr<component::fakeip::Pool> pool,
                                         std::shared_ptr<component::fakeip::Pool> pool6, DNSCtx ctx,
                                         Message request) {
  const lib::dns::Question q = request.Questions()[0];
  const std::string host = TrimDot(q.name);
  // Tested before the type, so a skipped host gets real answers for SVCB and HTTPS too.
  if (skipper && skipper->ShouldSkipped(host)) {
    auto passing = next(std::move(ctx), std::move(request));
    co_return co_await std::move(passing);
  }

  Result<Record> rr = Fail("unset");
  switch (q.type) {
    case lib::dns::kTypeA:
      if (!pool) co_return HandleMsgWithEmptyAnswer(request);
      rr = Record::A(q.name, 1, pool->Lookup(host));
      break;
    case lib::dns::kTypeAAAA:
      // An empty answer instead of a call to next: otherwise a host with a fake IPv4 address would
      // still hand out its real IPv6 one.
      if (!pool6) co_return HandleMsgWithEmptyAnswer(request);
      rr = Record::AAAA(q.name, 1, pool6->Lookup(host));
      break;
    case lib::dns::kTypeSVCB:
    case lib::dns::kTypeHTTPS:
      // These records can carry address hints, which would show the client real addresses.
      co_return HandleMsgWithEmptyAnswer(request);
    default:
      auto passing = next(std::move(ctx), std::move(request));
      co_return co_await std::move(passing);
  }
  // Each case that gets here has replaced the initial failure, so an error now means the record
  // could not be built.
  if (!rr) co_return Fail(rr.error());
  Message reply = request;
  reply.Answer() = {std::move(*rr)};
  ctx->SetType(context::kDNSTypeFakeIP);
  reply.SetTtl(1);
  ReplyForm(reply, request);
  co_return reply;
}

Awaitable<Result<Message>> MappingHandler(Handler next, std::shared_ptr<Mapping> mapping,
                                          CacheClock clock, DNSCtx ctx, Message request) {
  const lib::dns::Question q = request.Questions()[0];
  if (!IsIPRequest(q)) {
    auto passing = next(std::move(ctx), std::move(request));
    co_return co_await std::move(passing);
  }
  // The loop below needs the parsed answer records, which a reply given as packed bytes would not
  // have.
  ctx->SetWantWire(false);
  auto passing = next(ctx, std::move(request));
  auto reply = co_await std::move(passing);
  if (!reply || !mapping) co_return reply;
  // The name asked for, not the record's owner: if a.test is a CNAME of b.test, the address of
  // b.test is stored for a.test.
  const std::string host = TrimDot(q.name);
  const CacheTime now = Now(clock);
  for (const auto& rr : reply->Answer()) {
    if (rr.type != lib::dns::kTypeA && rr.type != lib::dns::kTypeAAAA) continue;
    auto ip = rr.Address();
    if (!ip || !ip->IsGlobalUnicast()) continue;
    // A TTL of 0 is stored as 1 s, since FindHostByIP treats an entry that expires at the current
    // time as already gone.
    const uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    mapping->SetWithExpire(ip->Unmap(), host, now + std::chrono::seconds(ttl));
  }
  co_return reply;
}

Awaitable<Result<Message>> ResolverHandler(std::shared_ptr<Resolver> resolver, DNSCtx ctx,
                                           Message request) {
  ctx->SetType(context::kDNSTypeRaw);
  const lib::dns::Question& q = request.Questions()[0];
  if (!resolver->IPv6() && q.type == lib::dns::kTypeAAAA) co_return HandleMsgWithEmptyAnswer(request);
  if (ctx->WantWire()) {
    // Nothing after this point reads the reply: a cached answer can go out
    // as its stored bytes.
    if (auto wire = resolver->CachedWire(request)) {
      ctx->SetWire(std::move(*wire));
      // The empty message only signals success; the caller has to take the reply from the
      // context's wire bytes.
      co_return Message();
    }
  }
  // request is not moved here: q refers into it and SetReply needs it afterwards.
  auto exchanging = resolver->ExchangeContext(ctx->Ctx(), request);
  auto reply = co_await std::move(exchanging);
  if (!reply) {
    log::Debugln("[DNS Server] Exchange {} failed: {}", q.String(), reply.error());
    co_return reply;
  }
  // Saved and put back around SetReply, so that an upstream NXDOMAIN, for example, still reaches
  // the client as such.
  const uint16_t rcode = reply->Rcode();
  reply->SetReply(request);
  reply->SetRcode(rcode);
  reply->SetAuthoritative(true);
  co_return reply;
}

}  // namespace

Handler Compose(std::vector<Middleware> middlewares, Handler last) {
  Handler h = std::move(last);
  // For {hosts, mapping} this makes mapping(last) first and then hosts(mapping(last)), so hosts
  // sees the request first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Middleware WithHosts(std::shared_ptr<Mapping> mapping, CacheClock clock) {
  return [mapping, clock](Handler next) -> Handler {
    // A plain lambda that calls the coroutine: the captures are copied into the coroutine's
    // by-value parameters, so a running request does not depend on this handler object staying
    // alive.
    return [next, mapping, clock](DNSCtx ctx, Message request) {
      return HostsHandler(next, mapping, clock, std::move(ctx), std::move(request));
    };
  };
}

Middleware WithFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper,
                      std::shared_ptr<component::fakeip::Pool> pool,
                      std::shared_ptr<component::fakeip::Pool> pool6) {
  return [skipper, pool, pool6](Handler next) -> Handler {
    return [next, skipper, pool, pool6](DNSCtx ctx, Message request) {
      return FakeIPHandler(next, skipper, pool, pool6, std::move(ctx), std::move(request));
    };
  };
}

Middleware WithMapping(std::shared_ptr<Mapping> mapping, CacheClock clock) {
  return [mapping, clock](Handler next) -> Handler {
    return [next, mapping, clock](DNSCtx ctx, Message request) {
      return MappingHandler(next, mapping, clock, std::move(ctx), std::move(request));
    };
  };
}

Handler WithResolver(std::shared_ptr<Resolver> resolver) {
  return [resolver](DNSCtx ctx, Message request) {
    return ResolverHandler(resolver, std::move(ctx), std::move(request));
  };
}

// Each test below is the condition under which its handler passes the
// request on unchanged with the packed reply still wanted; a change to a
// handler's conditions belongs here too.
Probe NewProbe(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> enhancer) {
  // With no enhancer all flags stay false, matching the chain NewHandler then builds, which is the
  // resolver alone. Mode and skipper are read once here, while the hosts table and the resolver's
  // IPv6 setting are read on each call.
  bool hosts = false;
  bool fake_ip = false;
  bool mapping = false;
  std::shared_ptr<const component::fakeip::Skipper> skipper;
  if (enhancer) {
    hosts = enhancer->UseHosts();
    fake_ip = enhancer->Mode() == DNSMode::kDNSFakeIP;
    mapping = enhancer->Mode() != DNSMode::kDNSNormal;
    skipper = enhancer->Skipper();
  }
  return [resolver, hosts, fake_ip, mapping, skipper](const lib::dns::PlainQuery& query,
                                                      std::vector<uint8_t>& out) {
    const lib::dns::Question& q = query.question;
    const bool ip_request = IsIPRequest(q);
    if (hosts && ip_request) {
      const bool cname = q.type == lib::dns::kTypeCNAME;
      auto hit = component::resolver::DefaultHostsTable()->Search(TrimDot(q.name), cname);
      if (hit.found && hit.value) return false;
      // An alias is refused as well, because the hosts handler rewrites both the question and the
      // reply for it.
      if (!cname && hit.value && hit.value->IsDomain) return false;
    }
    if (fake_ip) {
      switch (q.type) {
        case lib::dns::kTypeA:
        case lib::dns::kTypeAAAA:
        case lib::dns::kTypeSVCB:
        case lib::dns::kTypeHTTPS:
          if (!(skipper && skipper->ShouldSkipped(TrimDot(q.name)))) return false;
          // A skipped name passes only this test; its IP requests are still refused by the mapping
          // test below, since fake-IP mode also has a mapping.
          break;
        default:
          break;
      }
    }
    // The mapping handler reads every IP answer, so it takes the message.
    if (mapping && ip_request) return false;
    // The chain gives an empty answer here without looking in the cache, so a cached AAAA reply
    // must not go out.
    if (!resolver->IPv6() && q.type == lib::dns::kTypeAAAA) return false;
    return resolver->FreshCachedWire(query, out);
  };
}

Handler NewHandler(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> enhancer) {
  std::vector<Middleware> list;
  CacheClock clock;
  std::shared_ptr<Mapping> mapping;
  if (enhancer) {
    mapping = enhancer->MappingCache();
    // Holds the enhancer alive as long as the chain, and makes the handlers set expiries by the
    // same clock FindHostByIP checks them against.
    clock = [e = enhancer] { return e->Now(); };
    if (enhancer->UseHosts()) list.push_back(WithHosts(mapping, clock));
    if (enhancer->Mode() == DNSMode::kDNSFakeIP) {
      list.push_back(WithFakeIP(enhancer->Skipper(), enhancer->Pool(), enhancer->Pool6()));
    }
    // Comes after fake-IP, so fake answers return without passing through it and are not stored in
    // the mapping; their hosts are found through the pools instead.
    if (enhancer->Mode() != DNSMode::kDNSNormal) list.push_back(WithMapping(mapping, clock));
  }
  return Compose(std::move(list), WithResolver(std::move(resolver)));
}

}  // namespace tarvok::dns
