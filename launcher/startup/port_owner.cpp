#include "startup/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace tamsel {
namespace {

// How specifically a listener matches 127.0.0.1:PORT; the kernel hands a
// connection to the best match.
enum rank : int { no_match = 0, ipv6_wildcard = 1, ipv4_wildcard = 2, exact_address = 3 };

// The best listener seen so far.
struct best_listener {
  int rank = no_match;
  uid_t uid = 0;

  void offer(int candidate_rank, uid_t candidate_uid, uid_t self) {
    if (candidate_rank > rank || (candidate_rank == rank && uid == self)) {
      rank = candidate_rank;
      uid = candidate_uid;
    }
  }
};

// Splits off the next run of non-blank characters of `line`.
std::string_view next_field(std::string_view& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = std::min(line.find_first_of(" \t"), line.size());
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, int base, T* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, base);
  return ec == std::errc() && ptr == end;
}

bool all_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The address as the kernel printed it: each 32-bit word of the address in
// memory, as one %08X, so the bytes come back by copying the words.
template <size_t N>
bool parse_address(std::string_view hex, unsigned char (&bytes)[N]) {
  if (hex.size() != N * 2 || !all_hex(hex)) return false;
  for (size_t i = 0; i < N / 4; ++i) {
    uint32_t word = 0;
    if (!parse_number(hex.substr(i * 8, 8), 16, &word)) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  return true;
}

int ipv4_rank(const unsigned char (&address)[4]) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (std::memcmp(address, &loopback, 4) == 0) return exact_address;
  const uint32_t any = htonl(INADDR_ANY);
  if (std::memcmp(address, &any, 4) == 0) return ipv4_wildcard;
  return no_match;
}

int ipv6_rank(const unsigned char (&address)[16]) {
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kAny[16] = {};
  if (std::memcmp(address, kAny, 16) == 0) return ipv6_wildcard;
  if (std::memcmp(address, kMappedPrefix, 12) != 0) return no_match;
  unsigned char ipv4[4];
  std::memcpy(ipv4, address + 12, 4);
  const int rank = ipv4_rank(ipv4);
  // A v6 socket on ::ffff:0.0.0.0 is still a v6 socket: below an IPv4 one.
  return rank == ipv4_wildcard ? ipv6_wildcard : rank;
}

// One table line:
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
// e.g. "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 42".
void offer_line(std::string_view line, bool ipv6, uint16_t port, uid_t self, best_listener* best) {
  std::string_view fields[8];
  for (std::string_view& field : fields) {
    field = next_field(line);
    if (field.empty()) return;
  }
  constexpr std::string_view kListen = "0A";
  if (fields[0].back() != ':' || fields[3] != kListen) return;

  const std::string_view local = fields[1];
  const size_t colon = local.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view port_hex = local.substr(colon + 1);
  uint16_t local_port = 0;
  if (port_hex.size() != 4 || !all_hex(port_hex) || !parse_number(port_hex, 16, &local_port) ||
      local_port != port) {
    return;
  }
  uid_t uid = 0;
  if (!parse_number(fields[7], 10, &uid)) return;

  int rank = no_match;
  if (ipv6) {
    unsigned char address[16];
    if (!parse_address(local.substr(0, colon), address)) return;
    rank = ipv6_rank(address);
  } else {
    unsigned char address[4];
    if (!parse_address(local.substr(0, colon), address)) return;
    rank = ipv4_rank(address);
  }
  if (rank != no_match) best->offer(rank, uid, self);
}

void offer_table(std::string_view table, bool ipv6, uint16_t port, uid_t self,
                 best_listener* best) {
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    offer_line(table.substr(0, end), ipv6, port, self, best);
    table.remove_prefix(std::min(end + 1, table.size()));
  }
}

std::optional<uid_t> answer(const best_listener& best) {
  if (best.rank == no_match) return std::nullopt;
  return best.uid;
}

bool read_whole(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6,
                                             uint16_t port, uid_t self) {
  best_listener best;
  offer_table(tcp, false, port, self, &best);
  offer_table(tcp6, true, port, self, &best);
  return answer(best);
}

std::optional<uid_t> read_loopback_listener_owner(uint16_t port, uid_t self) {
  std::string tcp;
  if (!read_whole("/proc/net/tcp", &tcp)) return std::nullopt;
  best_listener best;
  offer_table(tcp, false, port, self, &best);
  // A v6 listener on ::ffff:127.0.0.1 cannot share the port with an IPv4
  // one on 127.0.0.1, nor outrank it: the IPv4 table settles it.
  if (best.rank == exact_address) return answer(best);
  std::string tcp6;
  if (read_whole("/proc/net/tcp6", &tcp6)) offer_table(tcp6, true, port, self, &best);
  return answer(best);
}

}  // namespace tamsel
