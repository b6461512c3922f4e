// SPDX-License-Identifier: Apache-2.0
// The scripted fake platform under every library unit test.
//
// A test scripts the exchanges it expects, in order (fixed-layout exchanges
// with ipcSendRcv, encoded ones with zebIpcSendRcv), runs one library call and
// then looks at what the fake saw: the log of every platform call with its
// arguments, the requests sent, the trace lines, the allocations and what was
// printed on standard output. FakePlatformTest resets the fake before each
// test and checks after it that every scripted exchange was used and that
// every block the library took was freed or handed over.
#ifndef FCP_TESTS_FAKE_PLATFORM_H
#define FCP_TESTS_FAKE_PLATFORM_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "capture_stdout.h"
#include "fcp_platform.h"

namespace fake {

using fcptest::be32;
using fcptest::Bytes;
using fcptest::cat;

// One scripted fixed-layout exchange.
struct FixedExchange {
  int opcode = 0;
  int result = 0;  // what ipcSendRcv returns
  Bytes reply;     // written to the reply buffer (never past its capacity)
  // send_rcv_size afterwards; by default the length of reply. May claim more
  // than was written, to test a caller that trusts it.
  int64_t reply_len = -1;
  // When set, the next zebIpcArgsDecode of this reply buffer (the LUN report's
  // in-place decode) points the payload at [offset, offset + length) of it.
  bool in_place = false;
  int decode_result = 0;
  int64_t payload_offset = 0;
  uint32_t payload_length = 0;
};

// One scripted encoded exchange: encode, send, decode.
struct EncodedExchange {
  int opcode = 0;
  int encode_result = 0;          // negative: zebIpcArgsEncode fails (no send follows)
  int send_result = 0;            // zebIpcSendRcv's result
  bool reply_on_failure = false;  // a failed send still leaves a reply message
  int decode_result = 0;
  Bytes payload;
};

// What the library sent in one fixed-layout exchange.
struct SentFixed {
  fcp_ipc_addr addr;
  int opcode;
  bool req_null;
  Bytes req;
  uint32_t capacity;
  fcp_ipc_timeout timeout;
};

// What the library sent in one encoded exchange.
struct SentEncoded {
  fcp_ipc_addr addr;
  int opcode;
  Bytes arg;  // the bytes of the single argument
  uint32_t arg_count;
  fcp_ipc_timeout timeout;
};

struct TraceLine {
  std::string file;
  int line;
  int level;
  std::string text;
  bool module_ok;  // the module passed was &mod_FCP_IPC
};

struct Allocation {
  std::string fn;  // "malloc" or "calloc"
  size_t size;
  bool failed;
};

class Platform {
 public:
  // Back to a clean state: no script, empty logs, level 0, switch 0, node 0.
  void reset();

  // Scripting.
  void expectFixed(FixedExchange x) { fixed_.push_back(std::move(x)); }
  void expectFixed(int opcode, Bytes reply, int result = 0, int64_t reply_len = -1);
  void expectEncoded(EncodedExchange x) { encoded_.push_back(std::move(x)); }
  void expectEncoded(int opcode, Bytes payload);

  // Identity.
  int switch_num = 0;
  int node = 0;

  // Trace level control: a pending change that isDebugLevelChanged reports
  // once (as change) and processDebugLevelChange applies (new_level).
  void setLevel(int level) { mod_FCP_IPC.level = level; }
  void setPendingLevelChange(int change, int new_level);

  // Fail the n-th allocation (malloc or calloc) from now on, 1-based; 0: none.
  void failAllocation(int n) { fail_at_ = n; }

  // What happened.
  std::vector<std::string> calls;  // every platform call, in order, e.g. "ipcSendRcv(3)"
  std::vector<long> stdout_at;     // bytes on standard output at each of them (-1: not a file)
  // Bytes on standard output at the first call named call; -2 when none was made.
  long stdoutAt(const std::string &call) const;
  std::vector<SentFixed> sent_fixed;
  std::vector<SentEncoded> sent_encoded;
  std::vector<TraceLine> traces;
  std::vector<Allocation> allocations;
  std::vector<Bytes> iu_shown;
  std::vector<std::string> traceTexts() const;

  // Blocks the library took (allocations and platform messages) not yet freed.
  size_t liveBlocks() const { return live_.size(); }
  bool scriptDone() const { return fixed_.empty() && encoded_.empty(); }

  // Internals used by the C entry points.
  std::deque<FixedExchange> fixed_;
  std::deque<EncodedExchange> encoded_;
  std::set<void *> live_;
  int fail_at_ = 0;
  int alloc_count_ = 0;
  bool pending_ = false;
  int pending_change_ = 0;
  int pending_level_ = 0;
  // In-place decode plan for a fixed reply buffer.
  struct InPlace {
    void *buffer;
    int result;
    int64_t offset;
    uint32_t length;
  };
  std::vector<InPlace> in_place_;
  // Decode plan for reply messages made by zebIpcSendRcv.
  struct MsgPlan {
    fcp_ipc_msg *msg;
    int result;
  };
  std::vector<MsgPlan> msg_plans_;
  bool tracking_ = false;
};

Platform &platform();

using fcptest::captureStdout;

}  // namespace fake

// Base fixture: resets the fake, and after the test checks that the script
// was used up and that nothing the library allocated is left.
class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fake::Platform &fake = fake::platform();
  // Runs fn, capturing standard output.
  std::string run(const std::function<void()> &fn) { return fake::captureStdout(fn); }
  // Checks the i-th fixed-layout exchange: opcode, request bytes, the
  // capacity offered, the timeout and the daemon's module name.
  void expectSentFixed(size_t i, int opcode, const fake::Bytes &req, uint32_t capacity,
                       int32_t timeout_sec = 2);
};

#endif  // FCP_TESTS_FAKE_PLATFORM_H
