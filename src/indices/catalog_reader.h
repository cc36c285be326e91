#pragma once
// How the built-in catalogs (indices, conclusions) read their objects into records: the decoder's
// rules for outside JSON, so that a broken catalog file fails with the decoder's own text.
//
//   CatalogFieldReader f(v, "CatalogIndex");
//   f.Text("indexType", e.IndexType).Number("min", z.Min).List("riskZones", e.RiskZones, ReadZone);
//   if (!f.status()) return f.status().error();
//   auto text = ReadCatalogText(&EmbeddedFS::Get(), "config/x.json", "./config/x.json", "x.json");
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_decode.h"

namespace vm {
class FileTree;
}

namespace vm::indices {

// The text of a built-in catalog: `path` from the compiled-in files, else the file `fallback`.
// Both missing: "<name> not found: " wrapping the last read error.
Result<std::string> ReadCatalogText(const FileTree* files, std::string_view path, const std::filesystem::path& fallback,
                                    std::string_view name);

// Reads the members of one catalog object into its record the way the decoder of outside JSON
// does: a member is found by its key (exactly, else ignoring letter case), a missing or null one
// leaves the field as it is, one of the wrong kind fails and the first failure is kept.
class CatalogFieldReader {
 public:
  CatalogFieldReader(const json::Value& obj, std::string_view record) : obj_(obj), record_(record) {
    status_ = json::ObjectBody(obj, record);
  }

  CatalogFieldReader& Text(std::string_view key, std::string& out) {
    if (const json::Value* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Fail(*v, key, "string");
      }
    }
    return *this;
  }
  CatalogFieldReader& Flag(std::string_view key, bool& out) {
    if (const json::Value* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Fail(*v, key, "bool");
      }
    }
    return *this;
  }
  CatalogFieldReader& Number(std::string_view key, double& out) {
    if (const json::Value* v = Find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        Fail(*v, key, "float64");
      }
    }
    return *this;
  }
  CatalogFieldReader& Texts(std::string_view key, std::vector<std::string>& out) {
    if (const json::Value* v = Find(key)) {
      if (!v->is_array()) return Fail(*v, key, "[]string");
      for (const json::Value& item : *v) {
        if (!item.is_string()) return Fail(item, key, "string");
        out.push_back(item.get<std::string>());
      }
    }
    return *this;
  }
  CatalogFieldReader& Int(std::string_view key, int64_t& out) {
    if (const json::Value* v = Find(key)) {
      if (auto n = json::Int64Of(*v)) {
        out = *n;
      } else {
        Fail(*v, key, "int");
      }
    }
    return *this;
  }
  // A list of records, each read by `read` (answering a Result of the record).
  template <typename T, typename F>
  CatalogFieldReader& List(std::string_view key, std::vector<T>& out, F&& read) {
    const json::Value* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return Fail(*v, key, "[]" + std::string(key));
    for (const json::Value& item : *v) {
      Result<T> r = read(item);
      if (!r) {
        if (status_) status_ = r.error();
        return *this;
      }
      out.push_back(std::move(*r));
    }
    return *this;
  }
  // Only when the status is still fine: whether the member is present (and not null).
  const json::Value* Find(std::string_view key) const {
    if (!status_) return nullptr;
    return json::FindFieldMember(obj_, key);
  }
  const Status& status() const { return status_; }

 private:
  CatalogFieldReader& Fail(const json::Value& v, std::string_view key, std::string_view type) {
    if (status_) status_ = json::MismatchError(v, record_, key, type);
    return *this;
  }

  const json::Value& obj_;
  std::string_view record_;
  Status status_;
};

}  // namespace vm::indices
