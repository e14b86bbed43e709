// from_quic keeps the QuicError's message as the outermost text and names its kind below it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/channel_stream.h"

namespace lumbrake::quic {
namespace {

// Runs a table of QuicError values through from_quic and checks the two levels of the ErrorChain
// that comes back. The error's whole message must be the outermost text, and the only cause below
// it must be the fixed phrase for its kind.
struct Case {
  QuicError error;
  std::string message;
  std::string kind;
};

TEST(FromQuic, KeepsTheMessageAndNamesTheKind) {
  using Kind = QuicError::Kind;
  // The closed rows go through closed_error, which composes the message from the close: code 0x12a
  // is 0x100 plus TLS alert 42, bad_certificate. The other rows carry no close.
  const std::vector<Case> cases = {
      {closed_error({ConnectionClose::Type::Transport, 0x12a, "Public Key Mismatch", false}),
       "closed locally: transport error 0x12a (CRYPTO_ERROR bad_certificate): Public Key Mismatch",
       "QUIC connection closed"},
      {closed_error({ConnectionClose::Type::Application, 0, "client is done", true}),
       "closed by peer: application error 0: client is done", "QUIC connection closed"},
      {{Kind::TimedOut, "idle timeout", std::nullopt},
       "idle timeout",
       "QUIC idle or handshake timeout"},
      {{Kind::Io, "bind: Address already in use", std::nullopt},
       "bind: Address already in use",
       "QUIC socket error"},
      {{Kind::Stream, "stream reset by peer with error code 7", std::nullopt},
       "stream reset by peer with error code 7",
       "QUIC stream error"},
      {{Kind::Internal, "operation cancelled", std::nullopt},
       "operation cancelled",
       "QUIC internal error"},
  };
  for (const Case& c : cases) {
    const ErrorChain chain = from_quic(c.error);
    EXPECT_EQ(chain.outermost(), c.message);
    // Comparing the whole vector also fails on an extra cause.
    EXPECT_EQ(chain.causes(), std::vector<std::string>{c.kind}) << c.message;
  }
}

}  // namespace
}  // namespace lumbrake::quic
