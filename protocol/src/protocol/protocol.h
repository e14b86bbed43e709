// The constants both ends of a patch connection agree on: the ALPN protocol, the server name
// the client asks for, the default UDP port and the close that ends a successful run.
//
// Thread safety: constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumbrake::protocol {

// The only ALPN protocol offered and accepted.
inline constexpr std::string_view kAlpnProtocol = "lumbrake";
// The server name in the ClientHello whatever host the client reaches, and the name in the
// server's certificate. Trust rests on the pinned key, never on this name.
inline constexpr std::string_view kServerName = "lumbrake";
// The UDP port a server listens on unless told otherwise.
inline constexpr std::uint16_t kDefaultPort = 4004;
// The application close that the client sends at the normal end of a patch run.
inline constexpr std::uint64_t kDoneCode = 0;
inline constexpr std::string_view kDoneReason = "client is done";

}  // namespace lumbrake::protocol
