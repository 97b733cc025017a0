/*
 * Bounds the connections served at once with an ordered map under one mutex. A socket enters
 * before it is served, is marked when its head is complete, and leaves before its handle is
 * closed. While unmarked, it may be shut down and erased to admit a newer one.
 */
#include "server/connection_table.h"

#include <algorithm>

namespace corvane {

std::size_t connection_capacity(std::optional<std::uint64_t> handle_limit) {
  if (!handle_limit) return MAX_CONNECTIONS;
  // The test keeps the unsigned subtraction from wrapping: a limit of 40 leaves 0, which the clamp
  // raises to 16, while 200 leaves 136.
  const std::uint64_t left = *handle_limit > RESERVED_HANDLES ? *handle_limit - RESERVED_HANDLES : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, MIN_CONNECTIONS, MAX_CONNECTIONS));
}

std::optional<std::uint64_t> ConnectionTable::enter(os::Socket::Handle handle) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_ && !make_room_locked()) return std::nullopt;
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{handle});
  return id;
}

void ConnectionTable::head_complete(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.head_complete = true;
}

void ConnectionTable::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool ConnectionTable::make_room() {
  std::lock_guard lock(mutex_);
  return make_room_locked();
}

bool ConnectionTable::make_room_locked() {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.head_complete) continue;
    // Under the lock: its thread closes the handle only after leaving, which waits for the lock.
    os::Socket::shut_down(it->second.handle);
    // Erased here so that the slot is free at once; the thread's own later leave finds no such id
    // and does nothing.
    entries_.erase(it);
    return true;
  }
  return false;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<TableConnection> TableConnection::enter(std::shared_ptr<ConnectionTable> table,
                                                      os::Socket socket) {
  const auto id = table->enter(socket.handle());
  if (!id) return std::nullopt;
  return TableConnection(std::move(table), *id, std::move(socket));
}

void TableConnection::close() {
  // The reset below makes a repeated call, such as the destructor's after an explicit close, skip
  // the table.
  if (table_) {
    table_->leave(id_);
    table_.reset();
  }
  socket_.close();
}

}  // namespace corvane
