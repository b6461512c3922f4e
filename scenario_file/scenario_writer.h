// SPDX-License-Identifier: Apache-2.0
// Writing a scenario file: a JSON writer that puts each value out as it is
// given (no document is held in memory, so a list as long as a log streams
// through it) and takes its keys from the schema, refusing a key that is not
// the current object's or a value beyond the key's limits; and the writing
// of the model's records in the form the reader takes them back. The text is
// laid out as nlohmann's dump with an indent of two.
#ifndef SCENARIO_FILE_SCENARIO_WRITER_H
#define SCENARIO_FILE_SCENARIO_WRITER_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario_model.h"
#include "scenario_schema.h"

namespace scenario_file {

// A key or value the schema does not admit where it was written: a fault
// of the writing code, not of the data.
struct WriteError : std::logic_error {
  using std::logic_error::logic_error;
};

// The text goes out through a buffer of the writer's own, to the file in
// pieces of some kilobytes: what was written is in the file after
// endDocument() or flush().
class Writer {
 public:
  explicit Writer(std::FILE *out) : out_(out) {}
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // The document is one object of the top level's description; its end
  // writes the closing newline.
  void beginDocument();
  void endDocument();

  // A member of the current object that is an object or a list.
  void beginObject(const Key &k, const ObjectDesc &desc);
  void beginList(const Key &k);
  // An element of the current list that is an object.
  void beginObject(const ObjectDesc &desc);
  void endObject();
  void endList();

  // A member of the current object.
  void put(const Key &k, uint64_t v);
  void put(const Key &k, int64_t v);
  void put(const Key &k, uint32_t v) { put(k, static_cast<uint64_t>(v)); }
  void put(const Key &k, int32_t v) { put(k, static_cast<int64_t>(v)); }
  void put(const Key &k, bool v);
  void put(const Key &k, const std::string &v);
  void put(const Key &k, const char *v) { put(k, std::string(v)); }
  // A number as "0x" and 8 hexadecimal digits.
  void putWord(const Key &k, uint32_t v);
  // Bytes as hexadecimal digit pairs.
  void putBytes(const Key &k, const uint8_t *p, size_t n);

  // An element of the current list (of the list member k).
  void element(const Key &k, uint64_t v);
  void element(const Key &k, int64_t v);
  void element(const Key &k, const std::string &v);

  // Hands what is buffered to the file.
  void flush();

  // 0, or the errno of the first write to the file that failed (EIO where
  // the library left none); what is still buffered is not counted.
  int error() const { return error_ != 0 || !std::ferror(out_) ? error_ : EIO; }

 private:
  struct Level {
    const ObjectDesc *desc;  // null: a list
    const Key *list_key;     // the list's key
    size_t count = 0;
  };
  void open(char bracket, const Level &level);
  void close(char bracket);
  void member(const Key &k);  // the separator, indent and key of a member
  void next();                // the separator and indent of a value
  void checkNumber(const Key &k, bool negative, uint64_t magnitude) const;
  void checkText(const Key &k, const std::string &v) const;
  [[noreturn]] void refuse(const Key &k, const std::string &why) const;
  void string(const char *s, size_t n);
  void string(const std::string &s) { string(s.data(), s.size()); }
  void number(bool negative, uint64_t magnitude);
  void indent();

  std::FILE *out_;
  std::string buf_;
  std::vector<Level> levels_;
  int error_ = 0;
};

// Bytes as the file writes them.
std::string hexString(const uint8_t *p, size_t n);

// The records of the model, as members or elements of what is open.
void writeProbe(Writer &w, const ProbeRecord &p);  // the port's probe member
// A device; its link error counters only when with_counters.
void writeDevice(Writer &w, const Device &d, bool with_counters);
// A port: its probe only when with_probe; with_counters by device.
void writePort(Writer &w, const Port &p, bool with_probe, const std::vector<bool> &with_counters);
// A log entry: a date and a time where the words allow them, the words
// themselves where they do not.
void writeLogEntry(Writer &w, const LogEntry &e);
void writeFault(Writer &w, const Fault &f);

}  // namespace scenario_file

#endif  // SCENARIO_FILE_SCENARIO_WRITER_H
