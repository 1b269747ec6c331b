// Which speech model processing will use: the one for the language setting (the
// English-only model for "english-only", the multilingual one otherwise) when it is
// downloaded, else the first downloaded model in the recogniser's fallback order, else the
// language's model, which processing then asks for.
import type { ModelInfo } from "./types";

/** The model the language setting asks for. */
export function preferredSpeechModel(languageMode: string): string {
  return languageMode === "english-only" ? "smallEn" : "small";
}

/** The back end's order of models tried when the language's model is not downloaded. */
export const SPEECH_MODEL_FALLBACK_ORDER = ["largeV3Turbo", "medium", "small", "smallEn", "baseEn"] as const;

/** The catalogue id of the model processing will use. */
export function speechModelInUse(languageMode: string, catalogue: Pick<ModelInfo, "id" | "downloaded">[]): string {
  const preferred = preferredSpeechModel(languageMode);
  const downloaded = new Set(catalogue.filter((m) => m.downloaded).map((m) => m.id));
  if (downloaded.has(preferred)) return preferred;
  return SPEECH_MODEL_FALLBACK_ORDER.find((id) => id !== preferred && downloaded.has(id)) ?? preferred;
}
