// SPDX-License-Identifier: Apache-2.0
// fcpdiag's argument numbers and decoders, on hand-written bytes.
#include "decode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fcptools {
namespace {

struct NumberCase {
  const char *text;
  int64_t min;
  int64_t max;
  bool ok;
  int64_t value;
  const char *why;  // a part of the message when !ok
};

TEST(ParseNumber, DecimalHexSignAndRange) {
  // Both bounds are inclusive, and a sign may precede hex: -0x80000000 is INT32_MIN. The two
  // longest numbers are 2 to the 64th plus 1; in 64-bit arithmetic they would wrap to 1, which is
  // inside the range, so overflow has to be noticed while the digits are read.
  const NumberCase cases[] = {
      {"0", 0, 255, true, 0, ""},
      {"255", 0, 255, true, 255, ""},
      {"0xff", 0, 255, true, 255, ""},
      {"0XFf", 0, 255, true, 255, ""},
      {"256", 0, 255, false, 0, "out of range (0 to 255)"},
      {"0x100", 0, 255, false, 0, "out of range"},
      {"-1", 0, 255, false, 0, "out of range"},
      {"-1", INT32_MIN, INT32_MAX, true, -1, ""},
      {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN, ""},
      {"-0x80000000", INT32_MIN, INT32_MAX, true, INT32_MIN, ""},
      {"2147483648", INT32_MIN, INT32_MAX, false, 0, "out of range"},
      {"0xffffffff", 0, UINT32_MAX, true, UINT32_MAX, ""},
      {"4294967296", 0, UINT32_MAX, false, 0, "out of range"},
      // Far past 64 bits: must not wrap into range.
      {"18446744073709551617", 0, UINT32_MAX, false, 0, "out of range"},
      {"0x10000000000000001", 0, UINT32_MAX, false, 0, "out of range"},
      {"", 0, 255, false, 0, "not a number"},
      {"-", 0, 255, false, 0, "not a number"},
      {"0x", 0, 255, false, 0, "not a number"},
      {"1x", 0, 255, false, 0, "not a number"},
      {"0x1g", 0, 255, false, 0, "not a number"},
      {" 1", 0, 255, false, 0, "not a number"},
      {"1 ", 0, 255, false, 0, "not a number"},
      {"1.5", 0, 255, false, 0, "not a number"},
      {"--1", INT32_MIN, INT32_MAX, false, 0, "not a number"},
  };
  for (const NumberCase &c : cases) {
    std::string why;
    std::optional<int64_t> v = parseNumber(c.text, c.min, c.max, &why);
    // The check that reports a number wrongly refused: its why is empty, and an empty string is
    // found in any message below.
    EXPECT_EQ(v.has_value(), c.ok) << "'" << c.text << "'";
    if (c.ok && v) {
      EXPECT_EQ(*v, c.value) << "'" << c.text << "'";
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << "'" << c.text << "': " << why;
    }
  }
}

TEST(EscapeBytes, KeepsPrintableAndEscapesTheRest) {
  const uint8_t bytes[] = {'A', ' ', '~', '\\', '"', 0x00, 0x1f, 0x7f, 0x80, 0xff};
  // Bytes 0x20 to 0x7e stay as they are, except that a backslash and a double quote each gain a
  // backslash. The others become \x and two hex digits, so the result is plain ASCII.
  EXPECT_EQ(escapeBytes(bytes, sizeof bytes), "A ~\\\\\\\"\\x00\\x1f\\x7f\\x80\\xff");
  EXPECT_EQ(escapeBytes(bytes, 0), "");
}

TEST(HexDump, RowsOffsetsAndAsciiColumn) {
  // Eighteen bytes, 0x40 to 0x51, make one full row of sixteen and a row of two. The short row is
  // padded so that its text column lines up.
  uint8_t bytes[18];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    bytes[i] = static_cast<uint8_t>(0x40 + i);
  }
  // A newline in the data has to show as a dot, or it would break the row.
  bytes[1] = 0x0a;
  EXPECT_EQ(hexDump(bytes, sizeof bytes),
            "0000  40 0a 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@.BCDEFGHIJKLMNO|\n"
            "0010  50 51                                             |PQ|\n");
  EXPECT_EQ(hexDump(bytes, 0), "");
}

// Bytes a case does not list are zero, so each case is a full eight-byte LUN.
struct LunCase {
  uint8_t bytes[8];
  const char *method;
  const char *description;
};

TEST(DecodeLun, EveryAddressMethod) {
  // The top two bits of a level choose its method. 0x7fff is 01 and then fourteen bits, lun 16383.
  // 0x8543 is 10, target 5, and then 0x43 split into bus 2 (top three bits) and lun 3 (low five).
  // In 0xd2 the bits after 11 are length 1 and method 2, and the three bytes 0x123456 that follow
  // are lun 1193046.
  const LunCase cases[] = {
      {{0x00, 0x00}, "peripheral", "lun 0"},
      {{0x00, 0x05}, "peripheral", "lun 5"},
      // A bus names the level below it, even when that level is zero.
      {{0x03, 0x07}, "peripheral", "bus 3 target 7; level 2: peripheral lun 0"},
      {{0x40, 0x01}, "flat", "lun 1"},
      {{0x7f, 0xff}, "flat", "lun 16383"},
      {{0x85, 0x43}, "logical unit", "target 5 bus 2 lun 3"},
      {{0xc1, 0x01}, "extended", "well-known lun 0x01 (REPORT LUNS)"},
      {{0xc1, 0x7f}, "extended", "well-known lun 0x7f"},
      {{0xd2, 0x12, 0x34, 0x56}, "extended", "extended flat space lun 1193046"},
      {{0xe2, 0x01, 0x00, 0x00, 0x00, 0x01}, "extended", "long extended flat space lun 4294967297"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "extended", "logical unit not specified"},
      {{0xc5, 0x00}, "extended", "address method 0x5, length 0"},
      // A level that addresses a logical unit is the last; bytes after it
      // that are not zero are said to be there.
      {{0x41, 0x04, 0x41, 0x05}, "flat", "lun 260; the bytes after the last level are not zero"},
      {{0x00, 0x01, 0x40, 0x05},
       "peripheral",
       "lun 1; the bytes after the last level are not zero"},
      {{0x03, 0x01, 0x40, 0x05}, "peripheral", "bus 3 target 1; level 2: flat lun 5"},
      {{0x01, 0x02, 0x03, 0x04, 0x04, 0x05, 0x00, 0x00},
       "peripheral",
       "bus 1 target 2; level 2: peripheral bus 3 target 4; level 3: peripheral bus 4 target 5; "
       "level 4: peripheral lun 0"},
      // An extended level below a bus that would run past the eight bytes.
      {{0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xf2, 0x01},
       "peripheral",
       "bus 1 target 0; level 2: peripheral bus 1 target 0; level 3: peripheral bus 1 target 0; "
       "level 4: extended length 3 does not fit"},
  };
  for (const LunCase &c : cases) {
    LunInfo info = decodeLun(c.bytes);
    uint64_t value = 0;
    for (uint8_t b : c.bytes) {
      // The first byte is the most significant: 00 05 and six zero bytes give 0x0005000000000000.
      value = (value << 8) | b;
    }
    EXPECT_EQ(info.value, value);
    EXPECT_EQ(info.method, c.method) << c.description;
    EXPECT_EQ(info.description, c.description);
  }
}

TEST(DecodeLunList, BoundedByBothTheHeaderAndTheData) {
  // An eight-byte header whose first four bytes hold the list length, big-endian, and then three
  // entries of eight bytes: 24 in all.
  uint8_t data[8 + 3 * 8] = {0, 0, 0, 24};
  data[8 + 1] = 1;
  data[16 + 1] = 2;
  // 0x40 0x03 is flat addressing, so the last entry is lun 3 by another method than the first two.
  data[24] = 0x40;
  data[25] = 3;

  LunList whole = decodeLunList(data, sizeof data);
  ASSERT_TRUE(whole.has_header);
  EXPECT_EQ(whole.list_length, 24u);
  EXPECT_EQ(whole.present, 3u);
  EXPECT_FALSE(whole.truncated);
  ASSERT_EQ(whole.luns.size(), 3u);
  EXPECT_EQ(whole.luns[2].description, "lun 3");

  // The header promises three, the data holds two and a half.
  LunList cut = decodeLunList(data, sizeof data - 4);
  // 28 bytes leave 20 after the header: two whole entries and four bytes over. The list counts as
  // truncated because the header promised 24.
  EXPECT_EQ(cut.present, 2u);
  EXPECT_TRUE(cut.truncated);

  // A list length shorter than the data, and not a multiple of 8.
  data[3] = 12;
  LunList shorter = decodeLunList(data, sizeof data);
  // 12 bytes hold one whole entry, and the four left over are ignored. The data covers all the
  // header asks for, so nothing is truncated.
  EXPECT_EQ(shorter.present, 1u);
  EXPECT_FALSE(shorter.truncated);

  // A list length far beyond the data.
  data[0] = 0xff;
  LunList huge = decodeLunList(data, sizeof data);
  // Byte 3 is still 12 from the step above, hence the 0x0c at the end. The entry count is limited
  // by the data and not by this length.
  EXPECT_EQ(huge.list_length, 0xff00000cu);
  EXPECT_EQ(huge.present, 3u);
  EXPECT_TRUE(huge.truncated);

  // Seven bytes cannot hold the header; eight hold it and no entry.
  EXPECT_FALSE(decodeLunList(data, 7).has_header);
  EXPECT_EQ(decodeLunList(data, 8).present, 0u);
}

TEST(DecodeInquiry, StandardFieldsAndShortData) {
  uint8_t data[36];
  // Blanks everywhere first, so the text fields below that are not filled completely end in
  // spaces.
  std::memset(data, ' ', sizeof data);
  // 0x21 is 001 00001 in binary: qualifier 1 in the top three bits and type 1 in the low five.
  data[0] = 0x21;  // qualifier 1, sequential access
  data[1] = 0x80;  // removable
  data[2] = 0x06;
  data[3] = 0x12;  // HiSup, format 2
  data[4] = 31;
  // Seven of the vendor field's eight bytes; the eighth stays a space. The tab checks that text
  // fields are escaped as escapeBytes does, and the 0xfe in the revision checks the same for a
  // high byte.
  std::memcpy(data + 8, "TAPECO\t", 7);
  std::memcpy(data + 16, "TDX-9", 5);
  std::memcpy(data + 32, "A1\xfe", 3);

  InquiryFields f = decodeInquiry(data, sizeof data);
  ASSERT_TRUE(f.has_header);
  EXPECT_EQ(f.qualifier, 1u);
  EXPECT_STREQ(f.qualifier_name, "not connected");
  EXPECT_EQ(f.device_type, 1u);
  EXPECT_STREQ(f.device_type_name, "sequential access device");
  EXPECT_TRUE(f.removable);
  EXPECT_EQ(f.version, 6u);
  EXPECT_STREQ(f.version_name, "SPC-4");
  EXPECT_EQ(f.response_format, 2u);
  EXPECT_EQ(f.additional_length, 31u);
  EXPECT_EQ(f.vendor, std::optional<std::string>("TAPECO\\x09 "));
  EXPECT_EQ(f.product, std::optional<std::string>("TDX-9           "));
  EXPECT_EQ(f.revision, std::optional<std::string>("A1\\xfe "));

  // Fields appear only when the bytes cover them whole.
  InquiryFields partial = decodeInquiry(data, 31);
  // 31 bytes end at offset 30. The vendor, at 8 to 15, is whole, while the product, at 16 to 31,
  // lacks its last byte.
  EXPECT_TRUE(partial.vendor.has_value());
  EXPECT_FALSE(partial.product.has_value());
  EXPECT_FALSE(partial.revision.has_value());
  // The additional length is at offset 4, so four bytes are one short of a header.
  EXPECT_FALSE(decodeInquiry(data, 4).has_header);
  EXPECT_FALSE(decodeInquiry(data, 4).vendor.has_value());
}

// Codes without a name of their own give "reserved", never a null pointer, so callers can print
// the result as it is.
TEST(DecodeInquiry, NamesOfTypesQualifiersAndVersions) {
  EXPECT_STREQ(deviceTypeName(0x00), "direct access block device");
  EXPECT_STREQ(deviceTypeName(0x08), "medium changer device");
  EXPECT_STREQ(deviceTypeName(0x14), "host managed zoned block device");
  EXPECT_STREQ(deviceTypeName(0x15), "reserved");
  EXPECT_STREQ(deviceTypeName(0x1e), "well known logical unit");
  EXPECT_STREQ(deviceTypeName(0x1f), "unknown or no device type");
  EXPECT_STREQ(peripheralQualifierName(2), "reserved");
  EXPECT_STREQ(peripheralQualifierName(3), "not supported");
  EXPECT_STREQ(peripheralQualifierName(7), "vendor specific");
  EXPECT_STREQ(versionName(0), "no standard claimed");
  EXPECT_STREQ(versionName(7), "SPC-5");
  EXPECT_STREQ(versionName(8), "reserved");
}

// sg3-utils as the oracle: the same bytes through sg_inq --inhex and
// sg_luns --test must decode to the same fields.
namespace oracle {

// The command goes through the shell, which is why callers can add 2>&1 to get error text as well.
// The exit status is dropped and a failed popen gives an empty string, so callers have to judge
// the output.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// "Name=value" tokens as sg_inq prints them, brackets dropped; a name seen
// twice keeps its first value.
std::map<std::string, std::string> tokens(const std::string &text) {
  std::map<std::string, std::string> out;
  // The hex form has to come first: the pattern takes the first alternative that matches, and with
  // decimal first "0x06" would be read as 0.
  std::regex token(R"(([A-Za-z0-9_]+)=(0x[0-9a-f]+|[0-9]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
       it != std::sregex_iterator(); ++it) {
    out.emplace((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

std::string hexOf(const std::vector<uint8_t> &bytes) {
  std::string out;
  // Two digits, a space and the terminator.
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x ", v);
    out += b;
  }
  return out;
}

}  // namespace oracle

TEST(DecodeAgainstSg3Utils, InquiryFieldsAsSgInqReadsThem) {
#ifndef FCP_SG_INQ
  GTEST_SKIP() << "sg_inq (sg3-utils) not found when configuring";
#else
  // Each record gives only the first eight bytes, where the numbers and flags are; the text fields
  // are filled with blanks below.
  std::vector<std::vector<uint8_t> > records = {
      // a disk claiming SPC-3, CmdQue
      {0x00, 0x00, 0x05, 0x02, 0x33, 0x00, 0x00, 0x02},
      // every flag bit set, a removable changer behind qualifier 1
      {0x28, 0xff, 0x06, 0xff, 0x1f, 0xff, 0xff, 0xff},
      // alternating bits
      {0x01, 0xa0, 0x04, 0x52, 0x1f, 0x9a, 0x55, 0xaa},
      {0x1f, 0x50, 0x07, 0xa2, 0x1f, 0x65, 0xaa, 0x55},
  };
  char path[] = "/tmp/fcpdiag-inq-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is needed only for a unique name; the file is reopened by that name and rewritten for
  // each record.
  close(fd);
  // Copied, because the record is lengthened to 36 bytes below.
  for (std::vector<uint8_t> r : records) {
    r.resize(36, ' ');
    std::ofstream(path) << oracle::hexOf(r) << "\n";
    std::string sg = oracle::run(std::string(FCP_SG_INQ) + " --inhex=" + path + " 2>&1");
    std::map<std::string, std::string> want = oracle::tokens(sg);
    // Stops here, with the tool's output as the message, if sg_inq did not run or prints in
    // another form; comparing fields would then say nothing about the decoder.
    ASSERT_GT(want.size(), 20u) << sg;
    InquiryFields f = decodeInquiry(r.data(), r.size());
    SCOPED_TRACE(oracle::hexOf(r) + "\n" + sg);
    // Indexing the map gives an empty string for a missing name, so a field sg_inq did not print
    // fails the comparison instead of passing unnoticed.
    EXPECT_EQ(want["PQual"], std::to_string(f.qualifier));
    EXPECT_EQ(want["PDT"], std::to_string(f.device_type));
    EXPECT_EQ(want["Resp_data_format"], std::to_string(f.response_format));
    char version[8];
    std::snprintf(version, sizeof version, "0x%02x", f.version);
    EXPECT_EQ(want["version"], version);
    // sg_inq prints the length of the whole response: the additional length plus the five bytes up
    // to and including that field. 0x1f, or 31, gives 36.
    EXPECT_EQ(want["length"], std::to_string(f.additional_length + 5));
    // Every flag sg_inq prints, under its name; VS only where sg_inq shows it.
    size_t compared = 0;
    std::map<std::string, bool> seen;
    for (const InquiryFields::Flag &flag : f.flags) {
      // tokens keeps the first value of a repeated name, so only the first flag of that name can
      // be compared. count is used because indexing would add the missing name to the map.
      if (seen[flag.name] || want.count(flag.name) == 0) {
        continue;
      }
      seen[flag.name] = true;
      EXPECT_EQ(want[flag.name], std::to_string(flag.value)) << flag.name;
      ++compared;
    }
    // Without a lower bound, flag names that no longer match would all be skipped and the test
    // would pass on nothing.
    EXPECT_GE(compared, 24u);
  }
  unlink(path);
#endif
}

TEST(DecodeAgainstSg3Utils, LunLevelsAsSgLunsReadsThem) {
#ifndef FCP_SG_LUNS
  GTEST_SKIP() << "sg_luns (sg3-utils) not found when configuring";
#else
  const char *const luns[] = {
      "4104410500000000",  // flat space: the last level, the rest is not zero
      "0001020300000000",  // peripheral, bus 0: a logical unit, the last level
      "0101020300000000",  // bus, bus, then a logical unit
      "0301400500000000",  // bus, then flat space
      "8022000000000000",  // logical unit addressing
      "c101000000000000",  // well-known REPORT LUNS
      "d200000100000000",  // extended flat space
      "e200000001020000",  // long extended flat space
      "ff00000000000000",  // not specified
      "0000000000000001",  // peripheral lun 0, a stray byte at the end
      "0102030404050000",  // four levels of buses
  };
  // Matches the phrase sg_luns prints for each level, so the matches in order are the levels of
  // the LUN. Case matters: "Flat space" does not match inside "Extended flat space".
  std::regex level(
      R"((Peripheral device|Flat space|Logical unit|Extended flat space|Long extended flat space) addressing|well known logical unit|_not_ specified)");
  std::regex number(R"(lun=(\d+))");
  for (const char *hex : luns) {
    std::string sg = oracle::run(std::string(FCP_SG_LUNS) + " --test=" + hex + " 2>&1");
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
      // Two hex digits make each byte, so "4104..." starts with 0x41 and 0x04.
      bytes[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    LunInfo info = decodeLun(bytes);
    SCOPED_TRACE(std::string(hex) + ": " + info.method + " " + info.description + "\n" + sg);
    std::vector<std::string> want_methods;
    for (auto it = std::sregex_iterator(sg.begin(), sg.end(), level); it != std::sregex_iterator();
         ++it) {
      std::string m = (*it)[0].str();
      // rfind at position 0 tests for a prefix. Both extended flat forms, the well-known unit and
      // the unspecified one fall through to "extended", the method decodeLun gives for them all.
      want_methods.push_back(m.rfind("Peripheral", 0) == 0     ? "peripheral"
                             : m.rfind("Flat", 0) == 0         ? "flat"
                             : m.rfind("Logical unit", 0) == 0 ? "logical unit"
                                                               : "extended");
    }
    // decodeLun returns the first level's method in its own field and names later levels only
    // within the description. For "0301400500000000" the list becomes peripheral, flat, the second
    // taken from "; level 2: flat lun 5".
    std::vector<std::string> got_methods = {info.method};
    std::regex later(R"(; level \d: (peripheral|flat|logical unit|extended))");
    for (auto it = std::sregex_iterator(info.description.begin(), info.description.end(), later);
         it != std::sregex_iterator(); ++it) {
      got_methods.push_back((*it)[1].str());
    }
    // Comparing whole lists checks the number and order of the levels as well as their methods.
    EXPECT_EQ(got_methods, want_methods);
    std::smatch want_lun;
    // Output without a decimal "lun=" is not compared by number; the method check above still
    // applies to it.
    if (std::regex_search(sg, want_lun, number)) {
      EXPECT_NE(info.description.find("lun " + want_lun[1].str()), std::string::npos);
    }
  }
#endif
}

}  // namespace
}  // namespace fcptools
