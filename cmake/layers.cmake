# The host's layers, each linking every layer below it and nothing else, so that an include of a
# layer above fails to compile unless its path climbs with `..`, which scripts/check-layers
# refuses. The order:
#   core < platform < shared < context < actions, diagnostics < windows < runtime < update
#        < media < host < app (the wiring) < main
# Shared host state: App, DesktopRuntime and the state types they hold, labels, registries.
quenlark_module(shared DIR src/shared LINKS core platform)
# The subsystems, in their order; actions and diagnostics stand side by side.
quenlark_module(context DIR src/context LINKS shared PkgConfig::brotli)
quenlark_module(actions DIR src/actions LINKS shared)
quenlark_module(diagnostics DIR src/diagnostics LINKS shared)
quenlark_module(windows DIR src/windows LINKS context actions diagnostics)
quenlark_module(runtime DIR src/runtime LINKS context actions windows)
quenlark_module(update DIR src/update LINKS runtime PkgConfig::sodium)
quenlark_module(media DIR src/media LINKS update)
# The host's own features that drive the subsystems below: agents, links, confirmations, proofs.
quenlark_module(host DIR src/host LINKS media)
# The wiring: start-up, the setup hook, the tray menu and the command routes; included by none.
quenlark_module(app DIR src/app LINKS host)
