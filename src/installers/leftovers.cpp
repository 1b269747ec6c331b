// The clean-up at start of what downloads and installations cut short by an earlier run
// left in the models and tools folders.
#include "installers/installers.hpp"

#include "installers/detail/staged_download.hpp"

#include "common/log.hpp"
#include "core/app_state.hpp"
#include "records/capture.hpp"
#include "summary/local_llm.hpp"

#include <fmt/format.h>

#include <vector>

namespace tw::installers {

namespace fs = std::filesystem;
using namespace detail;

void remove_download_leftovers(const core::AppState& st) {
  const fs::path diar = st.models_dir / "diarization";
  std::vector<fs::path> leftovers{
      // The diarisation set-up's temporaries, archives and working folders.
      part_path(diar / "embedding.onnx"), part_path(diar / "segmentation.tar.bz2"), diar / "segmentation.tar.bz2",
      diar / "_segmentation_extract", part_path(st.bin_dir / "sherpa-onnx-cli.tar.bz2"),
      st.bin_dir / "sherpa-onnx-cli.tar.bz2", st.bin_dir / "_sherpa_extract", cli_stage_path(st.bin_dir),
      // The sidecar installation's.
      part_path(st.bin_dir / "whisperx-sidecar.zip"), st.bin_dir / "whisperx-sidecar.zip",
      st.bin_dir / "whisperx-sidecar.staging", part_path(st.models_dir / "whisperx-models.zip"),
      st.models_dir / "whisperx-models.zip", st.models_dir / "whisperx.staging"};
  // The local language models download from byte 0 every time.
  for (auto model : {records::LocalLlmModel::Gemma3_1b, records::LocalLlmModel::Phi4Mini})
    leftovers.push_back(st.models_dir / fmt::format("{}.part", summary::local_model_spec(model).file_name));
  for (const auto& p : leftovers) {
    if (!entry_exists(p)) continue;
    std::error_code ec;
    const auto removed = fs::remove_all(p, ec);
    if (ec) {
      log::warn(kInstallersTarget, "Could not remove what an interrupted download left",
                {{"path", p.string()}, {"error", ec.message()}});
    } else if (removed > 0) {
      log::info(kInstallersTarget, "Removed what an interrupted download left", {{"path", p.string()}});
    }
  }
}

}  // namespace tw::installers
