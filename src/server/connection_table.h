#pragma once
// The connections being served at once: how many there may be, and which one makes room when
// the table is full. One table per run, owned with the mutex that guards it and shared by the
// accept loop and every connection thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/thread_annotations.h"
#include "platform/net.h"

namespace corvane {

// Connections served at once, far above what the page itself opens.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// The fewest the table allows, however low the handle limit.
inline constexpr std::size_t MIN_CONNECTIONS = 16;
// Handles kept free of connections for the installation job, its host commands and files.
inline constexpr std::uint64_t RESERVED_HANDLES = 64;

// The table's size under a per-process handle limit: MAX_CONNECTIONS without one, else what the
// limit leaves after RESERVED_HANDLES, between MIN_CONNECTIONS and MAX_CONNECTIONS.
std::size_t connection_capacity(std::optional<std::uint64_t> handle_limit);

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Enters a connection; its id, or none when it cannot be served. At capacity the connection
  // that has waited longest without completing its request head is shut down and leaves to make
  // room; when every one has completed its head, none is taken and the new one is refused.
  std::optional<std::uint64_t> enter(os::Socket::Handle handle);
  // The connection's head is complete: from now on it is never chosen to make room.
  void head_complete(std::uint64_t id);
  // Removes the connection; the table never touches its handle afterwards. Call it before the
  // handle is closed, so that a shut-down never reaches a handle the system has given out again.
  void leave(std::uint64_t id);
  // Shuts down the connection that has waited longest without completing its head and removes
  // it; false when there is none.
  bool make_room();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    os::Socket::Handle handle;
    bool head_complete = false;
  };
  bool make_room_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 0;
  // Ids grow with each entry, so the first waiting entry in order has waited longest.
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
};

// One served connection: its socket and its place in the table. Leaves the table, then closes
// the socket, when it goes.
class TableConnection {
 public:
  // None when the table refused the connection (it is then closed).
  static std::optional<TableConnection> enter(std::shared_ptr<ConnectionTable> table, os::Socket socket);
  TableConnection(TableConnection&& other) noexcept = default;
  TableConnection& operator=(TableConnection&&) = delete;
  TableConnection(const TableConnection&) = delete;
  ~TableConnection() { close(); }

  os::Socket& socket() { return socket_; }
  void head_complete() {
    if (table_) table_->head_complete(id_);
  }
  // Leaves the table and closes the socket at once.
  void close();

 private:
  TableConnection(std::shared_ptr<ConnectionTable> table, std::uint64_t id, os::Socket socket)
      : table_(std::move(table)), id_(id), socket_(std::move(socket)) {}
  std::shared_ptr<ConnectionTable> table_;  // none once moved from or closed
  std::uint64_t id_ = 0;
  os::Socket socket_;
};

}  // namespace corvane
