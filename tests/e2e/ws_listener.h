#pragma once
// A browser's view of /ws for the black-box tests: every pushed message, collected on a thread of
// its own, and a wait for the one a test expects.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {

// Collects every message the server pushes on /ws, read on a thread of its own. One WebSocket text
// message may carry several server messages separated by line feeds.
class WsListener {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit WsListener(const ServerProcess& srv) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", srv.Port()));
    const std::string origin = "http://localhost:" + srv.Port();
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
    ws_.handshake("localhost:" + srv.Port(), "/ws");
    ReadNext();
    thread_ = std::thread([this] { ioc_.run(); });
    // The hub registers a client after the handshake and greets it then: only from the welcome on
    // are broadcasts sure to reach this listener.
    std::unique_lock lock(mu_);
    welcomed_ = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& m : messages_)
        if (m.value("type", "") == "welcome") return true;
      return false;
    });
  }
  bool Welcomed() const { return welcomed_; }
  ~WsListener() {
    ioc_.stop();
    thread_.join();
  }

  // Waits for a pushed message of this type whose data passes `match`; answers its data.
  std::optional<json::Value> WaitFor(const std::string& type, const std::function<bool(const json::Value&)>& match,
                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_) {
        if (m.value("type", "") == type && m.contains("data") && match(m["data"])) {
          found = m["data"];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for a pushed message (the whole envelope) that passes `match`.
  std::optional<json::Value> WaitForMessage(const std::function<bool(const json::Value&)>& match,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json::Value> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  // Every pushed message as the server wrote it, in the order received.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& m : messages_) out += json::Dump(m) + "\n";
    for (const auto& u : unreadable_) out += "unreadable: " + u + "\n";
    return out;
  }

 private:
  void ReadNext() {
    ws_.async_read(buf_, [this](boost::beast::error_code ec, size_t) {
      if (ec) return;
      const std::string frame = boost::beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      {
        std::lock_guard lock(mu_);
        Take(frame);
      }
      cv_.notify_all();
      ReadNext();
    });
  }

  // The server writes the messages that queued up for this client while it was busy as one text
  // message, one per line: each line is a message of its own.
  void Take(std::string_view frame) {
    for (;;) {
      const auto lf = frame.find('\n');
      const std::string_view part = frame.substr(0, lf);
      texts_.emplace_back(part);
      if (auto v = json::TryParse(part))
        messages_.push_back(std::move(*v));
      else
        unreadable_.emplace_back(part);
      if (lf == std::string_view::npos) return;
      frame.remove_prefix(lf + 1);
    }
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> messages_;
  std::vector<std::string> unreadable_;  // parts that were no JSON, shown by All()
  std::vector<std::string> texts_;       // every part as received
  bool welcomed_ = false;
};

}  // namespace vm::e2e
