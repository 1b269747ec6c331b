// Creation of the voice-activity ring.
#include "audio/ring.hpp"

namespace tw::audio {

std::pair<RingProducer, RingConsumer> new_vad_ring_buffer(std::size_t capacity) {
  auto q = std::make_shared<VadQueue>(capacity);
  return {RingProducer(q), RingConsumer(q)};
}

}  // namespace tw::audio
