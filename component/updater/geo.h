// The geo database updater: fresh copies of the country and ASN databases
// and the GeoIP and GeoSite lists, each checked before it replaces the file
// in use, after which the engine picks the new data up.
//
//   auto updating = UpdateGeoDatabases();          // what the engine loaded
//   Status st = co_await std::move(updating);
//   auto one = UpdateMMDBWithPath(path);           // one file, always rewritten
//
// A download that fails, is empty or does not pass its check never touches
// the file on disk; a new file is written to a temporary file and renamed
// over the old one, and the readers reload (or the matcher caches clear)
// only once it is in place. Readers that lookups still hold keep serving
// until their last user lets go.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::component::updater {

using lib::runtime::Status;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

// Refreshes, at the same time, the country data in use (the GeoIP list in
// geodata mode, else the country database), the ASN database and the
// GeoSite list when the engine has loaded them; a database whose content is
// unchanged (304 to the ETag request, or identical bytes) is left alone.
// Returns the first failure. A second call while one runs fails at once
// with "GEO database is updating, skip". Called by the REST controller.
Awaitable<Status> UpdateGeoDatabases();

// One database at its home-directory file, with the content comparison.
Awaitable<Status> UpdateMMDB();
Awaitable<Status> UpdateASN();
Awaitable<Status> UpdateGeoIp();
Awaitable<Status> UpdateGeoSite();

// One database to path (already resolved and checked by the caller),
// without comparing contents; the country and ASN variants reload their
// reader afterwards. Called by the control channel.
Awaitable<Status> UpdateMMDBWithPath(std::string path);
Awaitable<Status> UpdateASNWithPath(std::string path);
Awaitable<Status> UpdateGeoIpWithPath(std::string path);
Awaitable<Status> UpdateGeoSiteWithPath(std::string path);

// "geo-auto-update" and "geo-update-interval" (hours), stored on every apply
// and reported back; nothing acts on them.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int64_t hours);
int64_t GeoUpdateInterval();

}  // namespace tarvok::component::updater
