// The table of connections served at once: its size under a handle limit, and which connection
// makes room when it is full, seen from real loopback clients.
#include "server/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/program.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionCapacity, FollowsTheHandleLimit) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t capacity;
  };
  const Case cases[] = {
      {std::nullopt, MAX_CONNECTIONS},
      {1u << 20, MAX_CONNECTIONS},
      {1024, MAX_CONNECTIONS},
      {MAX_CONNECTIONS + RESERVED_HANDLES, MAX_CONNECTIONS},
      {128, 128 - RESERVED_HANDLES},
      {RESERVED_HANDLES + MIN_CONNECTIONS, MIN_CONNECTIONS},
      {RESERVED_HANDLES + 1, MIN_CONNECTIONS},
      {RESERVED_HANDLES, MIN_CONNECTIONS},
      {3, MIN_CONNECTIONS},
      {0, MIN_CONNECTIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(connection_capacity(c.limit), c.capacity);
  }
}

// Real connections: the client side of each and the server's accepted socket in its table entry.
class ConnectionTableTest : public testing::Test {
 protected:
  void SetUp() override {
    auto bound = os::Listener::bind_loopback();
    ASSERT_TRUE(bound) << bound.error();
    listener_ = std::move(*bound);
    auto address = listener_.local_address();
    ASSERT_TRUE(address);
    port_ = std::stoi(address->substr(address->find(':') + 1));
  }

  // Connects a client and enters the accepted socket: whether the table took it.
  bool connect_and_enter() {
    clients_.emplace_back(port_);
    EXPECT_TRUE(clients_.back().connected());
    auto accepted = listener_.accept(5000);
    EXPECT_TRUE(accepted && accepted->status == os::AcceptStatus::accepted);
    if (!accepted || accepted->status != os::AcceptStatus::accepted) return false;
    auto entered = TableConnection::enter(table_, std::move(accepted->socket));
    if (!entered) return false;
    served_.push_back(std::move(*entered));
    return true;
  }

  // Which clients' connections the server has ended.
  std::vector<bool> closed() {
    std::vector<bool> result;
    for (auto& client : clients_) result.push_back(client.wait_closed(200ms));
    return result;
  }

  std::shared_ptr<ConnectionTable> table_ = std::make_shared<ConnectionTable>(3);
  os::Listener listener_;
  int port_ = 0;
  std::vector<test::ClientConnection> clients_;
  std::vector<TableConnection> served_;
};

TEST_F(ConnectionTableTest, FullTableShutsDownTheLongestWaitingHead) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect_and_enter());
  EXPECT_EQ(closed(), (std::vector<bool>{false, false, false}));
  ASSERT_TRUE(connect_and_enter());
  EXPECT_EQ(table_->size(), 3u);
  EXPECT_EQ(closed(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(ConnectionTableTest, CompletedHeadsAreNeverChosen) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect_and_enter());
  served_[0].head_complete();
  ASSERT_TRUE(connect_and_enter());
  EXPECT_EQ(closed(), (std::vector<bool>{false, true, false, false}));

  served_[2].head_complete();
  served_[3].head_complete();
  EXPECT_FALSE(table_->make_room());
  EXPECT_FALSE(connect_and_enter()) << "every place is taken by a request being answered";
  EXPECT_EQ(closed(), (std::vector<bool>{false, true, false, false, true}));

  served_[0].close();
  EXPECT_EQ(table_->size(), 2u);
  EXPECT_TRUE(connect_and_enter()) << "a place that was given back is taken again";
}

TEST_F(ConnectionTableTest, MakeRoomFreesTheOldestWaitingOnce) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect_and_enter());
  EXPECT_TRUE(table_->make_room());
  EXPECT_EQ(table_->size(), 1u);
  EXPECT_EQ(closed(), (std::vector<bool>{true, false}));
  // The owner of the shut-down connection leaves and closes it later; that changes nothing else.
  served_[0].close();
  EXPECT_EQ(table_->size(), 1u);
  EXPECT_TRUE(table_->make_room());
  EXPECT_FALSE(table_->make_room());
  EXPECT_EQ(table_->size(), 0u);
}

}  // namespace
}  // namespace corvane
