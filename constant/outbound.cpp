#include "constant/outbound.h"

#include <ctime>

#include <boost/json/conversion.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

namespace tarvok::constant {

namespace {

long LocalOffset(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

namespace detail {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, long offset_seconds) {
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t local = static_cast<std::time_t>(secs + offset_seconds);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  return out;
}

}  // namespace detail

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h) {
  auto secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(h.Time));
  boost::json::object obj;
  obj.emplace("time", detail::FormatRFC3339Nano(h.Time, LocalOffset(secs)));
  obj.emplace("delay", h.Delay);
  jv = std::move(obj);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s) {
  boost::json::object obj;
  obj.emplace("alive", s.Alive);
  obj.emplace("history", boost::json::value_from(s.History));
  jv = std::move(obj);
}

std::string MarshalJSON(const DelayHistory& h) {
  return boost::json::serialize(boost::json::value_from(h));
}

std::string MarshalJSON(const ProxyState& s) {
  return boost::json::serialize(boost::json::value_from(s));
}

Result<std::string> ProxyAdapter::MarshalJSON() const {
  auto obj = ToJSON();
  if (!obj) return lib::runtime::Fail(obj.error());
  return boost::json::serialize(*obj);
}

}  // namespace tarvok::constant
