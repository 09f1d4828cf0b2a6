// Who owns the listener that a TCP connection to 127.0.0.1:PORT reaches.
//
// Loopback ports are shared by every user of the machine: when the launcher
// cannot bind its port, the program that holds it may be another user's, and
// the window must not show that program's page as the player's own. The
// owner is read from the LISTEN entries of /proc/net/tcp and /proc/net/tcp6
// (the `uid` column), the same tables `ss -ltn` reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsel {

// The owner of the listener a connection to 127.0.0.1:`port` reaches, from
// the text of /proc/net/tcp and /proc/net/tcp6 (this machine's byte order);
// nullopt when none of them would take it. Listeners that would take it:
// IPv4 127.0.0.1 and 0.0.0.0, IPv6 ::ffff:127.0.0.1, ::ffff:0.0.0.0 and ::
// (which a v6-only socket does not, but the tables cannot tell). As in the
// kernel's lookup, a listener on the address itself is chosen over a
// wildcard, and an IPv4 wildcard over an IPv6 one. Among equals (an
// SO_REUSEPORT group, whose members the kernel keeps to one uid) a uid
// other than `self` is the answer, so a foreign member is never hidden.
// Lines that are not well-formed entries, headers among them, are skipped.
std::optional<uid_t> loopback_listener_owner(std::string_view tcp, std::string_view tcp6,
                                             uint16_t port, uid_t self);

// The same from this network namespace's /proc/net/tcp, and /proc/net/tcp6
// only when no IPv4 listener on 127.0.0.1 itself settles it (so the usual
// case, the launcher's own listener, is a single read). nullopt also when
// /proc/net/tcp cannot be read; a missing /proc/net/tcp6 (IPv6 disabled)
// counts as empty.
std::optional<uid_t> read_loopback_listener_owner(uint16_t port, uid_t self);

}  // namespace tamsel
