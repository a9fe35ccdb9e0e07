#include <libfyaml.h>

#include <algorithm>
#include <memory>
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
// Expansion is bounded: a text of a few hundred bytes with nested aliases
// would otherwise expand into billions of values. Ordinary documents produce
// at most about one value per byte, so the allowance never bites for them.
constexpr size_t kMinValueBudget = size_t{1} << 20;
constexpr size_t kValuesPerInputByte = 8;
// Depth of the produced value, aliases included; libfyaml bounds the depth of
// the text itself, and this keeps the conversion's recursion off the end of
// the stack.
constexpr int kMaxDepth = 1000;

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct DocumentDeleter {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};

std::string_view ScalarText(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

std::string_view TagText(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_tag(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

// The position of the first scalar at or below n (0-based), if any.
const fy_mark* FirstMark(fy_node* n) {
  for (int guard = 0; n && guard < 64; ++guard) {
    switch (fy_node_get_type(n)) {
      case FYNT_SCALAR: {
        fy_token* t = fy_node_get_scalar_token(n);
        return t ? fy_token_start_mark(t) : nullptr;
      }
      case FYNT_SEQUENCE: {
        void* it = nullptr;
        n = fy_node_sequence_iterate(n, &it);
        break;
      }
      case FYNT_MAPPING: {
        void* it = nullptr;
        fy_node_pair* p = fy_node_mapping_iterate(n, &it);
        n = p ? fy_node_pair_key(p) : nullptr;
        break;
      }
    }
  }
  return nullptr;
}

Error NodeError(fy_node* n, std::string_view message) {
  if (const fy_mark* m = n ? FirstMark(n) : nullptr) {
    // An alias token starts after its "*"; point at the "*".
    int column = m->column + (fy_node_is_alias(n) ? 0 : 1);
    return Error::New(fmt::format("yaml: line {}, column {}: {}", m->line + 1, column, message));
  }
  return Error::New(fmt::format("yaml: {}", message));
}

class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  Result<json::value> Convert(fy_node* n, int depth) {
    if (!n) return json::value(nullptr);  // an empty value, as in "key:"
    if (depth > kMaxDepth) return Fail(NodeError(n, "document nested too deeply"));
    auto target = Resolve(n);
    if (!target) return Fail(target.error());
    n = *target;
    if (budget_ == 0) return Fail(NodeError(n, "document contains excessive aliasing"));
    --budget_;
    switch (fy_node_get_type(n)) {
      case FYNT_SCALAR:
        return Scalar(n);
      case FYNT_SEQUENCE: {
        Open open(this, n);
        json::array arr;
        arr.reserve(static_cast<size_t>(std::max(0, fy_node_sequence_item_count(n))));
        void* it = nullptr;
        while (fy_node* child = fy_node_sequence_iterate(n, &it)) {
          auto v = Convert(child, depth + 1);
          if (!v) return v;
          arr.push_back(std::move(*v));
        }
        return json::value(std::move(arr));
      }
      case FYNT_MAPPING: {
        Open open(this, n);
        json::object obj;
        obj.reserve(static_cast<size_t>(std::max(0, fy_node_mapping_item_count(n))));
        if (auto st = MappingInto(n, obj, depth); !st) return Fail(st.error());
        return json::value(std::move(obj));
      }
    }
    return Fail(NodeError(n, "unknown node type"));
  }

 private:
  // Marks a container as being converted, so an alias back into it is seen.
  struct Open {
    Open(Converter* c, fy_node* n) : c_(c) { c_->open_.push_back(n); }
    ~Open() { c_->open_.pop_back(); }
    Converter* c_;
  };

  // The node an alias stands for (n itself when it is no alias).
  Result<fy_node*> Resolve(fy_node* n) {
    if (!fy_node_is_alias(n)) return n;
    fy_node* target = fy_node_resolve_alias(n);
    if (!target) return Fail(NodeError(n, fmt::format("unknown anchor '{}' referenced", ScalarText(n))));
    if (std::find(open_.begin(), open_.end(), target) != open_.end()) {
      return Fail(NodeError(n, fmt::format("anchor '{}' value contains itself", ScalarText(n))));
    }
    return target;
  }

  static bool IsMergeKey(fy_node* key) {
    if (fy_node_get_type(key) != FYNT_SCALAR || fy_node_get_style(key) != FYNS_PLAIN) return false;
    std::string_view tag = TagText(key);
    return ScalarText(key) == "<<" &&
           (tag.empty() || tag == std::string(kCoreTag) + "merge");
  }

  Status MappingInto(fy_node* n, json::object& obj, int depth) {
    void* it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
      fy_node* key = fy_node_pair_key(pair);
      fy_node* value = fy_node_pair_value(pair);
      std::string_view key_text;
      if (key) {
        auto k = Resolve(key);
        if (!k) return Fail(k.error());
        if (fy_node_get_type(*k) != FYNT_SCALAR) {
          return Fail(NodeError(key, "mapping key is not a scalar"));
        }
        if (IsMergeKey(*k)) {
          if (auto st = Merge(value, obj, depth); !st) return st;
          continue;
        }
        key_text = ScalarText(*k);
      }
      auto v = Convert(value, depth + 1);
      if (!v) return Fail(v.error());
      obj.insert_or_assign(key_text, std::move(*v));
    }
    return {};
  }

  // Adds the keys of the merged mapping(s) that obj does not hold yet.
  Status Merge(fy_node* value, json::object& obj, int depth) {
    constexpr std::string_view kBadMerge = "map merge requires a mapping or a list of mappings";
    if (!value) return Fail(Error::New(fmt::format("yaml: {}", kBadMerge)));
    auto v = Resolve(value);
    if (!v) return Fail(v.error());
    std::vector<fy_node*> sources;
    if (fy_node_get_type(*v) == FYNT_MAPPING) {
      sources.push_back(*v);
    } else if (fy_node_get_type(*v) == FYNT_SEQUENCE) {
      void* it = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(*v, &it)) {
        auto m = Resolve(item);
        if (!m) return Fail(m.error());
        if (fy_node_get_type(*m) != FYNT_MAPPING) return Fail(NodeError(item, kBadMerge));
        sources.push_back(*m);
      }
    } else {
      return Fail(NodeError(value, kBadMerge));
    }
    for (fy_node* source : sources) {
      auto converted = Convert(source, depth + 1);
      if (!converted) return Fail(converted.error());
      for (auto& kv : converted->get_object()) {
        if (!obj.contains(kv.key())) obj.emplace(kv.key(), std::move(kv.value()));
      }
    }
    return {};
  }

  Result<json::value> Scalar(fy_node* n) {
    std::string_view text = ScalarText(n);
    std::string_view tag = TagText(n);
    bool plain = fy_node_get_style(n) == FYNS_PLAIN;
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
        return Fail(NodeError(n, fmt::format("cannot read '{}' as !!bool", text)));
      }
      if (kind == "int") {
        if (auto v = detail::ParseInt(text)) return *v;
        return Fail(NodeError(n, fmt::format("cannot read '{}' as !!int", text)));
      }
      if (kind == "float") {
        if (auto f = detail::ParseFloat(text)) return json::value(*f);
        if (auto i = detail::ParseInt(text)) {
          return json::value(i->is_int64() ? static_cast<double>(i->get_int64())
                                           : static_cast<double>(i->get_uint64()));
        }
        return Fail(NodeError(n, fmt::format("cannot read '{}' as !!float", text)));
      }
    }
    if (!plain) return json::value(json::string(text));
    return detail::ResolvePlain(text);
  }

  size_t budget_;
  std::vector<fy_node*> open_;
};

}  // namespace

Result<json::value> Parse(std::string_view text) {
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
  std::unique_ptr<fy_document, DocumentDeleter> doc(
      fy_document_build_from_string(&cfg, text.data(), text.size()));
  if (!doc) {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
      return Fail(fmt::format("yaml: line {}, column {}: {}", e->line, e->column,
                              e->msg ? e->msg : "syntax error"));
    }
    // No document at all: the text held only white space, comments or markers.
    return json::value(nullptr);
  }
  Converter conv(std::max(kMinValueBudget, kValuesPerInputByte * text.size()));
  return conv.Convert(fy_document_root(doc.get()), 0);
}

}  // namespace tarvok::lib::yaml
