// The owner of the listener that takes 127.0.0.1:PORT, from /proc/net/tcp
// and /proc/net/tcp6 text as the kernel prints it on x86-64, and from this
// machine's own tables.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "startup/port_owner.h"

namespace tamsel {
namespace {

constexpr uid_t kSelf = 1000;
constexpr uid_t kOther = 65534;
constexpr uint16_t kPort = 8080;  // 1F90

const std::string kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kTcp6Header =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line in the kernel's layout; `local` is "ADDRESS:PORT" in hex.
std::string entry(const std::string& local, const std::string& state, const std::string& uid) {
  const std::string remote = local.size() > 13 ? std::string(32, '0') + ":0000" : "00000000:0000";
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 1849050 1 "
         "0000000004a8beb2 100 0 0 10 0\n";
}
std::string listen(const std::string& local, uid_t uid) {
  return entry(local, "0A", std::to_string(uid));
}

// IPv4 addresses as printed: the address's 32-bit word in host order.
const std::string kV4Loopback = "0100007F";
const std::string kV4Any = "00000000";
// IPv6 addresses: four such words.
const std::string kV6Any = std::string(32, '0');
const std::string kV6MappedLoopback = "0000000000000000FFFF00000100007F";
const std::string kV6MappedAny = "0000000000000000FFFF000000000000";
const std::string kV6Loopback = "00000000000000000000000001000000";  // ::1

struct owner_case {
  const char* name;
  std::string tcp;
  std::string tcp6;
  std::optional<uid_t> owner;
};

std::ostream& operator<<(std::ostream& out, const owner_case& c) {
  return out << c.name;
}

class LoopbackListenerOwner : public testing::TestWithParam<owner_case> {};

TEST_P(LoopbackListenerOwner, IsTheListenerThatTakesTheConnection) {
  const owner_case& c = GetParam();
  EXPECT_EQ(loopback_listener_owner(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, kPort, kSelf),
            c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LoopbackListenerOwner,
    testing::Values(
        owner_case{"Empty", "", "", std::nullopt},
        owner_case{"OwnOnLoopback", listen(kV4Loopback + ":1F90", kSelf), "", kSelf},
        owner_case{"OtherOnLoopback", listen(kV4Loopback + ":1F90", kOther), "", kOther},
        owner_case{"OtherOnV4Any", listen(kV4Any + ":1F90", kOther), "", kOther},
        owner_case{"OtherOnV6Any", "", listen(kV6Any + ":1F90", kOther), kOther},
        owner_case{"OtherOnV6MappedLoopback", "", listen(kV6MappedLoopback + ":1F90", kOther),
                   kOther},
        owner_case{"OtherOnV6MappedAny", "", listen(kV6MappedAny + ":1F90", kOther), kOther},
        owner_case{"LowerCaseHex", listen("0100007f:1f90", kOther), "", kOther},
        // Listeners that a connection to 127.0.0.1:8080 never reaches.
        owner_case{"OtherPortsOnly",
                   listen(kV4Loopback + ":1F91", kOther) + listen(kV4Any + ":0050", kOther),
                   listen(kV6Any + ":901F", kOther), std::nullopt},
        owner_case{"OtherLoopbackAddress", listen("0200007F:1F90", kOther),
                   listen(kV6Loopback + ":1F90", kOther), std::nullopt},
        owner_case{"ConnectionsAreNotListeners",
                   entry(kV4Loopback + ":1F90", "01", "65534") +
                       entry(kV4Loopback + ":1F90", "06", "0") +
                       entry(kV4Loopback + ":1F90", "08", "65534"),
                   entry(kV6MappedLoopback + ":1F90", "01", "65534"), std::nullopt},
        // The most specific listener wins, as in the kernel's lookup.
        owner_case{"OwnLoopbackBeforeOtherWildcards",
                   listen(kV4Any + ":1F90", kOther) + listen(kV4Loopback + ":1F90", kSelf),
                   listen(kV6Any + ":1F90", kOther), kSelf},
        owner_case{"OwnV4AnyBeforeOtherV6Any", listen(kV4Any + ":1F90", kSelf),
                   listen(kV6Any + ":1F90", kOther), kSelf},
        owner_case{"OtherV6MappedLoopbackBeforeOwnV4Any", listen(kV4Any + ":1F90", kSelf),
                   listen(kV6MappedLoopback + ":1F90", kOther), kOther},
        // Among equals a foreign one is never hidden, whatever the order.
        owner_case{"OtherAfterOwnInAGroup",
                   listen(kV4Loopback + ":1F90", kSelf) + listen(kV4Loopback + ":1F90", kOther), "",
                   kOther},
        owner_case{"OtherBeforeOwnInAGroup",
                   listen(kV4Loopback + ":1F90", kOther) + listen(kV4Loopback + ":1F90", kSelf), "",
                   kOther},
        // Malformed lines count for nothing, and do not hide a good one.
        owner_case{"MalformedLines",
                   "   0: 0100007F:1F90 00000000:0000 0A\n"                // cut short
                   "0100007F:1F90 00000000:0000 0A 0:0 0:0 0 65534 0 1\n"  // no slot
                       + entry("0100007G:1F90", "0A", "65534")             // not hex
                       + entry("100007F:1F90", "0A", "65534")              // 7 digits
                       + entry("0100007F:1F9", "0A", "65534")              // short port
                       + entry("0100007F:+F90", "0A", "65534")             // signed port
                       + entry("0100007F1F90", "0A", "65534")              // no colon
                       + entry("0100007F:1F90", "0A", "-1")                // signed uid
                       + entry("0100007F:1F90", "0A", "4294967296")        // uid too big
                       + entry("0100007F:1F90", "0A", "65534x")            // not a number
                       + entry(kV6Any + ":1F90", "0A", "65534")            // v6 in tcp
                       + std::string("\0garbage\n\n", 10),
                   entry(kV4Loopback + ":1F90", "0A", "65534")              // v4 in tcp6
                       + entry(kV6Any.substr(1) + ":1F90", "0A", "65534"),  // 31 digits
                   std::nullopt},
        owner_case{"GoodLineAmongMalformed",
                   entry("0100007G:1F90", "0A", "65534") + listen(kV4Loopback + ":1F90", kSelf) +
                       "   9: 0100007F",
                   "", kSelf}),
    [](const testing::TestParamInfo<owner_case>& info) { return std::string(info.param.name); });

// Without a header or a final line break, as a short read would leave it.
TEST(LoopbackListenerOwnerText, NeedsNoHeaderNorFinalLineBreak) {
  std::string line = listen(kV4Loopback + ":1F90", kOther);
  line.pop_back();
  EXPECT_EQ(loopback_listener_owner(line, "", kPort, kSelf), kOther);
}

// This machine's tables: a listener of the test's own is found as its own.
TEST(ReadLoopbackListenerOwner, FindsThisProcesssListeners) {
  const uid_t self = ::getuid();
  const struct {
    int family;
    const char* name;
  } kinds[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::]"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const int fd = ::socket(kind.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && kind.family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(fd, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (kind.family == AF_INET) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_any;
      length = sizeof *addr;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    const uint16_t port =
        ntohs(kind.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);

    EXPECT_EQ(read_loopback_listener_owner(port, self), std::nullopt) << "bound, not listening";
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(read_loopback_listener_owner(port, self), self);
    ::close(fd);
    EXPECT_EQ(read_loopback_listener_owner(port, self), std::nullopt) << "closed";
  }
}

}  // namespace
}  // namespace tamsel
