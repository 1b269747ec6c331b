// The shell operations behind "plugin:<plugin>|<operation>": events, application
// information, file dialogs, opening addresses, restart, the updater and window close.
#include "shell/plugins.hpp"

#include "common/log.hpp"
#include "core/application.hpp"
#include "core/blocking.hpp"
#include "core/router.hpp"
#include "records/json.hpp"
#include "shell/bridge.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>
#include <thread>

extern char** environ;

namespace tw::shell {

namespace {

constexpr const char* kPluginsTarget = "tallywick_lib::bridge";
using Reply = std::expected<std::string, std::string>;
namespace pd = platform::desktop;

std::string json_text(std::string_view s) { return records::quote_json_string(s); }

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

pd::FileDialogOptions dialog_options(const nlohmann::json& args) {
  pd::FileDialogOptions o;
  const nlohmann::json& opts = args.is_object() && args.contains("options") ? args["options"] : args;
  if (auto t = string_arg(opts, "title")) o.title = *t;
  if (auto p = string_arg(opts, "defaultPath")) o.default_path = *p;
  if (opts.is_object() && opts.contains("filters") && opts["filters"].is_array()) {
    for (const auto& f : opts["filters"]) {
      pd::FileFilter filter;
      if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

Reply run_dialog(core::Application& app, bool save, const nlohmann::json& args) {
  auto options = dialog_options(args);
  auto answer = std::make_shared<std::optional<std::string>>();
  auto shown = std::make_shared<bool>(true);
  auto done = app.run_on_main(
      [&app, save, options, answer, shown]() -> std::expected<void, std::string> {
        if (!app.desktop().can_show_file_dialogs()) {
          *shown = false;
          return {};
        }
        *answer = save ? app.desktop().save_file_dialog(options) : app.desktop().open_file_dialog(options);
        return {};
      },
      std::chrono::hours(24));
  if (!done) return std::unexpected(done.error());
  if (!*shown) return std::unexpected(std::string(pd::kNoFileDialogText));
  return *answer ? json_text(**answer) : std::string("null");
}

// Opens an address with the desktop's default handler. Only web and mail addresses are
// handed over, so the page cannot make the desktop open local files or programs.
Reply open_address(const nlohmann::json& args) {
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(std::string("invalid args `path` for command `open`: missing or not a string"));
  if (!(path->starts_with("https://") || path->starts_with("http://") || path->starts_with("mailto:")))
    return std::unexpected(std::string("Scoped command argument at position 0 was found, but failed regex validation"));
  const char* argv[] = {"xdg-open", path->c_str(), nullptr};
  // The program blocks SIGINT and SIGTERM for its own watcher; the opener gets them back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("failed to start xdg-open"));
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return std::string("null");
}

std::atomic<std::uint64_t> next_listener_id{1};

// --- The updater: check, download, install, download_and_install ---------------------------

constexpr const char* kUpdaterTarget = "tallywick_lib::updater";
constexpr const char* kProgressEvent = "updater://progress";

std::optional<uint64_t> rid_arg(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("rid")) return std::nullopt;
  const auto& v = args["rid"];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) {
    try {
      return std::stoull(v.get<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string offer_json(uint64_t rid, const core::UpdateOffer& o) {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["currentVersion"] = o.current_version;
  j["version"] = o.version;
  j["date"] = o.date ? nlohmann::ordered_json(*o.date) : nlohmann::ordered_json();
  j["body"] = o.body ? nlohmann::ordered_json(*o.body) : nlohmann::ordered_json();
  return j.dump();
}

// Progress reports go to the page on one event, tagged with the channel the page named.
core::UpdateProgressFn progress_reporter(core::Application& app, std::optional<std::string> channel) {
  if (!channel) return [](const core::UpdateProgress&) {};
  return [&app, channel = std::move(*channel)](const core::UpdateProgress& p) {
    nlohmann::ordered_json j;
    j["channel"] = channel;
    switch (p.kind) {
      case core::UpdateProgress::Kind::Started:
        j["event"] = "Started";
        j["data"] = {{"contentLength", p.content_length ? nlohmann::json(*p.content_length) : nlohmann::json()}};
        break;
      case core::UpdateProgress::Kind::Progress:
        j["event"] = "Progress";
        j["data"] = {{"chunkLength", p.chunk_length}};
        break;
      case core::UpdateProgress::Kind::Finished:
        j["event"] = "Finished";
        break;
    }
    app.emit(kProgressEvent, j.dump());
  };
}

Reply call_updater(core::Application& app, const std::string& op, const nlohmann::json& args) {
  const auto& updater = app.self_update();
  core::UpdateResources& resources = app.update_resources();
  if (op == "check") {
    // Without an implementation this build offers nothing.
    if (!updater) return std::string("null");
    auto found = core::run_blocking(app, [updater] { return updater->check(); });
    if (!found) {
      log::warn(kUpdaterTarget, "Update check failed", {{"error", found.error()}});
      return std::unexpected(found.error());
    }
    if (!*found) return std::string("null");
    std::vector<std::filesystem::path> released;
    uint64_t rid = resources.keep(**found, released);
    for (const auto& a : released) updater->discard(a);
    log::info(kUpdaterTarget, "Update available",
              {{"version", (*found)->version}, {"current_version", (*found)->current_version}});
    return offer_json(rid, **found);
  }
  if (op != "download" && op != "install" && op != "download_and_install")
    return std::unexpected(fmt::format("updater|{} is not available on this platform", op));
  if (!updater) return std::unexpected(std::string("No update available"));
  auto rid = rid_arg(args);
  std::optional<core::UpdateOffer> offer = rid ? resources.offer(*rid) : std::nullopt;
  if (!offer) return std::unexpected(std::string("The update is no longer known; check for updates again"));
  if (!resources.begin_work()) return std::unexpected(std::string("An update is already being downloaded or installed"));
  struct WorkDone {
    core::UpdateResources& r;
    ~WorkDone() { r.end_work(); }
  } done{resources};

  auto progress = progress_reporter(app, string_arg(args, "onEvent"));
  std::optional<std::filesystem::path> archive;
  if (op != "install") {
    auto downloaded = core::run_blocking(app, [updater, &offer, &progress] { return updater->download(*offer, progress); });
    if (!downloaded) {
      log::warn(kUpdaterTarget, "Update download failed", {{"version", offer->version}, {"error", downloaded.error()}});
      return std::unexpected(downloaded.error());
    }
    if (op == "download") {
      if (auto old = resources.set_archive(*rid, *downloaded)) updater->discard(*old);
      return std::string("null");
    }
    archive = *downloaded;
  } else {
    archive = resources.take_archive(*rid);
    if (!archive) return std::unexpected(std::string("The update has not been downloaded yet"));
  }
  auto installed = core::run_blocking(app, [updater, &offer, &archive] { return updater->install(*offer, *archive); });
  updater->discard(*archive);
  if (!installed) {
    log::warn(kUpdaterTarget, "Update installation failed", {{"version", offer->version}, {"error", installed.error()}});
    return std::unexpected(installed.error());
  }
  log::info(kUpdaterTarget, "Update installed; it runs after a restart", {{"version", offer->version}});
  return std::string("null");
}

}  // namespace

Reply call_plugin(core::Application& app, const PluginCall& call, const nlohmann::json& args,
                  std::string_view window_label) {
  PermissionRequest request{call.plugin, call.operation, window_label, true, {}};
  std::string program;
  if (call.plugin == "shell" && call.operation == "execute") {
    program = string_arg(args, "program").value_or("");
    request.program_name = program;
  }
  PermissionVerdict verdict = check_permission(request);
  if (verdict != PermissionVerdict::Allowed) {
    log::debug(kPluginsTarget, "call_plugin: refused",
               {{"plugin", call.plugin}, {"operation", call.operation}, {"window", window_label}});
    return std::unexpected(permission_error_text(request, verdict));
  }
  // The same check of path arguments ("path", a dialog's "defaultPath") as every command's.
  if (auto refusal = core::path_argument_refusal(fmt::format("plugin:{}|{}", call.plugin, call.operation), args))
    return std::unexpected(std::move(*refusal));

  const std::string& p = call.plugin;
  const std::string& op = call.operation;
  const core::AppConfig& cfg = app.config();
  if (p == "event") {
    if (op == "listen") return std::to_string(next_listener_id++);
    if (op == "unlisten") return std::string("null");
    if (op == "emit" || op == "emit_to") {
      auto event = string_arg(args, "event");
      if (!event) return std::unexpected(std::string("invalid args `event` for command `emit`: missing or not a string"));
      nlohmann::json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json();
      if (!app.emit(*event, records::write_value(payload)))
        return std::unexpected(std::string("the event could not be sent"));
      return std::string("null");
    }
  } else if (p == "app") {
    if (op == "version") return json_text(cfg.version);
    if (op == "name") return json_text(cfg.product_name);
    if (op == "identifier") return json_text(cfg.identifier);
    if (op == "tauri_version") return json_text(cfg.version);
    if (op == "bundle_type") return std::string("null");
  } else if (p == "dialog") {
    return run_dialog(app, op == "save", args);
  } else if (p == "shell") {
    if (op == "open") return open_address(args);
  } else if (p == "process") {
    if (op == "restart") {
      app.restart();
      return std::string("null");
    }
  } else if (p == "updater") {
    return call_updater(app, op, args);
  } else if (p == "window") {
    if (op == "close") {
      std::string label(window_label);
      auto r = app.run_on_main([&app, label]() -> std::expected<void, std::string> {
        app.on_window_event(label, pd::WindowEvent::CloseRequested);
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return std::string("null");
    }
    if (op == "title") return json_text(cfg.windows.empty() ? std::string() : cfg.windows.front().title);
    if (op == "get_all_windows") return std::string("[\"main\"]");
  }
  return std::unexpected(fmt::format("{}|{} is not available on this platform", p, op));
}

}  // namespace tw::shell
