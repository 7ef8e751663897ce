#pragma once

// For tests of the built programs: one line of a program's JSON output, parsed.

#include <simdjson.h>

#include <string>
#include <string_view>

namespace endtoend {

// The parser owns the document, so each line keeps its own.
class Json {
  public:
    explicit Json(const std::string& line) {
        auto parsed = parser_.parse(line);
        ok_ = !parsed.error();
        if (ok_) root_ = parsed.value();
    }
    bool ok() const { return ok_; }
    simdjson::dom::element root() const { return root_; }
    simdjson::dom::element operator[](const char* key) const { return root_[key]; }

  private:
    simdjson::dom::parser parser_;
    simdjson::dom::element root_;
    bool ok_ = false;
};

// The string `e` holds; a marker no program prints when it holds none.
inline std::string str(simdjson::dom::element e) {
    std::string_view v;
    if (e.get(v)) return "<not a string>";
    return std::string(v);
}

}  // namespace endtoend
