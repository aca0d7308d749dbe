/*
 * Serves HTTPS on a loopback port, reading one request head per connection and giving it to the
 * handler routed for its path. An acceptor thread takes connections and starts a thread for each,
 * which does the handshake, parses and records the request, then runs the handler or answers 404.
 * Routes, recorded requests, open gates and the thread list share one mutex, and one condition
 * variable wakes those who wait for a gate, a request count or the stop. Destruction joins the
 * acceptor before the connection threads, so the list no longer grows when it is taken.
 */
#include "updater/testing/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>

namespace corvel::updater::testing {

// Empty input gives true without touching the connection, so an answer with an empty body succeeds
// once its head is out.
bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, std::string_view body, std::string_view content_type, bool content_length,
                         const std::vector<std::string>& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Test\r\nConnection: close\r\nContent-Type: " + std::string(content_type) + "\r\n";
  if (content_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header comes without its line end, which is added here.
  for (const auto& h : extra_headers) head += h + "\r\n";
  head += "\r\n";
  return write(head) && write(body);
}

HttpsServer::HttpsServer(const std::string& cert_file, const std::string& key_file) {
  // Writes to a client that went away must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "test server: cannot load %s / %s\n", cert_file.c_str(), key_file.c_str());
    std::abort();
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back, so servers running side by
  // side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test server");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex although it is atomic: a waiter between its test and its sleep would
    // otherwise miss the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the mutex, which a thread leaving wait_gate must take again before it can end.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    open_gates_.insert(name);
  }
  changed_.notify_all();
}

void HttpsServer::wait_gate(const std::string& name) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || open_gates_.count(name) > 0; });
}

void HttpsServer::wait_requests(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || requests_.size() >= count; });
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the loop takes to notice the stop.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      Request request;
      const auto line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4.
      const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      request.method = line.substr(0, sp1);
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t at = line_end + 2;
      while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        const std::string h = head.substr(at, end - at);
        const auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          // A header sent twice keeps its last value.
          request.headers[name] = value;
        }
        at = end + 2;
      }
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so wait_requests can return while that handler is
        // still held at a gate.
        requests_.push_back(request);
        const auto path = request.target.substr(0, request.target.find('?'));
        // The handler is copied out and called after the lock is released, since it may itself
        // call wait_gate. Without a query, find gives npos and the whole target is the path.
        if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
      }
      changed_.notify_all();
      Connection connection(ssl);
      if (handler) {
        handler(request, connection);
      } else {
        connection.respond(404, "not found", "text/plain");
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace corvel::updater::testing
