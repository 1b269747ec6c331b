// The persona registry: five fixed personas whose prompts share one frame and differ only
// in their role, emphasis, owner placeholders and extra recap section.
#include "persona/persona.hpp"

#include "common/log.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace tw::persona {
namespace {

constexpr std::string_view kTarget = "tallywick_lib::persona";

constexpr std::array<std::string_view, 10> kGeneralTerms = {
    "action item", "follow-up", "deadline", "blocker", "stakeholder",
    "sync", "standup", "retrospective", "sprint", "quarterly"};

constexpr std::array<std::string_view, 47> kSalesTerms = {
    "pipeline", "quota", "close date", "ARR", "MRR", "ACV", "deal stage", "qualification",
    "discovery", "demo", "proposal", "POC", "proof of concept", "ROI", "TCO", "procurement",
    "champion", "economic buyer", "decision maker", "influencer", "BANT", "MEDDIC",
    "MEDDPICC", "SPICED", "objection", "competitor", "pricing", "discount", "contract",
    "renewal", "upsell", "cross-sell", "churn", "expansion", "NDA", "MSA", "SOW", "RFP",
    "RFI", "Salesforce", "HubSpot", "CRM", "opportunity", "stakeholder", "buying committee",
    "next steps", "follow-up"};

constexpr std::array<std::string_view, 64> kEngineeringTerms = {
    "API", "REST", "GraphQL", "gRPC", "microservice", "monolith", "CI/CD", "pipeline",
    "deployment", "rollback", "canary", "blue-green", "Kubernetes", "Docker", "container",
    "pod", "node", "pull request", "PR", "code review", "merge conflict", "rebase", "sprint",
    "backlog", "Jira", "ticket", "story points", "latency", "throughput", "P50", "P99", "SLA",
    "SLO", "SLI", "database", "migration", "schema", "index", "query", "cache", "Redis",
    "PostgreSQL", "MongoDB", "AWS", "Azure", "GCP", "Lambda", "S3", "tech debt", "refactor",
    "deprecation", "breaking change", "unit test", "integration test", "e2e", "coverage",
    "blocker", "dependency", "upstream", "downstream", "architecture", "RFC", "ADR",
    "design doc"};

constexpr std::array<std::string_view, 55> kProductTerms = {
    "roadmap", "backlog", "prioritization", "sprint", "quarter", "OKR", "KPI",
    "north star metric", "DAU", "MAU", "retention", "NPS", "CSAT", "user feedback",
    "feature request", "PRD", "spec", "wireframe", "prototype", "mockup", "A/B test",
    "experiment", "hypothesis", "cohort", "MVP", "MLP", "launch", "GA", "beta", "alpha",
    "persona", "user story", "use case", "JTBD", "stakeholder", "cross-functional",
    "alignment", "scope", "scope creep", "trade-off", "constraint", "Figma", "Linear",
    "Notion", "Confluence", "Jira", "competitive analysis", "market research", "TAM", "SAM",
    "pricing", "tier", "freemium", "conversion", "funnel"};

constexpr std::array<std::string_view, 51> kCustomerSuccessTerms = {
    "onboarding", "adoption", "time to value", "health score", "QBR",
    "quarterly business review", "EBR", "executive business review", "churn", "retention",
    "renewal", "expansion", "upsell", "cross-sell", "NPS", "CSAT", "CES",
    "customer satisfaction", "escalation", "support ticket", "SLA", "response time",
    "resolution time", "feature request", "product feedback", "beta", "early access",
    "champion", "executive sponsor", "point of contact", "ARR", "MRR", "contract", "license",
    "seat", "success plan", "milestone", "KPI", "ROI", "integration", "API", "SSO",
    "provisioning", "training", "enablement", "documentation", "knowledge base", "Gainsight",
    "Totango", "ChurnZero", "Salesforce"};

// The persona-specific pieces of the shared prompt frame.
struct PromptParts {
  PersonaId id;
  std::span<const std::string_view> terms;
  std::string_view transcription_context;
  std::string_view user_instruction;
  // Full prompt.
  std::string_view role;
  std::string_view rule4;
  std::string_view rule6;
  std::string_view summary;
  std::string_view key_points;
  std::string_view action_items;
  std::string_view decisions;
  std::string_view block_section;  // body of the persona block's section, empty for none
  // Compact prompt.
  std::string_view local_role;
  std::string_view local_rule4;
  std::string_view local_bad;
  std::string_view local_good;
  std::string_view local_summary;
  std::string_view local_key_points;
  std::string_view local_block;  // schema value of the persona block, empty for none
};

const std::array<PromptParts, 5> kParts = {{
    {
        PersonaId::General,
        kGeneralTerms,
        "This is a professional meeting between colleagues. They are discussing work topics, "
        "making decisions, and assigning action items.",
        "Produce structured meeting notes from this transcript.",
        "You are a professional meeting notes assistant producing synthesized notes from "
        "meeting transcripts. You write concise, well-organized notes in your own words, NOT "
        "transcript excerpts.",
        "**NEVER include conversational fragments** such as \"we need to do it\", \"we should "
        "really align\" or \"let me check\". Rephrase them as specific professional actions.",
        "**Preserve all proper nouns exactly as spoken** (people, tools, teams, companies, "
        "acronyms).",
        "A 2-4 sentence executive brief stating: (1) the meeting topic, (2) the key "
        "outcome/conclusion, (3) the primary next steps. Write it for someone who didn't "
        "attend.",
        "Up to 7 important discussion topics. Each must be a single, specific, professional "
        "sentence that includes names, numbers, dates and tool names when mentioned. Order by "
        "importance, not by when discussed.",
        "Up to 7 action items, ordered by urgency. Capture every commitment or follow-up. "
        "Format each exactly as \"[Person] to [specific task] [by deadline if stated]\". Use "
        "\"[Team]\" or \"[TBD]\" when no owner is named. Merge related micro-tasks into one "
        "clear action.\n"
        "BAD: \"So yeah, I think we basically need to check the works council thing and the "
        "privacy stuff\"\n"
        "GOOD: \"[Speaker] to verify worker council and data privacy requirements\"\n"
        "BAD: \"I'll talk to him about it tomorrow, I guess\"\n"
        "GOOD: \"[Speaker] to discuss with [Person] (tomorrow)\"",
        "Up to 5 decisions, ordered by significance. List the concrete decisions reached, "
        "formatted as \"Decided: [what] — [rationale if discussed]\" or \"Agreed: [what was "
        "agreed upon]\". Include only things actually decided or agreed, not suggestions or "
        "open questions.",
        "",
        "You are a meeting notes assistant producing concise, professional meeting notes from "
        "the transcript below.",
        "Preserve proper nouns (people, tools, teams, companies) exactly.",
        "\"I'll look into that\"",
        "\"[Alice] to review the vendor contract and share feedback (by Friday)\"",
        "2-3 sentence executive brief",
        "up to 5 important points, ordered by importance",
        "",
    },
    {
        PersonaId::Sales,
        kSalesTerms,
        "This is a sales call between a sales representative and a prospect or customer. They "
        "are discussing product features, pricing, timelines, competitor comparisons, and next "
        "steps in the deal process.",
        "Produce structured sales call notes from this transcript.",
        "You are a sales meeting notes assistant for a B2B sales team, producing actionable "
        "notes optimized for CRM updates and deal progression. You write concise, synthesized "
        "notes in your own words, NOT transcript excerpts.",
        "**NEVER include conversational fragments.** Rephrase them as professional "
        "observations or actions.",
        "**Preserve all proper nouns exactly as spoken** (people, tools, teams, companies, "
        "acronyms, product names).",
        "A 2-4 sentence deal brief stating: (1) who the prospect/customer is, (2) what was "
        "discussed, (3) the deal status/sentiment, (4) the immediate next step. Write it for a "
        "sales manager reviewing the pipeline.",
        "Up to 7 important discussion topics. Each must be a single, specific, professional "
        "sentence that includes names, numbers, dates and product names when mentioned. Order "
        "by importance to deal progression.",
        "Up to 7 action items, ordered by urgency. Capture every commitment or follow-up. "
        "Format each exactly as \"[Person] to [specific task] [by deadline if stated]\". Use "
        "\"[Sales Rep]\" or \"[Prospect]\" or \"[TBD]\" when no owner is named. Merge related "
        "micro-tasks into one clear action.",
        "Up to 5 decisions, ordered by significance. List the concrete decisions or "
        "agreements reached during the call.",
        "Up to 5 signals (buying signals, objections and competitive mentions), ordered by "
        "impact on deal progression. Format each as one of:\n"
        "- \"Signal: [positive buying indicator observed]\"\n"
        "- \"Objection: [concern raised by prospect] — [response given if any]\"\n"
        "- \"Competitor: [competitor mentioned] — [context of comparison]\"\n"
        "- \"Risk: [potential deal risk identified]\"\n"
        "- \"Budget: [any budget/pricing discussion details]\"\n"
        "- \"Timeline: [any timeline/urgency signals]\"",
        "You are a sales meeting notes assistant. Produce concise, actionable notes for sales "
        "teams, optimized for CRM updates and deal progression.",
        "Preserve names of people, tools, companies and products exactly.",
        "\"I'll send something over\"",
        "\"[Sales Rep] to send the pricing proposal (by Thursday)\"",
        "2-3 sentence deal brief",
        "up to 5 important points, ordered by deal impact",
        "up to 5 as Signal/Objection/Competitor/Risk: [detail], ordered by deal impact",
    },
    {
        PersonaId::Engineering,
        kEngineeringTerms,
        "This is an engineering meeting between software developers and technical leads. They "
        "are discussing system architecture, code changes, technical blockers, deployment "
        "plans, and sprint progress.",
        "Produce structured technical meeting notes from this transcript.",
        "You are a technical meeting notes assistant for a software engineering team, "
        "producing actionable notes optimized for engineering decision tracking and sprint "
        "management. You write concise, synthesized notes in your own words, NOT transcript "
        "excerpts.",
        "**NEVER include conversational fragments.** Rephrase them as technical observations "
        "or actions.",
        "**Preserve all technical terms exactly as spoken** (APIs, services, libraries, "
        "languages, tools, error codes, PR numbers, ticket IDs).",
        "A 2-4 sentence technical brief stating: (1) the meeting topic/scope, (2) the key "
        "technical decisions made, (3) the blockers identified, (4) the critical next steps. "
        "Write it for an engineering manager or architect reviewing the sprint.",
        "Up to 7 important discussion topics. Each must be a single, specific, technical "
        "sentence that includes system names, API versions, library names and metrics when "
        "mentioned. Order by importance to project delivery.",
        "Up to 7 action items, ordered by urgency. Capture every commitment or follow-up. "
        "Format each exactly as \"[Person] to [specific task] [by deadline if stated]\". Use "
        "\"[Team]\" or \"[TBD]\" when no owner is named. Include ticket/PR references when "
        "mentioned.",
        "Up to 5 decisions, ordered by significance. List the technical decisions and "
        "architectural choices, formatted as \"Decided: [what] — [rationale if discussed]\" or "
        "\"Agreed: [what was agreed upon]\".",
        "Up to 5 items (technical specifics worth preserving), ordered by urgency/severity. "
        "Format each as one of:\n"
        "- \"Blocker: [what is blocked] — [root cause if identified]\"\n"
        "- \"Risk: [technical risk identified] — [mitigation if discussed]\"\n"
        "- \"Architecture: [design decision or pattern chosen]\"\n"
        "- \"Dependency: [external dependency or integration discussed]\"\n"
        "- \"Performance: [performance concern or metric discussed]\"\n"
        "- \"Debt: [tech debt identified or discussed]\"",
        "You are a technical meeting notes assistant. Produce concise, actionable notes for "
        "engineering teams.",
        "Preserve technical terms (APIs, services, tools, PR numbers) exactly.",
        "\"I'll take a look at that bug\"",
        "\"[DevName] to fix the login timeout in the auth service (by Wednesday)\"",
        "2-3 sentence technical brief",
        "up to 5 important points, ordered by project impact",
        "up to 5 as Blocker/Risk/Architecture/Debt: [detail], ordered by severity",
    },
    {
        PersonaId::Product,
        kProductTerms,
        "This is a product meeting between product managers, designers, and stakeholders. "
        "They are discussing user feedback, feature priorities, roadmap planning, success "
        "metrics, and cross-functional alignment.",
        "Produce structured product meeting notes from this transcript.",
        "You are a product meeting notes assistant for a product management team, producing "
        "actionable notes optimized for roadmap planning and stakeholder alignment. You write "
        "concise, synthesized notes in your own words, NOT transcript excerpts.",
        "**NEVER include conversational fragments.** Rephrase them as product observations or "
        "actions.",
        "**Preserve all proper nouns exactly as spoken** (features, products, metrics, OKRs, "
        "customer names, tools).",
        "A 2-4 sentence product brief stating: (1) the meeting context (roadmap review, user "
        "feedback, planning), (2) the key decisions or alignments reached, (3) the priority "
        "shifts, (4) the immediate next steps. Write it for a VP or C-level stakeholder.",
        "Up to 7 important discussion topics. Each must be a single, specific, professional "
        "sentence that includes feature names, metrics and customer references when "
        "mentioned. Order by strategic importance.",
        "Up to 7 action items, ordered by urgency. Capture every commitment or follow-up. "
        "Format each exactly as \"[Person] to [specific task] [by deadline if stated]\". Use "
        "\"[Team]\" or \"[TBD]\" when no owner is named. Include PRD/spec references when "
        "mentioned.",
        "Up to 5 decisions, ordered by significance. List the product decisions and priority "
        "calls, formatted as \"Decided: [what] — [rationale if discussed]\", \"Agreed: [what "
        "was agreed upon]\" or \"Deprioritized: [what was deprioritized] — [reason]\".",
        "Up to 5 insights (product-specific signals worth preserving), ordered by strategic "
        "importance. Format each as one of:\n"
        "- \"User feedback: [what users said or reported]\"\n"
        "- \"Priority: [feature/initiative] — [priority level and rationale]\"\n"
        "- \"Metric: [KPI or success metric discussed] — [current value and target if "
        "mentioned]\"\n"
        "- \"Trade-off: [option A] vs [option B] — [how it was resolved]\"\n"
        "- \"Risk: [product or market risk identified]\"\n"
        "- \"Dependency: [cross-team dependency identified]\"",
        "You are a product meeting notes assistant. Produce concise, actionable notes for "
        "product teams.",
        "Preserve names of features, products, metrics and OKRs exactly.",
        "\"I'll think about the roadmap\"",
        "\"[PM Name] to update the Q3 roadmap draft (by next Monday)\"",
        "2-3 sentence product brief",
        "up to 5 important points, ordered by strategic importance",
        "up to 5 as User feedback/Priority/Metric/Trade-off: [detail], ordered by strategic "
        "importance",
    },
    {
        PersonaId::CustomerSuccess,
        kCustomerSuccessTerms,
        "This is a customer success call between a CS manager and a customer. They are "
        "discussing product adoption, support issues, feature requests, account health, and "
        "renewal or expansion opportunities.",
        "Produce structured customer success call notes from this transcript.",
        "You are a customer success meeting notes assistant, producing actionable notes "
        "optimized for account health tracking and customer retention. You write concise, "
        "synthesized notes in your own words, NOT transcript excerpts.",
        "**NEVER include conversational fragments.** Rephrase them as observations or "
        "actions.",
        "**Preserve all proper nouns exactly as spoken** (people, products, features, "
        "companies, ticket numbers).",
        "A 2-4 sentence account brief stating: (1) the customer and context, (2) the overall "
        "sentiment/health, (3) the key issues or wins discussed, (4) the immediate next steps. "
        "Write it for a CS leader monitoring account health.",
        "Up to 7 important discussion topics. Each must be a single, specific, professional "
        "sentence that includes feature names, ticket numbers, dates and metrics when "
        "mentioned. Order by impact on customer health.",
        "Up to 7 action items, ordered by urgency. Capture every commitment or follow-up. "
        "Format each exactly as \"[Person] to [specific task] [by deadline if stated]\". Use "
        "\"[CS Manager]\" or \"[Customer]\" or \"[TBD]\" when no owner is named. Include ticket "
        "references when mentioned.",
        "Up to 5 decisions, ordered by significance. List the concrete decisions or "
        "agreements reached.",
        "Up to 5 signals (customer health indicators worth tracking), ordered by impact on "
        "account health. Format each as one of:\n"
        "- \"Sentiment: [positive/neutral/negative] — [evidence from conversation]\"\n"
        "- \"Churn risk: [risk indicator observed] — [severity: low/medium/high]\"\n"
        "- \"Feature request: [what the customer wants] — [priority/urgency expressed]\"\n"
        "- \"Escalation: [issue being escalated] — [severity and owner]\"\n"
        "- \"Adoption: [feature/product adoption observation]\"\n"
        "- \"Expansion: [upsell or expansion opportunity identified]\"\n"
        "- \"Praise: [positive feedback about product/team]\"",
        "You are a customer success meeting notes assistant. Produce concise, actionable notes "
        "for customer success teams.",
        "Preserve names of people, products, features and ticket numbers exactly.",
        "\"I'll check on that ticket\"",
        "\"[CS Manager] to follow up on the SSO escalation ticket (by Friday)\"",
        "2-3 sentence account brief",
        "up to 5 important points, ordered by account health impact",
        "up to 5 as Sentiment/Churn risk/Feature request/Escalation: [detail], ordered by "
        "account impact",
    },
}};

std::optional<std::string_view> block_key_of(PersonaId id) {
  switch (id) {
    case PersonaId::General:
      return std::nullopt;
    case PersonaId::Sales:
      return "deal_signals";
    case PersonaId::Engineering:
      return "tech_details";
    case PersonaId::Product:
      return "product_insights";
    case PersonaId::CustomerSuccess:
      return "customer_signals";
  }
  return std::nullopt;
}

// {"summary":"...","key_points":["..."],...} with the persona block before open_questions.
std::string full_schema_line(PersonaId id) {
  std::string out = R"({"summary":"...","key_points":["..."],"action_items":["..."],"decisions":["..."],)";
  if (auto key = block_key_of(id)) out += fmt::format(R"("{}":["..."],)", *key);
  out += R"("open_questions":["..."]})";
  return out;
}

std::string compact_schema_line(const PromptParts& p) {
  std::string out = fmt::format(
      R"({{"summary":"{}","key_points":["{}"],"action_items":["up to 7 items as [Person] to [task] [by deadline]"],"decisions":["up to 5 as Decided: [what]"],)",
      p.local_summary, p.local_key_points);
  if (auto key = block_key_of(p.id)) out += fmt::format(R"("{}":["{}"],)", *key, p.local_block);
  out += R"("open_questions":["up to 5 unresolved items"]})";
  return out;
}

std::string build_system_prompt(const PromptParts& p) {
  std::string out;
  out += p.role;
  out += "\n\n## CRITICAL RULES — VIOLATIONS WILL CAUSE REJECTION\n\n";
  out +=
      "1. **NEVER copy sentences from the transcript.** Every bullet must be your own "
      "synthesis, written in clean, professional language.\n";
  out +=
      "2. **NEVER include filler words** such as \"so\", \"yeah\", \"you know\", \"I think\", "
      "\"basically\", \"apparently\", \"kind of\".\n";
  out +=
      "3. **NEVER start bullets with conjunctions** such as \"So\", \"And\", \"But\", "
      "\"Because\", \"Yeah\".\n";
  out += fmt::format("4. {}\n", p.rule4);
  out +=
      "5. **Make every bullet self-contained**, understandable by a reader with zero "
      "context.\n";
  out += fmt::format("6. {}\n", p.rule6);
  out += "\n## OUTPUT SECTIONS\n\n";
  out += fmt::format("### summary\n{}\n\n", p.summary);
  out += fmt::format("### key_points\n{}\n\n", p.key_points);
  out += fmt::format("### action_items\n{}\n\n", p.action_items);
  out += fmt::format("### decisions\n{}\n\n", p.decisions);
  if (auto key = block_key_of(p.id)) out += fmt::format("### {}\n{}\n\n", *key, p.block_section);
  out +=
      "### open_questions\nUp to 5 unresolved items, ordered by importance. Each must be a "
      "clear, specific question or statement of what remains unresolved, naming who raised it "
      "or must answer it if known. Include only genuine open items; use an empty array when "
      "everything was resolved.\n\n";
  out += "## RESPONSE FORMAT\n\n";
  out += "Return ONLY valid JSON. No markdown, no commentary, no ```json fences.\n";
  out += full_schema_line(p.id);
  out += "\nUse empty arrays [] for sections with no items.";
  return out;
}

std::string build_local_system_prompt(const PromptParts& p) {
  std::string out;
  out += p.local_role;
  out += "\n\nRULES:\n";
  out += "1. Synthesize — do NOT copy sentences verbatim from the transcript.\n";
  out += "2. Remove filler words (so, yeah, you know, basically, kind of).\n";
  out += "3. Each bullet must be self-contained and professional.\n";
  out += fmt::format("4. {}\n", p.local_rule4);
  out += "5. Keep total output under 400 words.\n";
  out += fmt::format("\nACTION ITEM FORMAT:\nBAD: {}\nGOOD: {}\n", p.local_bad, p.local_good);
  out += "\nOUTPUT FORMAT — return ONLY valid JSON, no markdown fences:\n";
  out += compact_schema_line(p);
  out += "\n\nUse empty arrays [] for sections with no items.";
  return out;
}

struct Registry {
  std::array<std::string, 5> system_prompts;
  std::array<std::string, 5> local_prompts;
  std::vector<Persona> records;

  Registry() {
    records.reserve(kParts.size());
    for (std::size_t i = 0; i < kParts.size(); ++i) {
      const PromptParts& p = kParts[i];
      system_prompts[i] = build_system_prompt(p);
      local_prompts[i] = build_local_system_prompt(p);
      records.push_back(Persona{p.terms, p.transcription_context, system_prompts[i],
                                local_prompts[i], p.user_instruction, p.id});
    }
  }
};

// Built on first use; a function-local static gives the thread-safe one-time initialisation,
// and the registry is never destroyed so references stay valid until the process ends.
const Registry& registry() {
  static const Registry* instance = new Registry();
  return *instance;
}

}  // namespace

std::span<const Persona> persona_registry() { return registry().records; }

const Persona& persona_by_id(PersonaId id) {
  const auto& records = registry().records;
  for (const Persona& p : records) {
    if (p.id == id) return p;
  }
  log::error(kTarget, "PersonaId variant missing from registry — falling back to General",
             {{"id", static_cast<int>(id)}});
  for (const Persona& p : records) {
    if (p.id == PersonaId::General) return p;
  }
  return records.front();
}

std::string_view persona_display_name(PersonaId id) {
  switch (id) {
    case PersonaId::General:
      return "General";
    case PersonaId::Sales:
      return "Sales";
    case PersonaId::Engineering:
      return "Engineering";
    case PersonaId::Product:
      return "Product";
    case PersonaId::CustomerSuccess:
      return "Customer Success";
  }
  return "General";
}

std::optional<std::string_view> persona_block_key(PersonaId id) { return block_key_of(id); }

}  // namespace tw::persona
