// The session source over the PulseAudio backend, and its fake.
#include "platform/audio/sessions.hpp"

#include "platform/audio/pulse_backend.hpp"

namespace tw::platform::audio {

namespace {

class PulseSessionSource final : public AudioSessionSource {
 public:
  explicit PulseSessionSource(std::shared_ptr<PulseBackend> backend) : backend_(std::move(backend)) {}

  std::optional<std::vector<AudioSessionInfo>> render_sessions(EndpointRole role) override {
    if (role != EndpointRole::Console) return std::nullopt;
    return backend_->playback_sessions();
  }
  std::optional<std::vector<AudioSessionInfo>> capture_sessions(EndpointRole role) override {
    if (role != EndpointRole::Console) return std::nullopt;
    return backend_->recording_sessions();
  }

 private:
  std::shared_ptr<PulseBackend> backend_;
};

}  // namespace

std::shared_ptr<AudioSessionSource> system_session_source() {
  static std::shared_ptr<AudioSessionSource> source = [] {
    auto pulse = std::dynamic_pointer_cast<PulseBackend>(system_backend());
    return std::make_shared<PulseSessionSource>(pulse ? pulse : std::make_shared<PulseBackend>());
  }();
  return source;
}

void FakeSessionSource::set_render(EndpointRole role, std::optional<std::vector<AudioSessionInfo>> sessions) {
  std::lock_guard lk(mu_);
  if (sessions) render_[role] = std::move(*sessions);
  else render_.erase(role);
}

void FakeSessionSource::set_capture(EndpointRole role, std::optional<std::vector<AudioSessionInfo>> sessions) {
  std::lock_guard lk(mu_);
  if (sessions) capture_[role] = std::move(*sessions);
  else capture_.erase(role);
}

int FakeSessionSource::render_queries() const {
  std::lock_guard lk(mu_);
  return render_queries_;
}

std::optional<std::vector<AudioSessionInfo>> FakeSessionSource::render_sessions(EndpointRole role) {
  std::lock_guard lk(mu_);
  ++render_queries_;
  auto it = render_.find(role);
  if (it == render_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<AudioSessionInfo>> FakeSessionSource::capture_sessions(EndpointRole role) {
  std::lock_guard lk(mu_);
  auto it = capture_.find(role);
  if (it == capture_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tw::platform::audio
