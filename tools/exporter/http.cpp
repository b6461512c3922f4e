// SPDX-License-Identifier: Apache-2.0
#include "http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <microhttpd.h>

#if FCP_EXPORTER_WEB_CONFIG
#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <yaml-cpp/yaml.h>
#endif

namespace fcpexporter {

namespace {

// Version 0.0.4 names the Prometheus text format, which is the format that exposition() writes.
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool parsePort(const std::string &text, uint16_t *port) {
  // Digits only, so no sign or blank gets through, and at most five of them, so std::stoul cannot
  // overflow or throw. "99999" passes here and is refused by the range check below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(text);
  if (v > 65535)
    return false;
  *port = static_cast<uint16_t>(v);
  // 0 is accepted: the kernel then picks a free port, which listenOn reads back.
  return true;
}

// Asks how libmicrohttpd was built, not whether this machine has IPv6; listenOn finds that out
// when it opens the socket.
bool serverHasIpv6() {
  return MHD_is_feature_supported(MHD_FEATURE_IPv6) == MHD_YES;
}

// Equal in time that does not depend on where a and b differ.
[[maybe_unused]] bool sameBytes(const char *a, const char *b, size_t n) {
  // Gathers every differing bit and goes through all n bytes; leaving the loop at the first
  // difference would make the time depend on it.
  unsigned char d = 0;
  for (size_t i = 0; i < n; ++i)
    d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

bool readWhole(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out->append(buf, n);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. On an error
  // *out may hold part of the file.
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Standard base64 with padding; nullopt for anything else.
[[maybe_unused]] std::optional<std::string> base64Decode(const std::string &in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  // An empty input passes and decodes to an empty string. Text without its padding, such as "QQ",
  // is refused.
  if (in.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' counts as padding only in the last two places of the last group. Once one is seen, the
      // test on pad below refuses any other character after it, so "QQ=Q" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad != 0 || (v[k] = value(c)) < 0)
        return std::nullopt;
    }
    // Four values of 6 bits make 24 bits, or three bytes. For "QQ==" both Q are 16, w is 0x410000,
    // and with pad at 2 only the top byte 0x41, "A", is kept.
    uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(w >> 16 & 0xff));
    if (pad < 2)
      out.push_back(static_cast<char>(w >> 8 & 0xff));
    if (pad < 1)
      out.push_back(static_cast<char>(w & 0xff));
  }
  return out;
}

// gzip of text, or nullopt when zlib fails.
std::optional<std::string> gzip(const std::string &text) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own, which is what Content-Encoding: gzip promises.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound is the worst case for this input, so one call of deflate with Z_FINISH can end
  // the stream and no loop is needed.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the buffer down to the bytes written. total_out is a field of z and is read before
  // deflateEnd ends the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return std::nullopt;
  return out;
}

// True when an Accept-Encoding value accepts gzip (not with q=0).
bool acceptsGzip(const char *header) {
  if (header == nullptr)
    return false;
  // Lower case for the whole value, since both the coding names and "q" are case-insensitive.
  std::string h = lower(header);
  size_t at = 0;
  while (at <= h.size()) {
    size_t end = h.find(',', at);
    std::string item = h.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t b = item.find_first_not_of(" \t");
    item = b == std::string::npos ? "" : item.substr(b);
    // The character after the name is checked so that a longer name such as "gzipped" does not
    // match. A "*" item is not taken for gzip; such a client gets plain text.
    if (item.rfind("gzip", 0) == 0 && (item.size() == 4 || item[4] == ';' || item[4] == ' ')) {
      size_t q = item.find("q=");
      // The first gzip item decides. "gzip" and "gzip;q=0.5" give true, "br, gzip;q=0" gives
      // false.
      return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return false;
}

}  // namespace

// Splits the text into host and port and leaves a numeric address in out->host, so that listenOn
// needs no name lookup. An empty host, as in ":9100", stays empty and means every interface. *out
// is written only on success, *why only on failure.
bool parseListenAddress(const std::string &text, ListenAddress *out, std::string *why) {
  ListenAddress a;
  a.text = text;
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:9100" close is 4, the host is the 3 characters from 1, and the port starts at 6.
    // Testing the length first keeps text[close + 1] inside the string.
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = text + ": expected [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      *why = text + ": " + host + " is not an IPv6 address";
      return false;
    }
    a.v6 = true;
  } else {
    // The last colon splits off the port, so "::1:9100" leaves the host "::1". The colon still in
    // it gives the bracket away as missing, and the message can show the right form.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *why = text + ": expected HOST:PORT, :PORT or [IPV6]:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      *why = text + ": write an IPv6 address in brackets, as [" + host + "]:" + port;
      return false;
    }
  }
  if (!parsePort(port, &a.port)) {
    *why = text + ": " + (port.empty() ? "no port" : port + " is not a port (0..65535)");
    return false;
  }
  if (!a.v6 && !host.empty()) {
    in_addr v4;
    // A dotted IPv4 address is kept as written; anything else goes to the resolver.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      a.host = host;
    } else {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      // Without IPv6 in the server only IPv4 results are asked for, so a name that has both kinds
      // of address still works.
      hints.ai_family = serverHasIpv6() ? AF_UNSPEC : AF_INET;
      addrinfo *res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0 || res == nullptr) {
        *why = text + ": " + host + " does not resolve (" + gai_strerror(rc) + ")";
        return false;
      }
      char numeric[INET6_ADDRSTRLEN] = {};
      // Only the first result is used: a name with several addresses listens on one of them. The
      // family is taken from the same entry, so a.v6 agrees with a.host.
      getnameinfo(res->ai_addr, res->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                  NI_NUMERICHOST);
      a.v6 = res->ai_family == AF_INET6;
      freeaddrinfo(res);
      a.host = numeric;
    }
  } else if (a.v6) {
    a.host = host;
  }
  if (a.v6 && !serverHasIpv6()) {
    *why = text + ": this build's HTTP server (libmicrohttpd) has no IPv6 support";
    return false;
  }
  *out = a;
  return true;
}

#if FCP_EXPORTER_WEB_CONFIG

// The stored hash doubles as the setting for crypt_rn: it carries the bcrypt variant, cost and
// salt, so hashing the password with it must give the same text again.
bool bcryptMatches(const std::string &password, const std::string &hash) {
  // crypt_data is tens of kilobytes, a lot for a thread's stack, so it lives on the heap.
  auto data = std::make_unique<crypt_data>();
  const char *got = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // libxcrypt reports a failure as null or as a string that starts with '*', which is never a
  // hash.
  if (got == nullptr || got[0] == '*')
    return false;
  size_t n = std::strlen(got);
  return n == hash.size() && sameBytes(got, hash.data(), n);
}

namespace {

// Checks the shape only, the prefix and the length; a bad character inside the hash is not noticed
// here.
bool isBcrypt(const std::string &hash) {
  return hash.size() == 60 &&
         (hash.rfind("$2a$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0);
}

// Opens the file just to learn whether it can be opened, so that a bad path is reported with its
// key when the configuration is loaded. start() reads the contents later.
bool readable(const std::string &path, std::string *why) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace

// Fills a local WebConfig and copies it to *config at the end, so a failure leaves the caller's
// value alone. Unknown keys are errors, so a misspelt setting is not passed over in silence.
// Errors name the file and the key, as in "tls_server_config.min_version".
bool loadWebConfig(const std::string &path, WebConfig *config, std::string *why) {
  WebConfig c;
  std::string where = path;
  auto fail = [&](const std::string &key, const std::string &what) {
    *why = path + ": " + key + ": " + what;
    return false;
  };
  YAML::Node doc;
  try {
    // Opened once by hand for the errno text, as the exception of YAML::LoadFile does not give the
    // reason.
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
      *why = path + ": " + std::strerror(errno);
      return false;
    }
    std::fclose(f);
    doc = YAML::LoadFile(path);
  } catch (const YAML::Exception &e) {
    *why = path + ": " + e.what();
    return false;
  }
  // An empty file is a valid configuration: no TLS and no users beyond the defaults of WebConfig.
  if (doc.IsNull()) {
    *config = c;
    return true;
  }
  if (!doc.IsMap())
    return fail("/", "expected a mapping");
  try {
    for (const auto &top : doc) {
      std::string key = top.first.as<std::string>();
      const YAML::Node &v = top.second;
      if (key == "tls_server_config") {
        // A section with a key but no value counts as left out.
        if (v.IsNull())
          continue;
        if (!v.IsMap())
          return fail(key, "expected a mapping");
        for (const auto &kv : v) {
          std::string k = kv.first.as<std::string>();
          std::string kp = key + "." + k;
          if (!kv.second.IsScalar())
            return fail(kp, "expected a string");
          std::string s = kv.second.as<std::string>();
          if (k == "cert_file")
            c.cert_file = s;
          else if (k == "key_file")
            c.key_file = s;
          else if (k == "client_auth_type")
            c.client_auth_type = s;
          else if (k == "client_ca_file")
            c.client_ca_file = s;
          else if (k == "min_version")
            c.min_version = s;
          else
            return fail(kp, "unknown key");
        }
        // The checks run after the whole section is read, so the order of its keys does not
        // matter. They also see the defaults of keys that were not given.
        static const std::set<std::string> kAuthTypes = {
            "NoClientCert", "RequestClientCert", "RequireAnyClientCert", "VerifyClientCertIfGiven",
            "RequireAndVerifyClientCert"};
        if (kAuthTypes.count(c.client_auth_type) == 0)
          return fail(key + ".client_auth_type", "unknown type " + c.client_auth_type);
        static const std::set<std::string> kVersions = {"TLS10", "TLS11", "TLS12", "TLS13"};
        if (kVersions.count(c.min_version) == 0)
          return fail(key + ".min_version",
                      "unknown version " + c.min_version + " (TLS10, TLS11, TLS12 or TLS13)");
        if (c.cert_file.empty())
          return fail(key + ".cert_file", "missing");
        if (c.key_file.empty())
          return fail(key + ".key_file", "missing");
        // Only these two types check a certificate against a CA, so only they cannot do without
        // client_ca_file.
        bool verifies = c.client_auth_type == "VerifyClientCertIfGiven" ||
                        c.client_auth_type == "RequireAndVerifyClientCert";
        if (verifies && c.client_ca_file.empty())
          return fail(key + ".client_ca_file", "missing (" + c.client_auth_type + " needs it)");
        std::string unreadable;
        if (!readable(c.cert_file, &unreadable))
          return fail(key + ".cert_file", unreadable);
        if (!readable(c.key_file, &unreadable))
          return fail(key + ".key_file", unreadable);
        if (!c.client_ca_file.empty() && !readable(c.client_ca_file, &unreadable))
          return fail(key + ".client_ca_file", unreadable);
        // Set last, once the section has passed every check: with tls on, start() can count on
        // both file names being there.
        c.tls = true;
      } else if (key == "basic_auth_users") {
        if (v.IsNull())
          continue;
        if (!v.IsMap())
          return fail(key, "expected a mapping of user to bcrypt hash");
        for (const auto &kv : v) {
          std::string user = kv.first.as<std::string>();
          std::string kp = key + "." + user;
          if (!kv.second.IsScalar())
            return fail(kp, "expected a bcrypt hash");
          std::string hash = kv.second.as<std::string>();
          if (!isBcrypt(hash))
            return fail(kp, "not a bcrypt hash ($2a$, $2b$ or $2y$, 60 characters)");
          // Basic credentials are "user:password", split at the first colon by authorized(), so
          // such a user could never log in.
          if (user.find(':') != std::string::npos)
            return fail(kp, "a user name cannot hold ':'");
          c.users[user] = hash;
        }
      } else if (key == "http_server_config") {
        // The toolkit's HTTP/2 and header settings: nothing here to apply.
        continue;
      } else {
        return fail(key, "unknown key");
      }
    }
  } catch (const YAML::Exception &e) {
    *why = path + ": " + e.what();
    return false;
  }
  *config = c;
  return true;
}

#else

// Without libxcrypt no password matches.
bool bcryptMatches(const std::string &, const std::string &) {
  return false;
}

// Asking for a web configuration is an error in this build, so that the exporter does not start
// without the protection the file asks for.
bool loadWebConfig(const std::string &path, WebConfig *, std::string *why) {
  *why = path +
         ": this build has no TLS and no basic auth (built without GnuTLS, yaml-cpp "
         "and libxcrypt)";
  return false;
}

#endif

// What the daemons of all listening addresses share. Their threads call handle() at the same time,
// so the password cache and the count of running checks are touched only with mu held; options is
// set by start() before the first daemon runs and only read afterwards.
struct HttpServer::State {
  Options options;
  std::vector<MHD_Daemon *> daemons;
  // The ports really bound, in the order of options.listen.
  std::vector<uint16_t> ports;
  // Members rather than locals of start(), because the server is given pointers into them.
  std::string cert_pem, key_pem, ca_pem, priorities;
  std::mutex mu;
  bool starting = false;
  std::string log;  // the server's messages while starting; later ones are dropped

  // Successful password checks, by digest of user, password and hash; and a
  // bound on the checks that run at once (each costs tens of milliseconds).
  std::set<std::string> good;
  int checking = 0;
  std::condition_variable slot;

  bool authorized(const char *header);
  bool clientCertAccepted(MHD_Connection *conn);
  MHD_Result handle(MHD_Connection *conn, const char *url, const char *method);
};

namespace {

#if FCP_EXPORTER_WEB_CONFIG
// SHA-256, 32 raw bytes. It is the key of the cache in State::good, which therefore holds no
// password.
std::string digest(const std::string &text) {
  unsigned char md[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), md);
  return std::string(reinterpret_cast<char *>(md), sizeof md);
}
#endif

MHD_Result reply(MHD_Connection *conn, unsigned status, const char *type, const std::string &body,
                 const std::vector<std::pair<const char *, std::string>> &headers = {}) {
  // MUST_COPY because bodies are often temporaries or locals of handle(), gone before the server
  // has sent them.
  MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr)
    return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  for (const auto &h : headers)
    MHD_add_response_header(r, h.first, h.second.c_str());
  MHD_Result rc = MHD_queue_response(conn, status, r);
  // Gives up only this function's reference; the queued response has its own and lives until it is
  // sent.
  MHD_destroy_response(r);
  return rc;
}

// Messages of the server: kept while it starts, to say why it did not;
// dropped later, when they tell of a client's broken handshake or request.
void logMessage(void *cls, const char *fmt, va_list ap) {
  auto *st = static_cast<HttpServer::State *>(cls);
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line = text;
  // Drops the end of the sentence so that several messages can be joined with "; " and put inside
  // the one that start() returns.
  while (!line.empty() && (line.back() == '\n' || line.back() == '.'))
    line.pop_back();
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->starting)
    st->log += (st->log.empty() ? "" : "; ") + line;
}

// The callback in the form libmicrohttpd wants; cls is the State that start() passed. Request
// bodies are not looked at.
MHD_Result handleRequest(void *cls, MHD_Connection *conn, const char *url, const char *method,
                         const char *, const char *, size_t *, void **) {
  return static_cast<HttpServer::State *>(cls)->handle(conn, url, method);
}

}  // namespace

// True when the request may go on. Without configured users everyone may; otherwise the header
// must hold Basic credentials that match a stored hash. A success is remembered, so a scraper that
// comes back with the same password pays for bcrypt once.
bool HttpServer::State::authorized(const char *header) {
  if (options.web.users.empty())
    return true;
#if FCP_EXPORTER_WEB_CONFIG
  if (header == nullptr)
    return false;
  std::string h = header;
  if (h.size() < 6 || lower(h.substr(0, 6)) != "basic ")
    return false;
  size_t b = h.find_first_not_of(' ', 6);
  auto decoded = base64Decode(b == std::string::npos ? "" : h.substr(b));
  if (!decoded)
    return false;
  // The first colon ends the user name; later ones belong to the password, so "bob:a:b" is user
  // "bob" with password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos)
    return false;
  std::string user = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  auto it = options.web.users.find(user);
  // An unknown user costs a check too, so that timing does not tell users.
  const std::string &hash =
      it != options.web.users.end() ? it->second : options.web.users.begin()->second;
  // The zero bytes keep user "ab" with password "c" apart from user "a" with password "bc". With
  // the hash in the key, an entry holds only for the hash it was checked against.
  std::string key = digest(user + '\0' + password + '\0' + hash);
  std::unique_lock<std::mutex> lock(mu);
  if (it != options.web.users.end() && good.count(key) != 0)
    return true;
  const int kChecksAtOnce = 2;
  // Further requests wait here for a slot, which keeps a burst of wrong passwords from taking
  // every processor.
  slot.wait(lock, [this] { return checking < kChecksAtOnce; });
  ++checking;
  // The lock is let go during the slow check; held, it would make every other request wait, even
  // those found in the cache.
  lock.unlock();
  // bcryptMatches comes first: the other way round, the && would skip the check for an unknown
  // user and give the time away. The second test refuses that user even when the password fits the
  // borrowed hash.
  bool ok = bcryptMatches(password, hash) && it != options.web.users.end();
  lock.lock();
  --checking;
  slot.notify_one();
  if (ok) {
    // Bounds the memory. Emptying the whole set costs each active client just one more check.
    if (good.size() >= 1024)
      good.clear();
    good.insert(key);
  }
  return ok;
#else
  (void)header;
  return false;
#endif
}

// The client certificate against client_auth_type: the TLS layer asks for
// one when a client_ca_file is set; here it is required and verified.
bool HttpServer::State::clientCertAccepted(MHD_Connection *conn) {
#if FCP_EXPORTER_WEB_CONFIG
  const std::string &t = options.web.client_auth_type;
  // These types let any client through, with or without a certificate, as does plain HTTP.
  if (!options.web.tls || t == "NoClientCert" || t == "RequestClientCert")
    return true;
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (ci == nullptr || ci->tls_session == nullptr)
    return false;
  auto session = static_cast<gnutls_session_t>(ci->tls_session);
  unsigned int count = 0;
  bool given = gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
  // No certificate was sent: only the "if given" type lets that pass.
  if (!given)
    return t == "VerifyClientCertIfGiven";
  // Any certificate will do for this type, so it is not verified.
  if (t == "RequireAnyClientCert")
    return true;
  unsigned int status = 0;
  // Two results: the return value says whether the check could be made, status holds the reasons
  // against the certificate. Both must be 0.
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
#else
  (void)conn;
  return true;
#endif
}

// Answers one request. The order matters: certificate, then password, then path, then method, so a
// client that is not let in learns nothing about which paths exist.
MHD_Result HttpServer::State::handle(MHD_Connection *conn, const char *url, const char *m) {
  std::string method = m != nullptr ? m : "";
  std::string path = url != nullptr ? url : "";
  size_t query = path.find('?');
  if (query != std::string::npos)
    path.resize(query);
  bool readonly = method == "GET" || method == "HEAD";
  const char *text = "text/plain; charset=utf-8";

  if (!clientCertAccepted(conn))
    return reply(conn, MHD_HTTP_FORBIDDEN, text, "Forbidden: no valid client certificate\n");
  if (!authorized(MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Authorization")))
    return reply(
        conn, MHD_HTTP_UNAUTHORIZED, text, "Unauthorized\n",
        {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"fcp-exporter\", charset=\"UTF-8\""}});
  const std::string *page = nullptr;
  const char *type = "text/html; charset=utf-8";
  std::string metrics;
  bool is_metrics = path == options.telemetry_path;
  if (is_metrics) {
    // metrics() is called only for a request that will get its result. page is set for other
    // methods too, so they end in 405 and not 404.
    if (readonly)
      metrics = options.metrics();
    page = &metrics;
    // Tested first, so a telemetry path of "/" takes the place of the landing page.
    type = kMetricsType;
  } else if (path == "/") {
    page = &options.landing_html;
  } else if (path == "/runbook" && !options.runbook_html.empty()) {
    page = &options.runbook_html;
  }
  if (page == nullptr)
    return reply(conn, MHD_HTTP_NOT_FOUND, text, "Not Found\n");
  if (!readonly)
    return reply(conn, MHD_HTTP_METHOD_NOT_ALLOWED, text, "Method Not Allowed\n",
                 {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  if (is_metrics &&
      acceptsGzip(MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Accept-Encoding"))) {
    // When gzip fails, control falls through to the plain reply below.
    if (auto z = gzip(metrics))
      return reply(
          conn, MHD_HTTP_OK, type, *z,
          {{MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip"}, {MHD_HTTP_HEADER_VARY, "Accept-Encoding"}});
  }
  // Vary is sent with the plain form too, so that a cache does not hand one client's encoding to
  // another.
  if (is_metrics)
    return reply(conn, MHD_HTTP_OK, type, *page, {{MHD_HTTP_HEADER_VARY, "Accept-Encoding"}});
  return reply(conn, MHD_HTTP_OK, type, *page);
}

HttpServer::HttpServer() : state_(std::make_unique<State>()) {}

// Ends the server threads before state_, which they use, is destroyed.
HttpServer::~HttpServer() {
  stop();
}

namespace {

// A listening socket for a; -1 with *why.
int listenOn(const ListenAddress &a, uint16_t *bound, std::string *why) {
  // An empty host prefers one IPv6 socket, which serves IPv4 as well.
  bool v6 = a.v6 || (a.host.empty() && serverHasIpv6());
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && a.host.empty() && v6) {
    v6 = false;  // no IPv6 on this machine: every IPv4 interface
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted exporter bind its port again while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    int zero = 0;  // :PORT takes IPv4 too
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, a.host.empty() ? &zero : &one, sizeof one);
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_addr = in6addr_any;
    if (!a.host.empty())
      inet_pton(AF_INET6, a.host.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
  } else {
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!a.host.empty())
      inet_pton(AF_INET, a.host.c_str(), &s4->sin_addr);
    len = sizeof *s4;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 128) != 0) {
    *why = errno == EADDRINUSE ? std::string("address in use") : std::strerror(errno);
    close(fd);
    return -1;
  }
  // getsockname needs the size of the whole buffer, and its answer matters for port 0, where only
  // the kernel knows the number.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

// A GnuTLS priority string: every version is taken out, then those from 1.3 down to the minimum
// are put back. "TLS12" gives "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2". loadWebConfig lets
// only four names through, so the last return is for TLS10.
std::string prioritiesFor(const std::string &min_version) {
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  if (min_version == "TLS13")
    return p;
  p += ":+VERS-TLS1.2";
  if (min_version == "TLS12")
    return p;
  p += ":+VERS-TLS1.1";
  if (min_version == "TLS11")
    return p;
  return p + ":+VERS-TLS1.0";
}

}  // namespace

// Starts one daemon for each address, all with the same State. It is all or nothing: if one
// address fails, the daemons already running are stopped and *why names the address.
bool HttpServer::start(Options options, std::string *why) {
  State &st = *state_;
  // Moved in before any daemon starts, since requests can arrive as soon as the first one runs.
  st.options = std::move(options);
  const Options &o = st.options;
  if (o.listen.empty()) {
    *why = "no address to listen on";
    return false;
  }
  if (o.web.tls) {
    // The files are read once, here; a renewed certificate is picked up by the next start.
    if (!readWhole(o.web.cert_file, &st.cert_pem) || !readWhole(o.web.key_file, &st.key_pem) ||
        (!o.web.client_ca_file.empty() && !readWhole(o.web.client_ca_file, &st.ca_pem))) {
      *why = std::string("cannot read the TLS files: ") + std::strerror(errno);
      return false;
    }
    st.priorities = prioritiesFor(o.web.min_version);
  }
  for (const ListenAddress &a : o.listen) {
    uint16_t bound = 0;
    int fd = listenOn(a, &bound, why);
    if (fd < 0) {
      *why = a.text + ": " + *why;
      stop();
      return false;
    }
    st.ports.push_back(bound);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    st.starting = true;
    if (o.web.tls)
      flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, o.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(o.connection_limit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, (o.request_timeout_ms + 999) / 1000, nullptr},
    };
    if (o.web.tls) {
      opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(st.cert_pem.c_str())});
      opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(st.key_pem.c_str())});
      opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(st.priorities.c_str())});
      if (!st.ca_pem.empty())
        opts.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(st.ca_pem.c_str())});
    }
    // Ends the array; the server reads entries until it meets this one.
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    // The port argument is 0 because the socket is already bound. The logger stands ahead of the
    // option array, as options are handled in order and an error in a later one should reach it.
    MHD_Daemon *d = MHD_start_daemon(flags, 0, nullptr, nullptr, &handleRequest, &st,
                                     MHD_OPTION_EXTERNAL_LOGGER, &logMessage, &st, MHD_OPTION_ARRAY,
                                     opts.data(), MHD_OPTION_END);
    if (d == nullptr) {
      close(fd);
      std::lock_guard<std::mutex> lock(st.mu);
      *why = a.text + ": " + (st.log.empty() ? "the HTTP server did not start" : st.log) +
             (o.web.tls ? " (check tls_server_config: the certificate and the key must be PEM "
                          "and belong together)"
                        : "");
      stop();
      return false;
    }
    st.daemons.push_back(d);
    std::lock_guard<std::mutex> lock(st.mu);
    // From here on logMessage drops what it gets, until the next address starts.
    st.starting = false;
    st.log.clear();
  }
  return true;
}

// MHD_stop_daemon waits for the daemon's threads, so no request is using State once this returns.
// With the list emptied, a second call, such as the destructor's, does nothing.
void HttpServer::stop() {
  for (MHD_Daemon *d : state_->daemons)
    MHD_stop_daemon(d);
  state_->daemons.clear();  // each closed its listening socket
}

// Gives the number the kernel chose where port 0 was asked for.
std::vector<uint16_t> HttpServer::ports() const {
  return state_->ports;
}

}  // namespace fcpexporter
