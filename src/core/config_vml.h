#pragma once
// The remote link's settings written back into config.yaml: the file is read, its `vml` section
// (found in any letter case) replaced by the live values, and the whole mapping written anew with
// the keys of every mapping in sorted order. Comments and the former layout are not kept; every
// other key keeps its value. The file is replaced atomically with mode 0600, since it holds the
// cluster secret and the tokens.
#include <functional>
#include <string>

#include "core/config.h"

namespace vm::config {

enum class VmlFileStep { kDone, kRead, kDecode, kSerialize, kWrite };

struct VmlFileOutcome {
  VmlFileStep failed = VmlFileStep::kDone;  // kDone: written
  std::string detail;                       // the cause, for the log
};

// Holds ConfigFileMutex() for the read and the write, and takes the values from `current` under
// it, so that of two changes the one written last is the one live.
VmlFileOutcome WriteVmlSection(const std::string& workDir, const std::function<VMLConfig()>& current);

}  // namespace vm::config
