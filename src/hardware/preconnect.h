#pragma once
// Opens the links of the always-on controllers once the process has started, so their first
// command does not wait for a serial board's READY line.
#include <thread>
#include <vector>

namespace vm::db {
class Database;
}

namespace vm::hardware {

class HardwareManager;

// Starts one task per active, always-on, not sleeping controller that has a board (type "MOCK"
// has none), all at once, each asking the
// manager for the controller's link and logging the outcome; answers the started tasks without
// waiting for them. A failed read of the controllers is logged and starts nothing.
std::vector<std::jthread> PreconnectActiveControllers(db::Database& db, HardwareManager& manager);

}  // namespace vm::hardware
