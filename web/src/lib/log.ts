// Console logging with the bracketed area tag at the head of each line.
export type LogArea = "processing" | "meetings" | "capture" | "auto-detect" | "settings" | "updates" | "RecapViewer" | string;

export const log = {
  info: (area: LogArea, message: string, ...rest: unknown[]) => console.info(`[${area}] ${message}`, ...rest),
  warn: (area: LogArea, message: string, ...rest: unknown[]) => console.warn(`[${area}] ${message}`, ...rest),
  error: (area: LogArea, message: string, ...rest: unknown[]) => console.error(`[${area}] ${message}`, ...rest),
};
