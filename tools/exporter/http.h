// SPDX-License-Identifier: Apache-2.0
// The exporter's HTTP face: listen addresses as operators write them, the web
// configuration file (TLS and basic-auth users), and the server that answers
// the landing page, the metrics path and the runbook.
#ifndef FCP_EXPORTER_HTTP_H
#define FCP_EXPORTER_HTTP_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fcpexporter {

// What --web.config.file holds, in the exporter toolkit's format.
struct WebConfig {
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  // NoClientCert, RequestClientCert, RequireAnyClientCert,
  // VerifyClientCertIfGiven, RequireAndVerifyClientCert.
  std::string client_auth_type = "NoClientCert";
  std::string client_ca_file;
  std::string min_version = "TLS12";         // TLS10, TLS11, TLS12, TLS13
  std::map<std::string, std::string> users;  // user to bcrypt hash
};

// Reads path; false with *why naming the file and the key at fault.
bool loadWebConfig(const std::string &path, WebConfig *config, std::string *why);

// One --web.listen-address: HOST:PORT, :PORT (every interface), [V6]:PORT.
struct ListenAddress {
  std::string text;  // as given
  std::string host;  // numeric; empty for every interface
  bool v6 = false;
  uint16_t port = 0;
};

// False with *why for a malformed address, a host that does not resolve, or
// an address this build's server cannot serve (IPv6 without support).
bool parseListenAddress(const std::string &text, ListenAddress *out, std::string *why);

// True when the checks of a bcrypt hash pass for password (libxcrypt).
bool bcryptMatches(const std::string &password, const std::string &hash);

class HttpServer {
 public:
  struct Options {
    std::vector<ListenAddress> listen;
    std::string telemetry_path = "/metrics";
    WebConfig web;
    std::string landing_html;              // served at /
    std::string runbook_html;              // served at /runbook when not empty
    std::function<std::string()> metrics;  // the text exposition, per scrape
    // Connections wait on epoll and hold no thread; the threads only answer.
    int threads = 4;
    unsigned connection_limit = 4000;
    int request_timeout_ms = 10000;  // a connection idle this long is closed
  };

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds every address and starts serving; false with *why (a busy port
  // says "address in use").
  bool start(Options options, std::string *why);
  void stop();
  // The TCP ports bound, in the order of the addresses (port 0 resolved).
  std::vector<uint16_t> ports() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace fcpexporter

#endif  // FCP_EXPORTER_HTTP_H
