// Result<T, E>: a value of T or an error of E; Result<void, E> carries success or an error.
//
// The one result type of every module. E is the module's own error type (ErrorChain by default,
// crypto::Error, tls13::TlsError, quic::QuicError); each module names its alias, e.g.
// `template <typename T> using Result = lumbrake::Result<T, QuicError>;` in lumbrake::quic.
// value() and error() must only be called on the matching state: a mismatch aborts the process.
//
// A fallible function returns a Result; the caller attaches its code with one call at the call
// site (ErrorChain results only) and propagates with LB_TRY / LB_ASSIGN_OR_RETURN:
//
//   LB_ASSIGN_OR_RETURN(auto text, read_file(path).context("EA006"));
//
// Inside coroutines use the explicit form instead of the macros' hidden returns:
//   auto r = co_await f(); if (!r) co_return std::move(r).error();
//
// Thread safety: a plain value; one thread at a time per object, const access from any thread.
#pragma once

#include <concepts>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"

namespace lumbrake {

template <typename T, typename E = ErrorChain>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(checked(true)); }
  const T& value() const& { return std::get<0>(checked(true)); }
  T&& value() && { return std::get<0>(std::move(checked(true))); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(checked(false)); }
  E&& error() && { return std::get<1>(std::move(checked(false))); }

  // Success passes through unchanged; an error is wrapped with `context`.
  Result context(std::string context) && requires std::same_as<E, ErrorChain> {
    if (has_value()) return std::move(*this);
    return std::get<1>(std::move(state_)).context(std::move(context));
  }

 private:
  std::variant<T, E>& checked(bool want_value) {
    if (has_value() != want_value) std::abort();
    return state_;
  }
  const std::variant<T, E>& checked(bool want_value) const {
    if (has_value() != want_value) std::abort();
    return state_;
  }

  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }

  const E& error() const& {
    if (has_value()) std::abort();
    return std::get<1>(state_);
  }
  E&& error() && {
    if (has_value()) std::abort();
    return std::get<1>(std::move(state_));
  }

  Result context(std::string context) && requires std::same_as<E, ErrorChain> {
    if (has_value()) return {};
    return std::get<1>(std::move(state_)).context(std::move(context));
  }

 private:
  std::variant<std::monostate, E> state_;
};

using Status = Result<void>;

}  // namespace lumbrake

#define LB_CONCAT_INNER(a, b) a##b
#define LB_CONCAT(a, b) LB_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression and returns its error from the enclosing function.
#define LB_TRY(expr)                                               \
  do {                                                             \
    auto lb_try_result_ = (expr);                                  \
    if (!lb_try_result_) return std::move(lb_try_result_).error(); \
  } while (false)

// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define LB_ASSIGN_OR_RETURN(lhs, expr) \
  LB_ASSIGN_OR_RETURN_IMPL(LB_CONCAT(lb_result_, __LINE__), lhs, expr)
#define LB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
