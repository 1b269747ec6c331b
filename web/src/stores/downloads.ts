// Downloads and installations of models and engines, and the catalogues and states the
// settings cards show. The downloads run in the back end until they end, whatever view is
// shown, so their state lives here rather than in the settings tabs: a tab opened again
// shows a running download's progress, and a model that is downloading cannot be started a
// second time. The catalogues and states are read again whenever a card opens.
import { get, writable, type Writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { ModelDownloadProgress, ModelInfo, WhisperxDownloadProgress, WhisperxStatus } from "../lib/types";

export type ModelKind = "whisper" | "llm";

/** Model id -> whole percent of each running download. */
export const modelDownloads: Record<ModelKind, Writable<Map<string, number>>> = {
  whisper: writable(new Map()),
  llm: writable(new Map()),
};

const MODEL_EVENTS = { whisper: "model-download-progress", llm: "llm-model-download-progress" } as const;
const MODEL_COMMANDS = { whisper: api.download_model, llm: api.download_llm_model };

/** The model catalogues, as available_models and available_llm_models answer them. */
export const modelCatalogues: Record<ModelKind, Writable<ModelInfo[]>> = {
  whisper: writable([]),
  llm: writable([]),
};

const CATALOGUE_COMMANDS = { whisper: api.available_models, llm: api.available_llm_models };

/** The file each model is looked for under in the models folder (the name a download writes). */
export const MODEL_FILES: Record<ModelKind, Record<string, string>> = {
  whisper: {
    baseEn: "ggml-base.en.bin",
    smallEn: "ggml-small.en-q5_1.bin",
    small: "ggml-small-q5_1.bin",
    medium: "ggml-medium-q5_0.bin",
    largeV3Turbo: "ggml-large-v3-turbo-q5_0.bin",
  },
  llm: { gemma3_1b: "gemma-3-1b-it-Q4_K_M.gguf", phi4Mini: "Phi-4-mini-instruct-Q4_K_M.gguf" },
};

export const CATALOGUE_WATCH_MS = 3000;

/**
 * While a card shows: the catalogue is read again every few seconds and when the window
 * gets the focus back, so a model file placed in the folder by hand shows as downloaded
 * without leaving the tab. Answers the function that stops it.
 */
export function watchModelCatalogue(kind: ModelKind): () => void {
  const read = () => void readModelCatalogue(kind);
  const timer = setInterval(read, CATALOGUE_WATCH_MS);
  globalThis.addEventListener?.("focus", read);
  return () => {
    clearInterval(timer);
    globalThis.removeEventListener?.("focus", read);
  };
}

/** A card opens: nothing of its last opening shows while the catalogue is read. */
export function enterModelCatalogue(kind: ModelKind): Promise<void> {
  modelCatalogues[kind].set([]);
  return readModelCatalogue(kind);
}

export async function readModelCatalogue(kind: ModelKind): Promise<void> {
  try {
    modelCatalogues[kind].set(await CATALOGUE_COMMANDS[kind]());
  } catch {
    // a failed read leaves the catalogue as it was
  }
}

/**
 * Whether a download's failure still stands: it was about the model `id`, and that model
 * is not in place (downloaded since, or its file placed by hand, the failure is over).
 */
export function downloadFailureStands(catalogue: Pick<ModelInfo, "id" | "downloaded">[], id: string | null): boolean {
  return !catalogue.some((m) => m.id === id && m.downloaded);
}

/** Downloads a model; answers the failure text, or null when it succeeded (or already runs). */
export async function startModelDownload(kind: ModelKind, modelId: string): Promise<string | null> {
  const store = modelDownloads[kind];
  if (get(store).has(modelId)) return null;
  store.update((m) => new Map(m).set(modelId, 0));
  const stop = api.onEvent(MODEL_EVENTS[kind], (p: ModelDownloadProgress) => {
    store.update((m) => {
      // An event names its model; with one download running it belongs to that one.
      const key = m.has(p.modelId) ? p.modelId : m.size === 1 ? [...m.keys()][0] : null;
      return key === null ? m : new Map(m).set(key, p.percent);
    });
  });
  try {
    await MODEL_COMMANDS[kind](modelId);
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    stop();
    store.update((m) => {
      const next = new Map(m);
      next.delete(modelId);
      return next;
    });
  }
}

/** The diarisation models and whether each is downloaded. */
export const diarizationModels = writable<ModelInfo[]>([]);

/** The set-up card opens: nothing of its last opening shows while the state is read. */
export function enterDiarizationModels(): Promise<void> {
  diarizationModels.set([]);
  return readDiarizationModels();
}

export async function readDiarizationModels(): Promise<void> {
  try {
    diarizationModels.set(await api.diarization_model_status());
  } catch {
    // a failed read leaves the set-up button
  }
}

export const diarizationSetup = writable<{ running: boolean; percent: number }>({ running: false, percent: 0 });

export async function startDiarizationSetup(): Promise<string | null> {
  if (get(diarizationSetup).running) return null;
  diarizationSetup.set({ running: true, percent: 0 });
  const stop = api.onEvent("diar-model-download-progress", (p) => diarizationSetup.set({ running: true, percent: p.percent }));
  try {
    await api.download_diarization_models();
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    stop();
    diarizationSetup.set({ running: false, percent: 0 });
  }
}

export const whisperxStatus = writable<WhisperxStatus | null>(null);
export const whisperxStatusError = writable<string | null>(null);
export const whisperxChecking = writable(true);

/** The high-accuracy card opens: nothing of its last opening shows while the state is read. */
export function enterWhisperxStatus(): Promise<WhisperxStatus | null> {
  whisperxStatus.set(null);
  return checkWhisperxStatus();
}

/** Reads the engine's state; answers it, or null when it could not be read. */
export async function checkWhisperxStatus(): Promise<WhisperxStatus | null> {
  whisperxChecking.set(true);
  whisperxStatusError.set(null);
  try {
    const status = await api.check_whisperx_status();
    whisperxStatus.set(status);
    return status;
  } catch (e) {
    // Never claim the engine is ready when its state could not be read.
    whisperxStatusError.set(errorText(e));
    return null;
  } finally {
    whisperxChecking.set(false);
  }
}

export const whisperxInstall = writable<{ running: boolean; last: WhisperxDownloadProgress | null }>({
  running: false,
  last: null,
});

export async function startWhisperxInstall(hfToken: string | null): Promise<string | null> {
  if (get(whisperxInstall).running) return null;
  whisperxInstall.set({ running: true, last: null });
  const stop = api.onEvent("whisperx-download-progress", (p) => whisperxInstall.set({ running: true, last: p }));
  try {
    await api.download_whisperx(hfToken);
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    stop();
    whisperxInstall.set({ running: false, last: null });
  }
}

/** "181 MB", "2.3 GB". */
export function sizeText(sizeMb: number): string {
  return sizeMb < 1000 ? `${sizeMb} MB` : `${(sizeMb / 1000).toFixed(1)} GB`;
}

/** Bytes as whole MiB, as the installation's size text shows them. */
export function mib(bytes: number): number {
  return Math.round(bytes / 1024 / 1024);
}
