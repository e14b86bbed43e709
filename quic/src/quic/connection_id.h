// The connection IDs an endpoint issues (its Source Connection IDs, those of NEW_CONNECTION_ID
// frames and of Retry packets), so that a load balancer in front of several servers can send a
// connection's packets to the server that holds it whatever the client's address.
//
// Without a server ID a connection ID is random bytes. With one it takes the unencrypted form of
// the QUIC-LB draft (draft-ietf-quic-load-balancers, "Server ID Encoding in Connection IDs"):
//
//   first octet:  config rotation 0b000 (3 bits), 5 random bits
//   server ID:    1 octet
//   nonce:        the rest, random
//
// A balancer routes a packet by the octet at offset 1 of its Destination Connection ID when the
// top three bits of offset 0 are zero: in a short header packet that octet is byte 2 of the UDP
// payload, in a long header packet (a DCID of kConnectionIdLength bytes) byte 7. A client's first
// Initial carries a Destination Connection ID of its own making, so a balancer routes Initials by
// the client's address and port instead.
//
// Thread safety: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/provider.h"

namespace lumbrake::quic {

// Connection IDs we issue are this long.
inline constexpr std::size_t kConnectionIdLength = 16;
// Where the server ID stands in a connection ID.
inline constexpr std::size_t kServerIdOffset = 1;

// Fills `cid` with a new connection ID: random, or with `server_id` in the form above. One too
// short for that form (the draft's nonce takes at least 4 bytes) stays random. Fails only when
// the random source fails.
crypto::Result<void> fill_connection_id(std::span<std::uint8_t> cid,
                                        std::optional<std::uint8_t> server_id,
                                        const crypto::Provider& provider);

}  // namespace lumbrake::quic
