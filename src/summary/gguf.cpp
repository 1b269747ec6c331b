// GGUF metadata reader: the little-endian header (magic "GGUF", version, tensor count,
// key-value count) and the key-value pairs after it, whose value types are those of
// gguf-py's GGUFValueType. Values not asked for are skipped without being kept.
#include "summary/gguf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <map>
#include <vector>

namespace tw::summary {
namespace {

static_assert(std::endian::native == std::endian::little, "GGUF is read as little-endian");

enum class ValueType : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9,
  U64 = 10, I64 = 11, F64 = 12,
};

// Bounds that no real model file reaches; beyond them the file is taken for damaged.
constexpr uint64_t kMaxKeyBytes = 1 << 16;
constexpr uint64_t kMaxKeyValues = 1 << 16;
constexpr uint64_t kMaxStringBytes = 1ull << 30;

std::optional<uint64_t> fixed_size(ValueType type) {
  switch (type) {
    case ValueType::U8: case ValueType::I8: case ValueType::Bool: return 1;
    case ValueType::U16: case ValueType::I16: return 2;
    case ValueType::U32: case ValueType::I32: case ValueType::F32: return 4;
    case ValueType::U64: case ValueType::I64: case ValueType::F64: return 8;
    default: return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    if (ec) size_ = 0;
  }
  bool open() const { return static_cast<bool>(in_); }

  template <typename T>
  std::optional<T> read() {
    T value{};
    if (!in_.read(reinterpret_cast<char*>(&value), sizeof value)) return std::nullopt;
    return value;
  }
  std::optional<std::string> read_string(uint64_t max_bytes) {
    auto len = read<uint64_t>();
    if (!len || *len > max_bytes || *len > remaining()) return std::nullopt;
    std::string out(*len, '\0');
    if (!in_.read(out.data(), static_cast<std::streamsize>(*len))) return std::nullopt;
    return out;
  }
  bool skip(uint64_t bytes) {
    if (bytes > remaining()) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return static_cast<bool>(in_);
  }
  bool skip_string() {
    auto len = read<uint64_t>();
    return len && *len <= kMaxStringBytes && skip(*len);
  }

 private:
  uint64_t remaining() {
    const auto pos = in_.tellg();
    if (pos < 0) return 0;
    const auto at = static_cast<uint64_t>(pos);
    return at < size_ ? size_ - at : 0;
  }
  std::ifstream in_;
  uint64_t size_ = 0;
};

// An unsigned integer value of any integer type (negative ones are refused).
std::optional<uint64_t> read_unsigned(Reader& r, ValueType type) {
  switch (type) {
    case ValueType::U8: return r.read<uint8_t>();
    case ValueType::U16: return r.read<uint16_t>();
    case ValueType::U32: return r.read<uint32_t>();
    case ValueType::U64: return r.read<uint64_t>();
    case ValueType::I8: { auto v = r.read<int8_t>(); if (v && *v >= 0) return uint64_t(*v); return std::nullopt; }
    case ValueType::I16: { auto v = r.read<int16_t>(); if (v && *v >= 0) return uint64_t(*v); return std::nullopt; }
    case ValueType::I32: { auto v = r.read<int32_t>(); if (v && *v >= 0) return uint64_t(*v); return std::nullopt; }
    case ValueType::I64: { auto v = r.read<int64_t>(); if (v && *v >= 0) return uint64_t(*v); return std::nullopt; }
    default: return std::nullopt;
  }
}

bool skip_value(Reader& r, ValueType type, int depth = 0) {
  if (auto size = fixed_size(type)) return r.skip(*size);
  if (type == ValueType::String) return r.skip_string();
  if (type != ValueType::Array || depth > 2) return false;
  auto item_type = r.read<uint32_t>();
  auto count = r.read<uint64_t>();
  if (!item_type || !count) return false;
  const auto item = static_cast<ValueType>(*item_type);
  if (auto size = fixed_size(item)) return *count <= (UINT64_MAX / *size) && r.skip(*count * *size);
  for (uint64_t i = 0; i < *count; ++i) {
    if (!skip_value(r, item, depth + 1)) return false;
  }
  return true;
}

// An integer value, or the largest element of an array of integers (a per-block width).
std::optional<uint64_t> read_count(Reader& r, ValueType type, bool& ok) {
  if (type != ValueType::Array) {
    auto v = read_unsigned(r, type);
    ok = v.has_value() || fixed_size(type).has_value();
    return v;
  }
  auto item_type = r.read<uint32_t>();
  auto count = r.read<uint64_t>();
  if (!item_type || !count) {
    ok = false;
    return std::nullopt;
  }
  const auto item = static_cast<ValueType>(*item_type);
  if (!fixed_size(item) || *count > (1u << 20)) {
    ok = false;
    return std::nullopt;
  }
  std::optional<uint64_t> largest;
  for (uint64_t i = 0; i < *count; ++i) {
    auto v = read_unsigned(r, item);
    if (!v) {
      ok = false;
      return std::nullopt;
    }
    largest = std::max(largest.value_or(0), *v);
  }
  ok = true;
  return largest;
}

}  // namespace

std::expected<GgufContextFacts, std::string> read_gguf_context_facts(const std::filesystem::path& file) {
  Reader r(file);
  if (!r.open()) return std::unexpected(fmt::format("cannot open {}", file.string()));
  const auto magic = r.read<std::array<char, 4>>();
  if (!magic || std::string_view(magic->data(), 4) != "GGUF") return std::unexpected("not a GGUF file");
  const auto version = r.read<uint32_t>();
  if (!version || *version < 2 || *version > 3) {
    return std::unexpected(fmt::format("GGUF version {} is not read here", version.value_or(0)));
  }
  const auto tensors = r.read<uint64_t>();
  const auto pairs = r.read<uint64_t>();
  if (!tensors || !pairs || *pairs > kMaxKeyValues) return std::unexpected("the GGUF header is damaged");

  // Integers under their full key; the architecture decides which keys count.
  std::map<std::string, uint64_t, std::less<>> counts;
  GgufContextFacts facts;
  for (uint64_t i = 0; i < *pairs; ++i) {
    auto key = r.read_string(kMaxKeyBytes);
    auto type_code = r.read<uint32_t>();
    if (!key || !type_code) return std::unexpected("the GGUF metadata is cut short");
    const auto type = static_cast<ValueType>(*type_code);
    if (*key == "general.architecture" && type == ValueType::String) {
      auto arch = r.read_string(kMaxKeyBytes);
      if (!arch) return std::unexpected("the GGUF metadata is cut short");
      facts.architecture = std::move(*arch);
      continue;
    }
    const bool wanted = key->ends_with(".context_length") || key->ends_with(".block_count") ||
                        key->ends_with(".embedding_length") || key->ends_with(".attention.head_count") ||
                        key->ends_with(".attention.head_count_kv") || key->ends_with(".attention.key_length") ||
                        key->ends_with(".attention.value_length");
    if (wanted && (fixed_size(type) || type == ValueType::Array)) {
      bool ok = false;
      auto value = read_count(r, type, ok);
      if (!ok) return std::unexpected(fmt::format("the GGUF value of {} is damaged", *key));
      if (value) counts[*key] = *value;
      continue;
    }
    if (!skip_value(r, type)) return std::unexpected(fmt::format("the GGUF value of {} is damaged", *key));
  }
  if (facts.architecture.empty()) return std::unexpected("the GGUF file names no architecture");

  auto arch_value = [&](std::string_view name) -> std::optional<uint64_t> {
    auto it = counts.find(fmt::format("{}.{}", facts.architecture, name));
    if (it == counts.end() || it->second == 0) return std::nullopt;
    return it->second;
  };
  facts.context_length = arch_value("context_length");
  const auto blocks = arch_value("block_count");
  const auto width = arch_value("embedding_length");
  const auto heads = arch_value("attention.head_count");
  const auto kv_heads = arch_value("attention.head_count_kv").has_value() ? arch_value("attention.head_count_kv") : heads;
  std::optional<uint64_t> key_width = arch_value("attention.key_length");
  std::optional<uint64_t> value_width = arch_value("attention.value_length");
  if (width && heads) {
    if (!key_width) key_width = *width / *heads;
    if (!value_width) value_width = *width / *heads;
  }
  if (blocks && kv_heads && key_width && value_width && *blocks < (1u << 16) && *kv_heads < (1u << 16) &&
      *key_width < (1u << 20) && *value_width < (1u << 20)) {
    facts.kv_bytes_per_token = *blocks * *kv_heads * (*key_width + *value_width) * 2;
  }
  return facts;
}

}  // namespace tw::summary
