// Which daemon the Docker CLI talks to, worked out the way the CLI does it, for a CLI plugin.
//
// The CLI starts a plugin with its own arguments: its global flags (-H, --context, --config, ...),
// then the plugin's name, then the plugin's words. The daemon is then, first to last: -H, the
// context named by --context, DOCKER_HOST, the context named by DOCKER_CONTEXT, the configuration's
// "currentContext", and else the default socket. A context other than "default" is read from
// <config>/contexts/meta/<sha256 of its name>/meta.json, member Endpoints.docker.Host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmo::docker {

// The largest configuration or context file read.
inline constexpr size_t kMaxConfigFile = 4 * 1024 * 1024;

struct PluginArgs {
  std::string Host;     // -H / --host (the last one given)
  std::string Context;  // -c / --context
  std::string Config;   // --config: the CLI's configuration folder
  std::vector<std::string> Words;  // what follows the plugin's name
};

// Splits the CLI's global flags from the plugin's words. `name` is the plugin's name ("velmo").
// Errors: "docker flag %s needs a value", "conflicting options: either specify --host or
// --context, not both", "no %q command in the arguments".
Result<PluginArgs> SplitPluginArgs(const std::vector<std::string>& argv, std::string_view name);

// Reads the environment; a test gives its own.
using Getenv = std::function<std::string(const std::string& name)>;
Getenv ProcessEnv();

// The CLI's configuration folder: --config, else DOCKER_CONFIG, else $HOME/.docker.
std::string ConfigDir(const PluginArgs& a, const Getenv& env);

// The daemon address ("unix:///..." or whatever the CLI would use; "" for the default socket).
// Errors: "context %q: %s" when a named context cannot be read or names no Docker endpoint.
Result<std::string> DaemonHost(const PluginArgs& a, const Getenv& env);

}  // namespace velmo::docker
