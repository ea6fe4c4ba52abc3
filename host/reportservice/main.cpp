// reportservice --dir DIR --credentials FILE [--schema XSD] [--lifetime SECONDS]
// Makes its certificates, listens on 127.0.0.1 at a free port and writes
// DIR/ca.pem, then DIR/port; logs each request to DIR/requests.log. Ends on
// SIGTERM, when its parent dies, or after its lifetime (default 300 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/reportservice/Certificates.h"
#include "host/reportservice/ReportService.h"

namespace {

using namespace reportservice;

// Checked before each further read, so the buffer may exceed it by up to one chunk of 16384 bytes.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr int kIdleSeconds = 30;

std::atomic<bool> gStop{false};
// Run sets both pointers before it starts the first connection thread; afterwards the threads only
// read them.
SSL_CTX* gContext = nullptr;
TReportService* gService = nullptr;

// Only sets a flag, as little else is allowed in a signal handler. The accept loop and Stall poll
// it.
void OnTerm(int) { gStop = true; }

// Reads the first line of a 0600 file of its owner: "user:password".
std::string ReadCredentials(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("credentials file missing: " + path);
  // The mask covers all group and other bits: 0644 & 077 leaves 044 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0 || info.st_uid != getuid())
    throw std::runtime_error("credentials file must be 0600 and the user's own: " + path);
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find(':') == std::string::npos) throw std::runtime_error("credentials must read user:password");
  return line;
}

// Writes beside the target and renames, so a process waiting for the file sees either nothing new
// or the complete content.
void WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing here brings write errors to light before the rename; the block then closes the
    // file.
    if (!file.flush()) throw std::runtime_error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two hex digits must follow: "a%20b" becomes "a b", while the percent sign in "a%2" is kept
    // as it is.
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Appends whatever one read delivers. False covers a closed connection, a TLS error and the
// receive time-out alike.
bool Fill(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  const int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool WriteAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request from the connection; false at its end or on bad input
// (after answering it where that helps the client).
bool ReadRequest(SSL* ssl, std::string& buffer, TRequest& request) {
  size_t end;
  // The buffer may already hold this request, read along with the previous one, so it is searched
  // before anything is read.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeader || !Fill(ssl, buffer)) return false;
  }
  std::istringstream head(buffer.substr(0, end));
  // Removes the head and the four bytes of the blank line; what remains is the start of the body.
  buffer.erase(0, end + 4);
  std::string line;
  std::getline(head, line);
  std::istringstream requestLine(line);
  std::string target;
  // Extraction stops at white space, which also keeps the trailing CR out of the target.
  requestLine >> request.Method >> target;
  const auto question = target.find('?');
  request.Path = target.substr(0, question);
  if (question != std::string::npos) {
    std::istringstream query(target.substr(question + 1));
    std::string pair;
    // Splitting comes before decoding, so an encoded %26 stays part of its value. A repeated name
    // keeps its last value, and a name without '=' gets an empty one.
    while (std::getline(query, pair, '&')) {
      const auto equals = pair.find('=');
      request.Query[PercentDecode(pair.substr(0, equals))] =
          equals == std::string::npos ? "" : PercentDecode(pair.substr(equals + 1));
    }
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Names are stored in lower case because the lookups here and in TReportService use that form.
    // A repeated header replaces the earlier one.
    request.Headers[Lower(line.substr(0, colon))] = value;
  }
  // Bodies are measured by Content-Length alone. With another transfer coding the end of the body
  // would be unknown, so the connection cannot be reused.
  if (request.Headers.count("transfer-encoding")) {
    WriteAll(ssl, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  const size_t length = request.Headers.count("content-length")
                            ? std::strtoull(request.Headers["content-length"].c_str(), nullptr, 10)
                            : 0;
  // The body is left unread, so the connection has to end here too.
  if (length > kMaxBody) {
    WriteAll(ssl, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  // Such a client holds its body back until it is told to go on; without the interim answer both
  // sides would wait. It is not needed if the body has already arrived.
  if (buffer.size() < length && Lower(request.Headers["expect"]) == "100-continue")
    WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
  while (buffer.size() < length) {
    if (!Fill(ssl, buffer)) return false;
  }
  // Takes exactly the announced length; further bytes stay in the buffer for the next call.
  request.Body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

// Waits until the client gives up (closes) or the service stops.
void Stall(int fd) {
  while (!gStop) {
    // The short time-out lets the loop notice gStop within about 100 ms. Any event or error on the
    // socket ends the wait.
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) != 0) return;
  }
}

// Runs on its own detached thread, owns the socket and serves requests on it until one cannot be
// read or answered.
void Serve(int fd) {
  timeval timeout{kIdleSeconds, 0};
  // The sockets block, so these limits are what ends a thread whose client goes silent, during the
  // handshake as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(gContext);
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    // Lives as long as the connection, since one read may bring in the beginning of the next
    // request.
    std::string buffer;
    for (;;) {
      TRequest request;
      if (!ReadRequest(ssl, buffer, request)) break;
      const TAnswer answer = gService->Handle(request);
      if (answer.Stall) {
        Stall(fd);
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(answer.Status) + " " + ReasonPhrase(answer.Status) + "\r\n";
      if (!answer.ContentType.empty()) out += "Content-Type: " + answer.ContentType + "\r\n";
      out += answer.ExtraHeaders;
      // The length is sent even for an empty body; on a connection that stays open it tells the
      // client where the answer ends.
      out += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\n\r\n" + answer.Body;
      if (!WriteAll(ssl, out)) break;
    }
    SSL_shutdown(ssl);
  }
  // SSL_free accepts null, and SSL_set_fd leaves the descriptor to the caller, hence the separate
  // close.
  SSL_free(ssl);
  close(fd);
}

int Run(int argc, char** argv) {
  std::string dir, credentialsFile, schemaFile;
  int lifetime = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--dir") dir = argv[i + 1];
    else if (name == "--credentials") credentialsFile = argv[i + 1];
    else if (name == "--schema") schemaFile = argv[i + 1];
    else if (name == "--lifetime") lifetime = std::atoi(argv[i + 1]);
    else throw std::runtime_error("unknown argument " + name);
  }
  if (dir.empty() || credentialsFile.empty()) throw std::runtime_error("usage: reportservice --dir DIR --credentials FILE [--schema XSD] [--lifetime S]");

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The death signal only covers a parent that dies after prctl. If it was gone before, the
  // process already belongs to process 1 and leaves at once.
  if (getppid() == 1) return 0;
  // Otherwise, writing to a connection the client has closed would kill the whole process instead
  // of failing in WriteAll.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = OnTerm;
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGINT, &term, nullptr);

  const std::string credentials = ReadCredentials(credentialsFile);
  // Done here, before any connection thread can use libxml2.
  xmlInitParser();
  xmlSchemaPtr schema = nullptr;
  if (!schemaFile.empty()) {
    xmlDocPtr schemaDoc = xmlReadFile(schemaFile.c_str(), nullptr, XML_PARSE_NONET);
    if (!schemaDoc) throw std::runtime_error("cannot read schema " + schemaFile);
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(schemaDoc);
    schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    if (!schema) throw std::runtime_error("invalid schema " + schemaFile);
  }
  // A local of Run that detached threads reach through gService, so Run must not return normally
  // while they may exist.
  TReportService service(credentials, schema, dir + "/requests.log");
  gService = &service;

  TServerIdentity identity = MakeServerIdentity();
  gContext = SSL_CTX_new(TLS_server_method());
  if (!gContext || SSL_CTX_set_min_proto_version(gContext, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(gContext, identity.ServerCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(gContext, identity.ServerKey.get()) != 1)
    throw std::runtime_error("TLS set-up failed");

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  WriteFileAtomically(dir + "/ca.pem", ToPem(identity.CACert.get()));
  // Written last: whoever sees this file can rely on ca.pem being there and the socket listening.
  WriteFileAtomically(dir + "/port", std::to_string(ntohs(address.sin_port)) + "\n");

  // A steady clock keeps the lifetime independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (!gStop && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{listener, POLLIN, 0};
    // Covers both the time-out and an interruption by a signal; either way the stop flag and the
    // deadline are checked again.
    if (poll(&entry, 1, 200) <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(Serve, fd).detach();
  }
  // Connection threads may still run: leave without unwinding under them.
  std::fflush(nullptr);
  // Skips destructors and exit handlers, so the service and the TLS context stay valid for running
  // threads to the end. It would skip stdio buffers too, hence the flush before it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "reportservice: " << e.what() << "\n";
    return 2;
  }
}
