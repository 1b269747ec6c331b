// The shell operations the page may call through the bridge ("plugin:<plugin>|<op>"),
// after the permission check.
#pragma once

#include "shell/permissions.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tw::core {
class Application;
}  // namespace tw::core

namespace tw::shell {

// Checks the grant, then runs the operation: the result's JSON text or the error text.
std::expected<std::string, std::string> call_plugin(core::Application& app, const PluginCall& call,
                                                    const nlohmann::json& args, std::string_view window_label);

}  // namespace tw::shell
