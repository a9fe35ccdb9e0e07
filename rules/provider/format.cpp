#include "rules/provider/format.h"

#include <zstd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/utils/utf8.h"
#include "lib/yaml/yaml.h"

namespace tarvok::rules::provider {

namespace json = boost::json;

namespace {

const Error& ErrNoPayload() {
  static const Error& e = *new Error(Error::Sentinel("file must have a `payload` field"));
  return e;
}

std::string_view Trim(std::string_view s) { return tarvok::common::utils::TrimUnicodeSpace(s); }

// Whether bytes are well-formed UTF-8 without NUL, as a YAML text must be.
// Rule sets come from downloads: libfyaml 0.7 loops forever on a directive
// line holding invalid UTF-8, so such text never reaches it.
bool PlainUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

Result<json::value> ParseYamlText(std::string_view doc) {
  if (!PlainUTF8(doc)) return Fail("yaml: the text is not valid UTF-8");
  return lib::yaml::Parse(doc);
}

// The "payload" and "rules" lists of the YAML reader, kept across the lines
// of one file: a document that does not mention a key leaves its list.
struct RulePayload {
  std::vector<std::string> payload;
  std::vector<std::string> rules;
};

bool ItemText(const json::value& v, std::string* out) {
  switch (v.kind()) {
    case json::kind::string:
      *out = std::string(v.get_string());
      return true;
    case json::kind::null:
      out->clear();
      return true;
    case json::kind::bool_:
      *out = v.get_bool() ? "true" : "false";
      return true;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      *out = json::serialize(v);
      return true;
    default:
      return false;
  }
}

bool ReadList(const json::value& v, std::vector<std::string>* out) {
  out->clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v.get_array()) {
    std::string text;
    if (!ItemText(item, &text)) return false;
    out->push_back(std::move(text));
  }
  return true;
}

// Reads doc into rec as a record with the two keys would be read: false
// when doc is not YAML or does not fit the record.
bool ReadRecord(std::string_view doc, RulePayload& rec) {
  auto v = ParseYamlText(doc);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  RulePayload next = rec;
  if (const json::value* p = v->get_object().if_contains("payload")) {
    if (!ReadList(*p, &next.payload)) return false;
  }
  if (const json::value* r = v->get_object().if_contains("rules")) {
    if (!ReadList(*r, &next.rules)) return false;
  }
  rec = std::move(next);
  return true;
}

// A file without a header line: only a whole document whose "payload" or
// "rules" is a list (a flow list) holds entries.
Status ReadWholeDocument(std::string_view bytes, RuleStrategy& strategy) {
  auto v = ParseYamlText(bytes);
  if (!v || !v->is_object()) return Fail(ErrNoPayload());
  const json::object& o = v->get_object();
  for (const char* key : {"payload", "rules"}) {
    const json::value* list = o.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& item : list->get_array()) {
      std::string text;
      if (ItemText(item, &text) && !text.empty()) strategy.Insert(text);
    }
    return {};
  }
  return Fail(ErrNoPayload());
}

Status ParseYaml(std::string_view bytes, RuleStrategy& strategy) {
  static constexpr std::string_view kTestItem = "  - ''";
  RulePayload rec;
  std::string buf;
  bool header = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    const std::string_view line =
        nl == std::string_view::npos ? bytes.substr(pos) : bytes.substr(pos, nl - pos + 1);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;

    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    buf.append(line);
    if (!header) {
      // A header line is the one that, followed by an item, reads as a
      // non-empty payload or rules list.
      const size_t keep = buf.size();
      if (buf.back() != '\n') buf.push_back('\n');
      buf.append(kTestItem);
      const bool ok = ReadRecord(buf, rec);
      buf.resize(keep);
      if (ok && (!rec.payload.empty() || !rec.rules.empty())) {
        header = true;
        if (buf.back() != '\n') buf.push_back('\n');
      } else {
        buf.clear();
      }
      continue;
    }
    const size_t header_len = buf.size() - line.size();
    const bool ok = ReadRecord(buf, rec);
    buf.resize(header_len);
    if (!ok) continue;
    const std::vector<std::string>& list = !rec.payload.empty() ? rec.payload : rec.rules;
    if (!list.empty() && !list.front().empty()) strategy.Insert(list.front());
  }
  if (!header) return ReadWholeDocument(bytes, strategy);
  return {};
}

void ParseText(std::string_view bytes, RuleStrategy& strategy) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    const std::string_view line = Trim(bytes.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.starts_with("//")) continue;
    strategy.Insert(line);
  }
}

}  // namespace

std::shared_ptr<RuleStrategy> ParseInline(const std::vector<std::string>& entries,
                                          std::shared_ptr<RuleStrategy> strategy) {
  if (!strategy) return strategy;
  strategy->Reset();
  for (const auto& e : entries) {
    if (!e.empty()) strategy->Insert(e);
  }
  strategy->FinishInsert();
  return strategy;
}

Result<std::shared_ptr<RuleStrategy>> ParseRules(std::string_view bytes,
                                                 std::shared_ptr<RuleStrategy> strategy,
                                                 RuleFormat format, int64_t size_limit) {
  if (!strategy) return Fail("invalid format");
  strategy->Reset();
  switch (format) {
    case RuleFormat::kQvxRule:
      return ParseQvx(bytes, std::move(strategy), size_limit);
    case RuleFormat::kTextRule:
      ParseText(bytes, *strategy);
      break;
    case RuleFormat::kYamlRule:
      if (auto st = ParseYaml(bytes, *strategy); !st) return Fail(st.error());
      break;
    default:
      return Fail("invalid format");
  }
  strategy->FinishInsert();
  return strategy;
}

namespace {

// The smallest window never refused, and zstd's largest on 64-bit machines.
constexpr int kMinQvxWindowLog = 23;
constexpr int kMaxWindowLog = 31;

int WindowLogFor(int64_t limit) {
  int log = kMinQvxWindowLog;
  while (log < kMaxWindowLog && (int64_t{1} << log) < limit) ++log;
  return log;
}

}  // namespace

Result<std::string> Decompress(std::string_view bytes, int64_t limit) {
  if (limit <= 0) limit = kDefaultQvxLimit;
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Fail("zstd: out of memory");
  ZSTD_initDStream(ds.get());
  // A frame announces its window, which the decoder allocates before it
  // writes a byte. No stream within the limit needs a window larger than the
  // limit, so a larger one is refused at once; below 8 MiB (the window of the
  // ordinary compression levels) nothing is refused.
  if (auto st = ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, WindowLogFor(limit)); ZSTD_isError(st)) {
    return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(st)));
  }
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t hint = 1;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  for (;;) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    hint = ZSTD_decompressStream(ds.get(), &o, &in);
    if (ZSTD_isError(hint)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(hint)));
    if (static_cast<int64_t>(out.size() + o.pos) > limit) {
      return Fail(fmt::format("decompressed rule set is larger than {} bytes", limit));
    }
    out.append(chunk.data(), o.pos);
    // All input used and the decoder holds nothing back: done. A frame cut
    // short leaves hint above 0 with no input to feed it.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  if (bytes.empty()) return Fail(lib::runtime::ErrEOF());
  if (hint != 0) return Fail(lib::runtime::ErrUnexpectedEOF());
  return out;
}

Result<std::shared_ptr<RuleStrategy>> ParseQvx(std::string_view bytes,
                                               std::shared_ptr<RuleStrategy> strategy,
                                               int64_t size_limit) {
  auto* qvx = dynamic_cast<QvxRuleStrategy*>(strategy.get());
  if (qvx == nullptr) return Fail("invalid format");
  auto plain = Decompress(bytes, size_limit);
  if (!plain) return Fail(plain.error());
  tarvok::common::utils::BytesReader r(*plain);

  auto magic = r.Bytes(4);
  if (!magic) return Fail(magic.error());
  if (std::string_view(reinterpret_cast<const char*>(magic->data()), 4) != std::string_view("QVX\x01", 4)) {
    return Fail("invalid QvxMagic bytes");
  }
  auto behavior = r.U8();
  if (!behavior) return Fail(behavior.error());
  if (*behavior != constant::provider::Byte(strategy->Behavior())) return Fail("invalid behavior");
  auto count = r.I64BE();
  if (!count) return Fail(count.error());
  auto extra = r.I64BE();
  if (!extra) return Fail(extra.error());
  if (*extra < 0) return Fail("length is invalid");
  if (auto st = r.Skip(static_cast<uint64_t>(*extra)); !st) return Fail(st.error());
  if (auto st = qvx->FromQvx(r, *count); !st) return Fail(st.error());
  return strategy;
}

}  // namespace tarvok::rules::provider
