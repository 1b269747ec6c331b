// Every store and store operation of the page, from one place.
export * from "./account";
export * from "./app";
export * from "./layout";
export * from "./meeting_notes";
export * from "./meetings";
export * from "./processing";
export * from "./processing_jobs";
export * from "./recording";
export * from "./search";
export * from "./settings";
export * from "./speakers";
export * from "./toasts";
export * from "./updates";
export * from "./chat";
export * from "./downloads";
