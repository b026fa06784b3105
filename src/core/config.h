#pragma once
namespace korvane {
// Settings read once from the environment (placeholder until start-up lands).
class Configuration {};
}  // namespace korvane
