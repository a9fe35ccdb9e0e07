/*
 * Holds the current strategy of a rule provider and replaces it as loads succeed. For a
 * RuleSetProvider the fetcher hands bytes to a parser that fills a new strategy, and the update
 * callback then publishes it and tells listeners; an InlineProvider fills its set once, when it is
 * made. Readers load the shared pointer once and work on that copy, so a swap during a match
 * cannot free the set in use.
 */
#include "rules/provider/provider.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace tarvok::rules::provider {

namespace json = boost::json;

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // The zero time_point stands for "never", so the exact Unix epoch also prints as year 1.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  // Rounds down even before 1970, which keeps nanos between 0 and 999999999: -0.25 s becomes -1 s
  // and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The check also guarantees a non-zero digit at which the trimming loop stops. 5000 ns gives
  // "000005000" and ends as ".000005".
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

int RuleProviderBase::Count() const {
  auto s = strategy_.Load();
  if (!s) return 0;
  // A packed file states its count as 64 bits; one beyond int reads as the
  // nearest int rather than wrapping round to an unrelated number.
  return static_cast<int>(std::clamp<int64_t>(s->Count(), std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

bool RuleProviderBase::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.Load();
  return s && s->Match(m, helper);
}

// The any holds a StrategyPtr, pointer to const included, so an any_cast has to name exactly that
// type.
std::any RuleProviderBase::Strategy() const {
  auto s = strategy_.Load();
  if (!s) return {};
  return s;
}

std::string RuleProviderBase::MarshalJSON() const { return json::serialize(ToJSON()); }

json::object RuleProviderBase::JSONWith(std::string_view format,
                                        const std::vector<std::string>& payload) const {
  // Boost.JSON keeps insertion order, so the order of these calls is the order of the keys.
  json::object o;
  o.emplace("behavior", constant::provider::String(Behavior()));
  o.emplace("format", format);
  o.emplace("name", Name());
  o.emplace("ruleCount", Count());
  o.emplace("type", "Rule");
  o.emplace("vehicleType", constant::provider::String(VehicleType()));
  o.emplace("updatedAt", FormatTime(UpdatedAt()));
  if (!payload.empty()) {
    json::array list;
    for (const auto& p : payload) list.emplace_back(p);
    o.emplace("payload", std::move(list));
  }
  return o;
}

RuleSetProvider::~RuleSetProvider() { Close(); }

void RuleSetProvider::Close() {
  // fetcher_ is null until NewRuleSetProvider assigns it.
  if (fetcher_) (void)fetcher_->Close();
}

void RuleSetProvider::OnUpdate(const StrategyPtr& s) {
  // Published before the event goes out, so a listener that reads the provider finds the new set,
  // and also when there is no tunnel to notify.
  Publish(s);
  auto tunnel = constant::provider::ProviderTunnel();
  if (!tunnel) return;
  // Listeners hear of the provider, never of a half-destroyed one.
  if (auto self = weak_from_this().lock()) tunnel->RuleUpdateCallback().Emit(self);
}

boost::asio::awaitable<Status> RuleSetProvider::Initial() {
  // Keeps the provider, and with it the fetcher, alive while the coroutine is suspended. The
  // provider must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  auto initial = fetcher_->Initial();
  auto loaded = co_await std::move(initial);
  if (!loaded) co_return Fail(loaded.error());
  co_return Status();
}

boost::asio::awaitable<Status> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto update = fetcher_->Update();
  auto r = co_await std::move(update);
  if (!r) co_return Fail(r.error());
  co_return Status();
}

boost::asio::awaitable<Status> RuleSetProvider::SideUpdate(std::string bytes) {
  auto self = shared_from_this();
  auto update = fetcher_->SideUpdate(std::move(bytes));
  auto r = co_await std::move(update);
  if (!r) co_return Fail(r.error());
  co_return Status();
}

json::object RuleSetProvider::ToJSON() const {
  // No payload is passed, so inline entries that filled the set at first are not shown.
  return JSONWith(constant::provider::String(format_), {});
}

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
    std::shared_ptr<constant::provider::Vehicle> vehicle, ParseRuleFunc parse,
    std::vector<std::string> payload, int64_t size_limit) {
  StrategyPtr initial = NewStrategy(behavior, parse);
  // A second strategy is made because `initial` points to const and cannot be filled. A behaviour
  // for which NewStrategy returns null skips this step.
  if (initial && !payload.empty()) initial = ParseInline(payload, NewStrategy(behavior, parse));
  auto p = std::make_shared<RuleSetProvider>(behavior, format, std::move(initial));

  // Each load fills a fresh strategy; the published one is never touched.
  RuleSetProvider::Fetcher::Parser parser =
      [behavior, format, parse, size_limit](std::string_view bytes) -> Result<StrategyPtr> {
    auto filled = ParseRules(bytes, NewStrategy(behavior, parse), format, size_limit);
    if (!filled) return Fail(filled.error());
    return StrategyPtr(std::move(*filled));
  };
  // The provider owns the fetcher, which holds this callback. A shared pointer here would close a
  // cycle and the destructor would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  RuleSetProvider::Fetcher::OnUpdate on_update = [weak](const StrategyPtr& s) {
    if (auto self = weak.lock()) self->OnUpdate(s);
  };
  // Set after construction because the callback needs the provider's weak pointer. Name(),
  // VehicleType() and UpdatedAt() dereference fetcher_, so the provider must not be handed out
  // earlier.
  p->fetcher_ = component::resource::NewFetcher<StrategyPtr>(std::move(name), interval,
                                                             std::move(vehicle), std::move(parser),
                                                             std::move(on_update));
  return p;
}

// The update time starts at construction, so an inline provider never reports the zero time.
InlineProvider::InlineProvider(std::string name, RuleBehavior behavior,
                               std::vector<std::string> payload, StrategyPtr strategy)
    : RuleProviderBase(behavior, std::move(strategy)),
      name_(std::move(name)),
      payload_(std::move(payload)),
      updated_at_(std::chrono::system_clock::now()) {}

boost::asio::awaitable<Status> InlineProvider::Initial() { co_return Status(); }

boost::asio::awaitable<Status> InlineProvider::Update() {
  updated_at_.Store(std::chrono::system_clock::now());
  co_return Status();
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const { return updated_at_.Load(); }

// Inline entries have no file format, so "format" is an empty string.
json::object InlineProvider::ToJSON() const { return JSONWith("", payload_); }

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  ParseRuleFunc parse) {
  // Has to run before the next statement, which moves the payload into the provider.
  StrategyPtr strategy = ParseInline(payload, NewStrategy(behavior, parse));
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload),
                                          std::move(strategy));
}

}  // namespace tarvok::rules::provider
