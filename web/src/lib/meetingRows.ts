// Row texts of the Meetings page: thumbnail colour, status chip, quality badge.

/** The thumbnail's gradient from the title's UTF-16 code units. */
export function thumbnailGradient(title: string): string {
  let h = 0;
  for (let i = 0; i < title.length; i++) h = (h * 31 + title.charCodeAt(i)) % 360;
  const h2 = (h + 40) % 360;
  return `linear-gradient(140deg, hsl(${h} 45% 58%), hsl(${h2} 50% 48%))`;
}

export function thumbnailLetter(title: string): string {
  const t = title.trim();
  return t ? t.charAt(0).toUpperCase() : "?";
}

export function statusChip(m: { status: string; hasRecap: boolean; hasTranscript: boolean }): string {
  if (m.status === "transcription-failed") return "Failed";
  if (m.hasRecap) return "AI Summary";
  if (m.hasTranscript) return "Transcribed";
  return "Recorded";
}

export function qualityBadge(tier: string | null | undefined): string | null {
  if (tier === "high") return "High quality";
  if (tier === "low") return "Low quality";
  return null;
}

export type MeetingsTab = "all" | "favorites" | "ai";

export function filterMeetings<T extends { title: string; isFavorite: boolean; hasRecap: boolean }>(
  rows: T[],
  tab: MeetingsTab,
  filter: string,
): T[] {
  let out = rows;
  if (tab === "favorites") out = out.filter((m) => m.isFavorite);
  else if (tab === "ai") out = out.filter((m) => m.hasRecap);
  if (filter !== "") {
    const f = filter.toLowerCase();
    out = out.filter((m) => (m.title ?? "").toLowerCase().includes(f));
  }
  return out;
}
