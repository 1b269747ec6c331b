// What a GGUF model file says about the context it can take: its architecture, the context
// length it was trained for, and what one token of context costs in memory (the key and
// value cache), read from the file's metadata without loading the model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tw::summary {

struct GgufContextFacts {
  std::string architecture;                     // general.architecture ("llama", "phi3", "gemma3", ...)
  std::optional<uint64_t> context_length;       // <arch>.context_length
  // The key and value cache of one token in 16-bit floats over every block; absent when the
  // file does not name the block count and the attention widths.
  std::optional<uint64_t> kv_bytes_per_token;
};

// Reads the metadata at the head of a GGUF file (versions 2 and 3). A file that is no GGUF,
// or whose metadata is cut short or implausible, gives the reason as text; nothing else in
// the file is read.
std::expected<GgufContextFacts, std::string> read_gguf_context_facts(const std::filesystem::path& file);

}  // namespace tw::summary
