// A small JSON reader for the simulator's report in tests: objects, arrays,
// strings (without escapes beyond \" \\ \/ \n \t \uXXXX in ASCII), numbers,
// true, false and null.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

  static std::optional<Json> parse(std::string_view text) {
    size_t i = 0;
    Json value;
    if (!parseValue(text, i, value)) return std::nullopt;
    skip(text, i);
    if (i != text.size()) return std::nullopt;
    return value;
  }

 private:
  static void skip(std::string_view t, size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  }
  static bool parseString(std::string_view t, size_t& i, std::string& out) {
    if (t[i] != '"') return false;
    ++i;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\' && i + 1 < t.size()) {
        const char e = t[++i];
        if (e == 'n') {
          out += '\n';
        } else if (e == 't') {
          out += '\t';
        } else if (e == 'u' && i + 4 < t.size()) {
          out +=
              static_cast<char>(std::strtol(std::string(t.substr(i + 1, 4)).c_str(), nullptr, 16));
          i += 4;
        } else {
          out += e;
        }
        ++i;
      } else {
        out += t[i++];
      }
    }
    if (i >= t.size()) return false;
    ++i;
    return true;
  }
  static bool parseValue(std::string_view t, size_t& i, Json& v) {
    skip(t, i);
    if (i >= t.size()) return false;
    const char c = t[i];
    if (c == '{') {
      v.kind = Kind::Object;
      ++i;
      skip(t, i);
      if (i < t.size() && t[i] == '}') return ++i, true;
      for (;;) {
        skip(t, i);
        std::string key;
        if (i >= t.size() || !parseString(t, i, key)) return false;
        skip(t, i);
        if (i >= t.size() || t[i] != ':') return false;
        ++i;
        Json member;
        if (!parseValue(t, i, member)) return false;
        v.object.emplace(std::move(key), std::move(member));
        skip(t, i);
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == '}') return ++i, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = Kind::Array;
      ++i;
      skip(t, i);
      if (i < t.size() && t[i] == ']') return ++i, true;
      for (;;) {
        Json element;
        if (!parseValue(t, i, element)) return false;
        v.array.push_back(std::move(element));
        skip(t, i);
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == ']') return ++i, true;
        return false;
      }
    }
    if (c == '"') {
      v.kind = Kind::String;
      return parseString(t, i, v.string);
    }
    if (t.substr(i, 4) == "true") return v.kind = Kind::Bool, v.boolean = true, i += 4, true;
    if (t.substr(i, 5) == "false") return v.kind = Kind::Bool, i += 5, true;
    if (t.substr(i, 4) == "null") return i += 4, true;
    char* end = nullptr;
    const std::string rest(t.substr(i, 40));
    v.number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return false;
    v.kind = Kind::Number;
    i += static_cast<size_t>(end - rest.c_str());
    return true;
  }
};

}  // namespace tavo::testing
