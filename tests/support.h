// Test support: the real server as a child process on free loopback ports, and a small blocking
// HTTP client that sends raw requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (names compare without regard to case), or "".
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A scratch directory under /tmp, removed with everything in it when the record goes.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A free TCP port on 127.0.0.1.
int FreePort();
// A connected socket to 127.0.0.1:port, or -1.
int Connect(int port);

// Sends bytes to 127.0.0.1:port and reads the answer until the server closes the connection or one
// complete response has arrived. A status of 0 means nothing readable came back.
Response Send(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A request with "Connection: close"; extra holds further header lines ("Name: value\r\n").
Response Get(int port, const std::string& target, const std::string& extra = "");
Response Request(int port, const std::string& method, const std::string& target, const std::string& extra = "",
                 const std::string& body = "");

// Reads from a connected socket until one complete response has arrived or the peer closes it
// (status 0 when nothing readable came back); the socket stays open.
Response Receive(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10), bool head = false);

// Parses one response out of raw bytes (for pipelined answers); consumes it from raw.
bool ParseResponse(std::string& raw, Response& out, bool headOnly = false);

// The server executable running with -addr and -admin-addr on free loopback ports.
class Server {
 public:
  // Starts the executable with the given extra arguments in the working directory cwd ("" keeps
  // the current one) and waits until both ports accept connections.
  // descriptors, when positive, is the soft and hard limit of open descriptors of the process.
  explicit Server(std::vector<std::string> extraArgs = {}, std::string cwd = "", std::string exe = "",
                  int descriptors = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port = 0;
  int adminPort = 0;
  // Everything the process wrote to standard error so far.
  std::string Log() const;
  bool Running();
  int Pid() const { return pid_; }
  // Sends a signal to the process.
  void Signal(int sig) const;
  // Waits up to limit for the process to end: its exit status, -1 when a signal ended it, or
  // nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  std::string logPath_;
};

// Runs a command line to completion with a time limit, collecting its standard error and exit status.
struct Run {
  int status = -1;  // exit status, or -1 when killed
  std::string err;
  std::string out;
};
Run RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10),
               const std::string& cwd = "");

// Sends what this process writes to standard error (the process log) to a file while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string Text() const;

 private:
  int saved_;
  std::string path_;
};

}  // namespace support
