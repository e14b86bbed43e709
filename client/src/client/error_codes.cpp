#include "client/error_codes.h"

#include <cassert>

namespace lumbrake::client {

namespace {

using enum CodeKind;

constexpr CodeInfo kTable[] = {
    {Code::kEA001, "EA001", kMessage, "EA001: {}",
     "the command line was rejected; the parser's message follows the code"},
    {Code::kEA002, "EA002", kMessage, "EA002: -c is a required option.",
     "no configuration path was given"},
    {Code::kEA003, "EA003", kContext, "EA003",
     "-i: checking whether the configuration path exists failed"},
    {Code::kEA004, "EA004", kMessage,
     "EA004: Config file exists. Refusing to initialize over top of it.",
     "-i: the configuration path already exists; the file is left alone"},
    {Code::kEA005, "EA005", kContext, "EA005",
     "-i: building or writing the default configuration failed"},
    {Code::kEA006, "EA006", kContext, "EA006", "reading or decoding the configuration file failed"},
    {Code::kEA007, "EA007", kContext, "EA007", "the self-update check failed"},
    {Code::kEA008, "EA008", kContext, "EA008", "creating the window's event loop failed"},
    {Code::kEA009, "EA009", kContext, "EA009", "the window's event loop ended with an error"},
    {Code::kEA010, "EA010", kContext, "EA010",
     "remove: listing the parent directory of the removed entry failed"},
    {Code::kEA011, "EA011", kContext, "EA011: Failed to connect to server.",
     "connecting to the patch server failed (resolving, socket, TLS, handshake, key)"},
    {Code::kEA012, "EA012", kContext, "EA012", "opening the patch stream failed"},
    {Code::kEA014, "EA014", kContext, "EA014", "creating the install directory failed"},
    {Code::kEA015, "EA015", kContext, "EA015", "the full scan of the install directory failed"},
    {Code::kEA016, "EA016", kContext, "EA016: Server disconnected.",
     "reading or decoding the next message from the server failed"},
    {Code::kEA017, "EA017", kContext, "EA017",
     "sending the client's manifest to the server failed"},
    {Code::kEA018, "EA018", kContext, "EA018",
     "add: the path is rejected (absolute, or outside the install directory)"},
    {Code::kEA019, "EA019", kContext, "EA019", "add: creating the parent directories failed"},
    {Code::kEA020, "EA020", kContext, "EA020", "add: checking whether the target exists failed"},
    {Code::kEA021, "EA021", kContext, "EA021", "add: removing the existing target failed"},
    {Code::kEA022, "EA022", kContext, "EA022", "add: writing the file failed"},
    {Code::kEA023, "EA023", kContext, "EA023",
     "add: recording the new file in the manifest failed"},
    {Code::kEA024, "EA024", kContext, "EA024", "remove: the path is rejected"},
    {Code::kEA026, "EA026", kContext, "EA026", "remove: checking whether the target exists failed"},
    {Code::kEA027, "EA027", kContext, "EA027", "remove: removing the target failed"},
    {Code::kEA028, "EA028", kContext, "EA028",
     "remove: removing the parent directory that became empty failed"},
    {Code::kEA029, "EA029", kContext, "EA029", "patch: the path is rejected"},
    {Code::kEA030, "EA030", kContext, "EA030", "patch: reading the target's file status failed"},
    {Code::kEA031, "EA031", kMessage, "EA031: Patching a non-file is not supported.",
     "patch: the target is not a regular file"},
    {Code::kEA032, "EA032", kContext, "EA032", "patch: creating the parent directories failed"},
    {Code::kEA033, "EA033", kContext, "EA033", "patch: applying the delta failed"},
    {Code::kEA034, "EA034", kContext, "EA034",
     "patch: recording the patched file in the manifest failed"},
    {Code::kEA035, "EA035", kMessage,
     "EA035: Patching complete, but final hash does not match!!! This is a bug.",
     "after patching, the manifest digest differs from the server's; a full scan is scheduled"},
    {Code::kEA036, "EA036", kContext, "EA036", "sending the reply to the server's ping failed"},
    {Code::kEA037, "EA037", kContext, "EA037",
     "sending the error reply to an unrecognized server message failed"},
    {Code::kEA038NoCacheDir, "EA038", kMessage, "EA038: No cache dir on this system",
     "no user cache directory can be determined (XDG_CACHE_HOME, HOME, user database)"},
    {Code::kEA038Ping, "EA038", kContext, "EA038",
     "sending the periodic ping to the server failed"},
    {Code::kEA039, "EA039", kContext, "EA039", "sending the request for the patches failed"},
    {Code::kEA040, "EA040", kContext, "EA040", "loading or creating the cache file failed"},
    {Code::kEA042, "EA042", kContext, "EA042", "self-update: the HEAD request failed"},
    {Code::kEA043, "EA043", kContext, "EA043",
     "self-update: locating the running executable failed"},
    {Code::kEA044, "EA044", kContext, "EA044",
     "self-update: reading the running executable's file status failed"},
    {Code::kEA045, "EA045", kContext, "EA045",
     "self-update: the GET request for the build or its signature failed"},
    {Code::kEA046, "EA046", kContext, "EA046",
     "self-update: reading the build or its signature failed, one exceeded its size limit, or "
     "the signature is not the server key's over the build"},
    {Code::kEA047, "EA047", kContext, "EA047", "self-update: writing the downloaded file failed"},
    {Code::kEA048, "EA048", kContext, "EA048",
     "self-update: setting the downloaded file's permissions failed"},
    {Code::kEA049, "EA049", kContext, "EA049",
     "self-update: replacing the running executable failed"},
};

// Every row sits at the index of its handle, carries a well-formed code, and its text is
// the bare code (contexts) or starts with "<code>: ".
consteval bool table_is_consistent() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const CodeInfo& row = kTable[i];
    if (static_cast<std::size_t>(row.handle) != i) return false;
    if (row.code.size() != 5 || row.code.substr(0, 2) != "EA") return false;
    for (char c : row.code.substr(2)) {
      if (c < '0' || c > '9') return false;
    }
    const bool bare = row.text == row.code;
    const bool coded =
        row.text.size() > 7 && row.text.substr(0, 5) == row.code && row.text.substr(5, 2) == ": ";
    if (!bare && !coded) return false;
    if (row.kind == CodeKind::kMessage && bare) return false;
    if (i > 0 && row.code < kTable[i - 1].code) return false;
  }
  return true;
}
static_assert(table_is_consistent());
static_assert(static_cast<std::size_t>(Code::kEA049) + 1 == std::size(kTable));

}  // namespace

std::span<const CodeInfo> code_table() { return kTable; }

const CodeInfo& code_info(Code code) { return kTable[static_cast<std::size_t>(code)]; }

ErrorChain coded_message(Code code) {
  const CodeInfo& row = code_info(code);
  assert(row.kind == CodeKind::kMessage && row.text.find("{}") == std::string_view::npos);
  return ErrorChain::message(std::string(row.text));
}

ErrorChain coded_message(Code code, std::string_view argument) {
  const CodeInfo& row = code_info(code);
  const std::size_t slot = row.text.find("{}");
  assert(row.kind == CodeKind::kMessage && slot != std::string_view::npos);
  std::string text(row.text.substr(0, slot));
  text += argument;
  text += row.text.substr(slot + 2);
  return ErrorChain::message(std::move(text));
}

std::string context_of(Code code) {
  const CodeInfo& row = code_info(code);
  assert(row.kind == CodeKind::kContext);
  return std::string(row.text);
}

}  // namespace lumbrake::client
