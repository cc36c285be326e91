#pragma once
// The calibration strategy catalog that the web UI's calibration dialogs read.
#include "core/embedded_fs.h"
#include "core/http_message.h"

namespace vm::hardware {

struct CalibrationController {
  // The compiled-in files (a tree whose root holds config/); may be absent.
  const FileTree* ConfigFS = nullptr;
};

// GET /api/calibration/strategies
http::Response GetStrategies(CalibrationController& c, http::Request& req);

}  // namespace vm::hardware
