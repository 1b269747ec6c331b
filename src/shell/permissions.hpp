// The grant of shell operations to the page: which "plugin:<plugin>|<operation>" calls the
// page in window "main" may make, the scopes attached, and which plug-ins are loaded.
// The program's own commands are not subject to it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

struct PluginCall {
  std::string plugin;
  std::string operation;
};

// "plugin:dialog|open" → {dialog, open}; nothing for a name that is not a plug-in call.
std::optional<PluginCall> parse_plugin_call(std::string_view name);

enum class PermissionVerdict {
  Allowed,
  NotAllowed,     // no grant entry matches (window, origin or operation)
  PluginMissing,  // the plug-in is not loaded, whatever the grant says
  OutOfScope,     // granted, but the arguments fall outside the operation's scope
};

struct PermissionRequest {
  std::string_view plugin;
  std::string_view operation;
  std::string_view window_label = "main";
  bool local_page = true;
  // For "shell|execute": the program entry named in the call.
  std::string_view program_name = {};
};

// Decides one shell operation against the grant.
PermissionVerdict check_permission(const PermissionRequest& request);

// The shell's refusal text for a call that was not allowed.
std::string permission_error_text(const PermissionRequest& request, PermissionVerdict verdict);

// Whether a plug-in is loaded in this shell (core plug-ins, shell, updater, process, dialog).
bool plugin_loaded(std::string_view plugin);

}  // namespace tw::shell
