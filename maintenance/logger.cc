#include "maintenance/logger.h"

#include <cstdio>

namespace maintenance {

namespace {

// Placeholder renderer: plain text until the console renderer lands.
class zeroLogger final : public Logger {
 public:
  void Error(const web::Error& error) const override { Write(Level::kError, error.message); }
  std::shared_ptr<const Logger> GetLog(std::string_view) const override {
    return std::make_shared<zeroLogger>();
  }

 protected:
  void Write(Level, std::string_view message) const override {
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

std::shared_ptr<const Logger> GetZeroLog(bool) { return std::make_shared<zeroLogger>(); }

}  // namespace maintenance
