// Addresses the page shows or opens. They name public services, not this build's back end.
export const PAGE_CONFIG = {
  /** The maker's download page, opened by the portable edition's update action. */
  downloadPageUrl: "https://tallywick.app/download",
  /** The Groq service's OpenAI-compatible base address, filled in by the "Groq" preset. */
  groqBaseUrl: "https://api.groq.com/openai/v1",
  /** The public OpenAI base address, shown as the endpoint field's placeholder. */
  openaiBaseUrl: "https://api.openai.com/v1",
  /** The model hub that serves the speech-recognition models (named in the failure hint). */
  modelHubHost: "huggingface.co",
  /** The release host of the speaker-label models and tool (named in the set-up's failure hint). */
  diarizationReleaseHost: "github.com",
  /** The licence page of the speaker-diarisation model used by the high-accuracy labels. */
  diarizationLicenseUrl: "https://huggingface.co/pyannote/speaker-diarization-3.1",
  /** The model hub's access-token prefix, shown in the token field's placeholder. */
  hubTokenPrefix: "hf_",
} as const;
