// The server name in the first bytes of a TLS or HTTP/1 client. Pure
// functions over peeked bytes: they never consume anything.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/runtime/error.h"

namespace tarvok::component::sniffer {

using lib::runtime::Error;
using lib::runtime::Result;

// Sentinels, compared by identity.
const Error& ErrNoClue();          // "not enough information for making a decision"
const Error& ErrNotTLSHeader();    // "not TLS header"
const Error& ErrNotClientHello();  // "not client hello"
const Error& ErrNotHTTPMethod();   // "not an HTTP method"
const Error& ErrHostIsIP();        // "host is ip"
// The kind of the "need at least length" error: the record is incomplete;
// NeededLength tells how many bytes from the start would complete it. The
// error also matches ErrNoClue().
const Error& ErrNeedAtLeastData();

// The name of the ClientHello in the first TLS record of data.
Result<std::string> SniffTLS(std::span<const std::byte> data);
// For data that SniffTLS answered with ErrNeedAtLeastData(): the length of
// the whole first record, header included.
size_t NeededLength(std::span<const std::byte> data);
// data starts with the handshake message header of a ClientHello.
Result<std::string> ReadClientHello(std::span<const std::byte> data);

// The host of an HTTP/1 request's Host header.
Result<std::string> SniffHTTP(std::span<const std::byte> data);

}  // namespace tarvok::component::sniffer
