#pragma once
// What the stand-ins' command lines share: a port argument and the certificate and key files of
// their TLS identity.
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "stand_in.h"

namespace vm::tools {

// The whole file in `out`; false when it cannot be read.
inline bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A port from 0 to 65535, the whole text a number.
inline bool ParsePort(const std::string& text, int& port) {
  auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  return err == std::errc() && p == text.data() + text.size() && port >= 0 && port <= 65535;
}

// Reads the certificate and key files into `tls`; both empty leaves it unset (plain HTTP).
// Answers why not, empty when fine.
inline std::string ReadTlsIdentity(const std::string& cert, const std::string& key,
                                   std::optional<standin::TlsIdentity>& tls) {
  if (cert.empty() != key.empty()) return "--cert and --key go together";
  if (cert.empty()) return "";
  standin::TlsIdentity id;
  if (!ReadWholeFile(cert, id.certPem)) return "cannot read " + cert;
  if (!ReadWholeFile(key, id.keyPem)) return "cannot read " + key;
  tls = std::move(id);
  return "";
}

}  // namespace vm::tools
