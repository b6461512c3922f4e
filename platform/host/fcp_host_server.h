// SPDX-License-Identifier: Apache-2.0
// Server side of the host platform's local IPC: lets a daemon (fcpd-sim, a
// test responder) take a module name on (node, switch) and answer both
// fixed-layout (ipcSendRcv) and encoded (zebIpcSendRcv) requests.
#ifndef FCP_HOST_SERVER_H
#define FCP_HOST_SERVER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fcphost {

// The request being answered. The server reuses it from one request to the
// next: it is valid while the handler runs.
struct Request {
  int opcode = 0;
  bool encoded = false;       // sent with zebIpcSendRcv
  std::vector<uint8_t> body;  // fixed: the request bytes; encoded: the first argument's bytes
  uint32_t capacity = 0;      // fixed: the reply capacity the client offered
  pid_t peer_pid = 0;
  uid_t peer_uid = 0;
};

// What the handler answers. The server lends the handler one, set to a
// reply with an empty body; the body is a buffer the server reuses from
// request to request, so a handler that fills it in place (resize, assign,
// insert, never a new vector moved in) costs no allocation once it has
// grown to the replies' sizes.
struct Response {
  enum class Kind {
    Reply,    // send body
    NoReply,  // keep the connection, send nothing for this request
    Close,    // close the connection without a reply
  };
  Kind kind = Kind::Reply;
  std::vector<uint8_t> body;
  // Send body as the payload of a one-argument encoded message (the form
  // zebIpcArgsDecode reads). Used for encoded replies, and for a fixed-layout
  // request whose reply the client decodes in place.
  bool encode = false;
  // Wait this long before acting; a client that hangs up meanwhile ends the
  // connection there.
  uint32_t delay_ms = 0;
};

// Writes the answer to request into response.
using Handler = std::function<void(const Request &request, Response &response)>;

// What a server holds at most. An idle connection (no request pending)
// costs a descriptor and a few hundred bytes, never a thread. A daemon
// serves its own user and root; what one of them holds is counted by its
// uid, whichever process holds the connections now.
struct ServerLimits {
  // Connections at once, in all (0: the descriptor limit at listen, less a
  // reserve) and per user (0: no cap of its own). A client beyond either
  // cap takes the place of a connection of the user that holds the most
  // (of its own user, at that user's cap): the one idle longest, else the
  // one whose replies have waited unread longest, else the one whose
  // answer has been delayed longest. A client is refused only when none
  // can give way.
  size_t max_connections = 0;
  size_t max_per_peer = 0;
  // An idle connection is closed after this long (0: never). Clients
  // reconnect on their next exchange.
  uint32_t idle_timeout_ms = 300000;
  // Connections of max_connections that only root's clients may take when
  // the daemon serves a user other than root (0: a sixteenth, at least 1).
  size_t root_reserve = 0;
  // Bytes of replies a user's clients may leave unread, in the daemon and
  // in its sockets' send queues (0: no cap). Beyond it the connection whose
  // replies have waited longest is closed.
  size_t max_queued_per_peer = 64u * 1024 * 1024;
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds the module's socket in the platform directory. On failure returns
  // null and says why in *error.
  // Every directory from / to the platform directory must belong to this
  // user or root and be writable by no one else unless sticky, and the
  // platform directory must not be a symbolic link; a missing one is made
  // 0755.
  static std::unique_ptr<Server> listen(uint16_t node, uint16_t switch_num,
                                        const std::string &module, Handler handler,
                                        std::string *error);
  static std::unique_ptr<Server> listen(uint16_t node, uint16_t switch_num,
                                        const std::string &module, const ServerLimits &limits,
                                        Handler handler, std::string *error);
  // Serves clients (several at once) until stop(), in one thread: the
  // handler is called there, one request at a time, and should not block
  // (a Response's delay_ms waits without holding up other clients).
  virtual void run() = 0;
  // Ends run(); async-signal-safe, callable from any thread.
  virtual void stop() = 0;
  // Path of the bound socket.
  virtual const std::string &path() const = 0;
};

// Encodes payload as a one-argument message in the platform's wire form.
std::vector<uint8_t> encodeMessage(const std::vector<uint8_t> &payload);

// Bytes that encodeMessage adds around its payload: the message header and
// the argument's length word. An encoded reply takes this much more of the
// capacity the client offered.
constexpr size_t kEncodedOverhead = 52;

}  // namespace fcphost

#endif  // FCP_HOST_SERVER_H
