// SPDX-License-Identifier: Apache-2.0
#include "scenario_reader.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <set>

#include "calendar.h"
#include "fcp_proto.h"
#include "fcp_wire.h"
#include "json_paths.h"
#include "scenario_schema.h"

namespace scenario_file {
namespace {

using nlohmann::json;
using Reader = JsonReader;

// The schema's rows where the reader meets them.
std::string at(const std::string &path, const Key &k) {
  // The call is qualified because this overload, declared in the unnamed namespace, hides the ones
  // of scenario_file here. The using-declaration after it brings those back, so that later code
  // picks between a Key, a name and an index by argument type.
  return scenario_file::at(path, k.name);
}
using scenario_file::at;

// contains() answers false for a value that is not an object, so this test may be put to whatever
// the file holds.
bool has(const json &v, const Key &k) {
  return v.contains(k.name);
}

// Only for a key known to be there: operator[] on a const json is undefined for a missing key.
// Callers test with has() or let required() refuse the object first.
const json &get(const json &v, const Key &k) {
  return v[k.name];
}

// With several descriptions a key is admitted when at least one of them lists it. readLun uses
// this for its first, wide check.
bool admits(std::initializer_list<const ObjectDesc *> descs, const std::string &key) {
  for (const ObjectDesc *d : descs) {
    for (size_t i = 0; i < d->count; ++i) {
      if (key == d->keys[i].name) {
        return true;
      }
    }
  }
  return false;
}

// The object may hold only the keys of these descriptions.
void keys(const Reader &r, const json &v, const std::string &path,
          std::initializer_list<const ObjectDesc *> descs) {
  r.keys(v, path, [&](const std::string &key) { return admits(descs, key); });
}

void keys(const Reader &r, const json &v, const std::string &path, const ObjectDesc &desc) {
  keys(r, v, path, {&desc});
}

// Every required key of the description is there.
void required(const Reader &r, const json &v, const std::string &path, const ObjectDesc &desc) {
  // The keys are tried in the order of the description, not of the file, so with two missing it is
  // the description's first that is reported.
  for (size_t i = 0; i < desc.count; ++i) {
    if (desc.keys[i].required && !has(v, desc.keys[i])) {
      r.fail(at(path, desc.keys[i]), "missing");
    }
  }
}

// Only the upper limit is applied; a key with a minimum needs its own test, as readLog makes for
// the capacity. Callers narrow the result with a cast, so k.max in the schema has to fit the type
// they store it in, or the top bits would be lost without a message.
uint64_t readUnsigned(const Reader &r, const json &v, const std::string &path, const Key &k) {
  return r.unsignedInt(get(v, k), at(path, k), k.max);
}

// Both limits count here. The maximum is held unsigned in the Key, hence the cast.
int64_t readSigned(const Reader &r, const json &v, const std::string &path, const Key &k) {
  return r.signedInt(get(v, k), at(path, k), k.min, static_cast<int64_t>(k.max));
}

bool readBool(const Reader &r, const json &v, const std::string &path, const Key &k) {
  return r.boolean(get(v, k), at(path, k));
}

std::string readText(const Reader &r, const json &v, const std::string &path, const Key &k) {
  return r.text(get(v, k), at(path, k), k.max);
}

// A link error counter: a 32-bit value, or a counter that moves.
void readCounter(const Reader &r, const json &v, const std::string &path, uint32_t *value,
                 CounterMotion *motion) {
  // The short form is a bare number. The motion is left at zero, so the counter stands still at
  // this value. The first counter's limit serves for each of the six.
  if (!v.is_object()) {
    *value = static_cast<uint32_t>(r.unsignedInt(v, path, kRlsKeys[0].max));
    return;
  }
  // In the object form each key is tested for, and one left out keeps the zero it has in Device: a
  // counter may have a rate and start at 0.
  keys(r, v, path, kCounterObject);
  if (has(v, kCounterKeys[kCtValue])) {
    *value = static_cast<uint32_t>(readUnsigned(r, v, path, kCounterKeys[kCtValue]));
  }
  const Key &per_second = kCounterKeys[kCtPerSecond];
  if (has(v, per_second)) {
    const json &rate = get(v, per_second);
    auto max = static_cast<double>(per_second.max);
    // is_number() has to come first, as get<double>() throws on other types. Fractions are welcome
    // here, which is why readUnsigned is not used.
    if (!rate.is_number() || rate.get<double>() < 0 || rate.get<double>() > max) {
      r.fail(at(path, per_second), "expected a number 0.." + std::to_string(per_second.max));
    }
    // Kept in whole thousandths, so that later sums need no floating point: 0.25 a second becomes
    // 250, and 0.0004 rounds to 0, which is no motion at all.
    motion->rate_milli = static_cast<uint64_t>(std::llround(rate.get<double>() * 1000));
  }
  if (has(v, kCounterKeys[kCtPerRequest])) {
    motion->per_request =
        static_cast<uint32_t>(readUnsigned(r, v, path, kCounterKeys[kCtPerRequest]));
  }
}

void readRls(const Reader &r, const json &v, const std::string &path, Device *d) {
  keys(r, v, path, kRlsObject);
  // The order must be that of kRlsKeys, as one index picks the key, the word and the motion. The
  // assertion below checks the number of words only; two swapped entries would still compile and
  // put values in the wrong counter.
  uint32_t *words[] = {&d->rls.link_fail, &d->rls.loss_sync, &d->rls.loss_sig,
                       &d->rls.prtc_err,  &d->rls.bad_word,  &d->rls.crc_err};
  static_assert(sizeof words / sizeof words[0] == fcp_proto::kRlsCounterCount, "every counter");
  for (size_t i = 0; i < fcp_proto::kRlsCounterCount; ++i) {
    if (has(v, kRlsKeys[i])) {
      readCounter(r, get(v, kRlsKeys[i]), at(path, kRlsKeys[i]), words[i], &d->motion[i]);
    }
  }
}

// Seconds of uptime, to the millisecond.
uint64_t readSeconds(const Reader &r, const json &v, const std::string &path, const Key &k) {
  // Taken without a has() test, so the caller makes sure the key is there.
  const json &s = get(v, k);
  if (!s.is_number() || s.get<double>() < 0 || s.get<double>() > static_cast<double>(k.max)) {
    r.fail(at(path, k), "expected a number of seconds 0.." + std::to_string(k.max));
  }
  // Rounded to the nearest millisecond: 1.5 gives 1500. The range was checked before, which keeps
  // the product within what llround can return.
  return static_cast<uint64_t>(std::llround(s.get<double>() * 1000));
}

Schedule readSchedule(const Reader &r, const json &v, const std::string &path) {
  keys(r, v, path, kScheduleObject);
  required(r, v, path, kScheduleObject);
  Schedule s;
  // Without a start the absence begins at uptime 0.
  if (has(v, kScheduleKeys[kScFrom])) {
    s.from = readSeconds(r, v, path, kScheduleKeys[kScFrom]);
  }
  // Read with no has() test, which relies on the schema marking this key as required.
  s.length = readSeconds(r, v, path, kScheduleKeys[kScFor]);
  const Key &every = kScheduleKeys[kScEvery];
  if (has(v, every)) {
    s.every = readSeconds(r, v, path, every);
    // Schedule::awayAt compares the time modulo `every` with the length, so with 5000 for both the
    // remainder 0..4999 is less than the length each time and the thing would not come back. A
    // written 0 is refused here as well; a single absence is asked for by leaving the key out. The
    // comparison is made on the rounded milliseconds.
    if (s.every <= s.length) {
      r.fail(at(path, every),
             std::string("expected more than \"") + kScheduleKeys[kScFor].name + "\"");
    }
  }
  return s;
}

std::vector<uint8_t> readInquiry(const Reader &r, const json &v, const std::string &path) {
  const Key &raw_key = kInquiryRawKeys[kIqRaw];
  if (v.is_object() && has(v, raw_key)) {
    // Once the raw key is there, only the keys of the raw form are admitted, so bytes and single
    // fields cannot be mixed in one object.
    keys(r, v, path, kInquiryRawObject);
    std::vector<uint8_t> raw = r.hex(get(v, raw_key), at(path, raw_key));
    // The limits are in bytes, not hex digits, and so are applied to the decoded data.
    if (raw.size() < static_cast<size_t>(raw_key.min) || raw.size() > raw_key.max) {
      r.fail(at(path, raw_key), "expected " + std::to_string(raw_key.min) + ".." +
                                    std::to_string(raw_key.max) + " bytes");
    }
    return raw;
  }
  keys(r, v, path, kInquiryObject);
  required(r, v, path, kInquiryObject);
  const Key *k = kInquiryKeys;
  // Read before the rest because the default of cmdque below depends on it.
  auto type = static_cast<uint8_t>(readUnsigned(r, v, path, k[kIqType]));
  uint8_t qualifier = 0;
  if (has(v, k[kIqQualifier])) {
    qualifier = static_cast<uint8_t>(readUnsigned(r, v, path, k[kIqQualifier]));
  }
  // The && keeps readBool from being called for a key that is not there; left out means not
  // removable.
  bool removable = has(v, k[kIqRemovable]) && readBool(r, v, path, k[kIqRemovable]);
  auto version = static_cast<uint8_t>(k[kIqVersion].def);
  if (has(v, k[kIqVersion])) {
    version = static_cast<uint8_t>(readUnsigned(r, v, path, k[kIqVersion]));
  }
  // Command queueing is on by default for type 0 (disks) and off for other types, unless the file
  // says otherwise.
  bool cmdque = type == 0;
  if (has(v, k[kIqCmdque])) {
    cmdque = readBool(r, v, path, k[kIqCmdque]);
  }
  std::string serial;
  if (has(v, k[kIqSerial])) {
    serial = readText(r, v, path, k[kIqSerial]);
  }
  return buildInquiry(qualifier, type, removable, version, cmdque,
                      readText(r, v, path, k[kIqVendor]), readText(r, v, path, k[kIqProduct]),
                      readText(r, v, path, k[kIqRevision]), serial);
}

// One 8-byte LUN in one of the SAM addressing methods, or raw.
std::array<uint8_t, kLunSize> readLun(const Reader &r, const json &v, const std::string &path) {
  // Starts as zeros. The object forms set the first two bytes only, which leaves the six bytes of
  // the lower addressing levels at zero.
  std::array<uint8_t, kLunSize> lun{};
  if (v.is_string()) {
    std::vector<uint8_t> raw = r.hex(v, path);
    // Exactly eight bytes, neither padded nor cut; the copy into the fixed array depends on it.
    if (raw.size() != kLunSize) {
      r.fail(path, "expected " + std::to_string(kLunSize) + " bytes");
    }
    std::copy(raw.begin(), raw.end(), lun.begin());
    return lun;
  }
  // This first check admits the keys of the three forms together, so that a misspelt key is
  // reported as such. The branch that is then chosen checks again with its own keys alone, which
  // refuses a mixture of forms.
  keys(r, v, path, {&kLunPeripheralObject, &kLunFlatObject, &kLunUnitObject});
  if (has(v, kLunPeripheralKeys[kLpPeripheral])) {
    keys(r, v, path, kLunPeripheralObject);
    const Key &bus_key = kLunPeripheralKeys[kLpBus];
    uint64_t bus = has(v, bus_key) ? readUnsigned(r, v, path, bus_key) : 0;
    // Peripheral device addressing: the method is 00 in the top two bits of byte 0 and the bus
    // number fills the rest, so the schema has to keep the bus below 64.
    lun[0] = static_cast<uint8_t>(bus);
    lun[1] = static_cast<uint8_t>(readUnsigned(r, v, path, kLunPeripheralKeys[kLpPeripheral]));
  } else if (has(v, kLunFlatKeys[kLfFlat])) {
    keys(r, v, path, kLunFlatObject);
    // Flat space addressing: method 01 and a 14-bit number, high bits first. 300 is 0x12c and
    // gives the bytes 0x41 0x2c. A limit above 0x3fff in the schema would let the number run into
    // the method bits.
    auto n = static_cast<uint16_t>(readUnsigned(r, v, path, kLunFlatKeys[kLfFlat]));
    lun[0] = static_cast<uint8_t>(0x40 | (n >> 8));
    lun[1] = static_cast<uint8_t>(n);
  } else if (has(v, kLunUnitKeys[kLuTarget]) || has(v, kLunUnitKeys[kLuLun])) {
    keys(r, v, path, kLunUnitObject);
    // One of the two keys is enough to choose this form, but both are needed to fill it; the test
    // also covers the readUnsigned calls below, which take the keys for granted.
    if (!has(v, kLunUnitKeys[kLuTarget]) || !has(v, kLunUnitKeys[kLuLun])) {
      r.fail(path, std::string("logical unit addressing needs ") + kLunUnitKeys[kLuTarget].name +
                       " and " + kLunUnitKeys[kLuLun].name);
    }
    uint64_t target = readUnsigned(r, v, path, kLunUnitKeys[kLuTarget]);
    const Key &bus_key = kLunUnitKeys[kLuBus];
    uint64_t bus = has(v, bus_key) ? readUnsigned(r, v, path, bus_key) : 0;
    uint64_t n = readUnsigned(r, v, path, kLunUnitKeys[kLuLun]);
    // Logical unit addressing: method 10 with a 6-bit target, then three bits of bus and five of
    // LUN. Target 3, bus 1, LUN 2 give 0x83 0x22. The schema's limits keep the parts from
    // overlapping.
    lun[0] = static_cast<uint8_t>(0x80 | target);
    lun[1] = static_cast<uint8_t>((bus << 5) | n);
  } else {
    // Reached by an object that is empty or gives a bus alone, which does not tell the form.
    r.fail(path, std::string("expected ") + kLunPeripheralKeys[kLpPeripheral].name + ", " +
                     kLunFlatKeys[kLfFlat].name + ", " + kLunUnitKeys[kLuTarget].name + "/" +
                     kLunUnitKeys[kLuLun].name + " or " + std::to_string(2 * kLunSize) +
                     " hex digits");
  }
  return lun;
}

std::vector<uint8_t> readLuns(const Reader &r, const json &v, const std::string &path) {
  std::vector<uint8_t> out;
  // An object stands for the whole list as raw bytes; otherwise an array is expected with one LUN
  // per element, each in its own form.
  if (v.is_object()) {
    keys(r, v, path, kLunsRawObject);
    required(r, v, path, kLunsRawObject);
    const Key &raw = kLunsRawKeys[kLrRaw];
    out = r.hex(get(v, raw), at(path, raw));
    // Data that ends inside an entry is refused: 20 bytes would be two entries and four bytes
    // over.
    if (out.size() % kLunSize != 0) {
      r.fail(at(path, raw), "LUN data of " + std::to_string(out.size()) +
                                " bytes is not a multiple of " + std::to_string(kLunSize) +
                                " bytes");
    }
  } else {
    r.array(v, path);
    for (size_t i = 0; i < v.size(); ++i) {
      auto lun = readLun(r, v[i], at(path, i));
      out.insert(out.end(), lun.begin(), lun.end());
    }
  }
  // Both forms meet here, so the limit is applied once, on entries and not on bytes.
  if (out.size() / kLunSize > kDeviceKeys[kDvLuns].max) {
    r.fail(path, "more than " + std::to_string(kDeviceKeys[kDvLuns].max) + " LUNs");
  }
  return out;
}

Device readDevice(const Reader &r, const json &v, const std::string &path) {
  keys(r, v, path, kDeviceObject);
  const Key *k = kDeviceKeys;
  // These two are read below without a has() test, so their absence has to be caught here. The
  // other keys are optional and leave the defaults of Device.
  for (size_t i : {kDvDeviceId, kDvAlpa}) {
    if (!has(v, k[i])) {
      r.fail(at(path, k[i]), "missing");
    }
  }
  Device d;
  d.device_id = static_cast<uint32_t>(readUnsigned(r, v, path, k[kDvDeviceId]));
  d.alpa = static_cast<uint8_t>(readUnsigned(r, v, path, k[kDvAlpa]));
  if (has(v, k[kDvStatus])) {
    d.status = static_cast<uint8_t>(readUnsigned(r, v, path, k[kDvStatus]));
  }
  if (has(v, k[kDvOnLoop])) {
    d.on_loop = readBool(r, v, path, k[kDvOnLoop]);
  }
  if (has(v, k[kDvDetail])) {
    d.detail = readText(r, v, path, k[kDvDetail]);
  }
  if (has(v, k[kDvAway])) {
    d.away = readSchedule(r, get(v, k[kDvAway]), at(path, k[kDvAway]));
  }
  if (has(v, k[kDvRls])) {
    // Takes the whole device because a counter has two homes, its value in d.rls and its movement
    // in d.motion.
    readRls(r, get(v, k[kDvRls]), at(path, k[kDvRls]), &d);
  }
  if (has(v, k[kDvInquiry])) {
    d.inquiry = readInquiry(r, get(v, k[kDvInquiry]), at(path, k[kDvInquiry]));
  }
  // Has to follow the inquiry, since the fallback takes the name from d.inquiry. A name in the
  // file wins even when it is empty; with neither a name nor 36 bytes of INQUIRY data the name
  // stays empty.
  if (has(v, k[kDvName])) {
    d.name = readText(r, v, path, k[kDvName]);
  } else if (d.inquiry.size() >= 36) {
    // Vendor, product and revision: the 28 bytes that name a SCSI device.
    d.name.assign(d.inquiry.begin() + 8, d.inquiry.begin() + 36);
  }
  if (has(v, k[kDvLuns])) {
    // Tells a device with an empty LUN list from one whose file entry says nothing of LUNs; d.luns
    // is empty in both cases.
    d.has_luns = true;
    d.luns = readLuns(r, get(v, k[kDvLuns]), at(path, k[kDvLuns]));
  }
  return d;
}

// A list of exactly k.count numbers.
template <class T, size_t N>
std::array<T, N> readWords(const Reader &r, const json &v, const std::string &path, const Key &k) {
  static_assert(N > 0);
  const json &a = r.array(get(v, k), at(path, k));
  // k.count is the schema's number and N the size of the array filled. Both are tested, so if the
  // two ever differed each list would be refused rather than read past its end.
  if (a.size() != k.count || a.size() != N) {
    r.fail(at(path, k), "expected " + std::to_string(k.count) + " words");
  }
  std::array<T, N> m{};
  for (size_t i = 0; i < N; ++i) {
    // A negative minimum in the schema chooses the signed reading. Both branches give int64_t,
    // which holds the 32-bit values of either kind without change before the cast to T.
    m[i] = static_cast<T>(
        k.type == Type::Numbers && k.min < 0
            ? r.signedInt(a[i], at(at(path, k), i), k.min, static_cast<int64_t>(k.max))
            : static_cast<int64_t>(r.unsignedInt(a[i], at(at(path, k), i), k.max)));
  }
  return m;
}

ProbeRecord readProbe(const Reader &r, const json &v, const std::string &path) {
  keys(r, v, path, kProbeObject);
  ProbeRecord p;
  const Key *k = kProbeKeys;
  // The helpers narrow without a test of their own and rely on the schema's limit for the key.
  // They also expect the key to be there, hence a given() before each use.
  auto u16 = [&](size_t i) { return static_cast<uint16_t>(readUnsigned(r, v, path, k[i])); };
  auto u32 = [&](size_t i) { return static_cast<uint32_t>(readUnsigned(r, v, path, k[i])); };
  auto s32 = [&](size_t i) { return static_cast<int32_t>(readSigned(r, v, path, k[i])); };
  auto given = [&](size_t i) { return has(v, k[i]); };
  if (given(kPrPortStatus)) {
    p.port_status = u32(kPrPortStatus);
  }
  // This field, outstanding_ius and nodes_probed are optionals and stay unset when left out, so
  // that a written 0 can be told from no value. The others fall back to 0.
  if (given(kPrDataEntryCount)) {
    p.data_entry_count = s32(kPrDataEntryCount);
  }
  if (given(kPrProbestate)) {
    p.probestate = s32(kPrProbestate);
  }
  if (given(kPrPmap)) {
    p.pmap = readWords<uint32_t, fcp_proto::kPortInfoMapWords>(r, v, path, k[kPrPmap]);
  }
  if (given(kPrUpdatePmap)) {
    p.updatepmap = readWords<uint32_t, fcp_proto::kPortInfoMapWords>(r, v, path, k[kPrUpdatePmap]);
  }
  if (given(kPrOutstandingIus)) {
    p.outstanding_ius = u16(kPrOutstandingIus);
  }
  if (given(kPrProbingTov)) {
    p.probing_tov = s32(kPrProbingTov);
  }
  if (given(kPrProbingCount)) {
    p.probing_count = u16(kPrProbingCount);
  }
  if (given(kPrProbingNext)) {
    p.probing_next = u16(kPrProbingNext);
  }
  if (given(kPrPlogis)) {
    p.successful_plogis = u16(kPrPlogis);
  }
  if (given(kPrPrlis)) {
    p.successful_prlis = u16(kPrPrlis);
  }
  if (given(kPrInquiries)) {
    p.successful_inquiries = u16(kPrInquiries);
  }
  if (given(kPrLogos)) {
    p.successful_logos = u16(kPrLogos);
  }
  if (given(kPrNodesProbed)) {
    p.nodes_probed = u16(kPrNodesProbed);
  }
  if (given(kPrDebugFlag)) {
    p.debug_flag = u32(kPrDebugFlag);
  }
  return p;
}

std::array<uint8_t, fcp_proto::kIuRecordSize> readIu(const Reader &r, const json &v,
                                                     const std::string &path) {
  keys(r, v, path, kIuObject);
  // Zeros first, so that raw data shorter than a record leaves the rest of it zero.
  std::array<uint8_t, fcp_proto::kIuRecordSize> iu{};
  const Key &raw_key = kIuKeys[kIuRaw];
  if (has(v, raw_key)) {
    std::vector<uint8_t> raw = r.hex(get(v, raw_key), at(path, raw_key));
    // The copy below has no other bound, so this limit must not be greater than kIuRecordSize.
    if (raw.size() > raw_key.max) {
      r.fail(at(path, raw_key), "expected at most " + std::to_string(raw_key.max) + " bytes");
    }
    std::copy(raw.begin(), raw.end(), iu.begin());
  }
  const Key &apps = kIuKeys[kIuAppsPrivate];
  // Done after the raw bytes, so the word given by this key replaces the one at the same place in
  // them. Without raw bytes it is set in a record of zeros.
  if (has(v, apps)) {
    auto word = static_cast<uint32_t>(readUnsigned(r, v, path, apps));
    fcp_wire::store32(iu.data(), fcp_proto::kIuRecordFields[fcp_proto::kIuAppsPrivateField].offset,
                      word);
  }
  return iu;
}

// The words of a Word key as a list for a message: "a", "b" or "c".
std::string choices(const char *const *words, size_t n, bool quoted) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The first word has nothing before it, the last has " or " and those between a comma. With
    // two words the second is also the last, which gives "a or b"; a single word stands alone.
    out += i == 0 ? "" : i + 1 == n ? " or " : ", ";
    out += quoted ? std::string("\"") + words[i] + "\"" : words[i];
  }
  return out;
}

Port readPort(const Reader &r, const json &v, const std::string &path) {
  keys(r, v, path, kPortObject);
  required(r, v, path, kPortObject);
  const Key *k = kPortKeys;
  Port p;
  p.number = static_cast<uint32_t>(readUnsigned(r, v, path, k[kPtPort]));
  const json &kind = get(v, k[kPtKind]);
  constexpr size_t kKinds = sizeof kPortKindWords / sizeof kPortKindWords[0];
  // A json value is equal to a C string only if it is a string with that text, so a number or an
  // object as the kind matches no word and gets the same message as a wrong word.
  const auto *word = std::find_if(std::begin(kPortKindWords), std::end(kPortKindWords),
                                  [&](const char *w) { return kind == w; });
  if (word == std::end(kPortKindWords)) {
    r.fail(at(path, k[kPtKind]), "expected " + choices(kPortKindWords, kKinds, true));
  }
  // The position in kPortKindWords becomes the enum value, so the words must stay in the order
  // FPort, LPort, Other.
  p.kind = static_cast<PortKind>(word - std::begin(kPortKindWords));
  if (has(v, k[kPtOnline])) {
    p.online = readBool(r, v, path, k[kPtOnline]);
  }
  if (has(v, k[kPtAway])) {
    p.away = readSchedule(r, get(v, k[kPtAway]), at(path, k[kPtAway]));
  }
  if (has(v, k[kPtProbe])) {
    p.probe = readProbe(r, get(v, k[kPtProbe]), at(path, k[kPtProbe]));
  }
  // The status follows from the kind, which readProbe does not know, so it is set here. The test
  // is for the key and not for a zero value, so a status of 0 written in the file is kept. A port
  // of kind Other gets the L_Port status.
  if (!has(v, k[kPtProbe]) || !has(get(v, k[kPtProbe]), kProbeKeys[kPrPortStatus])) {
    p.probe.port_status =
        p.kind == PortKind::FPort ? fcp_proto::kPortStatusFPort : fcp_proto::kPortStatusLPort;
  }
  if (has(v, k[kPtIus])) {
    std::string ipath = at(path, k[kPtIus]);
    const json &ius = r.array(get(v, k[kPtIus]), ipath);
    for (size_t i = 0; i < ius.size(); ++i) {
      p.ius.push_back(readIu(r, ius[i], at(ipath, i)));
    }
    // Counted after the records are read, so a bad record is reported ahead of too many of them.
    if (p.ius.size() > k[kPtIus].max) {
      r.fail(ipath, "more than " + std::to_string(k[kPtIus].max) + " IU records");
    }
  }
  if (has(v, k[kPtDevices])) {
    std::string dpath = at(path, k[kPtDevices]);
    const json &devices = r.array(get(v, k[kPtDevices]), dpath);
    // AL_PAs have to differ on one port only, and the set starts empty for each port. That device
    // ids differ across the ports is checked in readScenario.
    std::set<uint8_t> alpas;
    for (size_t i = 0; i < devices.size(); ++i) {
      p.devices.push_back(readDevice(r, devices[i], at(dpath, i)));
      if (!alpas.insert(p.devices.back().alpa).second) {
        r.fail(at(at(dpath, i), kDeviceKeys[kDvAlpa]), "AL_PA already used on this port");
      }
    }
  }
  return p;
}

// An event code, or its name as the log display prints it.
int32_t readEvent(const Reader &r, const json &ev, const std::string &path) {
  if (ev.is_string()) {
    // The whole name has to match, letter case included.
    const auto *name = std::find(std::begin(fcp_proto::kEventNames),
                                 std::end(fcp_proto::kEventNames), ev.get<std::string>());
    if (name == std::end(fcp_proto::kEventNames)) {
      r.fail(path, "unknown event name");
    }
    // Codes start at 1 while the table starts at 0: the third name has index 2 and gives code 3.
    return static_cast<int32_t>(name - std::begin(fcp_proto::kEventNames)) + 1;
  }
  // The limits are those of a log entry's event, also when the code comes from the event list of
  // generateLog.
  const Key &k = kLogEntryKeys[kLeEventKey];
  return static_cast<int32_t>(r.signedInt(ev, path, k.min, static_cast<int64_t>(k.max)));
}

const char *const kDateExpected = "expected a date \"YYYY-MM-DD\"";
const char *const kTimeExpected = "expected a time \"HH:MM:SS.mmm\"";

LogEntry readLogEntry(const Reader &r, const json &v, const std::string &path,
                      const std::string &default_date) {
  keys(r, v, path, kLogEntryObject);
  required(r, v, path, kLogEntryObject);
  const Key *k = kLogEntryKeys;
  LogEntry e;
  std::string date = default_date;
  if (has(v, k[kLeDate])) {
    if (!get(v, k[kLeDate]).is_string()) {
      r.fail(at(path, k[kLeDate]), kDateExpected);
    }
    date = get(v, k[kLeDate]).get<std::string>();
  }
  int year, mon, mday;
  // Parses the entry's own date or, failing that, the default handed in; the three numbers are set
  // from here on.
  if (!parseDate(date, &year, &mon, &mday)) {
    r.fail(at(path, k[kLeDate]), kDateExpected);
  }
  fillDate(&e, year, mon, mday);
  int hour, min, sec;
  const json &time = get(v, k[kLeTime]);
  // The milliseconds go straight into the entry, while the other parts pass through locals to
  // their words in tm.
  if (!time.is_string() || !parseTime(time.get<std::string>(), &hour, &min, &sec, &e.msec)) {
    r.fail(at(path, k[kLeTime]), kTimeExpected);
  }
  e.tm[fcp_proto::kTsSec] = sec;
  e.tm[fcp_proto::kTsMin] = min;
  e.tm[fcp_proto::kTsHour] = hour;
  e.event = readEvent(r, get(v, k[kLeEventKey]), at(path, k[kLeEventKey]));
  if (has(v, k[kLePortKey])) {
    e.port = static_cast<int32_t>(readSigned(r, v, path, k[kLePortKey]));
  }
  uint32_t file = 0, line = 0;
  if (has(v, k[kLeFile])) {
    file = static_cast<uint32_t>(readUnsigned(r, v, path, k[kLeFile]));
  }
  if (has(v, k[kLeLine])) {
    line = static_cast<uint32_t>(readUnsigned(r, v, path, k[kLeLine]));
  }
  // The file number goes above the shift and the line number below it, so the schema's limit for
  // the line has to stay under 1 << kLogFileShift. The shift binds tighter than the |.
  e.file_line = file << fcp_proto::kLogFileShift | line;
  // The daemon's words as they were, where date and time cannot say them.
  if (has(v, k[kLeTm])) {
    // Replaces all the time words, including those just worked out from date and time, so it has
    // to come after them. The time key is still needed in such an entry.
    e.tm = readWords<int32_t, fcp_proto::kLogTimeStampWords>(r, v, path, k[kLeTm]);
  }
  // Likewise replaces the milliseconds taken from the time.
  if (has(v, k[kLeMsecKey])) {
    e.msec = static_cast<uint32_t>(readUnsigned(r, v, path, k[kLeMsecKey]));
  }
  const Key &args_key = k[kLeArgsKey];
  if (has(v, args_key)) {
    const json &args = r.array(get(v, args_key), at(path, args_key));
    // Keeps the index below within e.args. Fewer arguments are fine; the remaining words stay 0.
    if (args.size() > args_key.count) {
      r.fail(at(path, args_key),
             "expected at most " + std::to_string(args_key.count) + " arguments");
    }
    for (size_t i = 0; i < args.size(); ++i) {
      e.args[i] =
          static_cast<uint32_t>(r.unsignedInt(args[i], at(at(path, args_key), i), args_key.max));
    }
  }
  return e;
}

// A long log made from a few lines: count entries, taking the events in
// turn, the first at start on the log's date and each step_ms after the one
// before (the date goes on past midnight).
void generateLog(const Reader &r, const json &v, const std::string &path, const std::string &date,
                 size_t room, std::vector<LogEntry> *out) {
  keys(r, v, path, kGenerateObject);
  required(r, v, path, kGenerateObject);
  const Key *k = kGenerateKeys;
  auto count = static_cast<size_t>(readUnsigned(r, v, path, k[kGnCount]));
  // room is what the capacity leaves after the listed entries. Testing it here also bounds the
  // reserve() further down.
  if (count > room) {
    r.fail(at(path, k[kGnCount]), "more entries than the log's capacity");
  }
  std::string epath = at(path, k[kGnEvents]);
  const json &events = r.array(get(v, k[kGnEvents]), epath);
  // An empty list would make the modulo that picks the event below divide by zero.
  if (events.empty()) {
    r.fail(epath, "expected at least one event");
  }
  std::vector<int32_t> codes;
  for (size_t i = 0; i < events.size(); ++i) {
    codes.push_back(readEvent(r, events[i], at(epath, i)));
  }
  int hour = 0, min = 0, sec = 0;
  unsigned msec = 0;
  // Left out, the start is midnight. Given, it must be a string before it may be parsed.
  if (has(v, k[kGnStart]) &&
      (!get(v, k[kGnStart]).is_string() ||
       !parseTime(get(v, k[kGnStart]).get<std::string>(), &hour, &min, &sec, &msec))) {
    r.fail(at(path, k[kGnStart]), kTimeExpected);
  }
  auto step = static_cast<uint64_t>(k[kGnStepMs].def);
  if (has(v, k[kGnStepMs])) {
    step = readUnsigned(r, v, path, k[kGnStepMs]);
  }
  int32_t port = 0;
  if (has(v, k[kGnPort])) {
    port = static_cast<int32_t>(readSigned(r, v, path, k[kGnPort]));
  }
  int year, mon, mday;
  // The result needs no test: readLog passes either its default date or one that parseDate has
  // accepted.
  parseDate(date, &year, &mon, &mday);
  const int64_t day0 = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday));
  // Milliseconds since midnight, widened before the first product: 23:59:59.500 gives 86399500.
  const uint64_t t0 = ((static_cast<uint64_t>(hour) * 60 + min) * 60 + sec) * 1000 + msec;
  out->reserve(out->size() + count);
  // No real day is negative, so the first pass fills in the date.
  int64_t filled_day = -1;
  // One entry serves for the whole loop: the date words stay in it from one pass to the next and
  // are renewed only when the day changes, while the clock words are set each time.
  LogEntry e;
  for (size_t i = 0; i < count; ++i) {
    // From a start at 23:59:59.500 with a step of 1000, entry 1 is at 86400500: day 1 and 500 ms
    // into it, so it is dated the next day at 00:00:00.500.
    uint64_t t = t0 + i * step;
    auto day = static_cast<int64_t>(t / kMsPerDay);
    if (day != filled_day) {
      civilFromDays(day0 + day, &year, &mon, &mday);
      fillDate(&e, year, mon, mday);
      filled_day = day;
    }
    uint64_t ms = t % kMsPerDay;
    e.msec = static_cast<uint32_t>(ms % 1000);
    e.tm[fcp_proto::kTsSec] = static_cast<int32_t>(ms / 1000 % 60);
    e.tm[fcp_proto::kTsMin] = static_cast<int32_t>(ms / 60000 % 60);
    e.tm[fcp_proto::kTsHour] = static_cast<int32_t>(ms / 3600000);
    // Goes round the list: with three codes, entries 0 to 4 take codes 0, 1, 2, 0, 1.
    e.event = codes[i % codes.size()];
    e.port = port;
    // The first argument is the entry's index within this run, which tells apart entries that have
    // the same event.
    e.args = {static_cast<uint32_t>(i), 0, 0, 0, 0};
    out->push_back(e);
  }
}

// Opcodes whose request names a port, or a device on one.
bool opcodeHasPort(uint64_t opcode) {
  // An opcode with no description gives a null pointer and counts as naming no port.
  const fcp_proto::OpDesc *op = fcp_proto::opDesc(static_cast<int64_t>(opcode));
  return op != nullptr && op->addresses != fcp_proto::Addresses::Nothing;
}

Fault readFault(const Reader &r, const json &v, const std::string &path) {
  keys(r, v, path, kFaultObject);
  required(r, v, path, kFaultObject);
  const Key *k = kFaultKeys;
  Fault f;
  uint64_t opcode = readUnsigned(r, v, path, k[kFtOpcode]);
  f.opcode = static_cast<int>(opcode);
  std::string op_text = "opcode " + std::to_string(opcode);
  if (has(v, k[kFtPort])) {
    // A port on an opcode that carries none is refused rather than ignored, since there would be
    // nothing in a request to match it with. The AL_PA and the device id below are held to their
    // own opcodes in the same way.
    if (!opcodeHasPort(opcode)) {
      r.fail(at(path, k[kFtPort]), op_text + " names no port");
    }
    f.port = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtPort]));
  }
  if (has(v, k[kFtAlpa])) {
    if (opcode != fcp_proto::kOpRlsGet && opcode != fcp_proto::kOpScsiInquiry) {
      r.fail(at(path, k[kFtAlpa]), op_text + " names no AL_PA");
    }
    f.alpa = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtAlpa]));
  }
  if (has(v, k[kFtDeviceId])) {
    if (opcode != fcp_proto::kOpInqData && opcode != fcp_proto::kOpReportLuns) {
      r.fail(at(path, k[kFtDeviceId]), op_text + " names no device");
    }
    f.device_id = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtDeviceId]));
  }
  const json &action = get(v, k[kFtAction]);
  const auto *found = std::find_if(std::begin(kFaultActions), std::end(kFaultActions),
                                   [&](const ActionDesc &a) { return action == a.word; });
  if (found == std::end(kFaultActions)) {
    // The list in the message is made from the table, so it keeps up when an action is added
    // there.
    const char *words[sizeof kFaultActions / sizeof kFaultActions[0]];
    for (size_t i = 0; i < std::size(words); ++i) {
      words[i] = kFaultActions[i].word;
    }
    r.fail(at(path, k[kFtAction]),
           "unknown fault (expected " + choices(words, std::size(words), false) + ")");
  }
  // The row number becomes the enum value: the rows of kFaultActions have to stay in the order of
  // FaultAction.
  f.action = static_cast<FaultAction>(found - std::begin(kFaultActions));
  // Each action takes its own value and no other.
  for (size_t key : {kFtDelayMs, kFtBytes, kFtStatus, kFtRaw}) {
    // For Delay only the delay key is wanted, and bytes, status or raw beside it are refused. An
    // action whose value_key is none of these four takes no value at all.
    bool wanted = found->value_key == key;
    if (wanted && !has(v, k[key])) {
      r.fail(at(path, k[key]), "missing");
    }
    if (!wanted && has(v, k[key])) {
      r.fail(at(path, k[key]), "not a value of this action");
    }
  }
  // After the loop above a value key that is present belongs to the chosen action, so from here
  // its presence is all that needs testing.
  if (has(v, k[kFtDelayMs])) {
    f.delay_ms = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtDelayMs]));
  }
  if (has(v, k[kFtBytes])) {
    f.bytes = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtBytes]));
  }
  if (has(v, k[kFtStatus])) {
    f.status = static_cast<int32_t>(readSigned(r, v, path, k[kFtStatus]));
  }
  if (has(v, k[kFtRaw])) {
    f.raw = r.hex(get(v, k[kFtRaw]), at(path, k[kFtRaw]));
    if (f.raw.size() > k[kFtRaw].max) {
      r.fail(at(path, k[kFtRaw]), "expected at most " + std::to_string(k[kFtRaw].max) + " bytes");
    }
  }
  if (has(v, k[kFtSkip])) {
    f.skip = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtSkip]));
  }
  // A written 0 is stored as 0, which is not the same as leaving the key out: that keeps the
  // optional unset.
  if (has(v, k[kFtTimes])) {
    f.times = static_cast<uint32_t>(readUnsigned(r, v, path, k[kFtTimes]));
  }
  return f;
}

std::array<uint8_t, fcp_proto::kDevTypeSize> readDevType(const Reader &r, const json &v,
                                                         const std::string &path) {
  using namespace fcp_proto;
  std::array<uint8_t, kDevTypeSize> t{};
  // A string is the whole record in hex and must have its exact length; an object gives it field
  // by field.
  if (v.is_string()) {
    std::vector<uint8_t> raw = r.hex(v, path);
    if (raw.size() != kDevTypeSize) {
      r.fail(path, "expected " + std::to_string(kDevTypeSize) + " bytes");
    }
    std::copy(raw.begin(), raw.end(), t.begin());
    return t;
  }
  keys(r, v, path, kDevTypeObject);
  required(r, v, path, kDevTypeObject);
  const Key *k = kDevTypeKeys;
  // The device id and the type are required, so they are read without a test. Optional fields left
  // out stay zero from the initial fill. Note the two sets of indexes: kDt... for the place in the
  // record, kDtk... for the key in the file.
  fieldStore(t.data(), kDevTypeFields[kDtDeviceId],
             static_cast<uint32_t>(readUnsigned(r, v, path, k[kDtkDeviceId])));
  fieldStore(t.data(), kDevTypeFields[kDtType],
             static_cast<uint32_t>(readUnsigned(r, v, path, k[kDtkType])));
  if (has(v, k[kDtkQualifier])) {
    fieldStore(t.data(), kDevTypeFields[kDtQualifier],
               static_cast<uint32_t>(readUnsigned(r, v, path, k[kDtkQualifier])));
  }
  if (has(v, k[kDtkPort])) {
    fieldStore(t.data(), kDevTypeFields[kDtPort],
               static_cast<uint32_t>(readUnsigned(r, v, path, k[kDtkPort])));
  }
  if (has(v, k[kDtkAlpa])) {
    fieldStore(t.data(), kDevTypeFields[kDtAlpa],
               static_cast<uint32_t>(readUnsigned(r, v, path, k[kDtkAlpa])));
  }
  return t;
}

void readCapture(const Reader &r, const json &c, const std::string &path) {
  keys(r, c, path, kCaptureObject);
  for (size_t i : {kCapTime, kCapToolVersion}) {
    if (has(c, kCaptureKeys[i]) && !get(c, kCaptureKeys[i]).is_string()) {
      r.fail(at(path, kCaptureKeys[i]), "expected a text");
    }
  }
  for (size_t i : {kCapNode, kCapSwitch}) {
    const Key &key = kCaptureKeys[i];
    // The node and the switch may be the redaction word instead of a number. Otherwise
    // readUnsigned is called for its check alone and its result is dropped.
    if (has(c, key) && !(get(c, key).is_string() && get(c, key) == kRedacted)) {
      readUnsigned(r, c, path, key);
    }
  }
}

// The listed log, read entry by entry while the document is parsed: the
// document keeps an empty list in its place (parseWithPaths' StreamedArray)
// and each entry is kept only as the LogEntry it gives. What an entry is
// refused for waits until readLog comes to the entries, so that a file with
// more than one fault is refused for the one the order of reading meets
// first, the same as when the entries were read from the document.
class ListedLog {
 public:
  ListedLog(const std::string &file, size_t text_bytes) : r_(file), text_bytes_(text_bytes) {}

  // The callback holds this object's address, so the ListedLog has to stay in place until parsing
  // ends. Both callers keep it as a local next to the StreamedArray.
  StreamedArray streamed() {
    return StreamedArray{{kTopKeys[kTopLog].name, kLogKeys[kLgEntries].name},
                         [this](json &&entry, size_t index) { take(entry, index); }};
  }

  // The entries seen in the file, which may be more than were kept.
  size_t count() const { return count_; }
  const std::optional<std::string> &refusal() const { return refusal_; }

  // The entries, dated with the log's date where they give none of their own.
  std::vector<LogEntry> release(const std::string &log_date) {
    // The log's own date may come after the entries in the file, so while parsing they were dated
    // with the default. If the log gives another date, the entries that brought none of their own
    // are dated again here. By then their clock words are set, so fillDate must leave those alone.
    if (log_date != kDefaultLogDate) {
      int year, mon, mday;
      parseDate(log_date, &year, &mon, &mday);
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (!dated_[i]) {
          fillDate(&entries_[i], year, mon, mday);
        }
      }
    }
    // Moves the entries out, so this can give them once only; readLog calls it once.
    return std::move(entries_);
  }

 private:
  // The shortest entry the reader takes, with the comma before the next.
  static constexpr size_t kLeastEntryText = sizeof R"({"time":"00:00:00.000","event":0},)" - 1;

  void take(const json &entry, size_t index) {
    // Set before the early return, so that refused and surplus entries are counted as well.
    count_ = index + 1;
    // After a refusal, or past the most a log can hold (which readLog
    // refuses), the entries are only counted.
    if (refusal_ || entries_.size() == kMaxLogCapacity) {
      return;
    }
    // The least entry is 34 characters with its comma, so a text of 3400 bytes reserves 101
    // places. With the size unknown (0) one place is reserved and the vector grows as usual.
    if (index == 0) {
      // As many entries as the text can hold, at the least bytes a valid
      // one takes: an allocation this large is address space only until
      // entries are written into it, so the log grows without being moved
      // and the memory it takes is what its entries fill.
      entries_.reserve(std::min(kMaxLogCapacity, text_bytes_ / kLeastEntryText + 1));
    }
    const Key *k = kLogEntryKeys;
    try {
      // If readLogEntry throws, neither vector has grown, so entries_ and dated_ keep the same
      // length and share their indexes.
      entries_.push_back(readLogEntry(r_, entry, at(epath_, index), kDefaultLogDate));
      // An entry with its own time words counts as dated too; otherwise release() would write the
      // log's date over them.
      dated_.push_back(has(entry, k[kLeDate]) || has(entry, k[kLeTm]));
    } catch (const ScenarioError &e) {
      // This message is complete already and is kept as it is. Once it is set, take() returns
      // early, so the first refusal is the one that stays.
      refusal_ = e.what();
    } catch (const std::exception &e) {
      // Other exceptions, such as json's own, are first given the form of a reader's message, with
      // the place where the reader was.
      refusal_ = r_.message(r_.where(), untagged(e));
    }
  }

  Reader r_;
  size_t text_bytes_;  // of the whole text (0: not known)
  const std::string epath_ = at(at("", kTopKeys[kTopLog]), kLogKeys[kLgEntries]);
  std::vector<LogEntry> entries_;
  std::vector<bool> dated_;  // the entry gives its date (or every word of its time)
  size_t count_ = 0;
  std::optional<std::string> refusal_;
};

void readLog(const Reader &r, const json &log, const std::string &path, ListedLog *listed,
             Scenario *s) {
  keys(r, log, path, kLogObject);
  const Key *k = kLogKeys;
  if (has(log, k[kLgEnabled])) {
    // A capture cannot tell the switch's logging state: it writes
    // "unknown", which starts the log on.
    const json &enabled = get(log, k[kLgEnabled]);
    // Only this one word is let through. Another string goes on to readBool, which expects a
    // boolean.
    if (!(enabled.is_string() && enabled == kLogStateUnknown)) {
      s->log_enabled = readBool(r, log, path, k[kLgEnabled]);
    }
  }
  const Key &capacity = k[kLgCapacity];
  if (has(log, capacity)) {
    s->log_capacity = static_cast<size_t>(readUnsigned(r, log, path, capacity));
    // readUnsigned has tested the maximum only, so the minimum is tested here.
    if (s->log_capacity < static_cast<size_t>(capacity.min)) {
      r.fail(at(path, capacity), "expected an integer " + std::to_string(capacity.min) + ".." +
                                     std::to_string(capacity.max));
    }
  }
  std::string date = kDefaultLogDate;
  if (has(log, k[kLgDate])) {
    int y, m, d;
    const json &given = get(log, k[kLgDate]);
    if (!given.is_string() || !parseDate(given.get<std::string>(), &y, &m, &d)) {
      r.fail(at(path, k[kLgDate]), kDateExpected);
    }
    date = given.get<std::string>();
  }
  if (has(log, k[kLgEntries])) {
    std::string epath = at(path, k[kLgEntries]);
    // A list was read as the document was parsed; anything else is here.
    r.array(get(log, k[kLgEntries]), epath);
    // The count is tested before the refusal, so a list that is too long is reported as that even
    // when one of its entries is bad. take() stops keeping entries at kMaxLogCapacity; as long as
    // the schema allows no larger capacity, a longer list ends here and is not cut short
    // unnoticed.
    if (listed->count() > s->log_capacity) {
      r.fail(epath, "more entries than the log's capacity");
    }
    if (listed->refusal()) {
      throw ScenarioError(*listed->refusal());
    }
    s->log = listed->release(date);
  }
  // Comes after the listed entries, which it adds to. The subtraction cannot go below zero, as the
  // list was held to the capacity above: with a capacity of 1000 and 200 listed, 800 may be
  // generated.
  if (has(log, k[kLgGenerate])) {
    generateLog(r, get(log, k[kLgGenerate]), at(path, k[kLgGenerate]), date,
                s->log_capacity - s->log.size(), &s->log);
  }
}

Scenario readScenario(const Reader &r, const json &doc, const std::string &file,
                      ListedLog *listed) {
  // The sections are read in the order below wherever they stand in the file, and this decides
  // which of several errors is reported.
  keys(r, doc, "", kTopObject);
  const Key *k = kTopKeys;
  Scenario s;
  s.file = file;
  // Where a capture came from: read for its form only, the daemon ignores it.
  if (has(doc, k[kTopCapture])) {
    readCapture(r, get(doc, k[kTopCapture]), at("", k[kTopCapture]));
  }
  if (has(doc, k[kTopSwitch])) {
    std::string path = at("", k[kTopSwitch]);
    const json &sw = get(doc, k[kTopSwitch]);
    keys(r, sw, path, kSwitchObject);
    if (has(sw, kSwitchKeys[kSwDomain])) {
      s.domain = static_cast<uint8_t>(readUnsigned(r, sw, path, kSwitchKeys[kSwDomain]));
    }
  }
  if (has(doc, k[kTopPorts])) {
    std::string ppath = at("", k[kTopPorts]);
    const json &ports = r.array(get(doc, k[kTopPorts]), ppath);
    std::set<uint32_t> numbers;
    // Declared outside the loop on purpose: a device id may occur only once on the whole switch,
    // not just once per port.
    std::set<uint32_t> ids;
    for (size_t i = 0; i < ports.size(); ++i) {
      std::string path = at(ppath, i);
      s.ports.push_back(readPort(r, ports[i], path));
      if (!numbers.insert(s.ports.back().number).second) {
        r.fail(at(path, kPortKeys[kPtPort]), "port already defined");
      }
      const auto &devices = s.ports.back().devices;
      for (size_t j = 0; j < devices.size(); ++j) {
        if (!ids.insert(devices[j].device_id).second) {
          r.fail(at(at(at(path, kPortKeys[kPtDevices]), j), kDeviceKeys[kDvDeviceId]),
                 "device_id already used");
        }
      }
    }
    // Sorted only after the loop, so that the paths in messages give a port's position in the
    // file. The numbers are known to differ by now, so the order is fully settled.
    std::sort(s.ports.begin(), s.ports.end(),
              [](const Port &a, const Port &b) { return a.number < b.number; });
  }
  if (has(doc, k[kTopLog])) {
    readLog(r, get(doc, k[kTopLog]), at("", k[kTopLog]), listed, &s);
  }
  if (has(doc, k[kTopDeviceTypes])) {
    std::string tpath = at("", k[kTopDeviceTypes]);
    const json &types = r.array(get(doc, k[kTopDeviceTypes]), tpath);
    // Done before the loop, so that an empty list is kept as an empty list and not taken for a
    // missing key.
    s.device_types.emplace();
    for (size_t i = 0; i < types.size(); ++i) {
      s.device_types->push_back(readDevType(r, types[i], at(tpath, i)));
    }
  }
  if (has(doc, k[kTopFaults])) {
    std::string fpath = at("", k[kTopFaults]);
    const json &faults = r.array(get(doc, k[kTopFaults]), fpath);
    for (size_t i = 0; i < faults.size(); ++i) {
      s.faults.push_back(readFault(r, faults[i], at(fpath, i)));
    }
  }
  return s;
}

}  // namespace

std::vector<uint8_t> buildInquiry(uint8_t qualifier, uint8_t type, bool removable, uint8_t version,
                                  bool cmdque, const std::string &vendor,
                                  const std::string &product, const std::string &revision,
                                  const std::string &serial) {
  // Filled with spaces, because the text fields are padded with blanks. The binary bytes 0 to 7
  // are therefore each set below, the zero ones too.
  std::vector<uint8_t> d(serial.empty() ? 36 : 56, ' ');
  // Qualifier in the top three bits, type in the low five: qualifier 1 and type 5 give 0x25.
  d[0] = static_cast<uint8_t>(qualifier << 5 | (type & 0x1f));
  d[1] = removable ? 0x80 : 0x00;
  d[2] = version;
  d[3] = 0x02;  // response data format 2
  // The additional length counts the bytes after this one: 31 for 36 bytes, 51 for 56.
  d[4] = static_cast<uint8_t>(d.size() - 5);
  d[5] = 0x00;
  d[6] = 0x00;
  d[7] = cmdque ? 0x02 : 0x00;
  // A text longer than its field is cut, here at 8 and below at 16 and 4, so that it cannot run
  // into the next field.
  std::copy(vendor.begin(), vendor.begin() + std::min<size_t>(vendor.size(), 8), d.begin() + 8);
  std::copy(product.begin(), product.begin() + std::min<size_t>(product.size(), 16),
            d.begin() + 16);
  std::copy(revision.begin(), revision.begin() + std::min<size_t>(revision.size(), 4),
            d.begin() + 32);
  // A serial number has 20 bytes from offset 36, so kMaxSerialLen must not be greater. With an
  // empty one the vector ends at 36 and nothing is copied.
  std::copy(serial.begin(), serial.begin() + std::min<size_t>(serial.size(), kMaxSerialLen),
            d.begin() + 36);
  return d;
}

namespace {

// The document's read once it is parsed, and what it is refused for.
Scenario readParsed(const json &doc, const std::string &file, ListedLog *listed) {
  Reader r(file);
  try {
    return readScenario(r, doc, file, listed);
  } catch (const ScenarioError &) {
    // A ScenarioError carries its full message, so it is passed on untouched; the handler below
    // would put a place in front of it a second time.
    throw;
  } catch (const std::exception &e) {
    // Nothing is returned after this, so fail() has to leave by throwing.
    r.fail(r.where(), untagged(e));
  }
}

}  // namespace

Scenario parseScenario(const std::string &text, const std::string &file) {
  // Has to exist before the parse, which hands the log's entries to it one by one; doc alone does
  // not hold them afterwards.
  ListedLog listed(file, text.size());
  StreamedArray entries = listed.streamed();
  json doc;
  parseWithPaths(text, file, &doc, &entries);
  return readParsed(doc, file, &listed);
}

Scenario loadScenarioFile(const std::string &path) {
  struct stat st;
  // The size only helps to reserve space for the log. If stat fails or the path is a pipe, 0 is
  // passed on and the parser still tries the path.
  bool sized = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  ListedLog listed(path, sized ? static_cast<size_t>(st.st_size) : 0);
  StreamedArray entries = listed.streamed();
  json doc;
  parseFileWithPaths(path, &doc, &entries);
  return readParsed(doc, path, &listed);
}

}  // namespace scenario_file
