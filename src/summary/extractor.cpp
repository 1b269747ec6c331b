// Rule-based recap: the best-scoring sentences become the summary and key points; cue
// phrases pick out action items and decisions.
#include "summary/extractor.hpp"

#include "common/text.hpp"
#include "summary/transcript_notices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace tw::summary {
namespace {

constexpr std::array<std::string_view, 298> kStopWords = {
    "the", "a", "an", "i", "me", "my", "mine", "myself", "we", "us", "our", "ours", "ourselves",
    "you", "your", "yours", "yourself", "yourselves", "he", "him", "his", "himself", "she",
    "her", "hers", "herself", "it", "its", "itself", "they", "them", "their", "theirs",
    "themselves", "in", "on", "at", "to", "for", "from", "with", "by", "of", "about", "into",
    "through", "between", "after", "before", "above", "below", "under", "over", "during",
    "without", "against", "within", "along", "around", "among", "upon", "and", "but", "or",
    "so", "yet", "nor", "because", "although", "while", "if", "unless", "until", "since", "is",
    "are", "was", "were", "be", "been", "being", "have", "has", "had", "having", "do", "does",
    "did", "doing", "done", "will", "would", "could", "should", "can", "may", "might", "shall",
    "must", "get", "got", "gets", "getting", "go", "going", "went", "gone", "goes", "said",
    "say", "says", "saying", "know", "knows", "knew", "known", "think", "thinks", "thought",
    "thinking", "make", "makes", "made", "making", "take", "takes", "took", "taken", "taking",
    "come", "comes", "came", "coming", "see", "sees", "saw", "seen", "seeing", "want", "wants",
    "wanted", "give", "gives", "gave", "given", "use", "uses", "used", "using", "find", "finds",
    "found", "tell", "tells", "told", "ask", "asks", "asked", "seem", "seems", "seemed", "let",
    "lets", "put", "puts", "keep", "keeps", "kept", "set", "sets", "try", "tries", "tried",
    "look", "looks", "looked", "looking", "need", "needs", "needed", "work", "works", "worked",
    "working", "call", "calls", "called", "feel", "feels", "felt", "become", "becomes",
    "became", "leave", "leaves", "left", "mean", "means", "meant", "run", "runs", "ran",
    "running", "turn", "turns", "turned", "start", "starts", "started", "show", "shows",
    "showed", "shown", "hear", "hears", "heard", "play", "plays", "played", "move", "moves",
    "moved", "live", "lives", "lived", "very", "really", "also", "just", "now", "then", "here",
    "there", "when", "where", "how", "what", "which", "who", "whom", "whose", "that", "this",
    "these", "those", "not", "no", "all", "each", "every", "some", "any", "much", "many",
    "more", "most", "other", "own", "same", "than", "too", "only", "well", "still", "even",
    "back", "up", "out", "off", "down", "away", "again", "once", "quite", "enough", "almost",
    "already", "always", "never", "often", "sometimes", "together", "yes", "yeah", "okay",
    "right", "such", "both", "few", "less", "like", "able", "ago", "else", "far", "sure",
    "thing", "things",
};

constexpr std::array<std::string_view, 27> kActionItemCues = {
    "i will", "i'll", "we will", "we'll", "i'm going to", "we're going to", "need to",
    "needs to", "have to", "has to", "should", "action item", "todo", "task:", "follow up",
    "follow-up", "by tomorrow", "by monday", "by tuesday", "by wednesday", "by thursday",
    "by friday", "by next week", "by end of day", "by end of week", "by end of month",
    "deadline"};

constexpr std::array<std::string_view, 16> kDecisionCues = {
    "we decided", "we agreed", "the decision is", "decision:", "we're going with",
    "we are going with", "let's go with", "let's do", "we'll go with", "agreed to",
    "consensus is", "final answer", "settled on", "approved", "confirmed that",
    "signed off on"};

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set(kStopWords.begin(), kStopWords.end());
  return set;
}

// Calls `fn` with every maximal run of non-whitespace characters.
template <typename Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (text::is_white_space(cp)) {
      if (word_start != std::string_view::npos) {
        fn(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) fn(text.substr(word_start));
}

template <std::size_t N>
bool contains_any(std::string_view sentence, const std::array<std::string_view, N>& cues) {
  const std::string lower = text::to_lower(sentence);
  return std::any_of(cues.begin(), cues.end(),
                     [&](std::string_view cue) { return lower.find(cue) != std::string::npos; });
}

// Indices of the k best sentences (stable on ties), back in text order.
std::vector<std::size_t> best_indices(const std::vector<std::string>& sentences, std::size_t k) {
  const std::vector<double> scores = score_sentences(sentences);
  std::vector<std::size_t> order(sentences.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  order.resize(std::min(k, order.size()));
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t piece_start = 0;
  auto close_piece = [&](std::size_t end) {
    const std::string_view piece = text::trim(text.substr(piece_start, end - piece_start));
    if (piece.size() > 3) sentences.emplace_back(piece);
    piece_start = end;
  };
  // The marks are ASCII, and no byte of a multi-byte UTF-8 character is ASCII, so a byte
  // walk sees exactly the characters a character walk would.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '?' || c == '!' || c == '\n') close_piece(i + 1);
  }
  close_piece(text.size());
  return sentences;
}

bool is_stop_word(std::string_view word) { return stop_words().contains(word); }

std::string normalize_word(std::string_view word) {
  const std::string lower = text::to_lower(word);
  std::string out;
  out.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(lower, pos);
    if (text::is_alphanumeric(cp)) out.append(lower, at, pos - at);
  }
  return out;
}

std::vector<double> score_sentences(const std::vector<std::string>& sentences) {
  const std::size_t n = sentences.size();
  const auto& stops = stop_words();

  // Counted word forms are interned once; each sentence keeps the ids of its counted words.
  std::unordered_map<std::string, std::size_t> ids;
  std::vector<std::size_t> tf;
  std::vector<std::size_t> df;
  std::vector<std::size_t> last_sentence;
  std::vector<std::vector<std::size_t>> counted(n);
  std::vector<std::size_t> word_counts(n, 0);
  std::size_t total = 0;

  for (std::size_t i = 0; i < n; ++i) {
    for_each_word(sentences[i], [&](std::string_view word) {
      ++word_counts[i];
      std::string form = normalize_word(word);
      if (form.size() < 3 || stops.contains(form)) return;
      auto [it, inserted] = ids.try_emplace(std::move(form), tf.size());
      if (inserted) {
        tf.push_back(0);
        df.push_back(0);
        last_sentence.push_back(n);
      }
      const std::size_t id = it->second;
      ++tf[id];
      if (last_sentence[id] != i) {
        last_sentence[id] = i;
        ++df[id];
      }
      counted[i].push_back(id);
      ++total;
    });
  }

  std::vector<double> weights(tf.size(), 0.0);
  if (total > 0) {
    for (std::size_t id = 0; id < tf.size(); ++id) {
      weights[id] = static_cast<double>(tf[id]) / static_cast<double>(total) *
                    std::log(static_cast<double>(n) / static_cast<double>(df[id]));
    }
  }

  std::vector<double> scores(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (word_counts[i] < 4 || counted[i].empty()) continue;
    double sum = 0.0;
    for (std::size_t id : counted[i]) sum += weights[id];
    const double average = sum / static_cast<double>(counted[i].size());
    double score = average * (1.0 + 0.3 * (1.0 - static_cast<double>(i) /
                                                     static_cast<double>(std::max<std::size_t>(n, 1))));
    if (word_counts[i] >= 5 && word_counts[i] <= 30) score *= 1.2;
    scores[i] = score;
  }
  return scores;
}

std::optional<std::string> select_summary_sentences(const std::vector<std::string>& sentences, std::size_t k) {
  if (sentences.empty()) return std::nullopt;
  std::string out;
  for (std::size_t idx : best_indices(sentences, k)) {
    if (!out.empty()) out.push_back(' ');
    out += sentences[idx];
  }
  return out;
}

std::vector<std::string> select_key_points(const std::vector<std::string>& sentences, std::size_t k) {
  std::vector<std::string> out;
  for (std::size_t idx : best_indices(sentences, k)) out.push_back(sentences[idx]);
  return out;
}

bool is_action_item_sentence(std::string_view sentence) { return contains_any(sentence, kActionItemCues); }

bool is_decision_sentence(std::string_view sentence) { return contains_any(sentence, kDecisionCues); }

std::expected<records::GeneratedRecap, records::SummaryError> extract_rule_based(ExtractOptions options) {
  // The recap is made of what was said: the program's notices in the transcript (a missing
  // part, a low-confidence section) are no sentences of it.
  const std::string speech = speech_only(options.text);
  const std::string_view trimmed = text::trim(speech);
  if (trimmed.empty()) return std::unexpected(records::SummaryError::empty_transcript());

  std::vector<std::string> sentences = split_sentences(trimmed);
  records::GeneratedRecap recap;
  if (sentences.size() < 5) {
    recap.summary = std::string(trimmed);
    recap.key_points = sentences;
  } else {
    if (options.extract_summary) recap.summary = select_summary_sentences(sentences, 5);
    if (options.extract_key_points) recap.key_points = select_key_points(sentences, 7);
  }
  if (options.extract_action_items) {
    for (const auto& s : sentences) {
      if (is_action_item_sentence(s)) recap.action_items.push_back(s);
    }
  }
  if (options.extract_decisions) {
    for (const auto& s : sentences) {
      if (is_decision_sentence(s)) recap.decisions.push_back(s);
    }
  }
  return recap;
}

}  // namespace tw::summary
