#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_paths.h"

namespace support {
namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zz-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A missing header and an empty one both give "", so callers that must tell them apart use Has.
std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool Response::Has(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

int Connect(int port) { return connectTo(port); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0, which makes bind choose an unused port, and getsockname reads back which
  // one. The socket is closed before returning, so the port can be bound again but is not
  // reserved.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// While the response is still incomplete this returns false and leaves raw and out as they were,
// so a caller can append bytes and try again.
bool ParseResponse(std::string& raw, Response& out, bool headOnly) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  Response r;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // its three digits. A shorter line leaves status at 0.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  size_t bodyStart = end + 4;
  // These responses end at the blank line whatever their headers say. A HEAD answer may announce a
  // Content-Length without sending a body, so waiting for those bytes would be in vain.
  bool noBody = headOnly || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) {
    raw.erase(0, bodyStart);
  } else if (r.Has("Content-Length")) {
    size_t n = std::stoul(r.Header("Content-Length"));
    if (raw.size() < bodyStart + n) return false;
    r.body = raw.substr(bodyStart, n);
    raw.erase(0, bodyStart + n);
  } else if (strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    size_t pos = bodyStart;
    std::string body;
    for (;;) {
      // Each round takes a hexadecimal size line, that many bytes and a CRLF. For
      // "5\r\nhello\r\n0\r\n\r\n" the first round moves pos by 1+2+5+2 = 10, and the zero chunk
      // takes the last 5 bytes and ends the loop.
      size_t le = raw.find("\r\n", pos);
      if (le == std::string::npos) return false;
      size_t n = std::stoul(raw.substr(pos, le - pos), nullptr, 16);
      if (raw.size() < le + 2 + n + 2) return false;
      body += raw.substr(le + 2, n);
      pos = le + 2 + n + 2;
      if (n == 0) break;
    }
    r.body = body;
    raw.erase(0, pos);
  } else {
    return false;  // body runs to the close
  }
  out = std::move(r);
  return true;
}

Response Send(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < raw.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    // A failed write still goes on to Receive, because the server may have answered before it
    // closed the connection.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  Response r = Receive(fd, timeout, raw.rfind("HEAD ", 0) == 0);
  ::close(fd);
  return r;
}

Response Receive(int fd, std::chrono::milliseconds timeout, bool head) {
  Response r;
  std::string got;
  // One deadline covers the whole exchange, so a peer that trickles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // ParseResponse consumes what it parses, so each attempt works on a copy and got keeps all the
    // bytes for the final pass.
    std::string copy = got;
    Response parsed;
    if (ParseResponse(copy, parsed, head) && parsed.status >= 200) break;
  }
  std::string copy = got;
  // Skip interim responses.
  while (ParseResponse(copy, r, head) && r.status < 200) {
  }
  if (r.status == 0 && !got.empty()) {
    // No framing: the body runs to the close.
    size_t end = got.find("\r\n\r\n");
    // Passing true for headOnly lets the head parse without any framing, and the added blank line
    // completes a head that was cut off. A body shorter than its Content-Length also ends up here
    // and is kept as far as it arrived.
    std::string headPart = got.substr(0, end == std::string::npos ? got.size() : end) + "\r\n\r\n";
    std::string tmp = headPart;
    ParseResponse(tmp, r, true);
    if (end != std::string::npos) r.body = got.substr(end + 4);
  }
  return r;
}

Response Request(int port, const std::string& method, const std::string& target, const std::string& extra,
                 const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra;
  // A POST with an empty body still announces "Content-Length: 0"; other methods without a body
  // send no length.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return Send(port, raw);
}

Response Get(int port, const std::string& target, const std::string& extra) {
  return Request(port, "GET", target, extra);
}

Server::Server(std::vector<std::string> extraArgs, std::string cwd, std::string exe, int descriptors) {
  if (exe.empty()) exe = ZZ_SERVER;
  port = FreePort();
  // FreePort has already released the first port, so it may return the same number again; the loop
  // below insists on two different ones.
  adminPort = FreePort();
  while (adminPort == port) adminPort = FreePort();
  char tmpl[] = "/tmp/zz-server-log-XXXXXX";
  int logFd = mkstemp(tmpl);
  logPath_ = tmpl;
  std::vector<std::string> args{exe, "-addr", "127.0.0.1:" + std::to_string(port), "-admin-addr",
                                "127.0.0.1:" + std::to_string(adminPort)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = fork();
  if (pid_ == 0) {
    // An ignored signal stays ignored across exec: start the server with the default dispositions
    // so that what it ignores is its own doing.
    signal(SIGPIPE, SIG_DFL);
    dup2(logFd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    // A relative exe is resolved after this change of directory. The child leaves through _exit so
    // that it does not run the parent's exit handlers or flush its copied stdio buffers.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (descriptors > 0) {
      rlimit rl{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(logFd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int p : {port, adminPort}) {
    for (;;) {
      int fd = connectTo(p);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      // Checking Running ends the wait as soon as the child dies, and the exception then carries
      // its log. Both ports share the 20 seconds.
      if (!Running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("server did not start; log:\n" + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Server::~Server() {
  if (pid_ > 0) {
    // SIGKILL gives the server no chance to shut down in order, so a test of that must call Signal
    // and Wait first. The waitpid keeps a zombie from staying behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(logPath_.c_str());
}

std::string Server::Log() const { return ReadFile(logPath_); }

bool Server::Running() {
  if (pid_ <= 0) return false;
  int status;
  // A successful waitpid reaps the child and its status is dropped here. Code that needs the exit
  // status must get it from Wait before Running notices the exit.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Server::Signal(int sig) const {
  // The guard matters because kill with a pid of -1 would signal every process the user may
  // signal.
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Server::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

Run RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const std::string& cwd) {
  Run run;
  int errPipe[2], outPipe[2];
  if (pipe(errPipe) != 0 || pipe(outPipe) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], 2);
    dup2(outPipe[1], 1);
    close(errPipe[0]);
    close(outPipe[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must close its write ends, or read would never report the end of either stream.
  close(errPipe[1]);
  close(outPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool errOpen = true, outOpen = true;
  while (errOpen || outOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Both pipes are watched together: a child that filled one while the parent read only the
    // other would block.
    pollfd p[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? errOpen : outOpen) = false;
        p[i].fd = -1;
      } else {
        (i == 0 ? run.err : run.out).append(buf, static_cast<size_t>(n));
      }
    }
    if (!errOpen && !outOpen) break;
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    auto left = deadline - std::chrono::steady_clock::now();
    while (left.count() > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = deadline - std::chrono::steady_clock::now();
    }
    // If the loop above already reaped the child, this call returns -1, not 0, and status keeps
    // the collected value.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
    }
  }
  close(errPipe[0]);
  close(outPipe[0]);
  run.status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return run;
}

StderrCapture::StderrCapture() : saved_(dup(2)), path_("/tmp/zz-stderr-" + std::to_string(getpid())) {
  int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  dup2(saved_, 2);
  close(saved_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  std::ifstream in(path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
