/*
 * Turns latency samples and proxy state into JSON text. MarshalJSON goes through value_from, which
 * finds the tag_invoke overloads by argument type; a ProxyState converts its history through the
 * DelayHistory overload in turn. Sample times are written in local time by a hand-rolled RFC 3339
 * formatter.
 */
#include "constant/outbound.h"

#include <ctime>

#include <boost/json/conversion.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace tarvok::constant {

namespace {

// Looked up for the given moment rather than for now, so samples on either side of a daylight
// saving change carry different offsets.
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
  // Division truncates towards zero, so times before 1970 need a borrow: -0.5 s gives secs 0 and
  // frac -500000000, corrected to -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Shifting first lets gmtime_r produce the wall clock at that offset without consulting the time
  // zone.
  std::time_t local = static_cast<std::time_t>(secs + offset_seconds);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  // Nanoseconds since 1970 in 64 bits span the years 1677 to 2262: always four
  // digits.
  const int year = tm.tm_year + 1900;
  // Every proxied connection's start time is written this way, so the
  // digits are placed by hand rather than through a formatter.
  char buf[40];
  char* p = buf;
  // Fills from the right with leading zeros; v must not be negative.
  auto put = [&p](long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    p += width;
  };
  put(year, 4);
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = 'T';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  if (frac != 0) {
    *p++ = '.';
    // 5000000 ns loses six zeros, leaving 5 at width 3: ".005". The zero check above keeps the
    // loop finite.
    int width = 9;
    while (frac % 10 == 0) frac /= 10, --width;
    put(static_cast<long>(frac), width);
  }
  if (offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written separately: -12600 becomes "-03:30".
    const long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    *p++ = offset_seconds < 0 ? '-' : '+';
    const long hours = off / 3600;
    put(hours, hours < 100 ? 2 : hours < 1000 ? 3 : 4);
    *p++ = ':';
    put((off % 3600) / 60, 2);
  }
  return std::string(buf, p);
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
