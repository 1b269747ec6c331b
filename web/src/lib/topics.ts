// Recurring words of meeting texts, as the detail rail, the home overview and the insights
// page show them, each with its own stop list.

export const RAIL_STOP_WORDS = [
  "the", "and", "for", "with", "into", "from", "that", "this", "have", "has", "are", "was", "were", "will", "your",
  "our", "their", "about", "meeting", "call", "team", "discuss", "discussed", "discusses", "review", "update", "sync",
  "need", "needs", "before", "after", "over", "they", "them", "when", "what", "which", "should", "would", "there",
  "here", "these", "those", "been", "also", "than", "then", "some", "such",
];

export const OVERVIEW_STOP_WORDS = [
  "the", "and", "for", "with", "into", "from", "that", "this", "have", "has", "are", "was", "were", "will", "your",
  "our", "their", "about", "meeting", "call", "team", "discuss", "discussed", "discusses", "review", "update", "sync",
  "untitled", "new", "before", "after", "need", "needs", "over", "they", "them", "when", "what", "which",
];

export const INSIGHTS_STOP_WORDS = [
  "the", "and", "for", "with", "that", "this", "have", "from", "your", "will", "about", "into", "their", "would",
  "there", "what", "when", "where", "which", "were", "they", "them", "then", "than", "some", "more", "meeting",
  "discussed", "team", "call", "talk", "talked", "need", "needs", "going", "make", "made", "also", "just", "like",
  "should", "could", "said", "okay", "yeah", "well", "able", "done", "next", "time", "work", "today", "here",
];

/** The label an imported meeting's title starts with: the program's word, no topic. */
const IMPORTED_TITLE_PREFIX = "Imported: ";

/** A meeting row's text for its topics: its title without the import label, and its preview. */
export function meetingTopicText(m: { title?: string | null; summaryPreview?: string | null }): string {
  const title = m.title ?? "";
  const named = title.startsWith(IMPORTED_TITLE_PREFIX) ? title.slice(IMPORTED_TITLE_PREFIX.length) : title;
  return `${named} ${m.summaryPreview ?? ""}`;
}

export interface WordCount {
  word: string;
  count: number;
}

/**
 * Words of at least 4 letters a–z outside the stop list, counted over the texts, at least
 * `minCount` times, by count (ties in order of first appearance), the first `limit`.
 */
export function topWords(texts: string[], stopWords: readonly string[], minCount: number, limit: number): WordCount[] {
  const stop = new Set(stopWords);
  const counts = new Map<string, number>();
  for (const text of texts) {
    for (const word of text.toLowerCase().split(/[^a-z]+/)) {
      if (word.length < 4 || stop.has(word)) continue;
      counts.set(word, (counts.get(word) ?? 0) + 1);
    }
  }
  return [...counts.entries()]
    .map(([word, count], order) => ({ word, count, order }))
    .filter((w) => w.count >= minCount)
    .sort((a, b) => b.count - a.count || a.order - b.order)
    .slice(0, limit)
    .map(({ word, count }) => ({ word, count }));
}

export function capitalised(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}
