// Placeholder: a parent with default settings until configuration loading lands.
#include "core/config.h"
#include "core/lazy.h"

namespace korvane {

std::optional<BackendCredentials> Configuration::backend_credentials() { return std::nullopt; }

namespace {
SafeLazyWrapper<Configuration> CONFIGURATION([] {
  auto* c = new Configuration();
  c->mode = std::make_unique<ParentProcessMode>();
  return c;
});
}  // namespace

Configuration& configuration() { return CONFIGURATION.get(); }
void reinitialize_CONFIGURATION_static() { CONFIGURATION.reinitialize(); }

}  // namespace korvane
