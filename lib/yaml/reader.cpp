// The reader builds the value straight from libfyaml's event stream:
// libfyaml's own document tree costs about as much to build as the events
// themselves, so converting the tree would only add work (bench/config).
#include <libfyaml.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "lib/yaml/scalar.h"
#include "lib/yaml/yaml.h"

namespace tarvok::lib::yaml {
namespace {

namespace json = boost::json;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view kBadMerge = "map merge requires a mapping or a list of mappings";
// Expansion is bounded: a text of a few hundred bytes with nested aliases
// would otherwise expand into billions of values. Ordinary documents produce
// at most about one value per byte, so the allowance never bites for them.
constexpr size_t kMinValueBudget = size_t{1} << 20;
constexpr size_t kValuesPerInputByte = 8;
// Nesting of the produced value. libfyaml bounds the nesting of the text
// itself; this keeps deep copies of aliased values within reason too.
constexpr size_t kMaxDepth = 1000;

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// 1-based position of an event; {0, 0} when libfyaml has none.
struct Position {
  int line = 0;
  int column = 0;
};

Position PositionOf(fy_event* e) {
  const fy_mark* m = fy_event_start_mark(e);
  if (!m || m->line < 0) return {};
  // An alias's mark is its name; report its "*".
  return {m->line + 1, m->column + (e->type == FYET_ALIAS ? 0 : 1)};
}

Error At(Position p, std::string_view message) {
  if (p.line == 0) return Error::New(fmt::format("yaml: {}", message));
  return Error::New(fmt::format("yaml: line {}, column {}: {}", p.line, p.column, message));
}

std::string_view TokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// The value of one scalar by its style and tag (see yaml.h).
Result<json::value> TypedScalar(std::string_view text, bool plain, std::string_view tag,
                                Position pos) {
  if (tag == "!") return json::value(json::string(text));
  if (tag.starts_with(kCoreTag)) {
    std::string_view kind = tag.substr(kCoreTag.size());
    if (kind == "str") return json::value(json::string(text));
    if (kind == "null") return json::value(nullptr);
    if (kind == "binary") {
      json::string s;
      for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') s.push_back(c);
      }
      return json::value(std::move(s));
    }
    if (kind == "bool") {
      json::value v = detail::ResolvePlain(text);
      if (v.is_bool()) return v;
      return Fail(At(pos, fmt::format("cannot read '{}' as !!bool", text)));
    }
    if (kind == "int") {
      if (auto v = detail::ParseInt(text)) return *v;
      return Fail(At(pos, fmt::format("cannot read '{}' as !!int", text)));
    }
    if (kind == "float") {
      if (auto f = detail::ParseFloat(text)) return json::value(*f);
      if (auto i = detail::ParseInt(text)) {
        return json::value(i->is_int64() ? static_cast<double>(i->get_int64())
                                         : static_cast<double>(i->get_uint64()));
      }
      return Fail(At(pos, fmt::format("cannot read '{}' as !!float", text)));
    }
  }
  if (!plain) return json::value(json::string(text));
  return detail::ResolvePlain(text);
}

class Builder {
 public:
  explicit Builder(size_t budget) : budget_(budget) {}

  Status Scalar(fy_event* e) {
    Position pos = PositionOf(e);
    std::string_view text = TokenText(e->scalar.value);
    bool plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
    std::string_view tag = TokenText(e->scalar.tag);
    auto v = TypedScalar(text, plain, tag, pos);
    if (!v) return Fail(v.error());
    if (Status st = Charge(1, pos); !st) return st;
    if (e->scalar.anchor) {
      anchors_[std::string(TokenText(e->scalar.anchor))] = {*v, std::string(text), true, 1};
    }
    bool merge = plain && text == "<<" && (tag.empty() || tag == kMergeTag);
    return Add(std::move(*v), pos, text, merge);
  }

  Status Alias(fy_event* e) {
    Position pos = PositionOf(e);
    std::string name(TokenText(e->alias.anchor));
    for (const Frame& f : stack_) {
      if (f.anchor == name) {
        return Fail(At(pos, fmt::format("anchor '{}' value contains itself", name)));
      }
    }
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Fail(At(pos, fmt::format("unknown anchor '{}' referenced", name)));
    }
    if (Status st = Charge(it->second.count, pos); !st) return st;
    const Anchored& a = it->second;
    return Add(a.value, pos, a.scalar ? std::optional<std::string_view>(a.text) : std::nullopt,
               false);
  }

  Status Start(fy_event* e, bool mapping) {
    Position pos = PositionOf(e);
    if (stack_.size() >= kMaxDepth) return Fail(At(pos, "document nested too deeply"));
    if (Status st = Charge(1, pos); !st) return st;
    fy_token* anchor = mapping ? e->mapping_start.anchor : e->sequence_start.anchor;
    Frame f;
    f.value = mapping ? json::value(json::object()) : json::value(json::array());
    f.anchor = std::string(TokenText(anchor));
    f.start = pos;
    f.produced_before = produced_;
    stack_.push_back(std::move(f));
    return {};
  }

  Status End() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) {
      anchors_[f.anchor] = {f.value, {}, false, produced_ - f.produced_before};
    }
    return Add(std::move(f.value), f.start, std::nullopt, false);
  }

  json::value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    json::value value;  // the array or object being filled
    std::string anchor;
    Position start;
    size_t produced_before = 0;
    // Mappings: the key waiting for its value.
    bool have_key = false;
    bool merge_key = false;
    std::string key;
    Position key_pos;
    // Keys that came from merged mappings, so an own key may still replace them.
    std::vector<std::string> merged;
  };
  struct Anchored {
    json::value value;
    std::string text;  // a scalar's text, for use as a key
    bool scalar = false;
    size_t count = 0;  // values it expands to
  };

  Status Charge(size_t n, Position pos) {
    if (n > budget_) return Fail(At(pos, "document contains excessive aliasing"));
    budget_ -= n;
    produced_ += n;
    return {};
  }

  // Adds a finished value to the open container, or makes it the root.
  // key_text is set for scalars, which alone may serve as mapping keys.
  Status Add(json::value v, Position pos, std::optional<std::string_view> key_text, bool merge) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.get_array().push_back(std::move(v));
      return {};
    }
    if (!f.have_key) {
      if (!key_text) return Fail(At(pos, "mapping key is not a scalar"));
      f.have_key = true;
      f.merge_key = merge;
      f.key = *key_text;
      f.key_pos = pos;
      return {};
    }
    f.have_key = false;
    json::object& obj = f.value.get_object();
    if (f.merge_key) return Merge(f, obj, std::move(v), pos);
    auto it = obj.find(f.key);
    if (it == obj.end()) {
      obj.emplace(f.key, std::move(v));
      return {};
    }
    auto merged = std::find(f.merged.begin(), f.merged.end(), f.key);
    if (merged == f.merged.end()) return Fail(At(f.key_pos, "duplicate key"));
    it->value() = std::move(v);
    f.merged.erase(merged);
    return {};
  }

  // Keys of the merged mapping(s) that obj does not hold yet; among several
  // mappings the earlier one wins.
  static Status Merge(Frame& f, json::object& obj, json::value v, Position pos) {
    std::vector<json::object*> sources;
    if (v.is_object()) {
      sources.push_back(&v.get_object());
    } else if (v.is_array()) {
      for (auto& item : v.get_array()) {
        if (!item.is_object()) return Fail(At(pos, kBadMerge));
        sources.push_back(&item.get_object());
      }
    } else {
      return Fail(At(pos, kBadMerge));
    }
    for (json::object* source : sources) {
      for (auto& kv : *source) {
        if (obj.contains(kv.key())) continue;
        f.merged.emplace_back(kv.key());
        obj.emplace(kv.key(), std::move(kv.value()));
      }
    }
    return {};
  }

  size_t budget_;
  size_t produced_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  json::value root_;
};

// The offset of the first byte that is not part of well-formed UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included), or of
// the first NUL; npos when there is none. The parser below would stop at a
// NUL without a word, and it reads bytes that are not UTF-8 as an encoding
// of its own guess, which turns garbage into an empty document.
struct BadByte {
  size_t offset = std::string_view::npos;
  bool nul = false;
};

BadByte FindBadByte(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c == 0) return {i, true};
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // overlong
      if (c == 0xED) hi = 0x9F;        // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;        // overlong
      if (c == 0xF4) hi = 0x8F;        // past U+10FFFF
    } else {
      return {i, false};
    }
    if (i + len > n) return {i, false};
    if (b[i + 1] < lo || b[i + 1] > hi) return {i, false};
    for (size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return {i, false};
    }
    i += len;
  }
  return {};
}

}  // namespace

Result<json::value> Parse(std::string_view text) {
  if (auto bad = FindBadByte(text); bad.offset != std::string_view::npos) {
    return Fail(fmt::format("yaml: {} at offset {}", bad.nul ? "NUL byte" : "invalid UTF-8", bad.offset));
  }
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = nullptr;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return Fail("yaml: cannot create the parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Fail("yaml: cannot create the parser");
  }
  Builder builder(std::max(kMinValueBudget, kValuesPerInputByte * text.size()));
  bool done = false;
  while (!done) {
    fy_event* e = fy_parser_parse(parser.get());
    if (!e) break;
    Status st;
    switch (e->type) {
      case FYET_SCALAR: st = builder.Scalar(e); break;
      case FYET_ALIAS: st = builder.Alias(e); break;
      case FYET_SEQUENCE_START: st = builder.Start(e, false); break;
      case FYET_MAPPING_START: st = builder.Start(e, true); break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: st = builder.End(); break;
      // Only the first document is read.
      case FYET_DOCUMENT_END: done = true; break;
      default: break;
    }
    fy_parser_event_free(parser.get(), e);
    if (!st) return Fail(st.error());
  }
  if (fy_parser_get_stream_error(parser.get())) {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
      return Fail(fmt::format("yaml: line {}, column {}: {}", e->line, e->column,
                              e->msg ? e->msg : "syntax error"));
    }
    return Fail("yaml: syntax error");
  }
  // Without any document (only white space or comments) the root stays null.
  return builder.TakeRoot();
}

}  // namespace tarvok::lib::yaml
