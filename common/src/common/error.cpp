#include "common/error.h"

#include <cstring>

#include <fmt/format.h>

namespace lumbrake {

ErrorChain ErrorChain::message(std::string text) { return ErrorChain(std::move(text)); }

ErrorChain ErrorChain::convert(std::string description, std::vector<std::string> sources) {
  ErrorChain e(std::move(description));
  e.causes_ = std::move(sources);
  return e;
}

ErrorChain ErrorChain::from_system(std::error_code ec) {
  // The same text the OS gives for the errno, e.g. "No such file or directory (os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return ErrorChain(ec.message());
}

ErrorChain ErrorChain::from_errno(int errnum) {
  return ErrorChain(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

ErrorChain os_error(std::string_view what, const std::filesystem::path& path, int errnum) {
  return ErrorChain::from_errno(errnum).context(fmt::format("{} {}", what, path.native()));
}

ErrorChain ErrorChain::context(std::string context) && {
  // A new list rather than an insert at the front: g++ 12 warns of a null dereference inside
  // the inlined insert at some optimisation levels.
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (std::string& cause : causes_) causes.push_back(std::move(cause));
  causes_ = std::move(causes);
  message_ = std::move(context);
  return std::move(*this);
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string ErrorChain::exit_report() const {
  std::string out = "Error: " + message_;
  if (causes_.size() == 1) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, causes_[0], 4);
  } else if (causes_.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i);
      append_indented(out, causes_[i], 7);
    }
  }
  if (backtrace_) {
    out += "\n\nStack backtrace:\n";
    out += *backtrace_;
  }
  out += '\n';
  return out;
}

std::string ErrorChain::short_form() const { return message_ + '\n'; }

std::string ErrorChain::to_string() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

}  // namespace lumbrake
