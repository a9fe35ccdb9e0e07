/*
 * Turns a sniffer protocol value into its text; kText must keep the enumerators' order.
 */
#include "constant/sniffer/sniffer.h"

#include <array>

namespace tarvok::constant::sniffer {

std::string_view String(Type t) {
  static constexpr std::array<std::string_view, 3> kText = {"TLS", "HTTP", "QUIC"};
  return detail::TextOf(kText, t, "Unknown");
}

}  // namespace tarvok::constant::sniffer
