// ErrorChain: the one error value of the program.
//
// An ErrorChain holds an outermost message and an ordered list of causes, nearest first.
// It is made as a message error (ErrorChain::message), by wrapping another error with a
// context (usually a bare code such as "EA006"), or by converting a foreign error
// (a system error code, a TOML parse error, ...). It is rendered once: as the exit report
// by the entry point, or as the short form by the worker.
//
// Thread safety: a plain value; owned by one thread at a time and moved, never shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumbrake {

class ErrorChain {
 public:
  // A new error with this message and no cause.
  static ErrorChain message(std::string text);

  // A foreign error turned into a chain: `description` becomes the message and each of
  // `sources` (nearest first) a cause.
  static ErrorChain convert(std::string description, std::vector<std::string> sources = {});

  // An operating-system error, e.g. from std::filesystem or an errno value.
  static ErrorChain from_system(std::error_code ec);
  static ErrorChain from_errno(int errnum);

  // Wraps this error: `context` becomes the outermost message and the old message the
  // first cause.
  [[nodiscard]] ErrorChain context(std::string context) &&;

  const std::string& outermost() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<std::string>& backtrace() const { return backtrace_; }
  void set_backtrace(std::string trace) { backtrace_ = std::move(trace); }

  // "Error: {}" with the "Caused by:" block and, when captured, the stack backtrace,
  // ending with a line break.
  std::string exit_report() const;

  // The outermost message followed by a line break.
  std::string short_form() const;

  // Message and causes joined by ": ", for logs and test assertions.
  std::string to_string() const;

 private:
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}

  std::string message_;
  std::vector<std::string> causes_;
  std::optional<std::string> backtrace_;
};

// "<what> <path>" caused by the system error `errnum`, e.g. "cannot open /x/y" caused by
// "Permission denied (os error 13)". `what` is "cannot" and a verb.
ErrorChain os_error(std::string_view what, const std::filesystem::path& path, int errnum);

}  // namespace lumbrake
