// The messages of the error screen for uncaught errors and unhandled rejections.

export function uncaughtErrorMessage(ev: Pick<ErrorEvent, "message">): string {
  return ev.message ? ev.message : "An unexpected error occurred";
}

export function rejectionMessage(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return "An unhandled promise rejection occurred";
}
