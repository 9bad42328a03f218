#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "common/process.h"
#include "owl/peer_owner.h"

// Socket diagnostics are Linux's; elsewhere the owner cannot be told.
#if __has_include(<linux/inet_diag.h>)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#define ZUN_HAS_SOCK_DIAG 1
#endif

namespace zun {

#ifdef ZUN_HAS_SOCK_DIAG

namespace {

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

}  // namespace

PeerCheck loopback_peer_owner(Endpoint4 local, Endpoint4 remote) {
  const Socket netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.fd < 0) {
    return {};
  }
  // The peer's socket is the one whose own end is `remote` and whose other end is `local`.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one exact match, no dump
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  query.request.id.idiag_sport = htons(remote.port);
  query.request.id.idiag_dport = htons(local.port);
  query.request.id.idiag_src[0] = htonl(remote.ip);
  query.request.id.idiag_dst[0] = htonl(local.ip);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return {};
  }
  alignas(nlmsghdr) std::array<char, 4096> answer{};
  const ssize_t received = recv(netlink.fd, answer.data(), answer.size(), 0);
  if (received < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) {
    return {};  // an error answer (no such socket) is shorter
  }
  nlmsghdr header{};
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  inet_diag_msg found{};
  std::memcpy(&found, answer.data() + NLMSG_HDRLEN, sizeof found);
  // A socket without an inode has no owner any more (orphaned, or in TIME_WAIT): the kernel
  // reports uid 0 for it, which must never pass for root.
  if (found.idiag_inode == 0) {
    return {};
  }
  return check_account("uid " + std::to_string(found.idiag_uid));
}

#else

PeerCheck loopback_peer_owner(Endpoint4 /*local*/, Endpoint4 /*remote*/) {
  return {};
}

#endif

}  // namespace zun
