#include "owl/peer_owner.h"

#include "common/process.h"

namespace zun {

std::optional<std::uint32_t> owning_pid(std::span<const TcpTableRow> rows, Endpoint4 peer,
                                        Endpoint4 us) {
  for (const TcpTableRow& row : rows) {
    if (row.local == peer && row.remote == us) {
      if (row.pid == 0) {
        return std::nullopt;
      }
      return row.pid;
    }
  }
  return std::nullopt;
}

PeerCheck check_account(const std::string& account) {
  static const std::optional<std::string> own = process_account(current_pid());
  if (!own) {
    return {};
  }
  return {same_account(account, *own) ? PeerOwner::Same : PeerOwner::Other, account};
}

}  // namespace zun
