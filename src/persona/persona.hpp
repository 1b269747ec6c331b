// Meeting personas: the fixed prompts, vocabularies and transcription contexts that tailor
// transcription and recaps to one kind of meeting.
#pragma once

#include "records/enums.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace tw::persona {

using records::PersonaId;

// One persona. Every text is compiled in and lives for the whole process.
struct Persona {
  std::span<const std::string_view> vocabulary_terms;
  std::string_view transcription_context;
  std::string_view system_prompt;        // full prompt for cloud chat models
  std::string_view local_system_prompt;  // compact prompt for the local model
  std::string_view user_instruction;     // first sentence of the recap request
  PersonaId id;
};

// The registry's record of `id`, valid for the life of the process. The registry is built
// once on first use, whichever thread gets there first. An id without a record logs an
// error and answers the general persona.
const Persona& persona_by_id(PersonaId id);

// "General", "Sales", "Engineering", "Product", "Customer Success".
std::string_view persona_display_name(PersonaId id);

// JSON key of the persona's extra recap section; none for the general persona.
std::optional<std::string_view> persona_block_key(PersonaId id);

// All five records, in registry order.
std::span<const Persona> persona_registry();

}  // namespace tw::persona
