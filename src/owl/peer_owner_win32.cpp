#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>
// windows.h first
#include <iphlpapi.h>

#include <vector>

#include "common/process.h"
#include "owl/peer_owner.h"

namespace zun {
namespace {

// The TCP table's rows, as the system gives them: addresses and ports in network byte order.
std::vector<TcpTableRow> tcp_table() {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  std::vector<TcpTableRow> rows;
  if (status != NO_ERROR) {
    return rows;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    rows.push_back({{ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))},
                    {ntohl(row.dwRemoteAddr), ntohs(static_cast<u_short>(row.dwRemotePort))},
                    row.dwOwningPid});
  }
  return rows;
}

}  // namespace

PeerCheck loopback_peer_owner(Endpoint4 local, Endpoint4 remote) {
  const std::vector<TcpTableRow> rows = tcp_table();
  const std::optional<std::uint32_t> pid = owning_pid(rows, remote, local);
  if (!pid) {
    return {};
  }
  const std::optional<std::string> account = process_account(*pid);
  if (!account) {
    return {};
  }
  return check_account(*account);
}

}  // namespace zun
