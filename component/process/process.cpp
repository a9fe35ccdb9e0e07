/*
 * Converts the lookup mode to and from text, and finds a program in two steps: the socket's owner
 * first, then the executable path of the owning process. A failure in either step is passed on as
 * it is.
 */
#include "component/process/process.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarvok::component::process {

std::string_view String(FindProcessMode mode) {
  switch (mode) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, so each character goes through unsigned char first.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "strict") return FindProcessMode::kStrict;
  if (lower == "always") return FindProcessMode::kAlways;
  if (lower == "off") return FindProcessMode::kOff;
  // Created on first use and never freed, so references to it stay valid even during static
  // destruction at exit.
  static const Error& kInvalid = *new Error(Error::Sentinel("invalid find process mode"));
  return Fail(kInvalid);
}

Status UnmarshalText(FindProcessMode& mode, std::string_view text) {
  auto parsed = ParseFindProcessMode(text);
  if (!parsed) return Fail(parsed.error());
  mode = *parsed;
  return {};
}

const Error& ErrNotFound() {
  static const Error& kErr = *new Error(Error::Sentinel("process not found"));
  return kErr;
}

Result<FoundProcess> FindProcessName(std::string_view network, const lib::netip::Addr& src,
                                     uint16_t port) {
  auto owner = detail::FindSocketOwner(network, src, port);
  if (!owner) return Fail(owner.error());
  // The process may end between the two steps; the lookup then fails with the path error although
  // the owner was found.
  auto path = detail::ExecutablePath(owner->pid);
  if (!path) return Fail(path.error());
  return FoundProcess{owner->uid, std::move(*path)};
}

Result<std::string> FindPackageName(const constant::Metadata&) {
  static const Error& kErr = *new Error(Error::Sentinel("not support on this platform"));
  return Fail(kErr);
}

}  // namespace tarvok::component::process
