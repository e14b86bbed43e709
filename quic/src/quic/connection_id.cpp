#include "quic/connection_id.h"

namespace lumbrake::quic {
namespace {

// The top three bits of the first octet: the configuration the ID was made with. We have one, 0.
constexpr std::uint8_t kConfigRotationMask = 0xe0;
// The shortest connection ID that holds the first octet, a server ID and a nonce of 4 bytes.
constexpr std::size_t kShortestRoutable = kServerIdOffset + 1 + 4;

}  // namespace

crypto::Result<void> fill_connection_id(std::span<std::uint8_t> cid,
                                        std::optional<std::uint8_t> server_id,
                                        const crypto::Provider& provider) {
  auto filled = provider.fill_random(cid);
  if (!filled || !server_id || cid.size() < kShortestRoutable) return filled;
  cid[0] &= static_cast<std::uint8_t>(~kConfigRotationMask);
  cid[kServerIdOffset] = *server_id;
  return filled;
}

}  // namespace lumbrake::quic
