// CO_ASSERT_OK: ASSERT_TRUE(x.has_value()) for test coroutines, where gtest's ASSERT_* cannot
// return. Unless `checked` (a Result, or a std::optional) holds a value, the test fails (with a
// Result's error) and the coroutine returns:
//
//   auto connection = co_await client.connect(where, options);
//   CO_ASSERT_OK(connection);  // co_return;
//   auto stream = co_await connection->open_bi();
//   CO_ASSERT_OK(stream, std::nullopt);  // co_return std::nullopt; in a coroutine that returns one
//
// Thread safety: as gtest's assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace lumbrake::test_support {

// The text of an error of any of our modules: a QuicError's or TlsError's message, an
// ErrorChain's whole chain, or what gtest prints of anything else.
template <typename Error>
std::string error_text(const Error& error) {
  if constexpr (requires { error.to_string(); }) {
    return error.to_string();
  } else if constexpr (requires { error.message; }) {
    return error.message;
  } else {
    return ::testing::PrintToString(error);
  }
}

// What the failure says of `checked`, which holds no value: its error, if it has one.
template <typename Checked>
std::string no_value_text(const Checked& checked) {
  if constexpr (requires { checked.error(); }) {
    return " holds no value: " + error_text(checked.error());
  } else {
    return " holds no value";
  }
}

}  // namespace lumbrake::test_support

// The optional second argument is what the coroutine returns on failure.
#define CO_ASSERT_OK(checked, ...)                                                   \
  do {                                                                               \
    if (!(checked).has_value()) {                                                    \
      ADD_FAILURE() << #checked << ::lumbrake::test_support::no_value_text(checked); \
      co_return __VA_ARGS__;                                                         \
    }                                                                                \
  } while (false)
