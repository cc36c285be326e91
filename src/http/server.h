#pragma once
// The listening HTTP/1.1 server. Each connection is served on a task of its own, so a slow
// handler (a database wait, a long flow call) never holds up other requests; keep-alive is
// honoured. There are no read, write or idle time-outs.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_message.h"

namespace vm::http {

struct ServerOptions {
  std::size_t bodyLimit = 64 * 1024 * 1024;  // larger bodies are refused with 413
  std::size_t headerLimit = 1024 * 1024;     // larger headers are refused with 431
};

class Server {
 public:
  // `handler` answers every request; an exception escaping it gives 500 (the app's own recovery
  // layer normally catches it first).
  explicit Server(Handler handler, ServerOptions options = {});
  // Force-closes whatever is still open and waits for the connection tasks to end, including a
  // handler that is still running. Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":" + port on all interfaces (dual stack where the host has IPv6, else IPv4) and starts
  // listening. "0" picks a free port (see Port). The error reads "listen tcp :<port>: bind: ...".
  Status Listen(const std::string& port);
  // The bound port; 0 before Listen.
  int Port() const;

  // Serves until Shutdown; blocks the calling task. Answers Ok after Shutdown (also when
  // Shutdown came first), an error when accepting failed for any other reason.
  Status Serve();

  // Stops accepting, closes idle keep-alive connections, lets requests in progress finish (their
  // connections close after the answer) for up to `limit`, then force-closes the rest and answers
  // an error naming how many were still running. Safe to call from any task but a handler's own
  // (it would wait for itself until the limit).
  Status Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  friend struct ServerAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::http
