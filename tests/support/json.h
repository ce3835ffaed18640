// The simulator's report and other JSON in tests, read with nlohmann-json
// and held as plain values that a test looks into: objects, arrays,
// strings, numbers, true, false and null.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::testing {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  const Json& operator[](const std::string& key) const {
    static const Json null;
    auto it = object.find(key);
    return it == object.end() ? null : it->second;
  }
  const Json& operator[](size_t i) const { return array.at(i); }
  bool has(const std::string& key) const { return object.count(key) != 0; }
  long long integer() const { return static_cast<long long>(number); }

  // None when the text is not one JSON value.
  static std::optional<Json> parse(std::string_view text) {
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return from(value);
  }

 private:
  static Json from(const nlohmann::json& value) {
    Json v;
    if (value.is_boolean()) {
      v.kind = Kind::Bool;
      v.boolean = value.get<bool>();
    } else if (value.is_number()) {
      v.kind = Kind::Number;
      v.number = value.get<double>();
    } else if (value.is_string()) {
      v.kind = Kind::String;
      v.string = value.get<std::string>();
    } else if (value.is_array()) {
      v.kind = Kind::Array;
      for (const auto& element : value) v.array.push_back(from(element));
    } else if (value.is_object()) {
      v.kind = Kind::Object;
      for (const auto& [key, member] : value.items()) v.object.emplace(key, from(member));
    }
    return v;
  }
};

}  // namespace tavo::testing
