// The loopback services a browser test runs the application against: the maker's account,
// sync and telemetry service. Prints one JSON line with the addresses, then serves until
// its standard input closes.
//   fake_services [--account email:password:name]...
#include "fakes/service/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  tw::test::FakeService service;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--account") continue;
    std::string spec = argv[++i];
    auto a = spec.find(':');
    auto b = spec.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      std::cerr << "fake_services: --account wants email:password:name\n";
      return 2;
    }
    service.add_account(spec.substr(0, a), spec.substr(a + 1, b - a - 1), spec.substr(b + 1));
  }
  nlohmann::json ready{{"api_base", service.api_base()}, {"proxy_base", service.proxy_base()}};
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
