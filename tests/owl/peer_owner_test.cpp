#include "owl/peer_owner.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/process.h"
#include "support/child_process.h"

namespace zun {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(PeerOwner, ThePeersOwnRowOfTheTcpTableNamesItsProcess) {
  const Endpoint4 us{kLoopback, 7000};
  const Endpoint4 peer{kLoopback, 51000};
  const std::vector<TcpTableRow> rows = {
      {{kLoopback, 7000}, {0, 0}, 11},  // the listening socket
      {us, peer, 22},                   // our own end of the connection
      {{kLoopback, 51001}, us, 33},     // another peer
      {peer, us, 44},                   // the peer's end
      {{0x0A000001, 51000}, us, 55},    // another address with the same port
  };
  EXPECT_EQ(owning_pid(rows, peer, us), 44U);
  EXPECT_EQ(owning_pid(rows, {kLoopback, 51002}, us), std::nullopt) << "no row";
  // Wine lists the connections with no process for any of them.
  const std::vector<TcpTableRow> untold = {{peer, us, 0}};
  EXPECT_EQ(owning_pid(untold, peer, us), std::nullopt);
}

TEST(PeerOwner, AccountsCompareAsTheSystemComparesThem) {
  const std::optional<std::string> own = process_account(current_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(same_account(*own, *own));
  EXPECT_EQ(check_account(*own).owner, PeerOwner::Same);
  // Another account: root's uid or the local system's SID, unless that is this process's own.
  const std::string other = own->starts_with("uid ") ? "uid 65534" : "S-1-5-18";
  EXPECT_FALSE(same_account(*own, other));
  EXPECT_EQ(check_account(other).owner, PeerOwner::Other);
  EXPECT_FALSE(same_account("no account", "no account")) << "names no account";
  EXPECT_EQ(process_account(testing::kUnusedPid), std::nullopt);
}

}  // namespace
}  // namespace zun
