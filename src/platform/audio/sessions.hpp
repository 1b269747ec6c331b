// The audio sessions that meeting detection watches: the streams playing on the default
// output (render) and recording from the default input (capture), each with its process,
// state, identifier and display name. PulseAudio serves them as sink inputs and source
// outputs; a scripted fake stands in for it in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform::audio {

// The role of a default endpoint. Linux has no communications endpoint: its session list
// can never be obtained there.
enum class EndpointRole { Console, Communications };

enum class SessionState { Active, Inactive, Expired };

struct AudioSessionInfo {
  std::optional<std::uint32_t> pid;  // absent when the stream names no process
  SessionState state = SessionState::Active;
  std::optional<std::string> instance_id;
  std::optional<std::string> display_name;
};

class AudioSessionSource {
 public:
  virtual ~AudioSessionSource() = default;
  // The sessions of the default render (output) endpoint of `role`, in the server's order;
  // nothing when the endpoint or its session list cannot be obtained.
  virtual std::optional<std::vector<AudioSessionInfo>> render_sessions(EndpointRole role) = 0;
  // The same for the default capture (input) endpoint.
  virtual std::optional<std::vector<AudioSessionInfo>> capture_sessions(EndpointRole role) = 0;
};

// PulseAudio's sessions through the process's audio backend: sink inputs of the default
// sink and source outputs of the default source for the Console role (a corked stream is
// Inactive), nothing for Communications.
std::shared_ptr<AudioSessionSource> system_session_source();

// Sessions set up front by a test; an endpoint left unset cannot be obtained.
class FakeSessionSource final : public AudioSessionSource {
 public:
  void set_render(EndpointRole role, std::optional<std::vector<AudioSessionInfo>> sessions);
  void set_capture(EndpointRole role, std::optional<std::vector<AudioSessionInfo>> sessions);
  int render_queries() const;

  std::optional<std::vector<AudioSessionInfo>> render_sessions(EndpointRole role) override;
  std::optional<std::vector<AudioSessionInfo>> capture_sessions(EndpointRole role) override;

 private:
  mutable std::mutex mu_;
  std::map<EndpointRole, std::vector<AudioSessionInfo>> render_;
  std::map<EndpointRole, std::vector<AudioSessionInfo>> capture_;
  int render_queries_ = 0;
};

}  // namespace tw::platform::audio
