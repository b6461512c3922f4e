// SPDX-License-Identifier: Apache-2.0
// JSON read with paths: a document parsed so that what the parser refuses
// is reported with the JSON path of the value it was on, and a reader of
// values that reports a bad one as "FILE: /json/path: what is wrong". It
// knows nothing of scenarios: the schema's reader is built on it.
#ifndef SCENARIO_FILE_JSON_PATHS_H
#define SCENARIO_FILE_JSON_PATHS_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scenario_error.h"

namespace scenario_file {

// A key as a JSON pointer token: "~" and "/" escaped, so that a path names
// exactly one value.
std::string pointerToken(const std::string &key);

inline std::string at(const std::string &path, size_t index) {
  return path + "/" + std::to_string(index);
}
inline std::string at(const std::string &path, const char *key) {
  return path + "/" + pointerToken(key);
}

// nlohmann's text, without its "[json.exception...] " tag.
std::string untagged(const std::exception &e);

// An array that the document does not keep: each of its elements, once
// parsed, is handed to take() with its index and dropped, and the document
// holds an empty array in its place. A long list then costs the memory of
// one element, not of the whole list as a tree. It is the array under the
// keys given from the root object down ({"log", "entries"}); a value there
// that is not an array stays in the document as it is.
struct StreamedArray {
  std::vector<std::string> keys;
  std::function<void(nlohmann::json &&element, size_t index)> take;
};

// Parses text into *doc, in time linear in the text. Throws ScenarioError
// for text that is not one JSON value (a syntax error, a value the parser
// refuses, a key given twice, bytes after the value), naming file and, where
// there is one, the path.
void parseWithPaths(const std::string &text, const std::string &file, nlohmann::json *doc,
                    const StreamedArray *streamed = nullptr);

// The same for the file at path, read as it is parsed: the text is never
// held whole. A file that cannot be opened throws "FILE: cannot be read"; a
// read that fails ends the text there.
void parseFileWithPaths(const std::string &path, nlohmann::json *doc,
                        const StreamedArray *streamed = nullptr);

class JsonReader {
 public:
  using json = nlohmann::json;
  explicit JsonReader(std::string file) : file_(std::move(file)) {}

  // "FILE: /json/path: what is wrong", as fail() throws it.
  std::string message(const std::string &path, const std::string &what) const;
  [[noreturn]] void fail(const std::string &path, const std::string &what) const;

  // Objects may hold only the keys known(key) admits: a misspelt key is an
  // error, not a default.
  template <class Known>
  void keys(const json &v, const std::string &path, Known known) const {
    where_ = path;
    if (!v.is_object()) {
      fail(path, "expected an object");
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!known(it.key())) {
        fail(path + "/" + pointerToken(it.key()), "unknown key");
      }
    }
  }

  // An integer as a JSON number or as a "0x..." string.
  uint64_t unsignedInt(const json &v, const std::string &path, uint64_t max) const;
  int64_t signedInt(const json &v, const std::string &path, int64_t min, int64_t max) const;
  bool boolean(const json &v, const std::string &path) const;
  // Printable ASCII, as the daemon's fixed-width text fields hold.
  std::string text(const json &v, const std::string &path, size_t max_len) const;
  // Hex digits in pairs; blanks between bytes are allowed for readability.
  std::vector<uint8_t> hex(const json &v, const std::string &path) const;
  const json &array(const json &v, const std::string &path) const;

  // The value last looked at: where an unforeseen exception is reported.
  const std::string &where() const { return where_; }

 private:
  std::string file_;
  mutable std::string where_;
};

}  // namespace scenario_file

#endif  // SCENARIO_FILE_JSON_PATHS_H
