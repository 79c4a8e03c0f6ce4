#include "context.hpp"

namespace ramparo {

Context Context::for_process() {
  Context ctx;
  ctx.env = Environment::from_process();
  // An empty HOME would give /.local/state/ramparo at the filesystem root, so recovery_dir stays
  // empty then, as when HOME is unset.
  if (ctx.env.home && !ctx.env.home->empty()) {
    ctx.paths.recovery_dir = *ctx.env.home + "/.local/state/ramparo";
  }
  return ctx;
}

}  // namespace ramparo
