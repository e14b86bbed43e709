// Every TLS 1.3 handshake message parser and the message assembler on arbitrary bytes. What
// parses must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tls13/extensions.h"
#include "tls13/messages.h"

namespace {

using lumbrake::tls13::Bytes;
using lumbrake::tls13::ByteView;
namespace tls = lumbrake::tls13;

template <typename M>
void round_trip(ByteView body, tls::Result<M> (*parse)(ByteView),
                tls::Result<Bytes> (*encode)(const M&)) {
  auto parsed = parse(body);
  if (!parsed) return;
  auto encoded = encode(*parsed);
  if (!encoded) return;  // a field too long for the writer cannot come from a parsed message
  if (encoded->size() != body.size() + 4 ||
      !std::equal(body.begin(), body.end(), encoded->begin() + 4)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  round_trip(input, tls::parse_server_hello, tls::encode_server_hello);
  round_trip(input, tls::parse_encrypted_extensions, tls::encode_encrypted_extensions);
  round_trip(input, tls::parse_certificate_request, tls::encode_certificate_request);
  round_trip(input, tls::parse_certificate, tls::encode_certificate);
  round_trip(input, tls::parse_certificate_verify, tls::encode_certificate_verify);
  (void)tls::parse_client_hello(input);  // may omit the extension block, so no round trip
  (void)tls::parse_finished(input, 32);
  (void)tls::parse_server_name(input);
  (void)tls::parse_u16_list(input, "list");
  (void)tls::parse_alpn(input);
  (void)tls::parse_supported_versions(input);
  (void)tls::parse_client_key_shares(input);
  (void)tls::parse_server_key_share(input);

  tls::MessageAssembler assembler;
  assembler.append(input);
  for (;;) {
    auto next = assembler.next();
    if (!next || !*next) break;
    if ((*next)->raw.size() < 4) std::abort();
  }
  return 0;
}
