// fcpdiag's argument numbers and decoders, on hand-written bytes.
#include "decode.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fcpdiag {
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
  EXPECT_EQ(escapeBytes(bytes, sizeof bytes), "A ~\\\\\\\"\\x00\\x1f\\x7f\\x80\\xff");
  EXPECT_EQ(escapeBytes(bytes, 0), "");
}

TEST(HexDump, RowsOffsetsAndAsciiColumn) {
  uint8_t bytes[18];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    bytes[i] = static_cast<uint8_t>(0x40 + i);
  }
  bytes[1] = 0x0a;
  EXPECT_EQ(hexDump(bytes, sizeof bytes),
            "0000  40 0a 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@.BCDEFGHIJKLMNO|\n"
            "0010  50 51                                             |PQ|\n");
  EXPECT_EQ(hexDump(bytes, 0), "");
}

struct LunCase {
  uint8_t bytes[8];
  const char *method;
  const char *description;
};

TEST(DecodeLun, EveryAddressMethod) {
  const LunCase cases[] = {
      {{0x00, 0x00}, "peripheral", "lun 0"},
      {{0x00, 0x05}, "peripheral", "lun 5"},
      {{0x03, 0x07}, "peripheral", "bus 3 target 7"},
      {{0x40, 0x01}, "flat", "lun 1"},
      {{0x7f, 0xff}, "flat", "lun 16383"},
      {{0x85, 0x43}, "logical unit", "target 5 bus 2 lun 3"},
      {{0xc1, 0x01}, "extended", "well-known lun 0x01 (REPORT LUNS)"},
      {{0xc1, 0x7f}, "extended", "well-known lun 0x7f"},
      {{0xd2, 0x12, 0x34, 0x56}, "extended", "extended flat space lun 1193046"},
      {{0xe2, 0x01, 0x00, 0x00, 0x00, 0x01}, "extended", "long extended flat space lun 4294967297"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "extended", "logical unit not specified"},
      {{0xc5, 0x00}, "extended", "address method 0x5, length 0"},
      // Lower levels follow the first; zero levels after it are filler.
      {{0x00, 0x01, 0x40, 0x05}, "peripheral", "lun 1; level 2: flat lun 5"},
      {{0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
       "flat",
       "lun 1; level 2: peripheral lun 0; level 3: peripheral lun 0; level 4: peripheral lun 2"},
      // An extended level that would run past the eight bytes.
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf2, 0x01},
       "peripheral",
       "lun 0; level 2: peripheral lun 0; level 3: peripheral lun 0; level 4: extended length 3 "
       "does not fit"},
  };
  for (const LunCase &c : cases) {
    LunInfo info = decodeLun(c.bytes);
    uint64_t value = 0;
    for (uint8_t b : c.bytes) {
      value = (value << 8) | b;
    }
    EXPECT_EQ(info.value, value);
    EXPECT_EQ(info.method, c.method) << c.description;
    EXPECT_EQ(info.description, c.description);
  }
}

TEST(DecodeLunList, BoundedByBothTheHeaderAndTheData) {
  uint8_t data[8 + 3 * 8] = {0, 0, 0, 24};
  data[8 + 1] = 1;
  data[16 + 1] = 2;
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
  EXPECT_EQ(cut.present, 2u);
  EXPECT_TRUE(cut.truncated);

  // A list length shorter than the data, and not a multiple of 8.
  data[3] = 12;
  LunList shorter = decodeLunList(data, sizeof data);
  EXPECT_EQ(shorter.present, 1u);
  EXPECT_FALSE(shorter.truncated);

  // A list length far beyond the data.
  data[0] = 0xff;
  LunList huge = decodeLunList(data, sizeof data);
  EXPECT_EQ(huge.list_length, 0xff00000cu);
  EXPECT_EQ(huge.present, 3u);
  EXPECT_TRUE(huge.truncated);

  EXPECT_FALSE(decodeLunList(data, 7).has_header);
  EXPECT_EQ(decodeLunList(data, 8).present, 0u);
}

TEST(DecodeInquiry, StandardFieldsAndShortData) {
  uint8_t data[36];
  std::memset(data, ' ', sizeof data);
  data[0] = 0x21;  // qualifier 1, sequential access
  data[1] = 0x80;  // removable
  data[2] = 0x06;
  data[3] = 0x12;  // HiSup, format 2
  data[4] = 31;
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
  EXPECT_TRUE(partial.vendor.has_value());
  EXPECT_FALSE(partial.product.has_value());
  EXPECT_FALSE(partial.revision.has_value());
  EXPECT_FALSE(decodeInquiry(data, 4).has_header);
  EXPECT_FALSE(decodeInquiry(data, 4).vendor.has_value());
}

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

}  // namespace
}  // namespace fcpdiag
