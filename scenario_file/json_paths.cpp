// SPDX-License-Identifier: Apache-2.0
#include "json_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <utility>

namespace scenario_file {
namespace {

using nlohmann::json;

// A JSON unsigned number, or a string "0x" and 1 to 16 hex digits.
std::optional<uint64_t> nonNegative(const json &v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>();
  }
  if (!v.is_string()) {
    return std::nullopt;
  }
  const std::string &s = v.get_ref<const std::string &>();
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return std::nullopt;
  }
  for (size_t i = 2; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return std::nullopt;
    }
  }
  return std::stoull(s.substr(2), nullptr, 16);
}

// Builds the document from the parser's events, in time linear in the
// text, and knows the path of the value it is on: a value the parser
// refuses (a number too large for a double) or a key given twice is
// reported with its path, and bytes after the value are told apart from a
// syntax error inside it. The elements of the streamed array are built one
// at a time outside the document and handed over.
class DomBuilder {
 public:
  DomBuilder(json *root, const StreamedArray *streamed) : root_(root), streamed_(streamed) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t &) { return put(v); }
  bool string(json::string_t &v) { return put(std::move(v)); }
  bool binary(json::binary_t &v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object(), false); }
  bool start_array(std::size_t) { return open(json::array(), streamsHere()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t &k) {
    Frame &f = frames_.back();
    if (f.value->contains(k)) {
      f.key = std::move(k);
      refuse(path(), "duplicate key");
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    if (done_) {
      // The value was whole: the parser met more than blanks after it.
      refuse("", "bytes after the JSON value");
    } else if (dynamic_cast<const json::out_of_range *>(&e) != nullptr) {
      refuse(path(), untagged(e));
    } else {
      syntax_ = untagged(e);
    }
    return false;
  }

  bool done() const { return done_; }
  // Set when the text was refused: a path and why, or the parser's words.
  const std::optional<std::pair<std::string, std::string>> &refusal() const { return refusal_; }
  const std::string &syntaxError() const { return syntax_; }

  // The path of the value being parsed: in an array, the element after the
  // last one, unless that one is a container still open.
  std::string path() const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame &f = frames_[i];
      if (f.value->is_array()) {
        out += "/" + std::to_string(i + 1 < frames_.size() ? f.count - 1 : f.count);
      } else {
        out += "/" + pointerToken(f.key);
      }
    }
    return out;
  }

 private:
  struct Frame {
    json *value;
    std::string key;        // in an object, the key of the value being parsed
    size_t count = 0;       // in an array, the elements begun
    bool streamed = false;  // the streamed array: its elements are not kept
  };

  // Whether the array that begins now is the streamed one: each frame an
  // object, on the key the streamed array's path gives at that depth.
  bool streamsHere() const {
    if (streamed_ == nullptr || frames_.size() != streamed_->keys.size()) {
      return false;
    }
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!frames_[i].value->is_object() || frames_[i].key != streamed_->keys[i]) {
        return false;
      }
    }
    return true;
  }

  // Where the next value goes: the root, the end of an array, the element
  // being built for the streamed array, or the key just read.
  json *slot() {
    if (frames_.empty()) {
      return root_;
    }
    Frame &f = frames_.back();
    if (f.value->is_array()) {
      ++f.count;
      if (f.streamed) {
        return &element_;
      }
      f.value->push_back(nullptr);
      return &f.value->back();
    }
    return &(*f.value)[f.key];
  }

  // When the value just finished is an element of the streamed array, it
  // leaves for the caller.
  void handOver() {
    if (!frames_.empty() && frames_.back().streamed) {
      streamed_->take(std::move(element_), frames_.back().count - 1);
      element_ = nullptr;
    }
  }

  bool put(json v) {
    *slot() = std::move(v);
    handOver();
    done_ = frames_.empty();
    return true;
  }

  bool open(json v, bool streamed) {
    json *s = slot();
    *s = std::move(v);
    frames_.push_back({s, {}, 0, streamed});
    return true;
  }

  bool close() {
    frames_.pop_back();
    handOver();
    done_ = frames_.empty();
    return true;
  }

  void refuse(std::string where, std::string why) {
    refusal_.emplace(std::move(where), std::move(why));
  }

  json *root_;
  const StreamedArray *streamed_;
  json element_;
  std::vector<Frame> frames_;
  bool done_ = false;
  std::optional<std::pair<std::string, std::string>> refusal_;
  std::string syntax_;
};

// A file's text, a block at a time as the parser asks for it. A read that
// fails ends the text, as the end of the file does.
class FileText {
 public:
  explicit FileText(int fd) : fd_(fd), buf_(kBlock) {}

  // Whether a byte is there; reads the next block when this one is used up.
  bool more() { return pos_ < len_ || fill(); }
  const char &byte() const { return buf_[pos_]; }
  void next() { ++pos_; }
  // The parser takes a NUL for the end of the text: whether the last byte
  // it took was one, and where that byte is.
  bool endedOnNul() const { return pos_ > 0 && buf_[pos_ - 1] == '\0'; }
  uint64_t offsetOfLast() const { return base_ + pos_ - 1; }

 private:
  static constexpr size_t kBlock = 65536;

  bool fill() {
    if (ended_) {
      return false;
    }
    base_ += len_;
    pos_ = 0;
    len_ = 0;
    for (;;) {
      ssize_t n = read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      ended_ = true;
      return false;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t base_ = 0;  // offset of buf_[0] in the file
  bool ended_ = false;
};

// The parser's input iterator over a FileText; a default one is the end.
class FileTextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  FileTextIterator() = default;
  explicit FileTextIterator(FileText *text) : text_(text) {}
  reference operator*() const { return text_->byte(); }
  FileTextIterator &operator++() {
    text_->next();
    return *this;
  }
  bool operator==(const FileTextIterator &o) const { return atEnd() == o.atEnd(); }
  bool operator!=(const FileTextIterator &o) const { return !(*this == o); }

 private:
  bool atEnd() const { return text_ == nullptr || !text_->more(); }
  FileText *text_ = nullptr;
};

// Parses [first, last) into *doc and throws for what the parser refused.
// A NUL after the value is for the caller to find: the parser stops there.
template <class Iterator>
void parseRange(Iterator first, Iterator last, const std::string &file, json *doc,
                const StreamedArray *streamed) {
  JsonReader r(file);
  DomBuilder builder(doc, streamed);
  bool parsed = false;
  try {
    parsed = json::sax_parse(std::move(first), std::move(last), &builder);
  } catch (const std::exception &e) {
    r.fail(builder.path(), untagged(e));
  }
  if (builder.refusal()) {
    r.fail(builder.refusal()->first, builder.refusal()->second);
  }
  if (!parsed) {
    throw ScenarioError(file + ": not valid JSON: " + builder.syntaxError());
  }
}

void refuseNulAt(const std::string &file, uint64_t offset) {
  JsonReader(file).fail("", "a NUL byte after the JSON value, at offset " + std::to_string(offset));
}

}  // namespace

std::string pointerToken(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string untagged(const std::exception &e) {
  std::string why = e.what();
  size_t tag_end = why.find("] ");
  if (why.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
    why.erase(0, tag_end + 2);
  }
  return why;
}

void parseWithPaths(const std::string &text, const std::string &file, json *doc,
                    const StreamedArray *streamed) {
  parseRange(text.begin(), text.end(), file, doc, streamed);
  // A NUL inside the value was refused above, so one here comes after it.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    refuseNulAt(file, nul);
  }
}

void parseFileWithPaths(const std::string &path, json *doc, const StreamedArray *streamed) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ScenarioError(path + ": cannot be read");
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  FileText text(fd);
  parseRange(FileTextIterator(&text), FileTextIterator(), path, doc, streamed);
  if (text.endedOnNul()) {
    refuseNulAt(path, text.offsetOfLast());
  }
}

std::string JsonReader::message(const std::string &path, const std::string &what) const {
  return file_ + ": " + (path.empty() ? "/" : path) + ": " + what;
}

void JsonReader::fail(const std::string &path, const std::string &what) const {
  throw ScenarioError(message(path, what));
}

uint64_t JsonReader::unsignedInt(const json &v, const std::string &path, uint64_t max) const {
  where_ = path;
  std::optional<uint64_t> value = nonNegative(v);
  if (!value || *value > max) {
    fail(path, "expected an integer 0.." + std::to_string(max));
  }
  return *value;
}

int64_t JsonReader::signedInt(const json &v, const std::string &path, int64_t min,
                              int64_t max) const {
  where_ = path;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t value = v.get<int64_t>();
    if (value >= min && value <= max) {
      return value;
    }
  } else if (std::optional<uint64_t> value = nonNegative(v)) {
    if (*value <= static_cast<uint64_t>(max)) {
      return static_cast<int64_t>(*value);
    }
  }
  fail(path, "expected an integer " + std::to_string(min) + ".." + std::to_string(max));
}

bool JsonReader::boolean(const json &v, const std::string &path) const {
  where_ = path;
  if (!v.is_boolean()) {
    fail(path, "expected true or false");
  }
  return v.get<bool>();
}

std::string JsonReader::text(const json &v, const std::string &path, size_t max_len) const {
  where_ = path;
  std::string expect =
      "expected a text of at most " + std::to_string(max_len) + " printable ASCII characters";
  if (!v.is_string()) {
    fail(path, expect);
  }
  const std::string &s = v.get_ref<const std::string &>();
  if (s.size() > max_len) {
    fail(path, expect);
  }
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) {
      fail(path, expect);
    }
  }
  return s;
}

std::vector<uint8_t> JsonReader::hex(const json &v, const std::string &path) const {
  where_ = path;
  const char *expect = "expected a string of hexadecimal byte pairs";
  if (!v.is_string()) {
    fail(path, expect);
  }
  std::vector<uint8_t> out;
  const std::string &s = v.get_ref<const std::string &>();
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      fail(path, expect);
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const nlohmann::json &JsonReader::array(const json &v, const std::string &path) const {
  where_ = path;
  if (!v.is_array()) {
    fail(path, "expected an array");
  }
  return v;
}

}  // namespace scenario_file
