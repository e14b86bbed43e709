// The client's table of error codes: every code the program raises, in one list.
//
// A code is "EA" and three digits, numbered by where the failure arises. Each row says
// whether the code is raised as a message error (a new error with the row's text) or as a
// context wrapped around a cause (the row's text is then the bare code, or a coded sentence
// for EA011 and EA016). EA038 has two rows: the "no cache dir" message and the bare context
// of the periodic ping. Code elsewhere names a row by its `Code` and takes the text from here:
//
//   read_config(path).context(context_of(Code::kEA006))
//   return coded_message(Code::kEA004);
//
// Thread safety: constant data and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lumbrake::client {

enum class CodeKind : std::uint8_t { kMessage, kContext };

// One handle per row of the table, in table order.
// clang-format off
enum class Code : std::uint8_t {
  kEA001, kEA002, kEA003, kEA004, kEA005, kEA006, kEA007, kEA008, kEA009, kEA010,
  kEA011, kEA012, kEA014, kEA015, kEA016, kEA017, kEA018, kEA019, kEA020, kEA021,
  kEA022, kEA023, kEA024, kEA026, kEA027, kEA028, kEA029, kEA030, kEA031, kEA032,
  kEA033, kEA034, kEA035, kEA036, kEA037,
  kEA038NoCacheDir,  // message: no user cache directory can be determined
  kEA038Ping,        // context: sending the periodic ping failed
  kEA039, kEA040, kEA042, kEA043, kEA044, kEA045, kEA046, kEA047, kEA048, kEA049,
};
// clang-format on

struct CodeInfo {
  Code handle;
  std::string_view code;  // "EA006"
  CodeKind kind;
  std::string_view text;     // the message or context text; "{}" marks EA001's argument
  std::string_view meaning;  // one line for the reader of the code table
};

// The whole table, in code order.
std::span<const CodeInfo> code_table();

const CodeInfo& code_info(Code code);

// A message error with the row's text. For EA001 the parser's message fills in "{}".
ErrorChain coded_message(Code code);
ErrorChain coded_message(Code code, std::string_view argument);

// The text to attach with Result::context / ErrorChain::context.
std::string context_of(Code code);

}  // namespace lumbrake::client
