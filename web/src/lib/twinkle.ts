// The Home banner's twinkling stars as one discrete change every few seconds: every period
// a handful of stars is dimmed in place of the previous handful. Each change costs the
// window one repaint and composite of the page, which under software rendering is tens of
// milliseconds of processor time, so changes stay rare. Nothing runs while the page is
// hidden (a hidden or minimised window) or when the user asks for reduced motion.
export interface TwinkleOptions {
  periodMs?: number;
  dimmedAtOnce?: number;
  random?: () => number;
  doc?: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;
  reducedMotion?: Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener"> | null;
}

/** Starts the twinkle of `count` stars; `show` gets each new set of dimmed stars. Answers
 *  the stop. */
export function startTwinkle(count: number, show: (dimmed: Set<number>) => void, options: TwinkleOptions = {}): () => void {
  const periodMs = options.periodMs ?? 5000;
  const atOnce = Math.min(options.dimmedAtOnce ?? 6, count);
  const random = options.random ?? Math.random;
  const doc = options.doc ?? document;
  const reduced =
    options.reducedMotion !== undefined
      ? options.reducedMotion
      : typeof matchMedia === "function"
        ? matchMedia("(prefers-reduced-motion: reduce)")
        : null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const tick = () => {
    const next = new Set<number>();
    for (let tries = 0; next.size < atOnce && tries < atOnce * 8; tries++) next.add(Math.floor(random() * count) % count);
    show(next);
  };
  const update = () => {
    const run = count > 0 && doc.visibilityState === "visible" && !reduced?.matches;
    if (run && timer === null) {
      timer = setInterval(tick, periodMs);
    } else if (!run && timer !== null) {
      clearInterval(timer);
      timer = null;
      show(new Set());
    }
  };
  doc.addEventListener("visibilitychange", update);
  reduced?.addEventListener("change", update);
  update();
  return () => {
    doc.removeEventListener("visibilitychange", update);
    reduced?.removeEventListener("change", update);
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}
