#pragma once
// The press-mode engine and device switching, installed as the engine the
// tool services call (services/press_mode_engine.h). Called once by the
// start-up, before the services start.

namespace core::jobs {

void InstallPressModeEngine();

}  // namespace core::jobs
