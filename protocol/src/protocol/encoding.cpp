/*
 * Turns Message values into compact bytes and back. The encoder writes one variant byte and then
 * the message's fields as columns; byte, integer and length columns are packed according to the
 * range of their values, with integer and length columns built on the byte column. The decoder
 * walks the same layout through a bounds-checked cursor, so a put overload and its read_fields
 * counterpart must keep the same field order. Both sides reuse member buffers between calls, so
 * one object handles one call at a time, and the bytes that encode returns are valid until the
 * next encode.
 */
#include "protocol/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace lumbrake {

namespace {

// Byte packing kinds: base B and values per byte P.
struct PackKind {
  unsigned base;
  unsigned per_byte;
  unsigned full_limit;  // B^P: every byte of a full group is below it
};
// The index in this table is the kind number that headers carry, so the order of the rows is part
// of the format. A row satisfies B^P <= 256, for example 6^3 = 216, so a full group fits in one
// byte.
constexpr std::array<PackKind, 6> kPackKinds{{
    {256, 1, 256},
    {16, 2, 256},
    {6, 3, 216},
    {4, 4, 256},
    {3, 5, 243},
    {2, 8, 256},
}};
constexpr unsigned kMaxPackKind = 5;
// Plain headers are 2 * kind and offset headers 2 * kind - 1, so plain kind 5 gives the largest
// value.
constexpr unsigned kMaxByteHeader = 2 * kMaxPackKind;  // 10
// Plain headers are 2 * class - 2, and the largest class, 4, gives 6.
constexpr unsigned kMaxIntHeader = 6;
constexpr std::uint8_t kLongLength = 255;  // "see the integer column"
constexpr std::size_t kDigestSize = std::tuple_size_v<decltype(Digest::bytes)>;

// Variant columns are packed by the number of alternatives alone: the message's ten variants
// in base 16, the two diff kinds in base 2. One value takes one byte, and a byte at or above
// the base would carry a second value that does not exist.
constexpr unsigned kMessageVariantBase = 16;
constexpr unsigned kDiffKindBase = 2;

// The densest kind that can hold values up to `max`.
unsigned kind_for_max(std::uint8_t max) {
  // A column of zeros has max 0 and lands here too, in the one-bit kind.
  if (max <= 1) return 5;
  if (max == 2) return 4;
  if (max == 3) return 3;
  if (max <= 5) return 2;
  if (max <= 15) return 1;
  return 0;
}

// Width class of an integer: 1 for 8 bytes, 2 for 4, 3 for 2, 4 for 1.
unsigned width_class(std::uint64_t x) {
  if (x < (1ull << 8)) return 4;
  if (x < (1ull << 16)) return 3;
  if (x < (1ull << 32)) return 2;
  return 1;
}
// Halves 8 once per class step: class 1 gives 8 bytes, class 3 gives 8 >> 2 = 2. Classes outside 1
// to 4 are not valid input; the decoder's header check keeps them out.
std::size_t width_of_class(unsigned cls) { return std::size_t{8} >> (cls - 1); }

// Written with a remainder instead of (n + d - 1) / d so that a huge n cannot overflow the sum.
std::size_t div_ceil(std::size_t n, std::size_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// The fewest payload bytes a byte column of n values can take (kind 5, no offset).
std::uint64_t min_byte_column_size(std::uint64_t n) { return n <= 2 ? n : 1 + div_ceil(n, 8); }

// The fewest payload bytes an integer column of n values can take (1-byte width).
std::uint64_t min_int_column_size(std::uint64_t n) {
  // The extra byte is the integer header, which comes before the nested byte column that 1-byte
  // widths use.
  return n == 0 ? 0 : 1 + min_byte_column_size(n);
}

void put_le(std::uint64_t value, std::size_t width, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Needs width readable bytes at p, with width at most 8; callers take the bytes from the reader
// first.
std::uint64_t get_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

ErrorChain truncated() { return ErrorChain::message("Message payload is truncated"); }

// Unpacks n values of `kind` from `packed` (exactly ceil(n / P) bytes), adding `offset`.
// Rejects a byte that holds a digit outside the base (including non-zero padding digits in
// the last group) and a value that overflows a byte once the offset is added.
Status unpack(std::span<const std::uint8_t> packed, std::size_t n, unsigned kind, unsigned offset,
              std::uint8_t* out) {
  if (kind == 0 && offset == 0) {
    std::memcpy(out, packed.data(), n);
    return {};
  }
  const PackKind& k = kPackKinds[kind];
  // Tracks the largest value after the offset is added, so overflow is tested once at the end. By
  // then out may hold wrapped values, which callers must discard on error.
  unsigned max_value = 0;
  for (std::size_t i = 0, g = 0; i < n; i += k.per_byte, ++g) {
    const std::size_t count = std::min<std::size_t>(k.per_byte, n - i);
    unsigned byte = packed[g];
    unsigned limit = k.full_limit;
    if (count < k.per_byte) {
      // A short last group has a smaller limit: two values in base 3 allow bytes below 3 * 3 = 9,
      // so a byte of 9 would mean a non-zero third digit and is rejected.
      limit = 1;
      for (std::size_t j = 0; j < count; ++j) limit *= k.base;
    }
    if (byte >= limit) {
      return ErrorChain::message(
          fmt::format("Packed byte {} is out of range for base {}", byte, k.base));
    }
    for (std::size_t j = 0; j < count; ++j) {
      // The first value is the lowest digit, matching pack. In base 4, byte 57 yields 1, then 2,
      // then 3, then 0.
      const unsigned value = byte % k.base + offset;
      byte /= k.base;
      max_value = std::max(max_value, value);
      out[i + j] = static_cast<std::uint8_t>(value);
    }
  }
  if (max_value > 0xFF) return ErrorChain::message("Packed byte value exceeds 255");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte columns

void ByteRange::add(std::span<const std::uint8_t> values) {
  // Blocks that the compiler can vectorise; stops early once the range is full (as it soon is
  // for digests and for most file data).
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= values.size(); i += kBlock) {
    for (std::size_t j = i; j < i + kBlock; ++j) {
      min = std::min(min, values[j]);
      max = std::max(max, values[j]);
    }
    if (min == 0 && max == 0xFF) return;
  }
  for (; i < values.size(); ++i) {
    min = std::min(min, values[i]);
    max = std::max(max, values[i]);
  }
}

// With min 3 and max 19 the difference is 16, too wide for base 16, and max itself is at least as
// large, so adding more values cannot change the choice.
bool ByteRange::settles_packing() const {
  // Both the plain and the offset form are then kind 0, and wider values keep them so.
  return max >= min && max - min > 15;
}

// Picks the densest kind the range allows. Eight values between 100 and 101 need kind 0 as they
// stand, but kind 5 once 100 is subtracted: header 9, offset 100 and one packed byte, 3 bytes in
// place of 9. The range must cover the column's values, because pack relies on it without
// checking; for n <= 2 it is not looked at.
BytePacking BytePacking::for_column(std::uint64_t n, ByteRange range) {
  BytePacking packing;
  if (n <= 2) return packing;  // raw, no header
  packing.header_ = true;
  const unsigned kind = kind_for_max(range.max);
  const unsigned offset_kind = kind_for_max(static_cast<std::uint8_t>(range.max - range.min));
  // The offset form costs one more byte, so it is taken only for more than five values and only
  // when it reaches a strictly denser kind. That also means its kind is at least 1, which keeps 2
  // * kind - 1 from going below zero in put_header.
  if (n > 5 && offset_kind > kind) {
    packing.kind_ = offset_kind;
    packing.offset_ = range.min;
    packing.offset_form_ = true;
  } else {
    packing.kind_ = kind;
  }
  return packing;
}

void BytePacking::put_header(std::vector<std::uint8_t>& out) const {
  if (!header_) return;
  if (offset_form_) {
    out.push_back(static_cast<std::uint8_t>(2 * kind_ - 1));
    out.push_back(offset_);
  } else {
    out.push_back(static_cast<std::uint8_t>(2 * kind_));
  }
}

std::size_t BytePacking::values_per_byte() const { return kPackKinds[kind_].per_byte; }

// Counts the packed values alone; the header and offset bytes are not included.
std::uint64_t BytePacking::packed_size(std::uint64_t n) const {
  const std::uint64_t per_byte = kPackKinds[kind_].per_byte;
  return n / per_byte + (n % per_byte != 0 ? 1 : 0);
}

// Values must lie in the range the packing was chosen for. A value below the offset or beyond the
// base would spill into its neighbours' digits.
void BytePacking::pack(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out) const {
  if (is_copy()) {
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  const PackKind& k = kPackKinds[kind_];
  const std::size_t start = out.size();
  out.resize(start + div_ceil(values.size(), k.per_byte));
  // Taken after the resize, which may move the buffer.
  std::uint8_t* dst = out.data() + start;
  for (std::size_t i = 0; i < values.size(); i += k.per_byte) {
    const std::size_t end = std::min(values.size(), i + k.per_byte);
    unsigned byte = 0;
    unsigned scale = 1;
    for (std::size_t j = i; j < end; ++j) {
      // Builds the byte as digits in base B, first value lowest: 1, 2, 3, 0 in base 4 give 1 + 2 *
      // 4 + 3 * 16 + 0 = 57. In a short last group the missing digits stay zero, as unpack
      // demands.
      byte += static_cast<unsigned>(values[j] - offset_) * scale;
      scale *= k.base;
    }
    *dst++ = static_cast<std::uint8_t>(byte);
  }
}

// Rebuilds a packing from a decoded header. An offset of 0 gives the plain form, which unpacks to
// the same values.
BytePacking BytePacking::named(unsigned kind, std::uint8_t offset) {
  BytePacking packing;
  packing.header_ = true;
  packing.kind_ = kind;
  packing.offset_ = offset;
  packing.offset_form_ = offset != 0;
  return packing;
}

Status BytePacking::unpack(std::span<const std::uint8_t> packed, std::size_t n,
                           std::uint8_t* out) const {
  return lumbrake::unpack(packed, n, kind_, offset_, out);
}

// ---------------------------------------------------------------------------------------------
// Encoder

std::span<const std::uint8_t> MessageEncoder::encode(const Message& message) {
  out_.clear();
  out_.push_back(static_cast<std::uint8_t>(message.index()));
  std::visit([this](const auto& m) { put(m); }, message);
  return out_;
}

// Column order is entry count, key lengths, key bytes, digests, sizes. An empty manifest writes
// its count and nothing more, since empty columns take no bytes, and read_manifest stops at a zero
// count to match.
void MessageEncoder::put(const msg::CurrentManifest& m) {
  const auto& entries = m.manifest.entries;
  const std::uint64_t count[1] = {entries.size()};
  put_length_column(count);

  // One walk over the map gathers every column (walking a large map is the costly part).
  key_lengths_.resize(entries.size());
  digest_bytes_.resize(entries.size() * kDigestSize);
  sizes_.resize(entries.size());
  key_bytes_.clear();
  std::size_t i = 0;
  for (const auto& [path, entry] : entries) {
    key_lengths_[i] = path.text.size();
    key_bytes_.append(path.text);
    std::memcpy(digest_bytes_.data() + i * kDigestSize, entry.digest.bytes.data(), kDigestSize);
    sizes_[i] = entry.size;
    ++i;
  }
  put_length_column(key_lengths_);
  out_.insert(out_.end(), key_bytes_.begin(), key_bytes_.end());
  put_byte_column(digest_bytes_);
  put_int_column(sizes_);
}

// The two numbers are separate one-value columns, so they have a header each: the value 5 is
// written as header 6 and then the byte 5.
void MessageEncoder::put(const msg::PatchesReady& m) {
  put_int_column(std::span(&m.patch_bytes, 1));
  put_int_column(std::span(&m.total_bytes, 1));
}

// A column of one value is raw, so percent_done is a single byte straight after the data.
void MessageEncoder::put(const msg::AddPath& m) {
  put_string(m.path.text);
  put_byte_vector(m.data);
  put_byte_column(std::span(&m.percent_done, 1));
}

void MessageEncoder::put(const msg::RmPath& m) {
  put_string(m.path.text);
  put_byte_column(std::span(&m.percent_done, 1));
}

void MessageEncoder::put(const msg::PatchPath& m) {
  put_string(m.path.text);
  // A lone value in base 2 packs to itself, so the kind is pushed directly without a column
  // header.
  out_.push_back(static_cast<std::uint8_t>(m.diff.kind));
  put_byte_vector(m.diff.data);
  put_byte_column(std::span(&m.percent_done, 1));
}

void MessageEncoder::put(const msg::Done& m) {
  put_byte_column(std::span(&m.full_download_percent, 1));
  // The digest has more than two bytes, so it goes through the normal packing choice and carries a
  // header.
  put_byte_column(m.final_digest.bytes);
}

void MessageEncoder::put(const msg::Error& m) { put_string(m.text); }

void MessageEncoder::put_byte_column(std::span<const std::uint8_t> values) {
  ByteRange range;
  // Columns of up to two values are raw whatever they hold, so the scan is skipped for them.
  if (values.size() > 2) range.add(values);
  const BytePacking packing = BytePacking::for_column(values.size(), range);
  packing.put_header(out_);
  packing.pack(values, out_);
}

// Chooses between storing values as they are and storing differences from the minimum. Six values
// from 1000000 to 1000005 need 4 bytes each, but their differences fit in one: header 5, the
// 8-byte minimum, then a byte column of header 4 and two base-6 bytes. That is 12 bytes against 25
// for the plain form.
void MessageEncoder::put_int_column(std::span<const std::uint64_t> values) {
  const std::size_t n = values.size();
  // An empty column has no header at all; read_int_column relies on this, and minmax_element needs
  // an element to point to.
  if (n == 0) return;
  const auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  const std::uint64_t min = *min_it;
  const unsigned cls = width_class(*max_it);
  const unsigned offset_cls = width_class(*max_it - min);
  std::uint64_t offset = 0;
  std::size_t width = width_of_class(cls);
  // The offset form needs at least six values, as it spends 8 bytes on the minimum, and a strictly
  // narrower width.
  if (n < 6 || cls >= offset_cls) {
    out_.push_back(static_cast<std::uint8_t>(2 * cls - 2));
  } else {
    out_.push_back(static_cast<std::uint8_t>(2 * offset_cls - 3));
    put_le(min, 8, out_);
    offset = min;
    width = width_of_class(offset_cls);
  }
  // One-byte values go through the byte column and may shrink further, so the result has two
  // headers when there are more than two values.
  if (width == 1) {
    narrow_.clear();
    for (std::uint64_t v : values) narrow_.push_back(static_cast<std::uint8_t>(v - offset));
    put_byte_column(narrow_);
    return;
  }
  const std::size_t start = out_.size();
  out_.resize(start + n * width);
  std::uint8_t* dst = out_.data() + start;
  for (std::uint64_t v : values) {
    const std::uint64_t x = v - offset;
    for (std::size_t i = 0; i < width; ++i) *dst++ = static_cast<std::uint8_t>(x >> (8 * i));
  }
}

// Lengths below 255 take a byte each; the others leave a 255 mark and go, in order, to an integer
// column that follows. The length 255 itself must take the long route, as its byte is the mark. A
// single length of 300 becomes 255, then integer header 4, then the bytes 44 and 1.
void MessageEncoder::put_length_column(std::span<const std::uint64_t> lengths) {
  length_bytes_.clear();
  long_lengths_.clear();
  for (std::uint64_t length : lengths) {
    if (length < kLongLength) {
      length_bytes_.push_back(static_cast<std::uint8_t>(length));
    } else {
      length_bytes_.push_back(kLongLength);
      long_lengths_.push_back(length);
    }
  }
  put_byte_column(length_bytes_);
  put_int_column(long_lengths_);
}

// The text follows its length unpacked. The length counts bytes, not characters.
void MessageEncoder::put_string(const std::string& text) {
  const std::uint64_t length[1] = {text.size()};
  put_length_column(length);
  out_.insert(out_.end(), text.begin(), text.end());
}

void MessageEncoder::put_byte_vector(std::span<const std::uint8_t> data) {
  if (stand_in_) {
    // The data goes between head and tail; only its column header is written here.
    const std::uint64_t length[1] = {stand_in_->size};
    put_length_column(length);
    stand_in_->packing = BytePacking::for_column(stand_in_->size, stand_in_->range);
    stand_in_->packing.put_header(out_);
    // Remembers where the packed data belongs: after its length and any packing header, before the
    // fields that follow.
    stand_in_->split = out_.size();
    return;
  }
  const std::uint64_t length[1] = {data.size()};
  put_length_column(length);
  put_byte_column(data);
}

// Encodes all but the data, so that a caller can pack and send it separately between head and
// tail. The message must be one with a data field, because put_byte_vector is what records the
// split. The range must cover the real data, since the header written here fixes how it has to be
// packed. Head and tail are views of out_ and last until the next encode.
MessageEncoder::AroundData MessageEncoder::encode_around_data(const Message& message,
                                                              std::uint64_t size, ByteRange range) {
  stand_in_ = StandIn{size, range, BytePacking{}, 0};
  encode(message);
  const StandIn done = *stand_in_;
  // Without this reset, a later plain encode would leave out its data as well.
  stand_in_.reset();
  const std::span<const std::uint8_t> whole = out_;
  return AroundData{whole.first(done.split), whole.subspan(done.split), done.packing,
                    whole.size() + done.packing.packed_size(size)};
}

// ---------------------------------------------------------------------------------------------
// Decoder

// A cursor over the payload; every take is bounds-checked.
class MessageDecoder::Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  // Compares before narrowing or adding, so a huge n cannot wrap the position. A failed take moves
  // nothing, and pos_ stays within the data, which keeps remaining() from wrapping.
  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return truncated();
    const auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  Result<std::uint8_t> take_byte() {
    if (remaining() == 0) return truncated();
    return data_[pos_++];
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// When frame is set it must own the memory behind payload, because the decoded data may be a view
// into it that keeps the frame alive. With a null frame the data is copied out.
Result<Message> MessageDecoder::decode(std::span<const std::uint8_t> payload,
                                       std::shared_ptr<const void> frame) {
  Reader r(payload);
  frame_ = std::move(frame);
  Result<Message> message = decode_message(r);
  // Drops the decoder's own share, so that just the message can still hold the frame after the
  // call.
  frame_.reset();
  // Checked only on success, so an earlier error is not replaced by one about leftover bytes.
  if (message && r.remaining() != 0) {
    message =
        ErrorChain::message(fmt::format("{} bytes left over after the message", r.remaining()));
  }
  return std::move(message).context("Could not decode message");
}

// Swapping with an empty vector releases the capacity, which clear() would keep.
void MessageDecoder::give_back_buffers() {
  for (auto* column : {&bytes_, &length_bytes_, &narrow_, &digest_bytes_}) {
    std::vector<std::uint8_t>().swap(*column);
  }
  for (auto* column : {&ints_, &lengths_, &long_lengths_, &sizes_}) {
    std::vector<std::uint64_t>().swap(*column);
  }
}

// Reads the fields up to the data from the start of a payload whose total length is known. The
// prefix must reach at least to the end of the data's header, or the result is an error. Variants
// other than AddPath and PatchPath give an empty optional.
Result<std::optional<MessageDecoder::DataHead>> MessageDecoder::decode_data_head(
    std::span<const std::uint8_t> prefix, std::uint64_t payload_size) {
  Reader r(prefix);
  frame_.reset();
  // The lambda gathers the early returns of the macros, so the context is added to any error in
  // one place.
  auto decoded = [&]() -> Result<std::optional<DataHead>> {
    LB_ASSIGN_OR_RETURN(const std::uint8_t variant, r.take_byte());
    DataHead head;
    if (variant == Message(msg::AddPath{}).index()) {
      msg::AddPath add;
      LB_ASSIGN_OR_RETURN(add.path, read_path(r));
      head.message = std::move(add);
    } else if (variant == Message(msg::PatchPath{}).index()) {
      msg::PatchPath patch;
      LB_ASSIGN_OR_RETURN(patch.path, read_path(r));
      LB_ASSIGN_OR_RETURN(const std::uint8_t kind, r.take_byte());
      if (kind >= kDiffKindBase) {
        return ErrorChain::message(fmt::format("Invalid diff kind {}", kind));
      }
      patch.diff.kind = static_cast<DiffKind>(kind);
      head.message = std::move(patch);
    } else {
      return std::optional<DataHead>();
    }
    // Must come after read_path, which uses lengths_ as scratch too.
    LB_TRY(read_length_column(r, 1, lengths_));
    head.data_size = lengths_[0];
    if (head.data_size > 2) {
      LB_ASSIGN_OR_RETURN(const std::uint8_t header, r.take_byte());
      if (header > kMaxByteHeader) {
        return ErrorChain::message(fmt::format("Invalid byte packing header {}", header));
      }
      std::uint8_t offset = 0;
      if (header % 2 == 1) {
        LB_ASSIGN_OR_RETURN(offset, r.take_byte());
      }
      // Headers 9 and 10 both halve to kind 5; odd ones carry the offset byte read above.
      head.packing = BytePacking::named((header + 1u) / 2, offset);
    }
    head.size = prefix.size() - r.remaining();
    // packed_size(n) <= n, so the sum can only overflow for a data size no payload can hold.
    const std::uint64_t packed = head.packing.packed_size(head.data_size);
    // Head, packed data and tail must fill the payload exactly. For a payload of 100 bytes with 90
    // packed, head and tail must make up 10. Testing packed first keeps the subtraction from
    // wrapping.
    if (packed > payload_size || payload_size - packed < head.size + kDataTailSize) {
      return truncated();
    }
    if (const std::uint64_t left = payload_size - packed - head.size - kDataTailSize; left != 0) {
      return ErrorChain::message(fmt::format("{} bytes left over after the message", left));
    }
    return std::optional(std::move(head));
  }();
  return std::move(decoded).context("Could not decode message");
}

// g++ 12 reports the alternatives of a std::variant that is not active as "maybe
// uninitialized" when it inlines emplace into this dispatch (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

Result<Message> MessageDecoder::decode_message(Reader& r) {
  LB_ASSIGN_OR_RETURN(const std::uint8_t variant, r.take_byte());
  // Bytes from 16 up are not a single base-16 digit, while those from the variant count up to 15
  // are valid digits that name no message; the two get different errors.
  if (variant >= kMessageVariantBase) {
    return ErrorChain::message(fmt::format("Invalid variant column byte {}", variant));
  }
  if (variant >= kMessageVariantCount) {
    return ErrorChain::message(fmt::format("Invalid message variant index {}", variant));
  }
  Message message;
  LB_TRY(read_alternative(r, variant, message, std::make_index_sequence<kMessageVariantCount>()));
  return message;
}

// Turns the runtime index into a compile-time one. The index must be below the number of
// alternatives, which decode_message checks; otherwise nothing would match and the status would
// stay a success.
template <std::size_t... I>
Status MessageDecoder::read_alternative(Reader& r, std::size_t index, Message& message,
                                        std::index_sequence<I...>) {
  // Exactly one I matches: that alternative is made current and its fields are read.
  Status status;
  ((index == I ? (void)(status = read_fields(r, message.emplace<I>())) : void()), ...);
  return status;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Status MessageDecoder::read_fields(Reader& r, msg::CurrentManifest& m) {
  LB_ASSIGN_OR_RETURN(m.manifest, read_manifest(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::PatchesReady& m) {
  LB_ASSIGN_OR_RETURN(m.patch_bytes, read_u64(r));
  LB_ASSIGN_OR_RETURN(m.total_bytes, read_u64(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::AddPath& m) {
  LB_ASSIGN_OR_RETURN(m.path, read_path(r));
  LB_ASSIGN_OR_RETURN(m.data, read_message_data(r));
  LB_ASSIGN_OR_RETURN(m.percent_done, read_u8(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::RmPath& m) {
  LB_ASSIGN_OR_RETURN(m.path, read_path(r));
  LB_ASSIGN_OR_RETURN(m.percent_done, read_u8(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::PatchPath& m) {
  LB_ASSIGN_OR_RETURN(m.path, read_path(r));
  LB_ASSIGN_OR_RETURN(const std::uint8_t kind, r.take_byte());
  // Checked before the cast, so DiffKind never receives a number outside its two kinds.
  if (kind >= kDiffKindBase) return ErrorChain::message(fmt::format("Invalid diff kind {}", kind));
  m.diff.kind = static_cast<DiffKind>(kind);
  LB_ASSIGN_OR_RETURN(m.diff.data, read_message_data(r));
  LB_ASSIGN_OR_RETURN(m.percent_done, read_u8(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::Done& m) {
  LB_ASSIGN_OR_RETURN(m.full_download_percent, read_u8(r));
  LB_ASSIGN_OR_RETURN(m.final_digest, read_digest(r));
  return {};
}

Status MessageDecoder::read_fields(Reader& r, msg::Error& m) {
  LB_ASSIGN_OR_RETURN(m.text, read_text(r));
  return {};
}

Result<Manifest> MessageDecoder::read_manifest(Reader& r) {
  LB_TRY(read_length_column(r, 1, lengths_));
  // Copied out because read_string_column below overwrites lengths_ with the key lengths.
  const std::uint64_t n = lengths_[0];
  if (n == 0) return Manifest{};
  if (manifest_limit_ && n > manifest_limit_->entries) {
    return ErrorChain::message(fmt::format("Manifest of {} entries exceeds the limit of {} entries",
                                           n, manifest_limit_->entries));
  }
  // Before allocating anything for n entries: their key lengths, 20 digest bytes each and
  // their sizes must fit in what is left, each column in its densest packing.
  if (n > r.remaining() ||
      min_byte_column_size(n) + min_byte_column_size(kDigestSize * n) + min_int_column_size(n) >
          r.remaining()) {
    return ErrorChain::message(fmt::format("Manifest of {} entries exceeds the payload", n));
  }
  // The keys are a view into the payload. Their lengths are known to add up to its size, so the
  // slicing in the loop below stays in bounds.
  LB_ASSIGN_OR_RETURN(const auto keys, read_string_column(r, n, lengths_));
  if (manifest_limit_ && keys.size() > manifest_limit_->path_bytes) {
    return ErrorChain::message(
        fmt::format("Manifest paths of {} bytes exceed the limit of {} bytes", keys.size(),
                    manifest_limit_->path_bytes));
  }
  LB_TRY(read_byte_column(r, kDigestSize * n, digest_bytes_));
  LB_TRY(read_int_column(r, n, sizes_));

  Manifest manifest;
  std::size_t key_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto length = static_cast<std::size_t>(lengths_[i]);
    ManifestPath path{std::string(reinterpret_cast<const char*>(keys.data()) + key_start, length)};
    key_start += length;
    ManifestEntry entry;
    std::memcpy(entry.digest.bytes.data(), digest_bytes_.data() + i * kDigestSize, kDigestSize);
    entry.size = sizes_[i];
    // Entries arrive in key order, so the end is the right hint.
    const std::size_t before = manifest.entries.size();
    // A map does not insert a key it already holds, so an unchanged size reveals a duplicate. The
    // hint affects speed alone: a path out of order still lands in its proper place.
    manifest.entries.emplace_hint(manifest.entries.end(), std::move(path), entry);
    if (manifest.entries.size() == before) {
      return ErrorChain::message("Manifest path appears twice");
    }
  }
  return manifest;
}

Result<ManifestPath> MessageDecoder::read_path(Reader& r) {
  LB_ASSIGN_OR_RETURN(std::string text, read_text(r));
  return ManifestPath{std::move(text)};
}

// Reads a string column of one entry and copies it, so the text does not depend on the payload's
// lifetime.
Result<std::string> MessageDecoder::read_text(Reader& r) {
  LB_ASSIGN_OR_RETURN(const auto bytes, read_string_column(r, 1, lengths_));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<MessageData> MessageDecoder::read_message_data(Reader& r) {
  LB_TRY(read_length_column(r, 1, lengths_));
  LB_ASSIGN_OR_RETURN(const ByteColumn column, take_byte_column(r, lengths_[0]));
  // Raw bytes can be shared with the frame instead of copied. Packed columns have to be expanded
  // into a buffer of their own, and empty data has nothing to share.
  if (column.kind == 0 && frame_ && !column.bytes.empty()) return MessageData(frame_, column.bytes);
  std::vector<std::uint8_t> data;
  LB_TRY(unpack_byte_column(column, lengths_[0], data));
  return MessageData(std::move(data));
}

Result<std::uint8_t> MessageDecoder::read_u8(Reader& r) {
  LB_TRY(read_byte_column(r, 1, bytes_));
  return bytes_[0];
}

Result<Digest> MessageDecoder::read_digest(Reader& r) {
  LB_TRY(read_byte_column(r, kDigestSize, bytes_));
  Digest digest;
  std::memcpy(digest.bytes.data(), bytes_.data(), kDigestSize);
  return digest;
}

Result<std::uint64_t> MessageDecoder::read_u64(Reader& r) {
  LB_TRY(read_int_column(r, 1, ints_));
  return ints_[0];
}

// Finds a column's bytes without unpacking them, so that raw data can be used in place. Ten values
// under header 9 take the header, an offset byte and ceil(10 / 8) = 2 packed bytes.
Result<MessageDecoder::ByteColumn> MessageDecoder::take_byte_column(Reader& r, std::uint64_t n) {
  if (n <= 2) {
    LB_ASSIGN_OR_RETURN(const auto raw, r.take(n));
    return ByteColumn{raw};
  }
  LB_ASSIGN_OR_RETURN(const std::uint8_t header, r.take_byte());
  if (header > kMaxByteHeader) {
    return ErrorChain::message(fmt::format("Invalid byte packing header {}", header));
  }
  const unsigned kind = (header + 1u) / 2;
  unsigned offset = 0;
  if (header % 2 == 1) {
    LB_ASSIGN_OR_RETURN(offset, r.take_byte());
  }
  // n is checked against the payload before anything is allocated for it.
  if (n / kPackKinds[kind].per_byte > r.remaining()) return truncated();
  const auto count = static_cast<std::size_t>(n);
  // The test above rounds down, so this take settles the exact size. Afterwards n is at most eight
  // times the bytes taken, which bounds what unpacking allocates.
  LB_ASSIGN_OR_RETURN(const auto packed, r.take(div_ceil(count, kPackKinds[kind].per_byte)));
  return ByteColumn{packed, kind, offset};
}

Status MessageDecoder::unpack_byte_column(const ByteColumn& column, std::uint64_t n,
                                          std::vector<std::uint8_t>& out) {
  if (column.kind == 0) {
    out.assign(column.bytes.begin(), column.bytes.end());  // raw: one pass, nothing zeroed first
    return {};
  }
  out.resize(static_cast<std::size_t>(n));
  return unpack(column.bytes, out.size(), column.kind, column.offset, out.data());
}

Status MessageDecoder::read_byte_column(Reader& r, std::uint64_t n,
                                        std::vector<std::uint8_t>& out) {
  LB_ASSIGN_OR_RETURN(const ByteColumn column, take_byte_column(r, n));
  return unpack_byte_column(column, n, out);
}

// Mirrors put_int_column. Header 5 means class 4 with an offset: 8 bytes of minimum, then a byte
// column. Header 4 means class 3 without one: 2 bytes per value.
Status MessageDecoder::read_int_column(Reader& r, std::uint64_t n,
                                       std::vector<std::uint64_t>& out) {
  out.clear();
  if (n == 0) return {};
  LB_ASSIGN_OR_RETURN(const std::uint8_t header, r.take_byte());
  if (header > kMaxIntHeader) {
    return ErrorChain::message(fmt::format("Invalid integer packing header {}", header));
  }
  const bool has_offset = header % 2 == 1;
  const unsigned cls = has_offset ? (header + 3u) / 2 : (header + 2u) / 2;
  const std::size_t width = width_of_class(cls);
  std::uint64_t offset = 0;
  if (has_offset) {
    LB_ASSIGN_OR_RETURN(const auto min, r.take(8));
    offset = get_le(min.data(), 8);
  }
  if (width == 1) {
    LB_TRY(read_byte_column(r, n, narrow_));
    // A one-byte value can only overflow the sum when the offset is within 255 of the top, so
    // other columns skip the scan. With an offset of 2^64 - 10, a largest value of 9 still fits
    // and 10 is refused.
    if (offset > std::numeric_limits<std::uint64_t>::max() - 0xFF) {
      const std::uint8_t top = *std::max_element(narrow_.begin(), narrow_.end());
      if (top > std::numeric_limits<std::uint64_t>::max() - offset) {
        return ErrorChain::message("Packed integer value exceeds 64 bits");
      }
    }
    out.resize(narrow_.size());
    for (std::size_t i = 0; i < narrow_.size(); ++i) out[i] = narrow_[i] + offset;
    return {};
  }
  // Divides rather than multiplies, so n * width is computed only once it is known to fit.
  if (n > r.remaining() / width) return truncated();
  const auto count = static_cast<std::size_t>(n);
  LB_ASSIGN_OR_RETURN(const auto raw, r.take(count * width));
  out.resize(count);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - offset;
  bool overflow = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = get_le(raw.data() + i * width, width);
    // Collects overflow in a flag instead of leaving the loop. Unsigned sums wrap harmlessly, and
    // the error is returned once the loop ends.
    overflow |= x > limit;
    out[i] = x + offset;
  }
  if (overflow) return ErrorChain::message("Packed integer value exceeds 64 bits");
  return {};
}

Status MessageDecoder::read_length_column(Reader& r, std::uint64_t n,
                                          std::vector<std::uint64_t>& out) {
  LB_TRY(read_byte_column(r, n, length_bytes_));
  // The number of 255 marks is the size of the integer column, which is not stored anywhere else.
  // It also keeps next_long within long_lengths_ in the loop below.
  const auto long_count = static_cast<std::uint64_t>(
      std::count(length_bytes_.begin(), length_bytes_.end(), kLongLength));
  LB_TRY(read_int_column(r, long_count, long_lengths_));
  out.resize(length_bytes_.size());
  std::size_t next_long = 0;
  for (std::size_t i = 0; i < length_bytes_.size(); ++i) {
    // Long lengths are used up in the order of their marks: bytes 3, 255, 10 with the long value
    // 300 give 3, 300, 10.
    out[i] = length_bytes_[i] == kLongLength ? long_lengths_[next_long++] : length_bytes_[i];
  }
  return {};
}

// Returns the strings joined together as a view into the payload, with their lengths in the
// caller's vector. On success the lengths add up to the size of the view.
Result<std::span<const std::uint8_t>> MessageDecoder::read_string_column(
    Reader& r, std::uint64_t n, std::vector<std::uint64_t>& lengths) {
  LB_TRY(read_length_column(r, n, lengths));
  // The total is bounded by the payload as it is summed, so it cannot overflow.
  std::uint64_t total = 0;
  for (std::uint64_t length : lengths) {
    // total never exceeds remaining() here, so the subtraction cannot wrap.
    if (length > r.remaining() - total) return truncated();
    total += length;
  }
  LB_ASSIGN_OR_RETURN(const auto bytes, r.take(total));
  if (!is_valid_utf8(bytes)) return ErrorChain::message("String column is not valid UTF-8");
  // Valid joined text can still be cut badly: a two-byte character split by lengths 1 and 1 passes
  // the check above but puts a boundary at 1, inside it. With both checks passed, the separate
  // strings are valid too.
  std::size_t boundary = 0;
  for (std::uint64_t length : lengths) {
    boundary += static_cast<std::size_t>(length);
    if (!is_utf8_char_boundary(bytes, boundary)) {
      return ErrorChain::message("String boundary inside a UTF-8 character");
    }
  }
  return bytes;
}

}  // namespace lumbrake
