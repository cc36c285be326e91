#pragma once
// The listening HTTP/1.1 server. Sockets are read and written asynchronously on a few I/O tasks,
// so an idle or slow connection costs no thread; handlers run on a worker pool that grows on
// demand up to a cap, so a slow handler (a database wait, a flow run, a bus scan) holds up
// neither other connections nor the I/O tasks. Keep-alive is honoured.
//
// Every limit that protects the process from its peers is in ServerOptions: how long a header may
// take, how long a connection may stay silent, how many connections and waiting requests there
// may be, how large a body may be. Past a cap the answer is 503; no peer can end the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/http_message.h"

namespace vm::http {

struct ServerOptions {
  // Bodies larger than this are refused with 413 before they are read.
  std::size_t bodyLimit = 1024 * 1024;
  // The body limit of one request, asked once its header is in (method and decoded path), so
  // upload routes (firmware images, a backup to restore) may take more than bodyLimit. An answer
  // of 0 keeps bodyLimit. Runs on the task reading the request (an I/O task, or a handler task
  // for a request pipelined behind another): it must answer at once and not throw.
  std::function<std::size_t(std::string_view method, std::string_view path)> bodyLimitFor;
  std::size_t headerLimit = 1024 * 1024;  // larger headers are refused with 431

  // From the first byte of a request until its header is complete; then the connection is cut.
  std::chrono::milliseconds headerTimeout{10'000};
  // A connection with no request for this long is closed; so is one whose body stops arriving
  // for this long.
  std::chrono::milliseconds idleTimeout{60'000};
  // An answer the peer takes nothing of for this long ends the connection.
  std::chrono::milliseconds writeTimeout{60'000};
  // How long a connection refused with an error answer is kept half-open to read what the peer
  // still sends, so that the answer reaches it instead of a reset.
  std::chrono::milliseconds lingerTimeout{2'000};

  // Open connections (upgraded ones not counted); one more is answered 503 and closed.
  std::size_t maxConnections = 1024;
  // Handler tasks. Up to eagerWorkers are started as requests arrive; beyond that one more starts
  // whenever requests wait and none was taken up for stallLimit (all tasks held up by slow
  // handlers: a flow run, a bus scan), up to maxWorkers. A task idle for workerIdle ends.
  std::size_t maxWorkers = 64;
  std::size_t eagerWorkers = 4;
  std::chrono::milliseconds stallLimit{2};
  // Requests waiting for a free handler task; one more is answered 503.
  std::size_t maxQueued = 256;
  std::chrono::milliseconds workerIdle{30'000};
  // Tasks that read and write the sockets; Serve's caller is one of them.
  std::size_t ioThreads = 2;

  // Starts a task; empty: std::thread. A start that fails (throws) leaves the request answered
  // 503 when no other task can take it. The seam through which tests make a start fail.
  std::function<std::thread(std::function<void()> body)> startThread;
};

class Server {
 public:
  // `handler` answers every request; an exception escaping it gives 500 (the app's own recovery
  // layer normally catches it first).
  explicit Server(Handler handler, ServerOptions options = {});
  // Force-closes whatever is still open and waits for the handler tasks to end, including a
  // handler that is still running. Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":" + port on all interfaces (dual stack where the host has IPv6, else IPv4) and starts
  // listening. "0" picks a free port (see Port). The error reads "listen tcp :<port>: bind: ...".
  Status Listen(const std::string& port);
  // The bound port; 0 before Listen.
  int Port() const;

  // Serves until Shutdown; blocks the calling task, which becomes one of the I/O tasks. Answers
  // Ok after Shutdown (also when Shutdown came first), an error when accepting failed for any
  // other reason (the server then closes every connection).
  Status Serve();

  // Closes the listening socket: new connections are refused, those already open are served on.
  // The stop's first step, so nothing new starts while the outputs are switched off.
  void StopAccepting();

  // Stops accepting, closes idle keep-alive connections, lets requests in progress finish (their
  // connections close after the answer) for up to `limit`, then force-closes the rest and answers
  // an error naming how many were still running. A request waiting for a handler task counts as
  // in progress; one still waiting at the force-close is never run. Safe to call from any task
  // but a handler's own (it would wait for itself until the limit).
  Status Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  friend struct ServerAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::http
