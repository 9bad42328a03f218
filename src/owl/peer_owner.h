// Who is at the other end of a loopback connection: the account that owns the connecting socket,
// so that a listener accepts frames from its own user only.
//
// On Linux the answer is one exact-match socket-diagnostics query (netlink sock_diag) for the
// peer's four-tuple; on Windows it is the owning process of the peer's end in the extended TCP
// table, and that process's user SID. A peer that has already closed its end (the kernel keeps
// no owner for an orphaned socket), a table that names no process (as under Wine), or a system
// that cannot tell, gives `Unknown`: never the same user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zun {

// An IPv4 endpoint, the address in host byte order.
struct Endpoint4 {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
};

enum class PeerOwner { Same, Other, Unknown };

struct PeerCheck {
  PeerOwner owner = PeerOwner::Unknown;
  std::string account;  // as `process_account` (common/process.h) gives it; empty when unknown
};

// The owner of the connecting end of a loopback connection that this process accepted at
// `local` from `remote`, compared with this process's user.
PeerCheck loopback_peer_owner(Endpoint4 local, Endpoint4 remote);

// `Same` or `Other` by `same_account` (common/process.h) with this process's account.
PeerCheck check_account(const std::string& account);

// One row of a system's table of TCP connections.
struct TcpTableRow {
  Endpoint4 local;
  Endpoint4 remote;
  std::uint32_t pid = 0;
};

// The process that owns the socket at `peer` connected to `us`: the row whose local end is
// `peer` and whose remote end is `us`. Nothing when no row matches or its pid is 0 (the table
// does not tell).
std::optional<std::uint32_t> owning_pid(std::span<const TcpTableRow> rows, Endpoint4 peer,
                                        Endpoint4 us);

}  // namespace zun
