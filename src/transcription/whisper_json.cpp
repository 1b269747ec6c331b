// Reading whisper-cli's full JSON output as the tool writes it: strings that hold raw
// control characters and the broken halves of characters its tokenizer split.
#include "transcription/whisper_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tw::transcription {
namespace {

constexpr const char* kWhisperJsonTarget = "tallywick_lib::transcription::whisper";
constexpr const char* kNoSpeechText = "[No speech detected]";

// A byte of a broken UTF-8 sequence rides through the JSON parser as one private-use code
// point of plane 16, U+10FF80 to U+10FFFF, and is restored afterwards.
constexpr char32_t kByteStandIn = 0x10FF00;

bool is_byte_stand_in(char32_t cp) { return cp >= kByteStandIn + 0x80 && cp <= kByteStandIn + 0xFF; }

std::string json_io_text(int err) { return records::IoError::from_errno(err).message(); }

// The tool's output made strict JSON. whisper-cli escapes only '"' and '\' in its strings,
// so a token's line feed or tab is written raw, and a character the tokenizer split over two
// tokens leaves a broken UTF-8 sequence in each. Inside strings a raw control character
// becomes a space, and each byte of a broken sequence its stand-in (a stand-in the tool
// wrote itself becomes U+FFFD). Outside strings nothing changes, so what is no JSON still
// fails to parse.
std::string strict_json_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  bool in_string = false;
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[pos]);
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      out.push_back(raw[pos++]);
      continue;
    }
    if (c == '\\') {
      const std::size_t n = std::min<std::size_t>(2, raw.size() - pos);
      out.append(raw.substr(pos, n));
      pos += n;
      continue;
    }
    if (c < 0x20) {
      out.push_back(' ');
      ++pos;
      continue;
    }
    if (c < 0x80) {
      out.push_back(raw[pos++]);
      continue;
    }
    const text::CodePoint cp = text::decode_at(raw, pos);
    const bool genuine_replacement = cp.end - cp.begin == 3 && raw.substr(cp.begin, 3) == "\xEF\xBF\xBD";
    if (cp.cp == 0xFFFD && !genuine_replacement) {
      for (std::size_t i = cp.begin; i < cp.end; ++i)
        text::append_utf8(out, kByteStandIn + static_cast<unsigned char>(raw[i]));
    } else if (is_byte_stand_in(cp.cp)) {
      text::append_utf8(out, 0xFFFD);
    } else {
      out.append(raw.substr(cp.begin, cp.end - cp.begin));
    }
    pos = cp.end;
  }
  return out;
}

// A parsed string with its stand-ins turned back into the bytes the tool wrote.
std::string tool_bytes(std::string_view parsed) {
  std::string out;
  out.reserve(parsed.size());
  for (std::size_t pos = 0; pos < parsed.size();) {
    const text::CodePoint cp = text::decode_at(parsed, pos);
    if (is_byte_stand_in(cp.cp)) out.push_back(static_cast<char>(cp.cp - kByteStandIn));
    else out.append(parsed.substr(cp.begin, cp.end - cp.begin));
    pos = cp.end;
  }
  return out;
}

// How many continuation bytes the last character of `s` still lacks (0 when it is whole).
std::size_t missing_continuations(std::string_view s) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, s.size()); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    return length > back ? length - back : 0;
  }
  return 0;
}

// Texts the tool wrote one after another (a segment's tokens, or the segments): the bytes
// a split character continues with at the start of the next texts go back to the text it
// began in, so each character is whole in one text. A text may end up empty.
void join_split_characters(std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      std::size_t missing = missing_continuations(texts[i]);
      if (missing == 0) break;
      std::string& next = texts[j];
      std::size_t take = 0;
      while (take < next.size() && take < missing && (static_cast<unsigned char>(next[take]) & 0xC0) == 0x80) ++take;
      texts[i].append(next, 0, take);
      next.erase(0, take);
      if (!next.empty()) break;
    }
  }
}

// An offset in milliseconds: only an integer within the signed 64-bit range counts.
std::optional<int64_t> integer_ms(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<int64_t> offset_ms(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto offsets = obj.find("offsets");
  if (offsets == obj.end() || !offsets->is_object()) return std::nullopt;
  auto v = offsets->find(key);
  if (v == offsets->end()) return std::nullopt;
  return integer_ms(*v);
}

// A member's string as the tool wrote it (stand-ins restored), or empty.
std::string string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return tool_bytes(it->get_ref<const std::string&>());
}

// A segment's accepted tokens of speech, their texts as the tool wrote them (a character
// may still be split over two of them). The recogniser's own markers are no speech.
struct RawTokens {
  std::vector<TimedToken> tokens;
  std::vector<std::string> texts;
};

RawTokens segment_tokens(const nlohmann::json& seg) {
  RawTokens raw;
  if (!seg.is_object()) return raw;
  auto toks = seg.find("tokens");
  if (toks == seg.end() || !toks->is_array()) return raw;
  for (const auto& tok : *toks) {
    if (auto parsed = parse_timed_token(tok)) {
      std::string bytes = string_member(tok, "text");
      if (is_recogniser_marker(bytes)) continue;
      raw.texts.push_back(std::move(bytes));
      raw.tokens.push_back(std::move(*parsed));
    }
  }
  return raw;
}

// Every segment's tokens with their characters joined again, over the whole transcription:
// the tool splits a character between two tokens, and between two segments as well. A token
// left without text lends its end to the one before it in its segment.
std::vector<std::vector<TimedToken>> joined_tokens(std::vector<RawTokens> segments) {
  std::vector<std::string> texts;
  for (auto& s : segments) std::move(s.texts.begin(), s.texts.end(), std::back_inserter(texts));
  join_split_characters(texts);
  std::vector<std::vector<TimedToken>> out;
  std::size_t next = 0;
  for (auto& s : segments) {
    std::vector<TimedToken> joined;
    for (auto& token : s.tokens) {
      std::string& bytes = texts[next++];
      if (bytes.empty()) {
        if (!joined.empty()) joined.back().end_secs = std::max(joined.back().end_secs, token.end_secs);
        continue;
      }
      token.text = text::utf8_lossy(bytes);
      joined.push_back(std::move(token));
    }
    out.push_back(std::move(joined));
  }
  return out;
}

std::expected<std::string, TranscriptionError> read_whole_file(const std::filesystem::path& path) {
  std::string raw;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TranscriptionError::failed("Failed to read JSON output: " + json_io_text(errno)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(TranscriptionError::failed("Failed to read JSON output: " + json_io_text(err)));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

}  // namespace

bool is_recogniser_marker(std::string_view t) {
  const bool special = t.size() >= 4 && t.size() <= 40 && t.starts_with("[_") && t.ends_with("]");
  const bool tag = t.size() >= 5 && t.size() <= 40 && t.starts_with("<|") && t.ends_with("|>");
  if (!special && !tag) return false;
  return std::none_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

std::optional<TimedToken> parse_timed_token(const nlohmann::json& token) {
  if (!token.is_object()) return std::nullopt;
  auto text = token.find("text");
  if (text == token.end() || !text->is_string()) return std::nullopt;
  const auto& s = text->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  auto from = offset_ms(token, "from");
  auto to = offset_ms(token, "to");
  if (!from || !to || *to <= *from) return std::nullopt;
  return TimedToken{s, static_cast<double>(*from) / 1000.0, static_cast<double>(*to) / 1000.0};
}

std::expected<TranscriptionResult, TranscriptionError> parse_whisper_cli_json(const std::filesystem::path& path,
                                                                              std::string_view fallback_language) {
  auto raw = read_whole_file(path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a failure to delete is ignored
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(strict_json_text(*raw));
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(TranscriptionError::failed(std::string("Failed to parse JSON: ") + e.what()));
  }

  TranscriptionResult result;
  result.language = std::string(fallback_language);
  if (doc.is_object()) {
    auto res = doc.find("result");
    if (res != doc.end() && res->is_object()) {
      auto lang = res->find("language");
      if (lang != res->end() && lang->is_string()) result.language = text::utf8_lossy(string_member(*res, "language"));
    }
  }
  std::vector<std::string> texts;
  std::vector<RawTokens> raw_tokens;
  if (doc.is_object()) {
    auto segs = doc.find("transcription");
    if (segs != doc.end() && segs->is_array()) {
      for (const auto& seg : *segs) {
        texts.push_back(string_member(seg, "text"));
        const double start = static_cast<double>(offset_ms(seg, "from").value_or(0)) / 1000.0;
        const double end = static_cast<double>(offset_ms(seg, "to").value_or(0)) / 1000.0;
        result.segments.push_back(records::TranscriptSegment{start, end, {}, "speaker_0", std::nullopt});
        result.timed_segments.push_back(TimedSegment{{}, start, end});
        raw_tokens.push_back(segment_tokens(seg));
      }
    }
  }
  auto tokens = joined_tokens(std::move(raw_tokens));
  for (std::size_t i = 0; i < tokens.size(); ++i) result.timed_segments[i].tokens = std::move(tokens[i]);
  join_split_characters(texts);
  std::string buffer;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    result.segments[i].text = text::utf8_lossy(texts[i]);
    buffer += result.segments[i].text;
  }
  result.text = std::string(text::trim_unchecked(buffer));
  tw::log::info(kWhisperJsonTarget, "whisper-cli transcription complete",
                {{"segments", result.segments.size()}, {"text_len", result.text.size()}});
  if (result.text.empty()) result.text = kNoSpeechText;
  return result;
}

}  // namespace tw::transcription
