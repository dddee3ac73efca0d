// Tests of the XML-RPC transport over real loopback sockets.
//
// Requests that need no concurrent client run in this process: the test
// connects and sends first, then lets the server handle the pending
// connection.  Calls through ServerProxy block, so their server runs in a
// forked child (this process has no threads, so forking is safe), which the
// test kills and reaps however it ends.

#include "tarvex/xmlrpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/log.hpp"
#include "tarvex/object.hpp"

namespace tarvex::xmlrpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "tok3n-for-tests";
// base64("user:tok3n-for-tests") and base64("user:wrong").
constexpr const char* kGoodCredentials = "Basic dXNlcjp0b2szbi1mb3ItdGVzdHM=";
constexpr const char* kWrongCredentials = "Basic dXNlcjp3cm9uZw==";

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---------------------------------------------------------------------------
// Descriptors, raw sockets and child processes of the tests.

// Owns a descriptor of the tests and closes it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = OwnedFd(fds[0]);
    write_end = OwnedFd(fds[1]);
  }
};

OwnedFd loopback_socket() {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket failed");
  return fd;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket bound to a kernel-chosen loopback port; listening when asked.
OwnedFd bound_socket(bool listening) {
  OwnedFd fd = loopback_socket();
  const sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  if (listening && ::listen(fd.get(), 16) != 0) throw std::runtime_error("listen failed");
  return fd;
}

OwnedFd connect_to(int port) {
  OwnedFd fd = loopback_socket();
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes (or resets, or `limit` passes).
std::string read_all(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  char chunk[64 * 1024];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return out;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads one HTTP request (head and Content-Length body) from `fd`.
std::string read_request(int fd) {
  std::string request;
  char chunk[64 * 1024];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      const std::size_t field = request.find("Content-Length: ");
      if (field != std::string::npos && field < head_end) length = std::stoul(request.substr(field + 16));
    }
    if (head_end != std::string::npos && request.size() >= head_end + length) return request;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return request;
    request.append(chunk, static_cast<std::size_t>(n));
  }
}

// A forked child running `body`, killed and reaped when the guard goes, so
// that no process outlives a test, failed or not.  The child never returns
// into the test's stack.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& body) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    log::flush_all();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int code = 0;
      try {
        body();
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Reads the int a child writes first on `fd` (its port), within a bound.
int read_port(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int port = -1;
  if (::poll(&entry, 1, 20'000) != 1 || ::read(fd, &port, sizeof port) != sizeof port) {
    throw std::runtime_error("the child did not report its port");
  }
  return port;
}

// ---------------------------------------------------------------------------
// The methods the test servers offer.

const ClassInfo& widget_class() {
  static const ClassInfo info("tests.xmlrpc.Widget", nullptr);
  return info;
}

// Serves test methods; `calls` counts every dispatched call except "calls"
// itself, so that a test can prove that a refused request dispatched
// nothing.  `poke_fd` is written when "poke_then_sleep" starts.
Reply test_dispatch(const std::string& method, const List& params, int& calls, int poke_fd) {
  if (method == "calls") return calls;
  ++calls;
  // A value the server's owner keeps, answered without a copy.
  static Value kept;
  if (method == "keep") {
    kept = params.at(0);
    return Value();
  }
  if (method == "kept") return Reply::borrowed(kept);
  if (method == "echo") return params.at(0);
  if (method == "nothing") return Value();
  if (method == "big_int") return std::int64_t{1} << 40;
  if (method == "big_string") return std::string(static_cast<std::size_t>(params.at(0).as_int()), 'x');
  if (method == "length") return params.at(0).as_str().size();
  if (method == "fork_then_many") {
    // A process forked during a call holds copies of the server's
    // descriptors for a while, as a worker's helpers do.
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::this_thread::sleep_for(10s);
      ::_exit(0);
    }
    return test_dispatch("many", params, calls, poke_fd);
  }
  if (method == "many") {
    List items;
    for (std::int64_t i = 0; i < params.at(0).as_int(); ++i) items.emplace_back(fmt::format("item {}", i));
    return items;
  }
  if (method == "control_char") return "bell\x07";
  if (method == "describe") {
    List out;
    for (const Value& param : params) out.emplace_back(param.repr());
    return out;
  }
  if (method == "raise") std::rethrow_exception(make_exception_by_name(params.at(0).as_str(), params.at(1).as_str()));
  if (method == "raise_foreign") throw std::runtime_error(params.at(0).as_str());
  if (method == "raise_terminal_output") throw RuntimeError("red \x1b[31m text \xff");
  if (method == "sleep" || method == "poke_then_sleep") {
    if (method == "poke_then_sleep" && ::write(poke_fd, "!", 1) != 1) throw OSError("poke failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(params.at(0).as_int()));
    return "slept";
  }
  throw AttributeError("no method " + method);
}

Server::Options server_options() {
  Server::Options options;
  options.token = kToken;
  return options;
}

// An XML-RPC server with the test methods, serving in a forked child until
// the guard goes.
class ForkedServer {
 public:
  explicit ForkedServer(Server::Options options = server_options(), int poke_fd = -1)
      : report_(),
        child_([&] {
          report_.read_end.close();
          int calls = 0;
          Server server(options, [&](const std::string& method, const List& params) {
            return test_dispatch(method, params, calls, poke_fd);
          });
          const int port = server.port();
          if (::write(report_.write_end.get(), &port, sizeof port) != sizeof port) return;
          for (;;) {
            pollfd entry{server.listen_fd(), POLLIN, 0};
            if (::poll(&entry, 1, -1) > 0) server.handle_request();
          }
        }),
        port_([this] {
          // Only the child writes: if it fails before reporting, the read
          // ends at once instead of waiting out its bound.
          report_.write_end.close();
          return read_port(report_.read_end.get());
        }()) {}

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  ServerProxy proxy(const std::string& token = kToken, const std::string& path = "") const {
    ServerProxy::Options options;
    options.token = token;
    return ServerProxy(url(path), options);
  }

 private:
  Pipe report_;
  ChildProcess child_;
  int port_;
};

// A server that answers every request with the same bytes (or closes
// without answering when they are empty), to feed the client broken
// responses.
class CannedServer {
 public:
  explicit CannedServer(std::string response)
      : listener_(bound_socket(true)), child_([&] {
          for (;;) {
            OwnedFd connection(::accept(listener_.get(), nullptr, nullptr));
            if (connection.get() < 0) continue;
            read_request(connection.get());
            if (!response.empty()) send_text(connection.get(), response);
          }
        }) {
    listener_.close();  // the child keeps its copy
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2"; }

 private:
  OwnedFd listener_;
  int port_ = bound_port(listener_.get());
  ChildProcess child_;
};

// ---------------------------------------------------------------------------
// Raw HTTP against a server in this process.

std::string http_request(const std::string& body, const std::string& credentials = kGoodCredentials,
                         const std::string& request_line = "POST /RPC2 HTTP/1.1", const std::string& extra = "") {
  std::string text = request_line + "\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n";
  if (!credentials.empty()) text += "Authorization: " + credentials + "\r\n";
  text += extra;
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

std::string call_xml(const std::string& method, const std::string& params_xml = "") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" + params_xml +
         "</params></methodCall>";
}

std::string int_param(long long i) { return "<param><value><i8>" + std::to_string(i) + "</i8></value></param>"; }

// A server in this process whose dispatcher records the calls it gets.
struct LocalServer {
  std::vector<std::string> dispatched;
  Server server;

  explicit LocalServer(Server::Options options = server_options())
      : server(std::move(options), [this](const std::string& method, const List& params) {
          dispatched.push_back(method);
          if (method == "fail") throw TypeError("wrong type");
          return params.empty() ? Value() : params.front();
        }) {}

  // Sends `request`, lets the server handle it, and returns the response.
  // Half-closing first tells the server that the whole request is there.
  std::string exchange(const std::string& request, bool half_close = true) {
    OwnedFd client = connect_to(server.port());
    send_text(client.get(), request);
    if (half_close) ::shutdown(client.get(), SHUT_WR);
    server.handle_request();
    return read_all(client.get());
  }
};

::testing::AssertionResult HasStatus(const std::string& response, int status) {
  const std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (response.starts_with(line)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "response does not start with " << line << ": " << response.substr(0, 200);
}

// ===========================================================================

TEST(XmlrpcFault, ParsesTheRemoteTypeOfOurFormat) {
  const Fault fault(1, "TypeError:bad argument: x");
  EXPECT_EQ(fault.code(), 1);
  EXPECT_EQ(fault.fault_string(), "TypeError:bad argument: x");
  EXPECT_EQ(fault.remote_type(), "TypeError");
  EXPECT_EQ(fault.remote_message(), "bad argument: x");
  EXPECT_STREQ(fault.what(), "<Fault 1: 'TypeError:bad argument: x'>");

  const Fault dotted(1, "tarvex.morvane.ServerNotStarted:no port");
  EXPECT_EQ(dotted.remote_type(), "tarvex.morvane.ServerNotStarted");
  EXPECT_EQ(dotted.remote_message(), "no port");

  const Fault empty_message(1, "KeyboardInterrupt:");
  EXPECT_EQ(empty_message.remote_type(), "KeyboardInterrupt");
  EXPECT_EQ(empty_message.remote_message(), "");
}

TEST(XmlrpcFault, ParsesTheRemoteTypeOfPythonsFormat) {
  const Fault builtin(1, "<class 'TypeError'>:unsupported operand");
  EXPECT_EQ(builtin.remote_type(), "TypeError");
  EXPECT_EQ(builtin.remote_message(), "unsupported operand");

  const Fault nested(1, "<class 'lab.errors.CustomError'>:it: broke");
  EXPECT_EQ(nested.remote_type(), "CustomError");
  EXPECT_EQ(nested.remote_message(), "it: broke");
}

TEST(XmlrpcFault, NamesNoTypeWhenTheTextHasNone) {
  for (const std::string text : {"Call XML not a proper XML-RPC call.  Call is not valid XML.  syntax error",
                                 "No such method: x", ":leading colon", "<class 'Broken:x", "TypeError"}) {
    const Fault fault(-503, text);
    EXPECT_EQ(fault.remote_type(), "") << text;
    EXPECT_EQ(fault.remote_message(), text) << text;
  }
}

TEST(XmlrpcFault, FaultStringOfAnErrorParsesBackToItsTypeAndMessage) {
  const std::exception_ptr ours = std::make_exception_ptr(KeyError("'eth9'"));
  EXPECT_EQ(fault_string_for(ours), "KeyError:'eth9'");

  // Errors of other libraries keep their C++ type name, namespace and all.
  const std::exception_ptr foreign = std::make_exception_ptr(std::runtime_error("disk: full"));
  const Fault fault(1, fault_string_for(foreign));
  EXPECT_EQ(fault.remote_type(), exception_type_name(foreign));
  EXPECT_EQ(fault.remote_message(), "disk: full");
}

TEST(XmlrpcFault, UserExceptionIsTheRemoteTypeCausedByTheFault) {
  const std::exception_ptr fault = std::make_exception_ptr(Fault(1, "<class 'KeyError'>:'missing'"));
  const std::exception_ptr user = as_error(fault)->user_exception(fault);
  EXPECT_TRUE(is_instance<KeyError>(user));
  EXPECT_EQ(exception_str(user), "'missing'");
  EXPECT_EQ(as_error(user)->cause(), fault);
}

TEST(XmlrpcFault, UserExceptionOfAnUnknownTypeIsAPlainException) {
  const std::exception_ptr fault = std::make_exception_ptr(Fault(1, "lab.WeirdError:odd"));
  const std::exception_ptr user = as_error(fault)->user_exception(fault);
  EXPECT_EQ(exception_type_name(user), "Exception");
  EXPECT_EQ(exception_str(user), "lab.WeirdError:odd");
  EXPECT_EQ(as_error(user)->cause(), fault);
}

// ===========================================================================

TEST(XmlrpcServerConfig, RefusesAddressesOtherThanLoopback) {
  const auto make = [](const std::string& host) {
    Server::Options options = server_options();
    options.host = host;
    Server server(options, [](const std::string&, const List&) { return Value(); });
  };
  EXPECT_THROW(make("0.0.0.0"), ValueError);
  EXPECT_THROW(make("192.0.2.7"), ValueError);
  EXPECT_THROW(make("example.com"), ValueError);
  EXPECT_NO_THROW(make("127.0.0.1"));
  EXPECT_NO_THROW(make("localhost"));
}

TEST(XmlrpcServerConfig, RefusesAnEmptyToken) {
  Server::Options options = server_options();
  options.token.clear();
  EXPECT_THROW(Server(options, [](const std::string&, const List&) { return Value(); }), ValueError);
}

TEST(XmlrpcServerConfig, ChoosesAPortAndListensOnIt) {
  LocalServer local;
  EXPECT_GT(local.server.port(), 0);
  EXPECT_EQ(bound_port(local.server.listen_fd()), local.server.port());
  // Nothing pending: returns at once instead of blocking.
  const auto start = Clock::now();
  local.server.handle_request();
  EXPECT_LT(since(start), 100ms);
}

TEST(XmlrpcServerHttp, ServesAnAuthorizedPostToRpc2) {
  LocalServer local;
  const std::string response = local.exchange(http_request(call_xml("echo", int_param(5))));
  EXPECT_TRUE(HasStatus(response, 200));
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
  EXPECT_EQ(local.dispatched, std::vector<std::string>{"echo"});
}

TEST(XmlrpcServerHttp, SendsIntegersAsI4WhenTheyFitAndAsI8Otherwise) {
  LocalServer local;
  EXPECT_NE(local.exchange(http_request(call_xml("echo", int_param(-5)))).find("<i4>-5</i4>"), std::string::npos);
  const long long big = 1LL << 40;
  EXPECT_NE(local.exchange(http_request(call_xml("echo", int_param(big)))).find("<i8>1099511627776</i8>"),
            std::string::npos);
}

TEST(XmlrpcServerHttp, AnswersOtherPathsWith404AndOtherMethodsWith405) {
  LocalServer local;
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo"), kGoodCredentials, "POST /RPC3 HTTP/1.1")), 404));
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo"), kGoodCredentials, "POST / HTTP/1.1")), 404));
  const std::string get = local.exchange(http_request("", kGoodCredentials, "GET /RPC2 HTTP/1.1"));
  EXPECT_TRUE(HasStatus(get, 405));
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_TRUE(local.dispatched.empty());
}

TEST(XmlrpcServerHttp, RefusesMissingOrWrongCredentialsWith401AndDispatchesNothing) {
  LocalServer local;
  for (const std::string& credentials : {std::string(), std::string(kWrongCredentials), std::string("Bearer tok3n"),
                                         std::string("Basic !!!not-base64")}) {
    const std::string response = local.exchange(http_request(call_xml("echo", int_param(1)), credentials));
    EXPECT_TRUE(HasStatus(response, 401)) << credentials;
    EXPECT_NE(response.find("\r\nWWW-Authenticate: Basic realm=\"morvane\"\r\n"), std::string::npos);
  }
  EXPECT_TRUE(local.dispatched.empty());
  // The user name is not checked, only the password.
  const std::string other_user = "Basic b3RoZXI6dG9rM24tZm9yLXRlc3Rz";  // other:tok3n-for-tests
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(1)), other_user)), 200));
}

TEST(XmlrpcServerHttp, RefusesAnOversizedBodyWith413BeforeReadingIt) {
  Server::Options options = server_options();
  options.read_timeout = 3s;
  LocalServer local(options);
  // Only the head is sent and the connection stays open: reading the body
  // would wait for the whole read time-out.
  const std::string head = "POST /RPC2 HTTP/1.1\r\nAuthorization: " + std::string(kGoodCredentials) +
                           "\r\nContent-Length: 999999999999\r\n\r\n";
  const auto start = Clock::now();
  const std::string response = local.exchange(head, false);
  EXPECT_TRUE(HasStatus(response, 413));
  EXPECT_LT(since(start), 2s);
  EXPECT_TRUE(local.dispatched.empty());
}

TEST(XmlrpcServerHttp, AnswersMalformedRequestsWith400) {
  LocalServer local;
  EXPECT_TRUE(HasStatus(local.exchange("GARBAGE\r\n\r\n"), 400));
  EXPECT_TRUE(HasStatus(local.exchange("POST /RPC2 HTTP/1.1\r\nno colon here\r\n\r\n"), 400));
  EXPECT_TRUE(HasStatus(local.exchange("POST /RPC2 HTTP/1.1\r\nAuthorization: " + std::string(kGoodCredentials) +
                                       "\r\n\r\n" + call_xml("echo")),
                        400));  // no Content-Length
  EXPECT_TRUE(HasStatus(
      local.exchange(http_request(call_xml("echo"), kGoodCredentials, "POST /RPC2 HTTP/1.1", "Content-Length: 3\r\n")),
      400));  // two different lengths
  EXPECT_TRUE(local.dispatched.empty());
}

TEST(XmlrpcServerHttp, AnswersMalformedXmlWithAFaultAndKeepsServing) {
  LocalServer local;
  const std::string response = local.exchange(http_request("this is <not xml"));
  EXPECT_TRUE(HasStatus(response, 200));
  EXPECT_NE(response.find("<fault>"), std::string::npos);
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(2)))), 200));
  EXPECT_EQ(local.dispatched, std::vector<std::string>{"echo"});
}

TEST(XmlrpcServerHttp, AnswersExpectContinueBeforeTheBody) {
  LocalServer local;
  const std::string response = local.exchange(http_request(call_xml("echo", int_param(3)), kGoodCredentials,
                                                           "POST /RPC2 HTTP/1.1", "Expect: 100-continue\r\n"));
  // The body was already there, so no interim response was needed.
  EXPECT_TRUE(HasStatus(response, 200));

  // A client that waits for the interim response before sending its body.
  OwnedFd client = connect_to(local.server.port());
  const std::string body = call_xml("echo", int_param(4));
  send_text(client.get(), "POST /RPC2 HTTP/1.1\r\nAuthorization: " + std::string(kGoodCredentials) +
                              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n");
  ChildProcess sender([&] {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string got;
    char c;
    while (got.size() < interim.size() && ::recv(client.get(), &c, 1, 0) == 1) got += c;
    if (got == interim) send_text(client.get(), body);
  });
  local.server.handle_request();
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(HasStatus(read_all(client.get()), 200));
  EXPECT_EQ(local.dispatched, (std::vector<std::string>{"echo", "echo"}));
}

TEST(XmlrpcServerHttp, DropsAClientThatSendsNothingAfterTheReadTimeout) {
  Server::Options options = server_options();
  options.read_timeout = 300ms;
  LocalServer local(options);
  OwnedFd silent = connect_to(local.server.port());
  const auto start = Clock::now();
  local.server.handle_request();
  const auto waited = since(start);
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);
  const std::string response = read_all(silent.get(), 1s);
  EXPECT_TRUE(response.empty() || HasStatus(response, 408)) << response;
  // The server then serves the next request.
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(1)))), 200));
}

TEST(XmlrpcServerHttp, DropsAClientThatStopsInTheMiddleOfItsRequest) {
  Server::Options options = server_options();
  options.read_timeout = 300ms;
  LocalServer local(options);
  const std::string request = http_request(call_xml("echo", int_param(1)));
  const auto start = Clock::now();
  // The head is complete but the body is cut short, and the client keeps
  // the connection open.
  const std::string response = local.exchange(request.substr(0, request.size() - 10), false);
  EXPECT_GE(since(start), 290ms);
  EXPECT_TRUE(response.empty() || HasStatus(response, 408)) << response;
  EXPECT_TRUE(local.dispatched.empty());
}

TEST(XmlrpcServerHttp, NeverLogsTheToken) {
  log::Logger& logger = log::getLogger("tarvex.services.xmlrpc");
  logger.set_level(log::DEBUG);
  const OwnedFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  log::set_console_fd(devnull.get());  // the capture is what counts
  struct Restore {
    log::Logger& logger;
    ~Restore() {
      logger.set_level(log::NOTSET);
      log::set_console_fd(STDERR_FILENO);
    }
  } restore{logger};
  log::LogCapture capture;
  LocalServer local;
  local.exchange(http_request(call_xml("echo", int_param(1)), kWrongCredentials));
  local.exchange(http_request(call_xml("fail")));
  local.exchange(http_request(call_xml("echo"), kGoodCredentials, "POST /x HTTP/1.1"));
  local.exchange("POST /RPC2 HTTP/1.1\r\nAuthorization: " + std::string(kGoodCredentials) + "\r\n\r\n");
  ASSERT_FALSE(capture.records().empty());  // the refusals were logged
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text.find(kToken), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("dXNlcjp0b2szbi1mb3ItdGVzdHM"), std::string::npos) << record.text;
  }
}

// ===========================================================================

TEST(XmlrpcCall, RoundTripsEveryValueKind) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  const Value nested = Value::map({
      {"none", Value()},
      {"yes", true},
      {"no", false},
      {"int", -42},
      {"int32_edges",
       Value::list({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})},
      {"int64_edges", Value::list({std::int64_t{1} << 31, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()})},
      {"floats", Value::list({0.5, -2.25, 1e10, 0.0})},
      {"text", "h\xc3\xa9llo \xe2\x9c\x93 <tag> & \"quotes\"\ttab\nline"},
      {"empty_text", ""},
      {"empty_list", Value(List())},
      {"empty_map", Value(Map())},
      {"deep", Value::list({Value::map({{"a", Value::list({1, Value::list({2, Value()})})}})})},
  });
  EXPECT_EQ(proxy.call("echo", {nested}), nested);
  EXPECT_EQ(proxy.call("echo", {Value()}), Value());
  EXPECT_EQ(proxy.call("echo", {"plain"}), Value("plain"));
}

TEST(XmlrpcCall, KeepsTheOrderOfMapEntries) {
  ForkedServer server;
  const Value map = Value::map({{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
  const Value back = server.proxy().call("echo", {map});
  EXPECT_EQ(back.as_map().keys(), (std::vector<Value>{"zeta", "alpha", "mid"}));
}

TEST(XmlrpcCall, SendsNonStringKeysAndClassesAsText) {
  ForkedServer server;
  const Value back =
      server.proxy().call("echo", {Value::map({{1, "one"}, {true, "yes"}, {"class", Value(widget_class())}})});
  EXPECT_EQ(back, Value::map({{"1", "one"}, {"True", "yes"}, {"class", "tests.xmlrpc.Widget"}}));
}

TEST(XmlrpcCall, ReturnsNullForNil) {
  ForkedServer server;
  EXPECT_TRUE(server.proxy().call("nothing").is_none());
  EXPECT_EQ(server.proxy().call("big_int"), Value(std::int64_t{1} << 40));
}

TEST(XmlrpcCall, CarriesTenMegabytesEachWay) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  const std::size_t size = 10 * 1024 * 1024;
  const Value big = proxy.call("big_string", {static_cast<std::int64_t>(size)});
  ASSERT_TRUE(big.is_str());
  EXPECT_EQ(big.as_str().size(), size);
  EXPECT_EQ(big.as_str().find_first_not_of('x'), std::string::npos);
  // A large answer of many values streams as it is encoded, without a
  // length.
  const Value many = proxy.call("many", {200'000});
  ASSERT_EQ(many.size(), 200'000u);
  EXPECT_EQ(many.as_list().back(), Value("item 199999"));
  // Its end is the end of the connection, also while a forked process holds
  // a copy of the descriptor.
  const auto start = Clock::now();
  EXPECT_EQ(proxy.call("fork_then_many", {20'000}).size(), 20'000u);
  EXPECT_LT(since(start), 5s);
  std::string sent(size, 'y');
  sent[size / 2] = '<';
  EXPECT_EQ(proxy.call("length", {sent}), Value(static_cast<std::int64_t>(size)));
}

TEST(XmlrpcCall, RefusesValuesThatXmlRpcCannotCarry) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  EXPECT_THROW(proxy.call("echo", {"escape \x1b[0m"}), ValueError);
  EXPECT_THROW(proxy.call("echo", {"not utf-8 \xff"}), ValueError);
  EXPECT_THROW(proxy.call("echo", {Value::map({{"key\x01", 1}})}), ValueError);
  EXPECT_EQ(proxy.call("calls"), Value(0));  // nothing was sent
  // A result that cannot be carried becomes a fault.
  try {
    proxy.call("control_char");
    ADD_FAILURE() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.remote_type(), "ValueError");
  }
}

TEST(XmlrpcCall, ServesIntrospectionBesideTheDispatcher) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  const Value methods = proxy.call("system.listMethods");
  for (const char* name : {"system.listMethods", "system.methodHelp", "system.methodSignature", "system.multicall"}) {
    EXPECT_NE(std::find(methods.as_list().begin(), methods.as_list().end(), Value(name)), methods.as_list().end())
        << name;
  }
  const Value results = proxy.call(
      "system.multicall", {Value::list({Value::map({{"methodName", "echo"}, {"params", Value::list({1})}}),
                                        Value::map({{"methodName", "echo"}, {"params", Value::list({"two"})}})})});
  EXPECT_EQ(results, Value::list({Value::list({1}), Value::list({"two"})}));
  EXPECT_EQ(proxy.call("calls"), Value(2));
}

// A multicall runs while the server serves nobody else and is answered
// whole: past its bounds it is refused with a fault naming the bound, and
// the calls beyond it are not made.
TEST(XmlrpcCall, AMulticallIsBoundedInCallsAndInAnswerBytes) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  const auto calls_of = [](std::size_t count, const std::string& method, const List& params) {
    return Value(List(count, Value::map({{"methodName", method}, {"params", Value(params)}})));
  };
  const auto fault_of = [&](const Value& entries) -> std::string {
    try {
      proxy.call("system.multicall", {entries});
    } catch (const Fault& fault) {
      return fault.fault_string();
    }
    return "no fault";
  };
  EXPECT_EQ(proxy.call("system.multicall", {calls_of(1000, "echo", {7})}).size(), 1000u);
  EXPECT_EQ(proxy.call("calls"), Value(1000));
  EXPECT_EQ(fault_of(calls_of(1001, "echo", {7})),
            "ValueError:system.multicall of 1001 calls refused: one multicall makes at most 1000 calls");
  EXPECT_EQ(proxy.call("calls"), Value(1000));  // none of them was made
  // 67 answers of a million bytes fit in 64 MiB; the 68th goes beyond.
  EXPECT_EQ(fault_of(calls_of(70, "big_string", {1'000'000})),
            "ValueError:system.multicall stopped at call 68 of 70: its answers exceed the bound of 64 MiB for one "
            "multicall (make the calls with large answers on their own)");
  EXPECT_EQ(proxy.call("calls"), Value(1068));
  // An answer that cannot be sent is the failure of its own call only.
  Value mixed = calls_of(2, "echo", {"fine"});
  mixed.as_list().insert(mixed.as_list().begin() + 1,
                         Value::map({{"methodName", "control_char"}, {"params", Value(List{})}}));
  const Value answers = proxy.call("system.multicall", {mixed});
  ASSERT_EQ(answers.size(), 3u) << answers.repr();
  EXPECT_EQ(answers.as_list()[0], Value::list({"fine"}));
  EXPECT_TRUE(answers.as_list()[1].get("faultString").str().starts_with("ValueError:cannot send a string"))
      << answers.repr();
  EXPECT_EQ(answers.as_list()[2], Value::list({"fine"}));
}

TEST(XmlrpcCall, ABorrowedAnswerIsTheKeptValueAtTheTimeOfTheCall) {
  ForkedServer server;
  const ServerProxy proxy = server.proxy();
  const Value testbed = Value::map({{"devices", Value::map({{"R1", Value::map({{"alias", "r1"}, {"port", 22}})}})},
                                    {"links", Value::list({"L1", Value::list({1.5, true})})}});
  proxy.call("keep", {testbed});
  EXPECT_EQ(proxy.call("kept"), testbed);
  // In a multicall every answer is a value of its own.
  const Value kept = Value::map({{"methodName", "kept"}, {"params", Value::list({})}});
  EXPECT_EQ(proxy.call("system.multicall", {Value::list({kept, kept})}),
            Value::list({Value::list({testbed}), Value::list({testbed})}));
  proxy.call("keep", {"replaced"});
  EXPECT_EQ(proxy.call("kept"), Value("replaced"));
}

TEST(XmlrpcCall, DispatcherErrorBecomesAFaultOfTheRemoteType) {
  ForkedServer server;
  try {
    server.proxy().call("raise", {"TypeError", "wrong: type"});
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.code(), 1);
    EXPECT_EQ(fault.fault_string(), "TypeError:wrong: type");
    const std::exception_ptr self = std::current_exception();
    const std::exception_ptr user = fault.user_exception(self);
    try {
      std::rethrow_exception(user);
    } catch (const TypeError& error) {
      EXPECT_EQ(error.message(), "wrong: type");
      EXPECT_EQ(error.cause(), self);
    }
    // The fault only carries the error across: a chain shows the error
    // alone, with no empty place where the fault was.
    EXPECT_EQ(format_exception(user), "TypeError: wrong: type");
  }
}

TEST(XmlrpcCall, FaultTextKeepsWhatXmlCannotCarryAsEscapes) {
  // Error messages quote device output, which may hold terminal escapes.
  ForkedServer server;
  try {
    server.proxy().call("raise_terminal_output");
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.remote_type(), "RuntimeError");
    EXPECT_EQ(fault.remote_message(), "red \\x1b[31m text \\xff");
  }
}

TEST(XmlrpcCall, ForeignDispatcherErrorBecomesAPlainException) {
  ForkedServer server;
  try {
    server.proxy().call("raise_foreign", {"disk full"});
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.fault_string(), "std::runtime_error:disk full");
    const std::exception_ptr user = fault.user_exception(std::current_exception());
    EXPECT_EQ(exception_type_name(user), "Exception");
    EXPECT_EQ(exception_str(user), "std::runtime_error:disk full");
  }
}

TEST(XmlrpcCall, ReportsAnHttpErrorStatusAsProtocolError) {
  ForkedServer server;
  try {
    server.proxy(kToken, "/elsewhere").call("echo", {1});
    FAIL() << "no error";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "HTTP 404 Not Found from " + server.url("/elsewhere"));
  }
  for (const char* token : {"", "wrong"}) {
    try {
      server.proxy(token).call("echo", {1});
      FAIL() << "no error";
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.status(), 401);
    }
  }
  EXPECT_EQ(server.proxy().call("calls"), Value(0));
}

TEST(XmlrpcCall, ReportsAnOversizedRequestAsProtocolError413AndTheServerGoesOn) {
  Server::Options options = server_options();
  options.max_request_bytes = 1024 * 1024;
  ForkedServer server(options);
  const ServerProxy proxy = server.proxy();
  try {
    proxy.call("length", {std::string(8 * 1024 * 1024, 'z')});
    FAIL() << "no error";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.status(), 413);
  }
  EXPECT_EQ(proxy.call("length", {"small"}), Value(5));
}

TEST(XmlrpcCall, ServesTheNextRequestAfterDroppingASilentClient) {
  Server::Options options = server_options();
  options.read_timeout = 300ms;
  ForkedServer server(options);
  // Connected first, so accepted first; the call that shows the token is
  // served without waiting for it.
  OwnedFd silent = connect_to(server.port());
  const auto start = Clock::now();
  EXPECT_EQ(server.proxy().call("echo", {9}), Value(9));
  EXPECT_LT(since(start), 250ms);
  // The silent client is dropped once its head time is up.
  const std::string dropped = read_all(silent.get(), 2s);
  EXPECT_TRUE(HasStatus(dropped, 408)) << dropped;
}

// A process holding `count` connections to `port` that never show the token:
// half send nothing, half dribble a request head a byte at a time; each one
// the server drops is opened again, so that `count` stay open.
class HostileClients {
 public:
  HostileClients(int port, int count)
      : child_([this, port, count] {
          std::vector<OwnedFd> held;
          for (int i = 0; i < count; ++i) held.push_back(connect_to(port));
          if (::write(ready_.write_end.get(), "!", 1) != 1) return;
          const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n";
          for (std::size_t round = 0;; ++round) {
            for (int i = 0; i < count; ++i) {
              char byte;
              const bool dropped = ::recv(held[i].get(), &byte, 1, MSG_DONTWAIT) == 0;
              const bool dribbler = i % 2 == 1;
              if (dropped || (dribbler && ::send(held[i].get(), &head[round % head.size()], 1, MSG_NOSIGNAL) != 1)) {
                held[i] = connect_to(port);
              }
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {
    ready_.write_end.close();
    char byte;
    pollfd entry{ready_.read_end.get(), POLLIN, 0};
    if (::poll(&entry, 1, 20'000) != 1 || ::read(ready_.read_end.get(), &byte, 1) != 1) {
      throw std::runtime_error("the hostile clients did not connect");
    }
  }

 private:
  Pipe ready_;
  ChildProcess child_;
};

TEST(XmlrpcCall, AnswersWithinASecondWhileHostileClientsHoldConnections) {
  ForkedServer server;
  for (const int hostile : {0, 6, 200}) {
    HostileClients clients(server.port(), hostile);
    std::this_thread::sleep_for(200ms);  // let them settle in
    for (int call = 0; call < 3; ++call) {
      const auto start = Clock::now();
      EXPECT_EQ(server.proxy().call("echo", {call}), Value(call)) << hostile << " hostile connections";
      EXPECT_LT(since(start), 1s) << hostile << " hostile connections, call " << call;
    }
  }
}

TEST(XmlrpcServerHttp, KeepsABoundedNumberOfConnectionsWithoutTheTokenDroppingTheOldest) {
  Server::Options options = server_options();
  options.max_pending_connections = 8;
  LocalServer local(options);
  std::vector<OwnedFd> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(local.server.port()));
  const auto start = Clock::now();
  local.server.handle_request();
  // The call returns once its slice is over, keeping the newest eight.
  EXPECT_LT(since(start), options.slice + 300ms);
  const auto closed = [](const OwnedFd& fd) {
    char byte;
    return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
  };
  for (int i = 0; i < 12; ++i) EXPECT_EQ(closed(idle[i]), i < 4) << "connection " << i;
  // A client with the token is still served at once.
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(1)))), 200));
}

TEST(XmlrpcServerHttp, GivesControlBackWhenASignalArrivesAndAsksToBeCalledAgain) {
  // A Control-C must not wait for clients that take their time.
  LocalServer local;
  OwnedFd silent = connect_to(local.server.port());
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  ::sigaction(SIGALRM, &quiet, &old);
  itimerval in_100ms{};
  in_100ms.it_value.tv_usec = 100'000;
  ::setitimer(ITIMER_REAL, &in_100ms, nullptr);
  const auto start = Clock::now();
  local.server.handle_request();
  const auto waited = since(start);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_LT(waited, 300ms);  // not the 400 ms the silent client is given
  pollfd entry{local.server.listen_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 1000), 1);
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(1)))), 200));
}

TEST(XmlrpcServerHttp, CarriesCharactersBeyondTheBmpInNamesAndValues) {
  // A struct member named with an emoji used to crash the server.
  LocalServer local;
  const std::string rocket = "\xf0\x9f\x9a\x80";
  const std::string response = local.exchange(
      http_request(call_xml("echo", "<param><value><struct><member><name>notes-" + rocket + "</name><value>go " +
                                        rocket + "</value></member></struct></value></param>")));
  EXPECT_TRUE(HasStatus(response, 200));
  EXPECT_NE(response.find("<name>notes-" + rocket + "</name><value>go " + rocket + "</value>"), std::string::npos)
      << response;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(XmlrpcServerHttp, RefusesHostileDocumentsWithAFaultFreesThemAndGoesOn) {
  LocalServer local;
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<value><array><data>";
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"" + std::string(1000, 'a') + "\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"" + std::string(10, '&') +
              "\">";  // the shape of a billion laughs; refused before any of it matters
  }
  laughs += "]>" + call_xml("echo", "<param><value>&j;</value></param>");
  const long before = resident_kib();
  for (int round = 0; round < 5; ++round) {
    for (const auto& [body, error] :
         {std::pair<std::string, std::string>{call_xml("echo", "<param>" + deep), "nested deeper than 1000 levels"},
          {laughs, "a DOCTYPE is not allowed in XML-RPC"}}) {
      const std::string response = local.exchange(http_request(body));
      EXPECT_TRUE(HasStatus(response, 200));
      const std::size_t fault = response.find("<name>faultString</name><value>ValueError:malformed XML-RPC call: ");
      EXPECT_NE(fault, std::string::npos) << response.substr(0, 600);
      EXPECT_NE(response.find(error, fault), std::string::npos) << response.substr(0, 600);
    }
  }
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine; its leak check at
  // exit covers this instead.)
  EXPECT_LT(resident_kib() - before, 32 * 1024) << "kB kept after refusing the requests";
#else
  (void)before;
#endif
  EXPECT_TRUE(local.dispatched.empty());
  EXPECT_TRUE(HasStatus(local.exchange(http_request(call_xml("echo", int_param(1)))), 200));
}

TEST(XmlrpcCall, RaisesConnectionRefusedErrorForAClosedPort) {
  const OwnedFd not_listening = bound_socket(false);
  ServerProxy proxy("http://127.0.0.1:" + std::to_string(bound_port(not_listening.get())));
  EXPECT_THROW(proxy.call("echo", {1}), ConnectionRefusedError);
}

TEST(XmlrpcCall, RaisesEOFErrorWhenTheServerClosesWithoutAnswering) {
  CannedServer server("");
  EXPECT_THROW(ServerProxy(server.url()).call("echo", {1}), EOFError);
}

TEST(XmlrpcCall, RaisesOSErrorForATruncatedResponse) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<?xml version=\"1.0\"?><methodResponse>");
  EXPECT_THROW(ServerProxy(server.url()).call("echo", {1}), OSError);
}

TEST(XmlrpcCall, RaisesValueErrorForAMalformedResponse) {
  CannedServer bad_xml("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  try {
    ServerProxy(bad_xml.url()).call("echo", {1});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_TRUE(error.message().starts_with("malformed XML-RPC response from " + bad_xml.url())) << error.message();
  }
  CannedServer bad_http("SMTP ready\r\n\r\n");
  EXPECT_THROW(ServerProxy(bad_http.url()).call("echo", {1}), ValueError);
}

TEST(XmlrpcCall, RefusesMalformedUrls) {
  EXPECT_THROW(ServerProxy("https://127.0.0.1:1"), ValueError);
  EXPECT_THROW(ServerProxy("http://127.0.0.1:notaport"), ValueError);
  EXPECT_THROW(ServerProxy("http://127.0.0.1:70000"), ValueError);
  EXPECT_THROW(ServerProxy("http://:80"), ValueError);
  try {
    ServerProxy("http://user:secret@127.0.0.1:1");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.message()).find("secret"), std::string::npos);
  }
  EXPECT_EQ(ServerProxy("http://127.0.0.1:8000").url(), "http://127.0.0.1:8000");
}

TEST(XmlrpcCall, InterruptHookThatThrowsAbandonsTheCall) {
  Pipe poke;
  ForkedServer server(server_options(), poke.write_end.get());
  int hook_calls = 0;
  ServerProxy::Options options;
  options.token = kToken;
  options.interrupt_fd = poke.read_end.get();
  options.on_interrupt = [&] {
    ++hook_calls;
    throw KeyboardInterrupt();
  };
  const auto start = Clock::now();
  EXPECT_THROW(ServerProxy(server.url(), options).call("poke_then_sleep", {600}), KeyboardInterrupt);
  EXPECT_LT(since(start), 400ms);
  EXPECT_EQ(hook_calls, 1);
  // The server finishes the abandoned call and serves the next one.
  EXPECT_EQ(server.proxy().call("echo", {"after"}), Value("after"));
}

TEST(XmlrpcCall, InterruptHookThatReturnsKeepsWaiting) {
  Pipe poke;
  ForkedServer server(server_options(), poke.write_end.get());
  int hook_calls = 0;
  ServerProxy::Options options;
  options.token = kToken;
  options.interrupt_fd = poke.read_end.get();
  options.on_interrupt = [&] {
    char byte;
    if (::read(poke.read_end.get(), &byte, 1) == 1) ++hook_calls;
  };
  EXPECT_EQ(ServerProxy(server.url(), options).call("poke_then_sleep", {200}), Value("slept"));
  EXPECT_EQ(hook_calls, 1);
}

// ===========================================================================
// Interoperability with Python's standard xmlrpc.

std::string find_python() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return {};
}

std::string script(const char* name) { return std::string(MORVANE_SOURCE_DIR) + "/tests/xmlrpc/" + name; }

// A Python program whose output the test reads; killed with the guard.
class PythonProcess {
 public:
  explicit PythonProcess(std::vector<std::string> args)
      : output_(), child_([&] {
          ::dup2(output_.write_end.get(), STDOUT_FILENO);
          std::vector<char*> argv;
          for (std::string& arg : args) argv.push_back(arg.data());
          argv.push_back(nullptr);
          ::execv(argv[0], argv.data());
          ::_exit(127);
        }) {
    output_.write_end.close();
  }
  std::string read_line() {
    std::string line;
    char c;
    pollfd entry{output_.read_end.get(), POLLIN, 0};
    while (::poll(&entry, 1, 20'000) == 1 && ::read(output_.read_end.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  Pipe output_;
  ChildProcess child_;
};

TEST(XmlrpcPython, PythonClientCallsOurServer) {
  const std::string python = find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ForkedServer server;
  PythonProcess client({python, script("xmlrpc_python_client.py"), std::to_string(server.port()), kToken});
  EXPECT_EQ(client.read_line(),
            "{\"astral\": {\"notes-\\ud83d\\ude80\": \"launch \\ud83d\\ude80\"}, "
            "\"big\": 1099511627776, "
            "\"decoded\": [\"'20240102T03:04:05'\", \"'hi\\\\x00'\"], "
            "\"echo\": {\"empty\": {}, \"name\": \"r1\", \"ports\": [1, null, 2.5, \"eth0\"], \"up\": true}, "
            "\"fault\": [1, \"KeyError:'missing'\"], "
            "\"floats\": [\"nan\", \"inf\", \"-inf\"], "
            "\"many\": [50000, \"item 49999\"], "
            "\"methods\": [\"system.capabilities\", \"system.getCapabilities\", \"system.listMethods\", "
            "\"system.methodExist\", \"system.methodHelp\", \"system.methodSignature\", \"system.multicall\", "
            "\"system.shutdown\"], "
            "\"nothing\": null, \"wrong_token\": 401, \"wrong_token_large\": 401}");
}

TEST(XmlrpcPython, OurClientCallsPythonsServer) {
  const std::string python = find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  PythonProcess server({python, script("xmlrpc_python_server.py")});
  const std::string port = server.read_line();
  ASSERT_FALSE(port.empty());
  const ServerProxy proxy("http://127.0.0.1:" + port);

  const Value nested = Value::map({{"name", "r1"}, {"ports", Value::list({1, Value(), 2.5, "eth0"})}, {"up", true}});
  EXPECT_EQ(proxy.call("echo", {nested}), nested);
  EXPECT_TRUE(proxy.call("nothing").is_none());
  const Value astral = Value::map({{"notes-\xf0\x9f\x9a\x80", "launch \xf0\x9f\x9a\x80"}});
  EXPECT_EQ(proxy.call("echo", {astral}), astral);
  const Value floats = proxy.call("echo", {Value::list({std::nan(""), std::numeric_limits<double>::infinity(),
                                                        -std::numeric_limits<double>::infinity(), 0.1})});
  ASSERT_EQ(floats.size(), 4u);
  EXPECT_TRUE(std::isnan(floats.as_list()[0].as_float()));
  EXPECT_EQ(Value(List(floats.as_list().begin() + 1, floats.as_list().end())),
            Value::list({std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.1}));
  EXPECT_NE(std::find(proxy.call("system.listMethods").as_list().begin(),
                      proxy.call("system.listMethods").as_list().end(), Value("echo")),
            proxy.call("system.listMethods").as_list().end());

  try {
    proxy.call("fail", {"ValueError", "bad: value"});
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.remote_type(), "ValueError");
    EXPECT_EQ(fault.remote_message(), "bad: value");
    EXPECT_TRUE(is_instance<ValueError>(fault.user_exception(std::current_exception())));
  }
  try {
    proxy.call("fail", {"CustomError", "odd"});
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.remote_type(), "CustomError");
    const std::exception_ptr user = fault.user_exception(std::current_exception());
    EXPECT_EQ(exception_type_name(user), "Exception");
    EXPECT_EQ(exception_str(user), fault.fault_string());
  }
}

}  // namespace
}  // namespace tarvex::xmlrpc
