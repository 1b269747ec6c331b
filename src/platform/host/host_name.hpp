// The computer's host name, the device name the account service is told at sign-in, and
// its test double.
#pragma once

#include <optional>
#include <string>

namespace tw::platform::host {

// The host name as the system reports it; nothing when it cannot be read or is empty.
// The bytes are not checked for a text encoding.
std::optional<std::string> computer_name();

// Test double: while one lives, computer_name() answers its value (nothing stands for a
// name that cannot be read). Restores the previous answer when it ends.
class ScopedComputerName {
 public:
  explicit ScopedComputerName(std::optional<std::string> name);
  ~ScopedComputerName();
  ScopedComputerName(const ScopedComputerName&) = delete;
  ScopedComputerName& operator=(const ScopedComputerName&) = delete;

 private:
  std::optional<std::optional<std::string>> previous_;
};

}  // namespace tw::platform::host
