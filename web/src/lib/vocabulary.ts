// The custom vocabulary's terms, kept in the `whisperPrompt` setting as one text.

export function termsOf(prompt: string | null | undefined): string[] {
  if (!prompt) return [];
  return prompt
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

export function promptOf(terms: string[]): string | null {
  return terms.length ? terms.join(", ") : null;
}

/** Adds one typed term (trimmed; blank or already present: unchanged). */
export function addTerm(terms: string[], text: string): string[] {
  const t = text.trim();
  if (t === "" || terms.includes(t)) return terms;
  return [...terms, t];
}

/** Adds each distinct non-empty piece of a pasted text that is not yet in the list. */
export function addPasted(terms: string[], pasted: string): string[] {
  let out = terms;
  for (const piece of pasted.split(",")) out = addTerm(out, piece);
  return out;
}

export function termCountText(n: number): string {
  return `${n} ${n === 1 ? "term" : "terms"} configured`;
}
