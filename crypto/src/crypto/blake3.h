// Blake3Hasher: the BLAKE3 hash function (regular hash, keyed_hash and derive_key modes),
// incremental, with extendable output.
//
// Thread safety: a plain value; one thread at a time per object. Copying a Blake3Hasher forks
// it: the copy and the original continue independently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lumbrake::crypto {

class Blake3Hasher {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kOutLen = 32;

  // Regular hash mode.
  Blake3Hasher();
  // keyed_hash mode with a 32-byte key.
  static Blake3Hasher keyed(std::span<const std::uint8_t, kKeyLen> key);
  // derive_key mode: the context string selects the key; feed the key material with update().
  static Blake3Hasher derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> data);
  // Writes out.size() bytes of extended output (any length); does not change the state, so
  // more input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kOutLen> finalize() const;

  // One-shot regular hash.
  static std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> data);

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  using ChainingValue = std::array<std::uint32_t, 8>;

  Blake3Hasher(const ChainingValue& key, std::uint32_t flags);

  // Adds the chaining value of a complete subtree of 2^level chunks that ends with chunk number
  // total_chunks (counting from 1), merging every subtree it completes. Only called when more
  // input is known to follow, so no merge is the root.
  void push_subtree_cv(ChainingValue cv, std::uint64_t total_chunks, int level);
  // Hashes data, a whole number of chunks, straight from the input as the chunks from
  // chunk_counter_ on (the chunk state must be empty and more input must follow); returns the
  // number of bytes consumed (all of them).
  std::size_t hash_whole_chunks(std::span<const std::uint8_t> data);

  // Input of the chunk currently being filled.
  struct ChunkState {
    ChainingValue cv{};
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return std::size_t{blocks_compressed} * kBlockLen + block_len; }
  };

  ChainingValue key_{};
  std::uint32_t flags_ = 0;
  std::uint64_t chunk_counter_ = 0;  // index of the chunk in chunk_
  ChunkState chunk_;
  // Chaining values of the complete subtrees to the left of chunk_, largest first: one per set
  // bit of chunk_counter_, which stays below 2^54 (inputs are under 2^64 bytes).
  std::array<ChainingValue, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

}  // namespace lumbrake::crypto
