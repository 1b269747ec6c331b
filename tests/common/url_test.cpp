// The own AI service's endpoint: which texts are addresses, and the form each address is
// spoken to in (OpenAI's or Azure's) with the address of its chat resource.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tw::url {
namespace {

TEST(OwnServiceEndpoint, EachEndpointFormAndItsAddress) {
  struct Case {
    const char* endpoint;
    bool deployment_set;
    bool azure;
    const char* chat_url;  // in the OpenAI form; the base for the Azure form
  };
  const Case cases[] = {
      // Self-hosted servers (llama-server, whisper-server) and OpenAI-compatible services.
      {"http://127.0.0.1:8080", false, false, "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/", false, false, "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://localhost:11434/v1/", false, false, "http://localhost:11434/v1/chat/completions"},
      {"https://api.groq.com/openai/v1", false, false, "https://api.groq.com/openai/v1/chat/completions"},
      {"HTTPS://Models.Example:8443/serve", false, false, "HTTPS://Models.Example:8443/serve/v1/chat/completions"},
      {"http://[::1]:8080", false, false, "http://[::1]:8080/v1/chat/completions"},
      {"http://v1.example", false, false, "http://v1.example/v1/chat/completions"},
      // Azure OpenAI: by its own hosts, or by a deployment named in the settings.
      {"https://team.openai.azure.com/", false, true, "https://team.openai.azure.com"},
      {"https://Team.CognitiveServices.Azure.com", false, true, "https://Team.CognitiveServices.Azure.com"},
      {"https://gateway.example.com/ai//", true, true, "https://gateway.example.com/ai"},
  };
  for (const auto& c : cases) {
    auto own = own_service(c.endpoint, c.deployment_set);
    ASSERT_TRUE(own) << c.endpoint << ": " << own.error();
    EXPECT_EQ(own->azure, c.azure) << c.endpoint;
    EXPECT_EQ(c.azure ? own->base : own->openai_url("chat/completions"), c.chat_url) << c.endpoint;
  }
}

TEST(OwnServiceEndpoint, TextsThatAreNoAddressAreRefusedInASentence) {
  for (const char* text : {"api.groq.com/openai/v1", "localhost:8080", "ftp://files.example", "https://", "http://:8080",
                           "https://host:", "https://host:99999", "https://host:80a", "https:// host", "https://ho st/v1",
                           "https://host/v1?key=abc", "https://host/#top", "https://user:secret@host", "not an address",
                           "https://.example", "http://[zz]:80", "https://host\\v1"}) {
    auto own = own_service(text, false);
    ASSERT_FALSE(own) << text;
    EXPECT_EQ(own.error(), std::string("The API endpoint \"") + text +
                               "\" is not a web address: enter the service's address with http:// or https:// and its "
                               "host, such as https://api.groq.com/openai/v1, or leave it blank for OpenAI.");
  }
}

}  // namespace
}  // namespace tw::url
