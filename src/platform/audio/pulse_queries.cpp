// The PulseAudio server's answers the backend reads: defaults, sinks, sources, sink inputs
// and the streams of the default devices, each through the mainloop's one query shape.
#include "platform/audio/detail/pulse_mainloop.hpp"

#include <cstdlib>
#include <utility>

namespace tw::platform::audio::detail {
namespace {

std::optional<std::uint32_t> proplist_pid(const pa_proplist* props) {
  const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!pid) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(pid, &end, 10);
  if (!end || *end != '\0' || end == pid) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> proplist_text(const pa_proplist* props, const char* key) {
  const char* v = pa_proplist_gets(props, key);
  if (!v) return std::nullopt;
  return std::string(v);
}

SourceData source_data(const pa_source_info& i) {
  return SourceData{i.name ? i.name : "", i.description ? i.description : "", i.sample_spec,
                    i.monitor_of_sink != PA_INVALID_INDEX};
}

struct StreamEntry {
  std::uint32_t device = 0;  // the sink or source it plays on or records from
  AudioSessionInfo info;
};

template <typename Info>
StreamEntry stream_entry(const Info& i, std::uint32_t device, const char* kind) {
  StreamEntry e;
  e.device = device;
  e.info.pid = proplist_pid(i.proplist);
  e.info.state = i.corked ? SessionState::Inactive : SessionState::Active;
  e.info.instance_id = std::string(kind) + "-" + std::to_string(i.index);
  e.info.display_name = proplist_text(i.proplist, PA_PROP_APPLICATION_NAME);
  return e;
}

std::optional<std::uint32_t> source_index(PulseMainloop& ml, const std::string& name) {
  std::optional<std::uint32_t> out;
  const bool done = ml.query<pa_source_info>(
      [&](pa_context* c, pa_source_info_cb_t cb, void* ud) {
        return pa_context_get_source_info_by_name(c, name.c_str(), cb, ud);
      },
      [&](const pa_source_info& i) { out = i.index; });
  if (!done) return std::nullopt;
  return out;
}

std::vector<AudioSessionInfo> on_device(std::vector<StreamEntry> entries, std::uint32_t device) {
  std::vector<AudioSessionInfo> out;
  for (auto& e : entries)
    if (e.device == device) out.push_back(std::move(e.info));
  return out;
}

}  // namespace

std::optional<ServerDefaults> query_defaults(PulseMainloop& ml) {
  std::optional<ServerDefaults> out;
  const bool done = ml.query<pa_server_info>(
      [](pa_context* c, pa_server_info_cb_t cb, void* ud) { return pa_context_get_server_info(c, cb, ud); },
      [&](const pa_server_info& i) {
        out = ServerDefaults{i.default_sink_name ? i.default_sink_name : "",
                             i.default_source_name ? i.default_source_name : ""};
      });
  if (!done) return std::nullopt;
  return out;
}

std::vector<SinkData> query_sinks(PulseMainloop& ml, const char* by_name) {
  std::vector<SinkData> out;
  ml.query<pa_sink_info>(
      [&](pa_context* c, pa_sink_info_cb_t cb, void* ud) {
        return by_name ? pa_context_get_sink_info_by_name(c, by_name, cb, ud)
                       : pa_context_get_sink_info_list(c, cb, ud);
      },
      [&](const pa_sink_info& i) {
        out.push_back(SinkData{i.index, i.name ? i.name : "", i.description ? i.description : "",
                               i.monitor_source_name ? i.monitor_source_name : "", i.sample_spec});
      });
  return out;
}

std::optional<SourceData> query_source(PulseMainloop& ml, const std::string& name) {
  std::optional<SourceData> out;
  ml.query<pa_source_info>(
      [&](pa_context* c, pa_source_info_cb_t cb, void* ud) {
        return pa_context_get_source_info_by_name(c, name.c_str(), cb, ud);
      },
      [&](const pa_source_info& i) { out = source_data(i); });
  return out;
}

std::vector<SourceData> query_sources(PulseMainloop& ml) {
  std::vector<SourceData> out;
  ml.query<pa_source_info>(
      [](pa_context* c, pa_source_info_cb_t cb, void* ud) { return pa_context_get_source_info_list(c, cb, ud); },
      [&](const pa_source_info& i) { out.push_back(source_data(i)); });
  return out;
}

std::vector<SinkInputData> query_sink_inputs(PulseMainloop& ml) {
  std::vector<SinkInputData> out;
  ml.query<pa_sink_input_info>(
      [](pa_context* c, pa_sink_input_info_cb_t cb, void* ud) { return pa_context_get_sink_input_info_list(c, cb, ud); },
      [&](const pa_sink_input_info& i) { out.push_back(SinkInputData{i.index, i.sink, proplist_pid(i.proplist)}); });
  return out;
}

std::optional<std::vector<AudioSessionInfo>> playback_sessions_on(PulseMainloop& ml, std::uint32_t sink_index) {
  std::vector<StreamEntry> streams;
  const bool done = ml.query<pa_sink_input_info>(
      [](pa_context* c, pa_sink_input_info_cb_t cb, void* ud) { return pa_context_get_sink_input_info_list(c, cb, ud); },
      [&](const pa_sink_input_info& i) { streams.push_back(stream_entry(i, i.sink, "sink-input")); });
  if (!done) return std::nullopt;
  return on_device(std::move(streams), sink_index);
}

std::optional<std::vector<AudioSessionInfo>> recording_sessions_on(PulseMainloop& ml, const std::string& source) {
  auto index = source_index(ml, source);
  if (!index) return std::nullopt;
  std::vector<StreamEntry> streams;
  const bool done = ml.query<pa_source_output_info>(
      [](pa_context* c, pa_source_output_info_cb_t cb, void* ud) {
        return pa_context_get_source_output_info_list(c, cb, ud);
      },
      [&](const pa_source_output_info& i) { streams.push_back(stream_entry(i, i.source, "source-output")); });
  if (!done) return std::nullopt;
  return on_device(std::move(streams), *index);
}

std::string sample_format_name(pa_sample_format_t f) {
  const char* n = pa_sample_format_to_string(f);
  return n ? n : "unknown";
}

}  // namespace tw::platform::audio::detail
