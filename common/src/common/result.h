// Result<T>: a value of T or an ErrorChain. Result<void> carries success or an error.
//
// A fallible function returns Result<T>; the caller attaches its code with one call at the
// call site and propagates with LB_TRY / LB_ASSIGN_OR_RETURN:
//
//   LB_ASSIGN_OR_RETURN(auto text, read_file(path).context("EA006"));
//
// Inside coroutines use the explicit form instead of the macros' hidden returns:
//   auto r = co_await f(); if (!r) co_return std::move(r).error();
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"

namespace lumbrake {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ErrorChain error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const ErrorChain& error() const& { assert(!ok()); return std::get<1>(state_); }
  ErrorChain&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // Success passes through unchanged; an error is wrapped with `context`.
  Result context(std::string context) && {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(state_)).context(std::move(context));
  }

 private:
  std::variant<T, ErrorChain> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ErrorChain error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const ErrorChain& error() const& { assert(!ok()); return *error_; }
  ErrorChain&& error() && { assert(!ok()); return std::move(*error_); }

  Result context(std::string context) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(context));
  }

 private:
  std::optional<ErrorChain> error_;
};

using Status = Result<void>;

}  // namespace lumbrake

#define LB_CONCAT_INNER(a, b) a##b
#define LB_CONCAT(a, b) LB_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression and returns its error from the enclosing function.
#define LB_TRY(expr)                                            \
  do {                                                          \
    auto lb_try_result_ = (expr);                               \
    if (!lb_try_result_) return std::move(lb_try_result_).error(); \
  } while (false)

// Declares or assigns `lhs` from the value of a Result, or returns its error.
#define LB_ASSIGN_OR_RETURN(lhs, expr) \
  LB_ASSIGN_OR_RETURN_IMPL(LB_CONCAT(lb_result_, __LINE__), lhs, expr)
#define LB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
