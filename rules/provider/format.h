// Filling a strategy from a rule-set file: the text and YAML formats read
// line by line, and the packed (qvx) format.
//
// Text: one entry a line, trimmed; empty lines and lines starting with "#"
// or "//" are skipped.
//
// YAML: the document is never built whole. The reader looks for the header
// line ("payload:" or "rules:"), then reads each item as a tiny document of
// the header plus that one line, so files of a million entries need no more
// than one line's worth of parsing at a time. A file whose payload is a flow
// list ("payload: [a, b]", on one line or several) is read as one document.
// A file with neither fails with "file must have a `payload` field".
//
// Qvx: one zstd stream holding the magic "QVX\x01", the behaviour byte, the
// rule count, extra data to skip, and the finished set (see
// component/trie/domain_set.h and component/cidr/ipcidr_set.h for the body
// layouts). The decompressed size is bounded, so a small file cannot expand
// into gigabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/provider/provider.h"
#include "rules/provider/strategy.h"

namespace tarvok::rules::provider {

using constant::provider::RuleFormat;

// The decompressed size allowed when the provider sets no size limit.
inline constexpr int64_t kDefaultQvxLimit = int64_t{64} << 20;

// Reset, Insert every non-empty entry in order, FinishInsert.
std::shared_ptr<RuleStrategy> ParseInline(const std::vector<std::string>& entries,
                                          std::shared_ptr<RuleStrategy> strategy);

// Resets strategy and fills it from bytes in format. size_limit bounds the
// decompressed qvx stream (0 or less: kDefaultQvxLimit). Errors: "file must
// have a `payload` field", "invalid format", the qvx reader's errors. Invalid
// entries are logged and skipped, never an error.
Result<std::shared_ptr<RuleStrategy>> ParseRules(std::string_view bytes,
                                                 std::shared_ptr<RuleStrategy> strategy,
                                                 RuleFormat format, int64_t size_limit);

// The qvx reader alone (ParseRules calls it for RuleFormat::kQvxRule).
// Errors: "invalid format" (a strategy the format cannot carry), the
// decompressor's errors, "decompressed rule set is larger than %d bytes",
// "invalid QvxMagic bytes", "invalid behavior", "length is invalid",
// "version is invalid" and the end-of-data errors.
Result<std::shared_ptr<RuleStrategy>> ParseQvx(std::string_view bytes,
                                               std::shared_ptr<RuleStrategy> strategy,
                                               int64_t size_limit);

// The zstd stream's content, at most limit bytes (else the error above).
Result<std::string> Decompress(std::string_view bytes, int64_t limit);

}  // namespace tarvok::rules::provider
