// SPDX-License-Identifier: Apache-2.0
#include "fake_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "fcp_wire.h"

extern "C" {
// With the linker's --wrap option, calls to malloc, calloc and free land in the __wrap_ functions,
// and the __real_ names reach the C library. Code in the fake that must stay out of the call log
// and the failure count uses the __real_ names directly.
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void __real_free(void *p);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t n, size_t size);
void __wrap_free(void *p);
}

namespace fake {
namespace {

Platform g_platform;
// mmap_info holds this block's address for the whole run, so reset assigns new contents and never
// moves the block.
fcp_info_block g_info_block;
// What each live block is, for the call log: "block", "request" or "reply".
std::map<void *, std::string> g_labels;

// Adds one entry to calls and one to stdout_at, so the two stay parallel; stdoutAt relies on equal
// indexes.
void note(const std::string &call) {
  g_platform.calls.push_back(call);
  // Where the call fell in the display's output.
  std::fflush(stdout);
  // The flush above has to come first: text still in the stdio buffer would be missing from the
  // file offset.
  g_platform.stdout_at.push_back(lseek(STDOUT_FILENO, 0, SEEK_CUR));
}

// A platform message: the fcp_ipc_msg head followed by the argument bytes.
fcp_ipc_msg *newMessage(const std::string &label, const Bytes &bytes) {
  // Taken with __real_malloc, so a platform message neither shows up in allocations nor uses up a
  // failAllocation count. It is entered in live_ by hand, because the library has to free it like
  // its own blocks.
  void *p = __real_malloc(sizeof(fcp_ipc_msg) + bytes.size() + 1);
  fcp_ipc_msg *msg = static_cast<fcp_ipc_msg *>(p);
  std::memset(msg, 0, sizeof(*msg));
  if (!bytes.empty()) {
    std::memcpy(reinterpret_cast<uint8_t *>(msg + 1), bytes.data(), bytes.size());
  }
  // The fake keeps the argument's byte count in flags: zebIpcSendRcv reads it to copy the request,
  // and zebIpcArgsDecode turns it into length.
  msg->flags = static_cast<uint32_t>(bytes.size());
  g_platform.live_.insert(p);
  g_labels[p] = label;
  return msg;
}

}  // namespace

Platform &platform() {
  return g_platform;
}

long Platform::stdoutAt(const std::string &call) const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call)
      return stdout_at[i];
  }
  // Differs from the -1 that note stores when lseek fails.
  return -2;
}

void Platform::reset() {
  // Leftover blocks go before the assignment below empties live_. Using __real_free matters, since
  // __wrap_free would erase from the set while this loop walks it.
  for (void *p : live_)
    __real_free(p);
  *this = Platform();
  g_labels.clear();
  // The trace level and the info block live outside Platform, so the assignment above does not
  // restore them.
  mod_FCP_IPC.level = 0;
  g_info_block = fcp_info_block();
  g_info_block.inquiry_timeout_ms = 5000;
}

// Leaves in_place false; a reply that is to be decoded in its own buffer needs the overload taking
// a FixedExchange.
void Platform::expectFixed(int opcode, Bytes reply, int result, int64_t reply_len) {
  FixedExchange x;
  x.opcode = opcode;
  x.reply = std::move(reply);
  x.result = result;
  x.reply_len = reply_len;
  expectFixed(std::move(x));
}

void Platform::expectEncoded(int opcode, Bytes payload) {
  EncodedExchange x;
  x.opcode = opcode;
  x.payload = std::move(payload);
  expectEncoded(std::move(x));
}

void Platform::setPendingLevelChange(int change, int new_level) {
  pending_ = true;
  pending_change_ = change;
  pending_level_ = new_level;
}

std::vector<std::string> Platform::traceTexts() const {
  std::vector<std::string> out;
  for (const TraceLine &t : traces)
    out.push_back(t.text);
  return out;
}

}  // namespace fake

using fake::g_platform;

// Tracking goes on last, because reset replaces the whole Platform and so turns it off.
void FakePlatformTest::SetUp() {
  fake.reset();
  fake.tracking_ = true;
}

void FakePlatformTest::TearDown() {
  // Off before the checks, so that memory taken while reporting failures is not counted as the
  // library's.
  fake.tracking_ = false;
  EXPECT_TRUE(fake.fixed_.empty()) << fake.fixed_.size() << " scripted fixed exchange(s) unused";
  EXPECT_TRUE(fake.encoded_.empty())
      << fake.encoded_.size() << " scripted encoded exchange(s) unused";
  EXPECT_EQ(fake.liveBlocks(), 0u) << "blocks neither freed nor handed over";
  fake.reset();
}

void FakePlatformTest::expectSentFixed(size_t i, int opcode, const fake::Bytes &req,
                                       uint32_t capacity, int32_t timeout_sec) {
  // ASSERT_LT returns from this helper only: it guards the index below, but the calling test
  // carries on.
  ASSERT_LT(i, fake.sent_fixed.size());
  const fake::SentFixed &s = fake.sent_fixed[i];
  EXPECT_EQ(s.opcode, opcode);
  EXPECT_EQ(s.req, req);
  EXPECT_EQ(s.capacity, capacity);
  EXPECT_EQ(s.timeout.sec, timeout_sec);
  EXPECT_EQ(s.timeout.usec, 0);
  EXPECT_STREQ(s.addr.module_name, "FCPIPC");
}

// ---------------------------------------------------------------------------
// Allocation wrappers (the test binary links with --wrap=malloc,calloc,free)
// ---------------------------------------------------------------------------

namespace {

// The count runs from the last reset and rises only while tracking is on. With fail_at_ 2, the
// first allocation makes it 1 and passes, the second makes it 2 and fails. A fail_at_ of 0 matches
// nothing, as the count is at least 1 when compared.
bool failThisAllocation(const char *fn, size_t size) {
  if (!g_platform.tracking_)
    return false;
  bool fail = ++g_platform.alloc_count_ == g_platform.fail_at_;
  g_platform.allocations.push_back({fn, size, fail});
  fake::note(std::string(fn) + "(" + std::to_string(size) + ")" + (fail ? "=NULL" : ""));
  return fail;
}

void *track(void *p) {
  if (p != nullptr && g_platform.tracking_) {
    g_platform.live_.insert(p);
    fake::g_labels[p] = "block";
  }
  return p;
}

}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  if (failThisAllocation("malloc", size))
    return nullptr;
  return track(__real_malloc(size));
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
  // The log shows the product, so calloc(4, 16) appears as "calloc(64)".
  if (failThisAllocation("calloc", n * size))
    return nullptr;
  return track(__real_calloc(n, size));
}

extern "C" void __wrap_free(void *p) {
  // The lookup does not depend on tracking_, so a block taken during a test leaves live_ even when
  // it is freed after tracking stops. Null and blocks the fake does not know are passed on without
  // a log entry.
  auto it = g_platform.live_.find(p);
  if (it != g_platform.live_.end()) {
    g_platform.live_.erase(it);
    // The label is read before it is erased; it tells a freed message, "free(reply)", from a plain
    // "free(block)".
    fake::note("free(" + fake::g_labels[p] + ")");
    fake::g_labels.erase(p);
  }
  __real_free(p);
}

// ---------------------------------------------------------------------------
// The platform services
// ---------------------------------------------------------------------------

extern "C" {

fcp_trace_module mod_FCP_IPC = {1, 0, 0, "FCP_IPC"};
fcp_info_block *mmap_info = &fake::g_info_block;

int getMySwitch(void) {
  fake::note("getMySwitch");
  return g_platform.switch_num;
}

int myNode(void) {
  fake::note("myNode");
  return g_platform.node;
}

int isDebugLevelChanged(void) {
  fake::note("isDebugLevelChanged");
  if (!g_platform.pending_)
    return 0;
  g_platform.pending_ = false;
  return g_platform.pending_change_;
}

void processDebugLevelChange(int change) {
  fake::note("processDebugLevelChange(" + std::to_string(change) + ")");
  // Applies the scripted level whatever change is passed; change shows only in the log.
  mod_FCP_IPC.level = g_platform.pending_level_;
}

void log_debug(const char *file, int line, fcp_trace_module *module, int level, const char *fmt,
               ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut, not written past the buffer.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fake::note("log_debug(" + std::to_string(level) + ")");
  g_platform.traces.push_back({file, line, level, text, module == &mod_FCP_IPC});
}

void iu_show(const void *iu) {
  const uint8_t *p = static_cast<const uint8_t *>(iu);
  g_platform.iu_shown.emplace_back(p, p + FCP_IU_RECORD_SIZE);
  // Noted before the marker is printed, so the recorded offset is where the marker begins.
  fake::note("iu_show");
  printf("<iu_show %08x>\n", fcp_wire::load32(iu, 0));
}

int ipcSendRcv(fcp_ipc_addr *addr, int opcode, void *req, uint32_t req_len, void *rsp,
               uint32_t *send_rcv_size, fcp_ipc_timeout *timeout) {
  fake::note("ipcSendRcv(" + std::to_string(opcode) + ")");
  fake::SentFixed sent{};
  sent.addr = *addr;
  sent.opcode = opcode;
  // Kept separately, because a null request and an empty one both leave req empty.
  sent.req_null = req == nullptr;
  if (req != nullptr) {
    const uint8_t *r = static_cast<const uint8_t *>(req);
    sent.req.assign(r, r + req_len);
  }
  // The size is the capacity on the way in and the reply length on the way out, so it is saved
  // before being overwritten.
  sent.capacity = *send_rcv_size;
  sent.timeout = *timeout;
  g_platform.sent_fixed.push_back(sent);

  if (g_platform.fixed_.empty()) {
    ADD_FAILURE() << "unexpected ipcSendRcv(" << opcode << ")";
    return -1;
  }
  fake::FixedExchange x = g_platform.fixed_.front();
  g_platform.fixed_.pop_front();
  EXPECT_EQ(x.opcode, opcode) << "ipcSendRcv sent another opcode than scripted";
  // A failed exchange leaves the reply buffer alone, and changes the size only if the script gives
  // reply_len.
  if (x.result != 0) {
    if (x.reply_len >= 0)
      *send_rcv_size = static_cast<uint32_t>(x.reply_len);
    return x.result;
  }
  // A reply too big for the caller's buffer fails the test and is not copied. The reported size
  // may still differ from what was written: 8 reply bytes with reply_len 64 write 8 and report 64.
  if (x.reply.size() > sent.capacity) {
    ADD_FAILURE() << "scripted reply of " << x.reply.size() << " bytes exceeds the capacity "
                  << sent.capacity;
  } else if (!x.reply.empty()) {
    std::memcpy(rsp, x.reply.data(), x.reply.size());
  }
  *send_rcv_size = static_cast<uint32_t>(x.reply_len >= 0 ? x.reply_len : x.reply.size());
  if (x.in_place) {
    // The buffer's address is the key by which zebIpcArgsDecode later finds this plan.
    g_platform.in_place_.push_back({rsp, x.decode_result, x.payload_offset, x.payload_length});
  }
  return 0;
}

int zebIpcArgsEncode(fcp_ipc_args *args, fcp_ipc_msg **msg) {
  fake::note("zebIpcArgsEncode");
  if (g_platform.encoded_.empty()) {
    ADD_FAILURE() << "unexpected zebIpcArgsEncode";
    return -1;
  }
  // The exchange is only looked at here. An encode failure removes it, since no send follows;
  // otherwise it stays queued for zebIpcSendRcv to remove.
  if (g_platform.encoded_.front().encode_result < 0) {
    int rc = g_platform.encoded_.front().encode_result;
    g_platform.encoded_.pop_front();
    return rc;
  }
  fake::Bytes arg;
  if (args->count > 0 && args->args[0].data != nullptr) {
    const uint8_t *d = static_cast<const uint8_t *>(args->args[0].data);
    arg.assign(d, d + args->args[0].length);
  }
  fcp_ipc_msg *m = fake::newMessage("request", arg);
  // Carries the argument count to zebIpcSendRcv, which records it as arg_count; only the first
  // argument's bytes are copied.
  m->header = args->count;
  *msg = m;
  return 0;
}

int zebIpcSendRcv(fcp_ipc_addr *addr, int opcode, fcp_ipc_msg *req, fcp_ipc_msg **rsp,
                  fcp_ipc_timeout *timeout) {
  fake::note("zebIpcSendRcv(" + std::to_string(opcode) + ")");
  fake::SentEncoded sent{};
  sent.addr = *addr;
  sent.opcode = opcode;
  sent.arg_count = req->header;
  const uint8_t *arg = reinterpret_cast<const uint8_t *>(req + 1);
  sent.arg.assign(arg, arg + req->flags);
  sent.timeout = *timeout;
  g_platform.sent_encoded.push_back(sent);
  EXPECT_EQ(*rsp, nullptr) << "reply pointer not null before zebIpcSendRcv";

  if (g_platform.encoded_.empty()) {
    ADD_FAILURE() << "unexpected zebIpcSendRcv(" << opcode << ")";
    return -1;
  }
  fake::EncodedExchange x = g_platform.encoded_.front();
  g_platform.encoded_.pop_front();
  EXPECT_EQ(x.opcode, opcode) << "zebIpcSendRcv sent another opcode than scripted";
  // Without reply_on_failure, *rsp stays as the caller set it. With it, the caller gets a message
  // along with the error and has to free it, or TearDown reports a live block.
  if (x.send_result < 0 && !x.reply_on_failure)
    return x.send_result;
  fcp_ipc_msg *reply = fake::newMessage("reply", x.payload);
  g_platform.msg_plans_.push_back({reply, x.decode_result});
  *rsp = reply;
  return x.send_result;
}

int zebIpcArgsDecode(fcp_ipc_msg *msg) {
  fake::note("zebIpcArgsDecode");
  for (const auto &plan : g_platform.msg_plans_) {
    if (plan.msg != msg)
      continue;
    if (plan.result < 0)
      return plan.result;
    // The payload points into the message itself, so it is valid only until the message is freed.
    msg->payload = reinterpret_cast<uint8_t *>(msg + 1);
    msg->length = msg->flags;
    return plan.result;
  }
  for (const auto &plan : g_platform.in_place_) {
    if (plan.buffer != msg)
      continue;
    if (plan.result < 0)
      return plan.result;
    // The offset counts from the start of the reply buffer: offset 24 and length 16 describe bytes
    // 24 to 39.
    msg->payload = static_cast<uint8_t *>(plan.buffer) + plan.offset;
    msg->length = plan.length;
    return plan.result;
  }
  ADD_FAILURE() << "zebIpcArgsDecode on a buffer the fake did not hand out";
  return -1;
}

void zebIpcArgsDestroy(fcp_ipc_msg *msg) {
  // Only logs: the message stays in live_ until it is freed. Using find avoids adding a label for
  // an unknown pointer.
  auto it = fake::g_labels.find(msg);
  fake::note("zebIpcArgsDestroy(" + (it != fake::g_labels.end() ? it->second : "?") + ")");
}

}  // extern "C"
