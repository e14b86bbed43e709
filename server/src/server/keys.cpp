#include "server/keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "crypto/sign.h"

namespace lumbrake::server {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
// A key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// Wipes a secret buffer when it goes out of scope.
struct Wiped {
  std::string& text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The whole file, read here rather than through common/binary_file.h so that no copy of a
// secret is left behind in freed memory.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os_error("cannot read", path, errno);
  std::string content;
  char buffer[16 * 1024];
  // Room for a key file up front, so that no copy of a secret is left behind by a reallocation.
  content.reserve(kMaxKeyFile + sizeof buffer);
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) {
      OPENSSL_cleanse(content.data(), content.size());
      return ErrorChain::message(fmt::format("{} is larger than {} bytes", path.string(), limit));
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (in.bad()) return ErrorChain::message(fmt::format("cannot read {}", path.string()));
  return content;
}

// The DER inside a PEM private-key block, or the file as it is when it holds no PEM block.
Result<std::string> key_der(const std::string& file) {
  const std::size_t begin = file.find(kPemBegin);
  if (begin == std::string::npos) return file;
  const std::size_t body = begin + kPemBegin.size();
  const std::size_t end = file.find(kPemEnd, body);
  if (end == std::string::npos) return ErrorChain::message("PEM block has no end line");
  std::string base64;
  for (std::size_t i = body; i < end; ++i) {
    if (file[i] != '\n' && file[i] != '\r' && file[i] != ' ') base64.push_back(file[i]);
  }
  Wiped wipe_base64{base64};
  std::string der(base64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(base64.size()));
  if (n < 0 || base64.size() % 4 != 0) {
    OPENSSL_cleanse(der.data(), der.size());
    return ErrorChain::message("PEM block is not valid base64");
  }
  // EVP_DecodeBlock counts the padding as data.
  std::size_t length = static_cast<std::size_t>(n);
  for (std::size_t i = base64.size(); i > 0 && base64[i - 1] == '=' && length > 0; --i) --length;
  der.resize(length);
  return der;
}

std::string pem_of(const crypto::Bytes& der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string pem = std::string(kPemBegin) + "\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  pem += std::string(kPemEnd) + "\n";
  OPENSSL_cleanse(base64.data(), base64.size());
  return pem;
}

}  // namespace

ServerKey::~ServerKey() { OPENSSL_cleanse(seed.data(), seed.size()); }

Result<ServerKey> read_server_key(const std::filesystem::path& path) {
  LB_ASSIGN_OR_RETURN(std::string file, read_small_file(path, kMaxKeyFile));
  Wiped wipe_file{file};
  auto der = key_der(file);
  if (!der) return std::move(der).error().context(fmt::format("bad key file {}", path.string()));
  Wiped wipe_der{*der};
  const auto bytes =
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der->data()), der->size());
  auto key = crypto::parse_ed25519_private_key(bytes);
  if (!key) {
    return ErrorChain::message(key.error().message)
        .context(fmt::format("bad key file {}", path.string()));
  }
  ServerKey out;
  out.seed.assign(key->seed.begin(), key->seed.end());
  out.public_key = key->public_key;
  return out;
}

Result<ServerKey> write_new_server_key(const std::filesystem::path& path) {
  ServerKey key;
  key.seed.resize(32);
  if (RAND_bytes(key.seed.data(), static_cast<int>(key.seed.size())) != 1) {
    return ErrorChain::message("the random source failed");
  }
  const auto public_key = crypto::ed25519_public_key_of_seed(key.seed);
  if (!public_key) return ErrorChain::message("cannot derive the public key");
  key.public_key = *public_key;
  // PKCS#8 version 1 (RFC 8410): what OpenSSL and most tools write and read.
  crypto::Bytes der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), key.seed.begin(), key.seed.end());
  std::string pem = pem_of(der);
  OPENSSL_cleanse(der.data(), der.size());
  Wiped wipe_pem{pem};

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EEXIST) {
      return ErrorChain::message(
          fmt::format("{} exists; refusing to overwrite a key file", path.string()));
    }
    return os_error("cannot create", path, error);
  }
  // The mode asked for is reduced by the umask; a key file is the owner's alone either way.
  if (::fchmod(fd.get(), 0600) != 0 ||
      ::write(fd.get(), pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()) ||
      ::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return os_error("cannot write", path, error);
  }
  return key;
}

std::string client_config_line(const PublicKey& key) {
  return fmt::format("server_public_key = [{}]", fmt::join(key, ", "));
}

std::string key_hex(const PublicKey& key) { return to_hex(key); }

Result<std::vector<crypto::Bytes>> read_client_list(const std::filesystem::path& path) {
  // A million keys fit comfortably under this.
  constexpr std::size_t kMaxListFile = 128 * 1024 * 1024;
  LB_ASSIGN_OR_RETURN(const std::string file, read_small_file(path, kMaxListFile));
  std::vector<crypto::Bytes> keys;
  std::istringstream lines(file);
  std::string line;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    line = line.substr(0, line.find('#'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    const std::string_view text = std::string_view(line).substr(first, last - first + 1);
    auto key = parse_hex(text);
    if (!key || key->size() != 32) {
      return ErrorChain::message(
          fmt::format("{} line {}: expected a client key of 64 hex digits", path.string(), number));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace lumbrake::server
