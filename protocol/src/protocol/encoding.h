// MessageEncoder and MessageDecoder: the compact columnar encoding of one Message as the
// payload of one frame.
//
// The payload carries no tags, names, version or length: both ends know the schema of
// messages.h, and the frame supplies the payload length. Values of one field form a column;
// each column is packed on its own and the columns follow each other in schema order:
//
//   variant index (base 16, no header)
//   CurrentManifest: entry count | key lengths, key bytes | digest bytes | sizes
//   PatchesReady:    patch_bytes | total_bytes
//   AddPath:         path | data | percent_done
//   RmPath:          path | percent_done
//   PatchPath:       path | diff kind (base 2, no header) | diff data | percent_done
//   Done:            full_download_percent | final_digest
//   Error:           text
//
// Only the chosen variant's columns hold values; the others are empty and write nothing.
//
// Byte column (n values 0..255): n <= 2 raw; otherwise a header byte: 2k for values packed
// with kind k, or 2k-1 followed by a min byte for (value - min) packed with kind k. Kind k
// packs P values per byte in base B, first value least significant:
//   kind 0: B 256, P 1   kind 1: B 16, P 2   kind 2: B 6, P 3
//   kind 3: B 4, P 4     kind 4: B 3, P 5    kind 5: B 2, P 8
// The offset form is chosen when n > 5 and it gives a denser kind.
//
// Integer column (n u64 values, nothing when n = 0): a header byte 0/2/4/6 for values of
// 8/4/2/1 bytes, or 1/3/5 followed by an 8-byte min for (value - min) in 4/2/1 bytes (only when
// n >= 6 and the offset makes the values narrower). Multi-byte values are little-endian;
// 1-byte values are written as a byte column.
//
// Length column (strings, byte vectors, maps): a byte column of min(length, 255), then an
// integer column with the full length of every value whose byte is 255. String bytes follow
// their lengths raw; byte vector elements follow as one byte column; a digest is 20 values of a
// byte column. A map is its entry count, then its keys as strings, its digests, its sizes,
// in ascending key order.
//
// The decoder rejects every malformed payload: truncation, invalid headers, an out-of-range
// variant index or packed digit, values that overflow their type, invalid UTF-8 or a string
// boundary inside a character, a repeated manifest path, and bytes left over. It never
// allocates for a count that the remaining payload cannot hold.
//
// Thread safety: an encoder or decoder is owned by one channel and used by one task at a
// time; the column buffers are reused from call to call (they only grow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "protocol/messages.h"

namespace lumbrake {

// The smallest and largest of a byte column's values, gathered piece by piece.
struct ByteRange {
  std::uint8_t min = 0xFF;
  std::uint8_t max = 0;

  void add(std::span<const std::uint8_t> values);
  // More values can no longer change how a column of these values is packed (kind 0, no
  // offset): a large column's form is known before all of its values have been seen.
  bool settles_packing() const;
};

// How a byte column of n values is written: its header (none for n <= 2), then the values
// packed with one kind, maybe less an offset. Values may be packed piece by piece; every piece
// but the last must hold a multiple of values_per_byte() values.
class BytePacking {
 public:
  // The packing the encoder chooses for n values within `range` (any range when n <= 2).
  static BytePacking for_column(std::uint64_t n, ByteRange range);

  void put_header(std::vector<std::uint8_t>& out) const;
  std::size_t values_per_byte() const;
  std::uint64_t packed_size(std::uint64_t n) const;
  // Packed bytes are the values themselves.
  bool is_copy() const { return kind_ == 0 && offset_ == 0; }
  // Appends the packed form of `values`.
  void pack(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out) const;

  // The packing a column's header names: `kind` 0 to 5, values less `offset`.
  static BytePacking named(unsigned kind, std::uint8_t offset);
  // Unpacks the `n` values of `packed` (packed_size(n) bytes, a piece of a column that holds
  // whole bytes of values) into `out`. An error for a digit outside the base, including a
  // padding digit of the last byte, and for a value above 255 once the offset is added.
  Status unpack(std::span<const std::uint8_t> packed, std::size_t n, std::uint8_t* out) const;

 private:
  bool header_ = false;
  bool offset_form_ = false;
  unsigned kind_ = 0;
  std::uint8_t offset_ = 0;
};

class MessageEncoder {
 public:
  // Encodes `message`. The returned bytes belong to the encoder and stay valid until the
  // next call.
  std::span<const std::uint8_t> encode(const Message& message);

  // A message whose data (AddPath's data, PatchPath's diff data) is not in memory: the payload
  // is `head`, then the data packed with `packing`, then `tail`, `payload_size` bytes in all,
  // exactly what encode() gives for the message holding the data.
  struct AroundData {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> tail;
    BytePacking packing;
    std::uint64_t payload_size = 0;
  };
  // `message` is an AddPath or PatchPath whose data is empty; the data will be `size` bytes
  // within `range`. head and tail belong to the encoder and stay valid until the next call.
  AroundData encode_around_data(const Message& message, std::uint64_t size, ByteRange range);

 private:
  void put(const msg::CurrentManifest& m);
  void put(const msg::PatchesReady& m);
  void put(const msg::SendPatches&) {}
  void put(const msg::AddPath& m);
  void put(const msg::RmPath& m);
  void put(const msg::PatchPath& m);
  void put(const msg::Done& m);
  void put(const msg::Ping&) {}
  void put(const msg::Pong&) {}
  void put(const msg::Error& m);

  void put_byte_column(std::span<const std::uint8_t> values);
  void put_int_column(std::span<const std::uint64_t> values);
  void put_length_column(std::span<const std::uint64_t> lengths);
  void put_string(const std::string& text);
  void put_byte_vector(std::span<const std::uint8_t> data);

  // Set during encode_around_data: the data's size and range, and what put_byte_vector found.
  struct StandIn {
    std::uint64_t size;
    ByteRange range;
    BytePacking packing;
    std::size_t split;
  };
  std::optional<StandIn> stand_in_;

  std::vector<std::uint8_t> out_;
  std::vector<std::uint64_t> key_lengths_;
  std::string key_bytes_;
  std::vector<std::uint8_t> digest_bytes_;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint8_t> length_bytes_;
  std::vector<std::uint64_t> long_lengths_;
  std::vector<std::uint8_t> narrow_;
};

class MessageDecoder {
 public:
  // The start of an AddPath or PatchPath payload, up to its data: what a frame that is received
  // a piece at a time needs to take its data apart.
  struct DataHead {
    Message message;       // the AddPath or PatchPath, its data empty, percent_done 0
    std::size_t size = 0;  // the payload bytes before the data's packed bytes
    std::uint64_t data_size = 0;
    BytePacking packing;  // of the data's values
  };
  // The bytes of the data's column and the one byte of percent_done that follows it.
  static constexpr std::size_t kDataTailSize = 1;

  // The start of a payload of `payload_size` bytes that begins with `prefix`: an AddPath or
  // PatchPath up to its data, its data's length and packing checked against the payload's size.
  // Nothing when the payload holds another message; an error when the start is malformed or
  // longer than `prefix`.
  Result<std::optional<DataHead>> decode_data_head(std::span<const std::uint8_t> prefix,
                                                   std::uint64_t payload_size);

  // A CurrentManifest of more than `entries` entries, or whose paths hold more than `path_bytes`
  // bytes together, is a decode error that names the limit, found before anything is allocated
  // for its entries. Without a call there is no limit but the payload's size.
  void limit_manifest(std::uint64_t entries, std::uint64_t path_bytes) {
    manifest_limit_ = ManifestLimit{entries, path_bytes};
  }

  // Frees the column buffers, which otherwise keep the size of the largest message decoded.
  void give_back_buffers();

  // Decodes exactly one message from the whole payload. When `frame` keeps the payload's
  // memory alive, the data of an AddPath or PatchPath that stands in the payload as it is (not
  // packed) is shared with it instead of copied.
  Result<Message> decode(std::span<const std::uint8_t> payload,
                         std::shared_ptr<const void> frame = nullptr);

 private:
  class Reader;

  Result<Message> decode_message(Reader& r);
  template <std::size_t... I>
  Status read_alternative(Reader& r, std::size_t index, Message& message,
                          std::index_sequence<I...>);
  Status read_fields(Reader& r, msg::CurrentManifest& m);
  Status read_fields(Reader& r, msg::PatchesReady& m);
  Status read_fields(Reader&, msg::SendPatches&) { return {}; }
  Status read_fields(Reader& r, msg::AddPath& m);
  Status read_fields(Reader& r, msg::RmPath& m);
  Status read_fields(Reader& r, msg::PatchPath& m);
  Status read_fields(Reader& r, msg::Done& m);
  Status read_fields(Reader&, msg::Ping&) { return {}; }
  Status read_fields(Reader&, msg::Pong&) { return {}; }
  Status read_fields(Reader& r, msg::Error& m);
  Result<Manifest> read_manifest(Reader& r);
  Result<ManifestPath> read_path(Reader& r);
  Result<std::string> read_text(Reader& r);
  Result<MessageData> read_message_data(Reader& r);
  Result<std::uint8_t> read_u8(Reader& r);
  Result<Digest> read_digest(Reader& r);
  Result<std::uint64_t> read_u64(Reader& r);

  // A column of n bytes as it stands in the payload: `kind` 0 (raw) or how its values are
  // packed into `bytes`.
  struct ByteColumn {
    std::span<const std::uint8_t> bytes;
    unsigned kind = 0;
    unsigned offset = 0;
  };
  Result<ByteColumn> take_byte_column(Reader& r, std::uint64_t n);
  static Status unpack_byte_column(const ByteColumn& column, std::uint64_t n,
                                   std::vector<std::uint8_t>& out);
  Status read_byte_column(Reader& r, std::uint64_t n, std::vector<std::uint8_t>& out);
  Status read_int_column(Reader& r, std::uint64_t n, std::vector<std::uint64_t>& out);
  Status read_length_column(Reader& r, std::uint64_t n, std::vector<std::uint64_t>& out);
  // Reads the lengths and the concatenated bytes of n strings and checks them as UTF-8.
  Result<std::span<const std::uint8_t>> read_string_column(Reader& r, std::uint64_t n,
                                                           std::vector<std::uint64_t>& lengths);

  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> ints_;
  std::vector<std::uint64_t> lengths_;
  std::vector<std::uint8_t> length_bytes_;
  std::vector<std::uint64_t> long_lengths_;
  std::vector<std::uint8_t> narrow_;
  std::vector<std::uint8_t> digest_bytes_;
  std::vector<std::uint64_t> sizes_;
  std::shared_ptr<const void> frame_;  // during decode: what keeps the payload alive, if anything
  struct ManifestLimit {
    std::uint64_t entries;
    std::uint64_t path_bytes;
  };
  std::optional<ManifestLimit> manifest_limit_;
};

}  // namespace lumbrake
