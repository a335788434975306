// A tiny HTTP/1.1 server on 127.0.0.1 for the package-manager tests: one thread, one
// connection at a time, answers from a map of paths (the path with its query) to responses.
// A response can also be sent one byte at a time with a pause after each, or be cut off by a
// connection reset.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

class TestServer {
  public:
    TestServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TestServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Serves `body` with status 200 and a Content-Length.
    void set(const std::string& path, const std::string& body) {
        setRaw(path, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    }
    // Sends `response` byte for byte.
    void setRaw(const std::string& path, const std::string& response) {
        std::lock_guard<std::mutex> g(m_);
        routes_[path] = Route{response, 0, false};
    }
    // Sends `response` one byte every `pauseMs` milliseconds (until the client goes away).
    void setDrip(const std::string& path, const std::string& response, int pauseMs) {
        std::lock_guard<std::mutex> g(m_);
        routes_[path] = Route{response, pauseMs, false};
    }
    // Sends `response` and then resets the connection instead of closing it.
    void setReset(const std::string& path, const std::string& response) {
        std::lock_guard<std::mutex> g(m_);
        routes_[path] = Route{response, 0, true};
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> g(m_);
        routes_.erase(path);
    }
    // The full text of every request received so far, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    // The request paths received so far.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            size_t a = r.find(' '), b = r.find(' ', a + 1);
            out.push_back(a == std::string::npos ? r : r.substr(a + 1, b - a - 1));
        }
        return out;
    }
    void clearLog() {
        std::lock_guard<std::mutex> g(m_);
        log_.clear();
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        size_t a = req.find(' '), b = req.find(' ', a + 1);
        std::string path = a == std::string::npos ? "" : req.substr(a + 1, b - a - 1);
        Route route{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0,
                    false};
        {
            std::lock_guard<std::mutex> g(m_);
            log_.push_back(req);
            auto it = routes_.find(path);
            if (it != routes_.end()) route = it->second;
        }
        const std::string& resp = route.response;
        for (size_t off = 0; off < resp.size() && !stop_;) {
            const size_t want = route.dripMs ? 1 : resp.size() - off;
            ssize_t n = send(c, resp.data() + off, want, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
            if (route.dripMs) {
                // Stop early once the client has closed its end.
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, route.dripMs) > 0) {
                    char b;
                    if (recv(c, &b, 1, MSG_DONTWAIT) <= 0) break;
                }
            }
        }
        if (route.reset) {
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        shutdown(c, SHUT_WR);
    }

    struct Route {
        std::string response;
        int dripMs = 0;
        bool reset = false;
    };

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> log_;
};

}  // namespace qel::testing
