#include "agent/cmd/tarnwick-agent/hosting.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "agent/cmd/tarnwick-agent/inference_port.hpp"
#include "agent/cmd/tarnwick-agent/models_port.hpp"
#include "agent/place/place.hpp"

namespace tarnwick::agentcmd {

base::Result<std::unique_ptr<Hosting>> LoadHosting() {
  const char* named = std::getenv("TARNWICK_MODELS_FILE");
  const std::string path = named && *named ? named : place::ModelsFile();
  auto owner = models::Set::Load(path);
  if (!owner) return base::fail(owner.error());
  if (owner->size() > 0) {
    Logf(fmt::format("this machine serves {} model(s) for its owner's quorl ({})", owner->size(),
                     path));
  }
  auto hosting = std::make_unique<Hosting>();
  hosting->owner = std::move(*owner);
  hosting->host = modelhost::Host::FromEnv();
  return hosting;
}

void StartHosting(Hosting& hosting, const base::Context& ctx, std::function<bool()> paused) {
  if (auto& host = hosting.host) {
    host->Logf = [](std::string_view line) { Logf(line); };
    host->IsTaken = [&owner = hosting.owner](const std::string& name) { return owner.Has(name); };
    if (auto started = host->Start(ctx); !started) {
      Logf("this machine will not host models: " + started.error().message());
      host.reset();
    } else {
      Logf(fmt::format("this machine hosts models its owner picks: runtime {}, files in {}",
                       host->Runtime, host->Dir));
    }
  }
  hosting.models = std::make_shared<ModelsPort>(hosting.host.get(), hosting.owner);
  hosting.inference =
      std::make_shared<InferencePort>(hosting.host.get(), hosting.owner, std::move(paused));
}

void Hosting::Pause(bool paused) {
  if (!host) return;
  if (paused) {
    host->Pause();
  } else {
    host->Resume();
  }
}

std::string Hosting::Report() const {
  return modelhost::ToJSON(host ? host->Report() : modelhost::Report{}, owner.List());
}

std::optional<std::string> Hosting::Served() const {
  auto listed = owner.List();
  if (host) {
    const auto hosted = host->Report().models;
    listed.insert(listed.end(), hosted.begin(), hosted.end());
  }
  if (listed.empty()) return std::nullopt;
  return models::ToJSON(listed);
}

}  // namespace tarnwick::agentcmd
