#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for tests: one thread per connection, every answer
// closes its connection. Handlers write raw bytes, so a test can send any head or body, slowly,
// short, or not at all.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace corvel::updater::testing {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

class Connection {
 public:
  explicit Connection(SSL* ssl) : ssl_(ssl) {}
  // False once the peer is gone.
  bool write(std::string_view bytes);
  // A whole answer; `content_length` false leaves the length out (the body ends with the
  // connection).
  bool respond(int status, std::string_view body, std::string_view content_type = "application/octet-stream",
               bool content_length = true, const std::vector<std::string>& extra_headers = {});

 private:
  SSL* ssl_;
};

class HttpsServer {
 public:
  using Handler = std::function<void(const Request&, Connection&)>;

  HttpsServer(const std::string& cert_file, const std::string& key_file);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Handles requests whose path (without the query) is `path`; others get 404.
  void route(const std::string& path, Handler handler);
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  std::vector<Request> requests() const;

  // Gates let a handler wait for the test; every gate opens when the server stops.
  void open_gate(const std::string& name);
  void wait_gate(const std::string& name);
  // Waits until `count` requests have arrived (or the server stops).
  void wait_requests(std::size_t count);

 private:
  void accept_loop();
  void serve(int fd);

  SSL_CTX* ctx_{nullptr};
  int listen_fd_{-1};
  int port_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::set<std::string> open_gates_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvel::updater::testing
