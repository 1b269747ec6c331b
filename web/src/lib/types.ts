// The records the page exchanges with the back end, with the JSON keys the commands use.

export type CaptureSource = "loopback" | "microphone" | "both";

export interface AppSettings {
  whisperModel: string;
  targetLanguage: string | null;
  enableVad: boolean;
  vadThreshold: number;
  audioRetentionDays: number | null;
  summaryMode: string;
  exportFormat: string;
  openaiApiKey: string | null;
  openaiEndpoint: string | null;
  azureWhisperDeployment: string | null;
  azureChatDeployment: string | null;
  cloudTranscriptionModel: string | null;
  cloudChatModel: string | null;
  autoDeleteAudio: boolean;
  autoDetectMeetings: boolean;
  autoDetectAction: string;
  enableDiarization: boolean;
  captureSource: CaptureSource;
  languageMode: string;
  useCustomProvider: boolean;
  telemetryEnabled: boolean;
  deviceId: string | null;
  localLlmModel: string;
  enableLocalDiarization: boolean;
  enableWhisperx: boolean;
  hfToken: string | null;
  whisperxModel: string;
  httpProxy: string | null;
  expectedSpeakers: number | null;
  whisperPrompt: string | null;
  persona: string;
  enableTranscriptPolish: boolean;
  enableLlmDiarizationRepair: boolean;
  launchAtLogin: boolean;
  whisperBackend?: string;
  parallelChunks: number;
}

export interface CaptureConfig {
  outputPath: string;
  enableVad: boolean;
  vadThreshold: number;
  source: CaptureSource;
}

export interface CaptureStarted {
  sessionId: string;
  startedAt: string;
  /** False while the devices deliver no audio yet (the file has not begun). */
  audioFlowing?: boolean;
}

export interface CaptureResult {
  sessionId?: string;
  audioPath?: string;
  durationSecs?: number;
  meetingId?: number | null;
}

export interface CaptureHealth {
  isCapturing: boolean;
  loopbackSilent: boolean;
  /** Set when the recording has ended on its own (a write error, a lost device). */
  error?: string;
  /** While a recording runs: who started it, when its file began, the seconds since. */
  kind?: "manual" | "automatic" | "warmup";
  /** An automatic recording's app, as its "auto-recording-started" event named it. */
  appName?: string;
  startedAt?: string;
  elapsedSecs?: number;
  /** While a recording runs: false until its audio flows (then no start is named yet). */
  audioFlowing?: boolean;
  /** How far the transcript made during the recording reaches, once a part is transcribed. */
  transcribedToSecs?: number;
}

export interface ProcessingProgress {
  meetingId: number;
  step: string;
  stepNumber: number;
  totalSteps: number;
  message: string;
}

export interface MeetingSummary {
  id: number;
  uuid: string;
  title: string;
  startedAt: string;
  durationSecs: number | null;
  hasTranscript: boolean;
  hasRecap: boolean;
  status: string;
  errorMsg: string | null;
  summaryPreview: string | null;
  actionItemCount: number;
  isFavorite: boolean;
  qualityTier: string | null;
  /** From the search only: where it matched, when not in the title, and the words around. */
  match?: { field: "notes" | "actionItem" | "transcript"; excerpt: string };
}

export interface TranscriptSegment {
  startSecs: number;
  endSecs: number;
  text: string;
  speakerLabel: string;
  speakerId?: number | null;
}

export interface Transcript {
  id: number;
  uuid: string;
  language: string | null;
  isTranslation: boolean;
  content: string;
  segments: TranscriptSegment[];
  source: string | null;
  isPolished: boolean;
  isDiarizationRepaired: boolean;
}

export interface Recap {
  id: number;
  uuid: string;
  language: string | null;
  summary: string;
  keyPoints: string[];
  actionItems: string[];
  decisions: string[];
  source: string | null;
  persona: string | null;
  personaInsights: string | null;
  openQuestions: string[] | null;
}

export interface ActionItem {
  id: number;
  uuid: string;
  meetingId: number;
  text: string;
  owner: string | null;
  dueDate: string | null;
  status: "open" | "done";
  createdAt: string;
  updatedAt: string;
  meetingTitle?: string;
}

export interface MeetingDetail {
  id: number;
  uuid: string;
  title: string;
  startedAt: string;
  endedAt: string | null;
  durationSecs: number | null;
  audioPath: string | null;
  /** Whether the recording is on disk as the back end read the meeting: a run can use it. */
  audioAvailable: boolean;
  transcript: Transcript | null;
  translations: Transcript[];
  recap: Recap | null;
  actionItems: ActionItem[];
  status: string;
  errorMsg: string | null;
  isFavorite: boolean;
  processingTimeSecs: number | null;
  notes: string | null;
  description: string | null;
  updatedAt: string | null;
  qualityScore: number | null;
  qualityTier: string | null;
  detectedLanguage: string | null;
}

export interface Speaker {
  id: number;
  uuid: string;
  name: string;
  createdAt: string;
  hasVoiceprint: boolean;
}

export interface DashboardStats {
  meetingCount: number;
  totalDurationSecs: number;
  actionItemCount: number;
  pendingActionItems: number;
}

export interface DailyDashboard {
  date: string;
  meetings: MeetingSummary[];
  actionItems: ActionItem[];
  stats: DashboardStats;
  dailyNote: string | null;
}

export interface ModelInfo {
  id: string;
  name: string;
  sizeMb: number;
  downloaded: boolean;
}

export interface ModelDownloadProgress {
  modelId: string;
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
}

export interface WhisperxStatus {
  sidecarInstalled: boolean;
  modelsInstalled: boolean;
  hfTokenSet: boolean;
  ready: boolean;
}

export interface WhisperxDownloadProgress {
  stage: string;
  stageNumber: number;
  totalStages: number;
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
  message: string;
}

export interface TelemetryStats {
  totalMeetings: number;
  totalTranscriptions: number;
  totalRecaps: number;
  totalLaunches: number;
  daysActive: number;
}

export interface AppMode {
  is_portable: boolean;
  data_dir: string;
}

export interface CloudAccount {
  uuid: string;
  email: string;
  name: string;
  picture: string | null;
}

export interface SyncStatus {
  linked: boolean;
  account: CloudAccount | null;
  lastSync: string | null;
  pendingCount: number;
  syncing: boolean;
  lastError: string | null;
  sessionRevoked: boolean;
}

export interface LanguagePair {
  from: string;
  to: string;
  installed: boolean;
  sizeMb: number;
}

export interface AutoRecordingStarted {
  appName: string;
  sessionId: string;
  startedAt: string;
  /** The seconds since `startedAt` on the program's clock. */
  elapsedSecs?: number;
  pid?: number;
}

export interface AutoRecordingStopped {
  appName: string;
  meetingId?: number | null;
  error?: string | null;
  cycled?: boolean;
}

export interface AutoRecordingDiscarded {
  appName: string;
  durationSecs: number;
  reason?: string;
}

export interface AutoRecordingPrompt {
  promptId: string;
  appName: string;
  detectedAt?: string;
  [key: string]: unknown;
}

export interface ChatTurn {
  id: number;
  question: string;
  answer: string;
}

export interface UpdateInfo {
  version: string;
  date: string | null;
  body: string | null;
}
